// Fly.io: no files are uploaded. The user names an image already in a
// registry; the app is made sure of, then its first machine is updated to
// run the image, or one machine is created. The platform deploy id is
// "{app}:{machine id}".

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "deploy/provider_records.h"
#include "deploy/providers.h"

namespace corvanta::daemon::deploy {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::flyio"); }

DeployStatus status_of(std::string_view s) {
  if (s == "created" || s == "replacing") return DeployStatus::Deploying;
  if (s == "starting") return DeployStatus::Building;
  if (s == "started" || s == "running") return DeployStatus::Ready;
  if (s == "stopped" || s == "destroyed") return DeployStatus::Failed;
  return DeployStatus::Unknown;
}

// Decimal digits with an optional leading "+", within `max`; anything else
// is no value (the default applies).
std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t max) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

template <class T>
T number_or(const DeployConfig& config, const char* key, T fallback) {
  auto it = config.extra.find(key);
  if (it == config.extra.end()) return fallback;
  const auto n = decimal(it->second, std::numeric_limits<T>::max());
  return n ? static_cast<T>(*n) : fallback;
}

// An object of texts only; anything else leaves env out.
std::optional<std::map<std::string, std::string>> env_of(const DeployConfig& config) {
  auto it = config.extra.find("env");
  if (it == config.extra.end()) return std::nullopt;
  auto doc = json::parse(it->second);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const auto& m : doc->as_object()) {
    if (!m.value.is_string()) return std::nullopt;
    env[m.name] = m.value.as_string();
  }
  return env;
}

std::optional<std::pair<std::string, std::string>> split_id(const std::string& id) {
  const auto colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{id.substr(0, colon), id.substr(colon + 1)};
}

class FlyIoProvider final : public DeployProvider {
 public:
  FlyIoProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)),
        base_(settings.fly_api_url),
        app_domain_(settings.fly_app_domain),
        registry_(settings.fly_registry),
        query_limit_(settings.query_timeout) {}

  bool validate_token(const std::string& token) override {
    return succeeded(send_or_fail(limited(bearer(client_->get(base_ + "/apps"), token), query_limit_),
                                  "Failed to reach Fly.io API"));
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    std::string app;
    if (auto it = config.extra.find("app"); it != config.extra.end()) {
      app = it->second;
    } else {
      app = config.project_name;
      std::replace(app.begin(), app.end(), ' ', '-');
      app = text::to_lower(app);
    }
    // checked before any request: without an image nothing can run, and an
    // app made first would stay behind empty
    const auto image = config.extra.find("image");
    if (image == config.extra.end())
      throw DeployError(
          fmt::format("Fly.io deploy requires 'image' in extra config (e.g. '{}/{}:latest')", registry_, app));
    const auto org = config.extra.find("org");

    auto check = send_or_fail(bearer(client_->get(app_url(app)), config.token), "Failed to check Fly.io app", stop);
    if (check.status == 404) {
      lg().info("Creating Fly.io app: {}", app);
      std::string body = "{\"app_name\":";
      json::fields::write_string(body, app);
      body += ",\"org_slug\":";
      json::fields::write_string(body, org != config.extra.end() ? org->second : std::string("personal"));
      body += '}';
      http::Request create = client_->post(base_ + "/apps");
      create.json(std::move(body));
      auto r = send_or_fail(bearer(std::move(create), config.token), "Failed to create Fly.io app", stop);
      if (!succeeded(r))
        throw DeployError(fmt::format("Failed to create Fly.io app: {}", text::cut_outside_text(r.body)));
    } else if (!succeeded(check)) {
      // not "no such app": creating one now would fail or make a second
      throw DeployError(
          fmt::format("Failed to check Fly.io app (HTTP {}): {}", check.status, text::cut_outside_text(check.body)));
    }

    FlyMachineConfig machine_config;
    machine_config.image = image->second;
    machine_config.env = env_of(config);
    FlyService service;
    service.protocol = "tcp";
    service.internal_port = number_or<std::uint16_t>(config, "internal_port", 8080);
    service.ports = {FlyPort{80, {"http"}}, FlyPort{443, {"http", "tls"}}};
    machine_config.services = std::vector<FlyService>{std::move(service)};
    auto cpu_kind = config.extra.find("cpu_kind");
    machine_config.guest =
        FlyGuest{cpu_kind != config.extra.end() ? cpu_kind->second : std::string("shared"),
                 number_or<std::uint32_t>(config, "cpus", 1), number_or<std::uint32_t>(config, "memory_mb", 256)};
    std::string config_json;
    write_fly_machine_config_object(config_json, machine_config);

    auto list = send_or_fail(bearer(client_->get(app_url(app) + "/machines"), config.token),
                             "Failed to list Fly.io machines", stop);
    // a list that does not read would make another machine at every deploy
    if (!succeeded(list))
      throw DeployError(
          fmt::format("Failed to list Fly.io machines: HTTP {}: {}", list.status, text::cut_outside_text(list.body)));
    std::string why;
    auto machines = read_answer<std::vector<FlyMachine>>(
        list.body,
        [](const json::Value& v, std::vector<FlyMachine>& out, json::fields::Failure& err) {
          if (!v.is_array()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a sequence"));
          for (const auto& e : v.as_array()) {
            FlyMachine m;
            if (!read_fly_machine(e, m, err)) return false;
            out.push_back(std::move(m));
          }
          return true;
        },
        &why);
    if (!machines) throw DeployError(fmt::format("Failed to list Fly.io machines: {}", why));

    http::Response r;
    std::string_view parse_failure;
    if (!machines->empty()) {
      const std::string& id = machines->front().id;
      lg().debug("Updating existing Fly.io machine: {}", id);
      http::Request update = client_->put(machine_url(app, id));
      update.json("{\"config\":" + config_json + "}");
      r = send_or_fail(bearer(std::move(update), config.token), "Failed to update Fly.io machine", stop);
      if (!succeeded(r))
        throw DeployError(fmt::format("Fly.io machine update failed: {}", text::cut_outside_text(r.body)));
      parse_failure = "Failed to parse Fly.io machine update response";
    } else {
      lg().debug("Creating new Fly.io machine in app: {}", app);
      std::string body = "{\"name\":";
      json::fields::write_string(body, app + "-web");
      body += ",\"config\":" + config_json + "}";
      http::Request create = client_->post(app_url(app) + "/machines");
      create.json(std::move(body));
      r = send_or_fail(bearer(std::move(create), config.token), "Failed to create Fly.io machine", stop);
      if (!succeeded(r))
        throw DeployError(fmt::format("Fly.io machine creation failed: {}", text::cut_outside_text(r.body)));
      parse_failure = "Failed to parse Fly.io machine create response";
    }
    auto machine = read_answer(r.body, read_fly_machine);
    if (!machine) throw DeployError(std::string(parse_failure));

    DeployResult result;
    result.platform_deploy_id = app + ":" + machine->id;
    result.platform = "flyio";
    result.url = "https://" + app + "." + app_domain_;
    result.created_at = std::chrono::system_clock::now();
    result.status = DeployStatus::Deploying;
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return DeployStatus::Unknown;
    auto r = send_or_fail(limited(bearer(client_->get(machine_url(id->first, id->second)), token), query_limit_),
                          "Failed to get Fly.io machine status");
    if (!succeeded(r)) throw DeployError(fmt::format("Fly.io status check failed: HTTP {}", r.status));
    std::string why;
    auto machine = read_answer(r.body, read_fly_machine, &why);
    if (!machine) throw DeployError(why);
    return status_of(machine->state);
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return {"Invalid deploy ID format"};
    auto r = send_or_fail(limited(bearer(client_->get(machine_url(id->first, id->second)), token), query_limit_),
                          "Failed to get Fly.io machine logs");
    if (!succeeded(r)) return {fmt::format("Failed to fetch logs: HTTP {}", r.status)};
    std::string why;
    auto machine = read_answer(r.body, read_fly_machine, &why);
    if (!machine) throw DeployError(why);
    std::vector<std::string> lines;
    if (machine->name) lines.push_back(fmt::format("Name: {}", *machine->name));
    lines.push_back(fmt::format("Machine ID: {}", machine->id));
    lines.push_back(fmt::format("State: {}", machine->state));
    return lines;
  }

 private:
  std::string app_url(const std::string& app) const { return base_ + "/apps/" + http::path_segment(app); }
  std::string machine_url(const std::string& app, const std::string& machine) const {
    return app_url(app) + "/machines/" + http::path_segment(machine);
  }

  std::shared_ptr<const http::Client> client_;
  std::string base_;
  std::string app_domain_;
  std::string registry_;
  std::chrono::milliseconds query_limit_;
};

}  // namespace

std::unique_ptr<DeployProvider> make_flyio_provider(std::shared_ptr<const http::Client> client,
                                                    const DeploySettings& settings) {
  return std::make_unique<FlyIoProvider>(std::move(client), settings);
}

}  // namespace corvanta::daemon::deploy
