// Vercel: every file goes inline (its SHA-256 and its Base64 content) in
// the one request that creates the deployment.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "deploy/provider_records.h"
#include "deploy/providers.h"
#include "deploy/upload_walk.h"

namespace corvanta::daemon::deploy {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::vercel"); }

// A team deploy's id carries its team ("{team_id}:{deployment id}"), since
// the platform finds a team's deployment only when asked with its team.
struct VercelId {
  std::string team;
  std::string deployment;
};

VercelId split_id(const std::string& platform_deploy_id) {
  const auto colon = platform_deploy_id.find(':');
  if (colon == std::string::npos) return {{}, platform_deploy_id};
  return {platform_deploy_id.substr(0, colon), platform_deploy_id.substr(colon + 1)};
}

DeployStatus status_of(std::string_view ready_state) {
  if (ready_state == "READY") return DeployStatus::Ready;
  if (ready_state == "ERROR") return DeployStatus::Failed;
  if (ready_state == "BUILDING") return DeployStatus::Building;
  if (ready_state == "CANCELED") return DeployStatus::Cancelled;
  if (ready_state == "QUEUED") return DeployStatus::Queued;
  return DeployStatus::Unknown;
}

// The first state of a new deployment: what is not under way yet is queued.
DeployStatus first_status_of(const std::optional<std::string>& ready_state) {
  if (!ready_state) return DeployStatus::Queued;
  if (*ready_state == "READY") return DeployStatus::Ready;
  if (*ready_state == "ERROR") return DeployStatus::Failed;
  if (*ready_state == "BUILDING") return DeployStatus::Building;
  return DeployStatus::Queued;
}

// The deployment's JSON, every file inline:
//   {"name":…,"files":[{"file":…,"sha":…,"size":…,"data":"<Base64>"},…],
//    "projectSettings":{"framework":…}}
// made piece by piece as the transfer asks for it.
class DeploymentBody {
 public:
  DeploymentBody(const std::string& name, const std::optional<std::string>& framework,
                 const std::vector<UploadFile>& files, std::vector<UploadDigest> digests)
      : files_(files), digests_(std::move(digests)) {
    pending_ = "{\"name\":";
    json::fields::write_string(pending_, name);
    pending_ += ",\"files\":[";
    end_ = "],\"projectSettings\":{\"framework\":";
    if (framework) {
      json::fields::write_string(end_, *framework);
    } else {
      end_ += "null";
    }
    end_ += "}}";
    length_ = pending_.size() + end_.size();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      length_ += file_head(i).size() + (digests_[i].size + 2) / 3 * 4 + kFileEnd.size();
    }
  }

  std::uint64_t length() const { return length_; }

  std::size_t read(char* buffer, std::size_t size) {
    while (sent_ == pending_.size()) {
      if (!refill()) return 0;
    }
    const std::size_t n = std::min(size, pending_.size() - sent_);
    std::memcpy(buffer, pending_.data() + sent_, n);
    sent_ += n;
    return n;
  }

 private:
  static constexpr std::string_view kFileEnd = "\"}";
  // a multiple of 3, so that the blocks' Base64 joins up without padding
  static constexpr std::size_t kBlock = 48 * 1024;

  std::string file_head(std::size_t i) const {
    std::string head = i == 0 ? "{\"file\":" : ",{\"file\":";
    json::fields::write_string(head, files_[i].relative);
    head += ",\"sha\":\"";
    head += digests_[i].sha256_hex;
    head += fmt::format("\",\"size\":{},\"data\":\"", digests_[i].size);
    return head;
  }

  // The next piece of the body in pending_; false at the end.
  bool refill() {
    pending_.clear();
    sent_ = 0;
    if (reader_) {
      block_.resize(kBlock);
      std::size_t filled = 0;
      while (filled < kBlock) {
        const std::size_t n = reader_->read(block_.data() + filled, kBlock - filled);
        if (n == 0) break;
        filled += n;
      }
      if (filled > 0) {
        pending_ = crypto::base64_encode(std::string_view(block_.data(), filled));
        return true;
      }
      reader_.reset();
      pending_ = kFileEnd;
      ++next_file_;
      return true;
    }
    if (next_file_ < files_.size()) {
      pending_ = file_head(next_file_);
      reader_.emplace(files_[next_file_], digests_[next_file_], "Failed to read file");
      return true;
    }
    if (end_sent_) return false;
    end_sent_ = true;
    pending_ = end_;
    return true;
  }

  const std::vector<UploadFile>& files_;
  std::vector<UploadDigest> digests_;
  std::string end_;
  std::uint64_t length_ = 0;
  std::string pending_;
  std::size_t sent_ = 0;
  std::size_t next_file_ = 0;
  std::optional<UploadFileReader> reader_;
  std::string block_;
  bool end_sent_ = false;
};

http::BodySource deployment_body(const std::string& name, const std::optional<std::string>& framework,
                                 const std::vector<UploadFile>& files, std::vector<UploadDigest> digests) {
  auto body = std::make_shared<DeploymentBody>(name, framework, files, std::move(digests));
  return {body->length(), [body](char* buffer, std::size_t size) { return body->read(buffer, size); }};
}

class VercelProvider final : public DeployProvider {
 public:
  VercelProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)),
        base_(settings.vercel_api_url),
        max_bytes_(settings.max_bytes),
        query_limit_(settings.query_timeout) {}

  bool validate_token(const std::string& token) override {
    auto r = send_or_fail(limited(bearer(client_->get(base_ + "/v2/user"), token), query_limit_),
                          "Failed to reach Vercel API");
    return succeeded(r);
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    const auto folder = choose_deploy_folder(config.project_path, {"dist", "out", "build"});
    lg().info("Collecting files from {}", folder.path.string());
    const auto files = walk_upload_files(folder, max_bytes_);
    lg().debug("Uploading {} files to Vercel", files.size());

    // The body is made while it is sent, each file read in blocks: a
    // deploy holds its file list and a block, not the folder in Base64.
    // The digests go before the contents, so each file is read twice.
    std::vector<UploadDigest> digests;
    digests.reserve(files.size());
    std::uint64_t total = 0;
    for (const auto& f : files) {
      digests.push_back(digest_upload_file(f, "Failed to read file"));
      total += digests.back().size;
    }
    // a file may have grown since the walk
    if (total > max_bytes_)
      throw DeployError(fmt::format("Deploy folder too large: {} bytes (limit {})", total, max_bytes_));
    std::string url = base_ + "/v13/deployments";
    const auto team = config.extra.find("team_id");
    if (team != config.extra.end()) url += "?teamId=" + http::query_value(team->second);
    http::Request request = client_->post(std::move(url));
    std::optional<std::string> framework;
    if (auto it = config.extra.find("framework"); it != config.extra.end()) framework = it->second;
    request.json(deployment_body(config.project_name, framework, files, std::move(digests)));
    auto r = send_or_fail(bearer(std::move(request), config.token), "Failed to create Vercel deployment", stop);
    if (!succeeded(r))
      throw DeployError(fmt::format("Vercel deploy failed (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));
    auto answer = read_answer(r.body, read_vercel_deploy_response);
    if (!answer) throw DeployError("Failed to parse Vercel deploy response");

    DeployResult result;
    result.platform_deploy_id = team != config.extra.end() ? team->second + ":" + answer->id : answer->id;
    result.platform = "vercel";
    if (answer->url) result.url = answer->url->starts_with("http") ? *answer->url : "https://" + *answer->url;
    result.created_at = std::chrono::system_clock::now();
    result.status = first_status_of(answer->ready_state);
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    auto r = send_or_fail(limited(bearer(client_->get(deployment_url(platform_deploy_id, "")), token), query_limit_),
                          "Failed to get Vercel deploy status");
    if (!succeeded(r)) throw DeployError(fmt::format("Vercel status check failed: HTTP {}", r.status));
    auto answer = read_answer(r.body, read_vercel_status_response);
    if (!answer) throw DeployError("Failed to parse Vercel status response");
    return status_of(answer->ready_state);
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    auto r =
        send_or_fail(limited(bearer(client_->get(deployment_url(platform_deploy_id, "/events")), token), query_limit_),
                     "Failed to get Vercel deploy logs");
    if (!succeeded(r)) throw DeployError(fmt::format("Vercel logs fetch failed: HTTP {}", r.status));
    auto events = read_answer<std::vector<VercelLogEvent>>(
        r.body, [](const json::Value& v, std::vector<VercelLogEvent>& out, json::fields::Failure& err) {
          if (!v.is_array()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a sequence"));
          for (const auto& e : v.as_array()) {
            VercelLogEvent event;
            if (!read_vercel_log_event(e, event, err)) return false;
            out.push_back(std::move(event));
          }
          return true;
        });
    if (!events) throw DeployError("Failed to parse Vercel log events");
    std::vector<std::string> lines;
    for (auto& e : *events)
      if (!e.text.empty()) lines.push_back(std::move(e.text));
    return lines;
  }

 private:
  std::string deployment_url(const std::string& platform_deploy_id, std::string_view tail) const {
    const VercelId id = split_id(platform_deploy_id);
    std::string url = base_ + "/v13/deployments/" + http::path_segment(id.deployment) + std::string(tail);
    if (!id.team.empty()) url += "?teamId=" + http::query_value(id.team);
    return url;
  }

  std::shared_ptr<const http::Client> client_;
  std::string base_;
  std::uint64_t max_bytes_;
  std::chrono::milliseconds query_limit_;
};

}  // namespace

std::unique_ptr<DeployProvider> make_vercel_provider(std::shared_ptr<const http::Client> client,
                                                     const DeploySettings& settings) {
  return std::make_unique<VercelProvider>(std::move(client), settings);
}

http::Response send_or_fail(const http::Request& request, std::string_view no_answer, std::stop_token stop) {
  try {
    return request.send(std::move(stop));
  } catch (const http::Error& e) {
    lg().debug("{}: {}", no_answer, e.what());
    // an answer past the bound did come: saying so beats "failed to reach"
    if (e.kind() == http::ErrorKind::too_large) throw DeployError(fmt::format("{}: {}", no_answer, e.what()));
    throw DeployError(std::string(no_answer));
  }
}

}  // namespace corvanta::daemon::deploy
