// Netlify: the deploy sends the digest of every file, then uploads only the
// files whose digests the platform says it lacks.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

// Publishes a built folder to Netlify and later answers status and log questions from the deploy
// id and a token. A deploy runs in a fixed order: the files are hashed into a table, a site is
// taken or created, the map of paths to digests is posted, and the digests named in the answer are
// looked up in the same table to send their files. It returns the state from the creation answer
// without waiting for the site to go live, so progress has to be followed through status calls.
// The provider keeps no state per deploy; its fields are set in the constructor.
spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::netlify"); }

// Matching is exact, and a word not listed gives Unknown instead of an error, so a new platform
// state cannot make a status check throw. For example, "uploaded" still counts as Building, while
// "processing" is already Deploying.
DeployStatus status_of(std::string_view state) {
  if (state == "new") return DeployStatus::Queued;
  if (state == "uploading" || state == "uploaded" || state == "preparing" || state == "building")
    return DeployStatus::Building;
  if (state == "enqueued" || state == "processing") return DeployStatus::Deploying;
  if (state == "ready") return DeployStatus::Ready;
  if (state == "error") return DeployStatus::Failed;
  return DeployStatus::Unknown;
}

// One row of the deploy table, tying the path Netlify sees to the local file behind it. `file`
// points into the walked list, so that list must outlive the table and must not be changed while
// the table is in use.
struct SiteFile {
  std::string site_path;  // "/assets/app.js"
  std::string digest;
  const UploadFile* file = nullptr;
  std::uint64_t size = 0;  // as digested
};

class NetlifyProvider final : public DeployProvider {
 public:
  NetlifyProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)),
        base_(settings.netlify_api_url),
        max_bytes_(settings.max_bytes),
        query_limit_(settings.query_timeout) {}

  // An answer outside 2xx gives false, but a request without an answer throws DeployError, so a
  // caller can tell a refusal from an unreachable API.
  bool validate_token(const std::string& token) override {
    return succeeded(send_or_fail(limited(bearer(client_->get(base_ + "/user"), token), query_limit_),
                                  "Failed to reach Netlify API"));
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    const auto folder = choose_deploy_folder(config.project_path, {"dist", "build", "out", "public", "_site"});
    lg().info("Computing file digests from {}", folder.path.string());
    const auto files = walk_upload_files(folder, max_bytes_);
    std::vector<SiteFile> table;
    table.reserve(files.size());
    for (const auto& f : files) {
      UploadDigest d = digest_upload_file(f, "Failed to read file");
      // The leading slash turns "assets/app.js" into "/assets/app.js". upload_url counts on it,
      // since it starts reading at index 1.
      table.push_back({"/" + f.relative, std::move(d.sha256_hex), &f, d.size});
    }
    lg().debug("Found {} files for Netlify deploy", table.size());

    std::string site_id;
    // A given site_id is used without asking the platform about it first. Without one, each deploy
    // creates a new site.
    if (auto it = config.extra.find("site_id"); it != config.extra.end()) {
      site_id = it->second;
    } else {
      // Spaces become hyphens and the result is lowered, so "My Site" is sent as "my-site". Other
      // characters get no replacement here.
      std::string name = config.project_name;
      for (char& c : name)
        if (c == ' ') c = '-';
      std::string body = "{\"name\":";
      json::fields::write_string(body, text::to_lower(name));
      body += '}';
      http::Request request = client_->post(base_ + "/sites");
      request.json(std::move(body));
      auto r = send_or_fail(bearer(std::move(request), config.token), "Failed to create Netlify site", stop);
      if (!succeeded(r))
        throw DeployError(fmt::format("Failed to create Netlify site: {}", text::cut_outside_text(r.body)));
      auto site = read_answer(r.body, read_netlify_site);
      if (!site) throw DeployError("Failed to parse Netlify site response");
      site_id = site->id;
    }

    std::string body = "{\"files\":{";
    // Builds one object keyed by site path, such as {"files":{"/index.html":"ab12"}}. The comma is
    // written before each entry but the first, so an empty table still gives valid JSON.
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i) body += ',';
      json::fields::write_string(body, table[i].site_path);
      body += ':';
      json::fields::write_string(body, table[i].digest);
    }
    body += "}}";
    // The deploy has to exist before any upload: its id is part of the upload address, and its
    // answer says which digests are wanted.
    http::Request create = client_->post(base_ + "/sites/" + http::path_segment(site_id) + "/deploys");
    create.json(std::move(body));
    auto r = send_or_fail(bearer(std::move(create), config.token), "Failed to create Netlify deploy", stop);
    if (!succeeded(r))
      throw DeployError(
          fmt::format("Netlify deploy creation failed (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));
    auto deploy = read_answer(r.body, read_netlify_deploy);
    if (!deploy) throw DeployError("Failed to parse Netlify deploy response");
    lg().debug("Netlify requires {} files to be uploaded", deploy->required.size());

    for (const std::string& digest : deploy->required) {
      // The answer names digests, not paths, so the table is searched for a file with that
      // content. If two files share a digest, the first one is sent, which is enough because their
      // bytes are the same. A digest that matches no row is skipped.
      const SiteFile* entry = nullptr;
      for (const auto& e : table)
        if (e.digest == digest) {
          entry = &e;
          break;
        }
      if (entry == nullptr) continue;
      http::Request put = client_->put(upload_url(deploy->id, entry->site_path));
      // The body is given the digest and size recorded during hashing, because the platform was
      // told to expect exactly that content under this path.
      put.body_source = upload_body(*entry->file, {entry->digest, entry->size}, "Failed to read file for upload");
      put.header("Content-Type", "application/octet-stream");
      auto u = send_or_fail(bearer(std::move(put), config.token),
                            fmt::format("Failed to upload file: {}", entry->site_path), stop);
      if (!succeeded(u))
        throw DeployError(fmt::format("Failed to upload file {}: {}", entry->site_path, text::cut_outside_text(u.body)));
    }

    DeployResult result;
    result.platform_deploy_id = deploy->id;
    result.platform = "netlify";
    // The HTTPS address is preferred, then the address of this one deploy, then the plain site
    // address.
    result.url = deploy->ssl_url ? deploy->ssl_url : deploy->deploy_url ? deploy->deploy_url : deploy->url;
    result.created_at = std::chrono::system_clock::now();
    result.status = status_of(deploy->state);
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    auto r = send_or_fail(limited(bearer(client_->get(deploy_url(platform_deploy_id)), token), query_limit_),
                          "Failed to get Netlify deploy status");
    if (!succeeded(r)) throw DeployError(fmt::format("Netlify status check failed: HTTP {}", r.status));
    auto deploy = read_answer(r.body, read_netlify_deploy);
    if (!deploy) throw DeployError("Failed to parse Netlify deploy status");
    return status_of(deploy->state);
  }

  // Reads the same deploy record as get_status. The lines are made from its state and summary, so
  // there is at least one line for an answer that reads.
  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    auto r = send_or_fail(limited(bearer(client_->get(deploy_url(platform_deploy_id)), token), query_limit_),
                          "Failed to get Netlify deploy for logs");
    if (!succeeded(r)) throw DeployError(fmt::format("Netlify logs fetch failed: HTTP {}", r.status));
    std::string why;
    auto deploy = read_answer(r.body, read_netlify_deploy, &why);
    if (!deploy) throw DeployError(why);
    std::vector<std::string> lines{fmt::format("Deploy state: {}", deploy->state)};
    // The summary can be absent, and messages without a title are dropped, since each line is
    // built as "title: description".
    if (deploy->summary)
      for (const auto& m : deploy->summary->messages)
        if (!m.title.empty()) lines.push_back(fmt::format("{}: {}", m.title, m.description));
    return lines;
  }

 private:
  std::string deploy_url(const std::string& id) const { return base_ + "/deploys/" + http::path_segment(id); }

  // Each name of the site path is one escaped segment: a "?", "#" or "%" in
  // a file name would otherwise send the upload to another path.
  std::string upload_url(const std::string& deploy_id, const std::string& site_path) const {
    std::string url = deploy_url(deploy_id) + "/files";
    // For "/assets/app.js" (14 characters) the first pass finds the slash at 7, adds "/assets" and
    // moves to 8. The second finds none, adds "/app.js" and sets start to 15, which ends the loop.
    std::size_t start = 1;
    while (start <= site_path.size()) {
      const auto slash = site_path.find('/', start);
      const auto end = slash == std::string::npos ? site_path.size() : slash;
      url += '/';
      url += http::path_segment(std::string_view(site_path).substr(start, end - start));
      start = end + 1;
    }
    return url;
  }

  std::shared_ptr<const http::Client> client_;
  std::string base_;
  std::uint64_t max_bytes_;
  // Limits the token, status and log requests. The requests of deploy do not use it; they take the
  // stop token instead.
  std::chrono::milliseconds query_limit_;
};

}  // namespace

std::unique_ptr<DeployProvider> make_netlify_provider(std::shared_ptr<const http::Client> client,
                                                      const DeploySettings& settings) {
  return std::make_unique<NetlifyProvider>(std::move(client), settings);
}

}  // namespace corvanta::daemon::deploy
