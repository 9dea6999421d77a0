// Cloudflare Pages: the Pages project is made sure of, a deployment is
// created with a manifest of site path to SHA-256, then every file is
// uploaded, one request each. The platform deploy id is
// "{account}:{project}:{deployment}".

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/log/log.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "deploy/provider_records.h"
#include "deploy/providers.h"
#include "deploy/upload_walk.h"

namespace corvanta::daemon::deploy {

namespace {

// Drives a Pages deployment over the Cloudflare REST API and later reports on it. deploy() runs in
// a fixed order: project lookup or creation, file walk, digests, deployment creation, then the
// uploads, whose address needs the id from the creation answer. The id it returns is what
// get_status() and get_logs() work from: both split it and read the deployment afresh through
// read_deployment(). The provider keeps only its client and settings between calls, so nothing
// about a running deploy is remembered here.
spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::cloudflare"); }

// The single log line for an id that does not split or a deployment the platform does not give. A
// deployment without a stage gives an empty list instead.
constexpr std::string_view kNoLogs = "Unable to fetch logs — deploy context not available";

// No stage yet counts as Queued, while a stage that lacks a status, or has one not listed here, is
// Unknown.
DeployStatus status_of(const std::optional<CfStage>& stage) {
  if (!stage) return DeployStatus::Queued;
  if (!stage->status) return DeployStatus::Unknown;
  const std::string& s = *stage->status;
  if (s == "idle") return DeployStatus::Queued;
  // The name is optional too: an active stage without one compares unequal to "deploy" and so
  // counts as Building.
  if (s == "active") return stage->name == "deploy" ? DeployStatus::Deploying : DeployStatus::Building;
  if (s == "success") return DeployStatus::Ready;
  if (s == "failure") return DeployStatus::Failed;
  return DeployStatus::Unknown;
}

struct CfId {
  std::string account, project, deployment;
};

// Split at the first two ":"; the deployment keeps any further ones.
std::optional<CfId> split_id(const std::string& id) {
  const auto a = id.find(':');
  if (a == std::string::npos) return std::nullopt;
  const auto b = id.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  // For "acc:site:d1", a is 3 and b is 8, which gives "acc", "site" and "d1". Empty parts are
  // accepted: "::" yields three empty strings.
  return CfId{id.substr(0, a), id.substr(a + 1, b - a - 1), id.substr(b + 1)};
}

class CloudflarePagesProvider final : public DeployProvider {
 public:
  CloudflarePagesProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)),
        base_(settings.cloudflare_api_url),
        max_bytes_(settings.max_bytes),
        query_limit_(settings.query_timeout) {}

  bool validate_token(const std::string& token) override {
    return succeeded(send_or_fail(limited(bearer(client_->get(base_ + "/user/tokens/verify"), token), query_limit_),
                                  "Failed to reach Cloudflare API"));
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    const auto account = config.extra.find("account_id");
    if (account == config.extra.end())
      throw DeployError("Cloudflare requires 'account_id' in deploy config extra fields");
    const auto folder = choose_deploy_folder(config.project_path, {"dist", "build", "out", "public", "_site"});
    std::string project;
    // A name given in pages_project is used exactly as it stands. Only the fallback is adapted, so
    // "My Site" becomes "my-site"; characters other than spaces and capitals stay.
    if (auto it = config.extra.find("pages_project"); it != config.extra.end()) {
      project = it->second;
    } else {
      project = config.project_name;
      std::replace(project.begin(), project.end(), ' ', '-');
      project = text::to_lower(project);
    }
    // The encoded forms are for addresses only; the JSON body and the returned id carry the plain
    // account and project.
    const std::string projects = base_ + "/accounts/" + http::path_segment(account->second) + "/pages/projects";
    const std::string project_url = projects + "/" + http::path_segment(project);

    auto lookup =
        send_or_fail(bearer(client_->get(project_url), config.token), "Failed to check Cloudflare Pages project", stop);
    if (lookup.status == 404) {
      lg().info("Creating Cloudflare Pages project: {}", project);
      std::string body = "{\"name\":";
      json::fields::write_string(body, project);
      body += ",\"production_branch\":\"main\"}";
      http::Request create = client_->post(projects);
      create.json(std::move(body));
      auto r = send_or_fail(bearer(std::move(create), config.token), "Failed to create Cloudflare Pages project", stop);
      if (!succeeded(r))
        throw DeployError(fmt::format("Failed to create Pages project: {}", text::cut_outside_text(r.body)));
    } else if (!succeeded(lookup)) {
      // a refused or failed lookup is no sign that the project is missing
      throw DeployError(fmt::format("Failed to check Cloudflare Pages project (HTTP {}): {}", lookup.status,
                                    text::cut_outside_text(lookup.body)));
    }

    lg().info("Deploying {} to Cloudflare Pages", folder.path.string());
    std::vector<UploadFile> files;
    try {
      files = walk_upload_files(folder, max_bytes_, LinkMode::follow_inside);
    } catch (const DeployError& e) {
      // DeployError carries nothing but its text, so the case is recognised by how the message
      // begins. Rewording it in the walk would let the longer message through to the client.
      if (std::string_view(e.what()).starts_with("No files found")) throw DeployError("No files found for deployment");
      throw;
    }
    lg().debug("Collected {} files for Cloudflare Pages", files.size());
    // the files are read for their digests now and again, in blocks, as
    // each is uploaded: the deploy never holds them all
    struct Entry {
      std::string site_path;
      // Points into files, which must therefore stay unchanged until the last upload is done.
      const UploadFile* file = nullptr;
      UploadDigest digest;
    };
    std::vector<Entry> entries;
    entries.reserve(files.size());
    std::string manifest = "{\"manifest\":{";
    for (const auto& f : files) {
      // All digests are taken before the deployment is requested, so an unreadable file fails the
      // deploy before a deployment exists. The leading "/" makes site_path both the manifest key
      // and the tail of the upload address.
      Entry e{"/" + f.relative, &f, digest_upload_file(f, "Failed to read")};
      // The current file is not in entries yet, so the first one gets no comma:
      // {"manifest":{"/a":"...","/b":"..."}}.
      if (entries.size()) manifest += ',';
      json::fields::write_string(manifest, e.site_path);
      manifest += ":\"" + e.digest.sha256_hex + "\"";
      entries.push_back(std::move(e));
    }
    manifest += "}}";

    http::Request create = client_->post(project_url + "/deployments");
    create.json(std::move(manifest));
    auto r = send_or_fail(bearer(std::move(create), config.token), "Failed to create Cloudflare Pages deployment", stop);
    if (!succeeded(r))
      throw DeployError(fmt::format("Cloudflare deploy failed (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));
    // An accepted HTTP status is not enough: the body must also parse, report success and hold a
    // result before anything is uploaded.
    auto answer = read_answer(r.body, read_cf_api_response);
    if (!answer) throw DeployError("Failed to parse Cloudflare deploy response");
    // uploading into a deployment the platform says it did not make would
    // report a deploy that does not exist
    if (!answer->success) {
      std::string messages;
      for (const auto& e : answer->errors) {
        if (!messages.empty()) messages += "; ";
        messages += e.message;
      }
      throw DeployError(fmt::format("Cloudflare deploy failed: {}", messages));
    }
    if (!answer->result) throw DeployError("No deployment result from Cloudflare");
    // A reference into answer, which has to outlive the uploads and the filling of the result.
    const CfDeployment& deployment = *answer->result;

    const std::string files_url = project_url + "/deployments/" + http::path_segment(deployment.id) + "/files";
    // Not const, because each digest is moved into its upload body. The path and the file pointer
    // stay usable for the error texts.
    for (auto& e : entries) {
      http::Request put = client_->put(files_url + http::path_value(e.site_path));
      put.header("Content-Type", "application/octet-stream");
      put.body_source = upload_body(*e.file, std::move(e.digest), "Failed to read");
      // Uploads go one after another, and the first that fails ends the deploy without sending the
      // rest.
      auto u = send_or_fail(bearer(std::move(put), config.token), fmt::format("Failed to upload file: {}", e.site_path),
                            stop);
      if (!succeeded(u))
        throw DeployError(fmt::format("Failed to upload file {}: {}", e.site_path, text::cut_outside_text(u.body)));
    }

    DeployResult result;
    // split_id() cuts at the first two colons, so the order matters: only the last part, the
    // deployment id, may hold colons itself.
    result.platform_deploy_id = account->second + ":" + project + ":" + deployment.id;
    result.platform = "cloudflare";
    result.url = deployment.url;
    result.created_at = std::chrono::system_clock::now();
    // The stage comes from the creation answer, so it predates the uploads; later progress is seen
    // through get_status().
    result.status = status_of(deployment.latest_stage);
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return DeployStatus::Unknown;
    const auto deployment = read_deployment(*id, token);
    if (!deployment) return DeployStatus::Unknown;
    return status_of(deployment->latest_stage);
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return {std::string(kNoLogs)};
    const auto deployment = read_deployment(*id, token);
    if (!deployment) return {std::string(kNoLogs)};
    if (!deployment->latest_stage) return {};
    // Gives one line such as "Stage: build — Status: active", not the build's own output.
    return {fmt::format("Stage: {} — Status: {}", deployment->latest_stage->name.value_or("unknown"),
                        deployment->latest_stage->status.value_or("unknown"))};
  }

 private:
  // The deployment, or nullopt when the platform does not give it.
  std::optional<CfDeployment> read_deployment(const CfId& id, const std::string& token) const {
    const std::string url = base_ + "/accounts/" + http::path_segment(id.account) + "/pages/projects/" +
                            http::path_segment(id.project) + "/deployments/" + http::path_segment(id.deployment);
    auto r = send_or_fail(limited(bearer(client_->get(url), token), query_limit_),
                          "Failed to get Cloudflare Pages deployment");
    // A refusal becomes nullopt, which callers turn into Unknown or kNoLogs, whereas an answer
    // that does not parse throws with the reader's reason.
    if (!succeeded(r)) return std::nullopt;
    std::string why;
    auto answer = read_answer(r.body, read_cf_api_response, &why);
    if (!answer) throw DeployError(why);
    // The result may be absent even in an answer that parsed; callers then see the same nullopt as
    // for a refusal.
    return std::move(answer->result);
  }

  std::shared_ptr<const http::Client> client_;
  std::string base_;
  std::uint64_t max_bytes_;
  // Bounds the token check and read_deployment(). The requests of deploy() do not use it, as an
  // upload may rightly take longer.
  std::chrono::milliseconds query_limit_;
};

}  // namespace

// The class sits in an unnamed namespace, so other sources can obtain this provider only through
// this function.
std::unique_ptr<DeployProvider> make_cloudflare_provider(std::shared_ptr<const http::Client> client,
                                                         const DeploySettings& settings) {
  return std::make_unique<CloudflarePagesProvider>(std::move(client), settings);
}

}  // namespace corvanta::daemon::deploy
