// Render: no files are uploaded. A web service is created for a Git
// repository (or an existing one is taken) and a deploy of it is started;
// the platform deploy id is "{service id}:{deploy id}".

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvanta/http/url_encoding.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "deploy/provider_records.h"
#include "deploy/providers.h"

namespace corvanta::daemon::deploy {

namespace {

// Starts deploys on Render and reports on them over its REST interface. A deploy takes or creates
// a service, triggers a deploy of it, and then makes a separate read for the service's public
// address. The returned id joins service and deploy, because both are needed to build the address
// that later status and log calls read. Errors before and during the trigger are thrown, while a
// failed address read only leaves the result without a URL. The provider holds connection settings
// and no state per deploy.
spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::render"); }

// Matching is exact, down to the spelling "canceled" with one l. A word outside the list gives
// Unknown, so an unfamiliar state does not fail a status check.
DeployStatus status_of(std::string_view s) {
  if (s == "created" || s == "pre_deploy_in_progress") return DeployStatus::Deploying;
  if (s == "build_in_progress" || s == "update_in_progress") return DeployStatus::Building;
  if (s == "live") return DeployStatus::Ready;
  if (s == "build_failed" || s == "update_failed" || s == "pre_deploy_failed") return DeployStatus::Failed;
  if (s == "canceled" || s == "deactivated") return DeployStatus::Cancelled;
  return DeployStatus::Unknown;
}

// The fallback applies only when the key is missing. A key that is present with an empty value
// returns the empty text.
std::string extra_or(const DeployConfig& config, const std::string& key, std::string_view fallback) {
  auto it = config.extra.find(key);
  return it != config.extra.end() ? it->second : std::string(fallback);
}

// "{service}:{deploy}", split at the first ":"; nullopt without one.
std::optional<std::pair<std::string, std::string>> split_id(const std::string& id) {
  // "s1:d1" gives "s1" and "d1". Since the first colon is the divider, a service id must not
  // contain one; a colon in the deploy id would survive.
  const auto colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{id.substr(0, colon), id.substr(colon + 1)};
}

class RenderProvider final : public DeployProvider {
 public:
  RenderProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)), base_(settings.render_api_url), query_limit_(settings.query_timeout) {}

  // False stands for an answer outside 2xx. A request that gets no answer throws DeployError
  // instead.
  bool validate_token(const std::string& token) override {
    return succeeded(send_or_fail(limited(bearer(client_->get(base_ + "/owners"), token), query_limit_),
                                  "Failed to reach Render API"));
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    std::string service_id;
    // With an existing service, "repo", "owner_id" and the build settings are not read at all, so
    // changing them has no effect on that service.
    if (auto it = config.extra.find("service_id"); it != config.extra.end()) {
      service_id = it->second;
    } else {
      // Both required keys are checked before anything is sent, so an incomplete configuration
      // creates nothing on the platform.
      const auto repo = config.extra.find("repo");
      if (repo == config.extra.end())
        throw DeployError("Render deploy requires 'repo' (GitHub repo URL) or 'service_id' in extra config");
      const auto owner = config.extra.find("owner_id");
      if (owner == config.extra.end()) throw DeployError("Render deploy requires 'owner_id' in extra config");
      lg().info("Creating Render service: {}", config.project_name);
      std::string body;
      // Appends one text member to `body`. `first` leaves out the comma and has to be true for the
      // opening member of each object, which is why it is passed twice below: once for the outer
      // object and once for "serviceDetails".
      const auto member = [&](std::string_view name, std::string_view value, bool first = false) {
        if (!first) body += ',';
        json::fields::write_string(body, name);
        body += ':';
        json::fields::write_string(body, value);
      };
      body += '{';
      member("type", extra_or(config, "type", "web_service"), true);
      member("name", config.project_name);
      member("ownerId", owner->second);
      member("repo", repo->second);
      member("autoDeploy", "yes");
      member("branch", extra_or(config, "branch", "main"));
      // The comma is written by hand here because member handles text values only. The two braces
      // that close the body end this object and the outer one.
      body += ",\"serviceDetails\":{";
      member("runtime", extra_or(config, "runtime", "node"), true);
      member("buildCommand", extra_or(config, "build_command", "npm install && npm run build"));
      member("startCommand", extra_or(config, "start_command", "npm start"));
      member("plan", extra_or(config, "plan", "starter"));
      body += "}}";
      http::Request request = client_->post(base_ + "/services");
      request.json(std::move(body));
      auto r = send_or_fail(bearer(std::move(request), config.token), "Failed to create Render service", stop);
      if (!succeeded(r))
        throw DeployError(
            fmt::format("Failed to create Render service (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));
      auto service = read_answer(r.body, read_render_service_wrapper);
      if (!service) throw DeployError("Failed to parse Render service response");
      // From here on, a created service and a given one are handled alike.
      service_id = std::move(service->service.id);
    }

    lg().debug("Triggering deploy for Render service: {}", service_id);
    // Only the exact text "true" clears the cache; "True", "1" or a missing key leaves it in
    // place.
    const bool clear_cache = extra_or(config, "clear_cache", "") == "true";
    http::Request trigger = client_->post(service_url(service_id) + "/deploys");
    trigger.json(clear_cache ? R"({"clearCache":true})" : R"({"clearCache":false})");
    auto r = send_or_fail(bearer(std::move(trigger), config.token), "Failed to trigger Render deploy", stop);
    if (!succeeded(r))
      throw DeployError(fmt::format("Render deploy failed (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));
    auto started = read_answer(r.body, read_render_deploy_wrapper);
    if (!started) throw DeployError("Failed to parse Render deploy response");

    DeployResult result;
    // The service id comes first because split_id cuts at the first colon, and deploy_url expects
    // the pair in that order.
    result.platform_deploy_id = service_id + ":" + started->deploy.id;
    result.platform = "render";
    // Read only after the deploy has started. It must not throw for a failed request, or the
    // caller would lose the id of a deploy that is already running.
    result.url = service_address(service_id, config.token, stop);
    result.created_at = std::chrono::system_clock::now();
    result.status = status_of(started->deploy.status);
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    // An id without a colon cannot name a deploy, so the answer is Unknown and no request is sent.
    const auto id = split_id(platform_deploy_id);
    if (!id) return DeployStatus::Unknown;
    auto r = send_or_fail(limited(bearer(client_->get(deploy_url(*id)), token), query_limit_),
                          "Failed to get Render deploy status");
    if (!succeeded(r)) throw DeployError(fmt::format("Render status check failed: HTTP {}", r.status));
    auto answer = read_answer(r.body, read_render_deploy_wrapper);
    if (!answer) throw DeployError("Failed to parse Render deploy status");
    return status_of(answer->deploy.status);
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return {"Invalid deploy ID format"};
    auto r = send_or_fail(limited(bearer(client_->get(deploy_url(*id)), token), query_limit_),
                          "Failed to get Render deploy logs");
    // An HTTP failure is returned as a line of text, unlike in get_status, where it throws. A
    // request without an answer or a body that does not read still throws here.
    if (!succeeded(r)) return {fmt::format("Failed to fetch logs: HTTP {}", r.status)};
    std::string why;
    auto answer = read_answer(r.body, read_render_deploy_wrapper, &why);
    if (!answer) throw DeployError(why);
    // The single line repeats the platform's own status word, not the mapped DeployStatus.
    return {fmt::format("Deploy status: {}", answer->deploy.status)};
  }

 private:
  std::string service_url(const std::string& service_id) const {
    return base_ + "/services/" + http::path_segment(service_id);
  }
  // Takes the pair from split_id, service first. Each half is escaped separately, so a slash
  // inside an id cannot add a path level.
  std::string deploy_url(const std::pair<std::string, std::string>& id) const {
    return service_url(id.first) + "/deploys/" + http::path_segment(id.second);
  }
  // The service's address; a read that fails in any way leaves the deploy without one.
  std::optional<std::string> service_address(const std::string& service_id, const std::string& token,
                                             std::stop_token stop) const {
    try {
      // Calls send directly instead of send_or_fail, which would turn a transport failure into a
      // DeployError that the handler below does not catch.
      auto r = limited(bearer(client_->get(service_url(service_id)), token), query_limit_).send(std::move(stop));
      if (!succeeded(r)) return std::nullopt;
      auto service = read_answer(r.body, read_render_service_wrapper);
      // The details are optional in the record, so they are tested before their url is read.
      if (!service || !service->service.service_details) return std::nullopt;
      return service->service.service_details->url;
    } catch (const http::Error& e) {
      lg().debug("Render service read failed: {}", e.what());
      return std::nullopt;
    }
  }

  std::shared_ptr<const http::Client> client_;
  std::string base_;
  // Applies to the token, status and log requests and to the address read at the end of a deploy;
  // the create and trigger requests go without it.
  std::chrono::milliseconds query_limit_;
};

}  // namespace

std::unique_ptr<DeployProvider> make_render_provider(std::shared_ptr<const http::Client> client,
                                                     const DeploySettings& settings) {
  return std::make_unique<RenderProvider>(std::move(client), settings);
}

}  // namespace corvanta::daemon::deploy
