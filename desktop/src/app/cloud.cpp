#include "app/cloud.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <stdexcept>

#include "app/launcher.h"
#include "corvanta/cloud_client/cloud_client.h"
#include "corvanta/http/client.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::app {
namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

std::string bearer_token() {
  try {
    return read_daemon_token();
  } catch (const std::exception& e) {
    fail(fmt::format("No auth token available — are you signed in? ({})", e.what()));
  }
}

// The service's origin. The bearer is the local daemon token, so it only
// travels encrypted; plain http is accepted for a loopback stand-in alone.
std::string service_base() {
  std::string base;
  try {
    base = cloud_client::sandbox_base_url();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url) fail(fmt::format("Invalid {}: {}", cloud_client::kSandboxUrlVariable, base));
  const std::string host(url->host());
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback))
    fail(fmt::format("Refusing to send the sign-in token to {}: the cloud sandbox service must be reached over https",
                     base));
  return base;
}

}  // namespace

std::string cloud_sandbox_action(SandboxAction action, std::string_view sandbox_id) {
  if (text::trim_unicode_whitespace(sandbox_id).empty()) fail("sandbox_id must not be empty");
  const std::string token = bearer_token();
  const std::string base = service_base();
  http::Settings settings;
  settings.timeouts.total = cloud_client::kSandboxRequestTimeout;
  const http::Client client(settings);
  // one path segment whatever the id holds: "/", "?" or "#" add nothing
  const std::string path = fmt::format("/api/cloud/sandbox/{}", http::path_segment(sandbox_id));
  http::Request request = action == SandboxAction::pause    ? client.post(base + path + "/pause")
                          : action == SandboxAction::resume ? client.post(base + path + "/resume")
                                                            : client.del(base + path);
  request.header("Authorization", "Bearer " + token);
  http::Response response;
  try {
    response = request.send();
  } catch (const http::Error& e) {
    fail(fmt::format("HTTP request failed: {}", e.what()));
  }
  // the status is not looked at: the envelope alone says whether it worked
  auto body = json::parse(response.body);
  if (!body) fail(fmt::format("Failed to parse response: {}", body.error().to_string()));
  const json::Value* success = body->find("success");
  if (success && success->is_bool() && success->as_bool()) {
    const json::Value* data = body->find("data");
    return data ? json::to_string(json::canonical(*data)) : "null";
  }
  const json::Value* error = body->find("error");
  fail(fmt::format("API error: {}", error && error->is_string() ? error->as_string() : "unknown error"));
}

// The service lists no sandboxes and reports no spend: with a token (the
// user is signed in) both answer their empty value, and nothing is sent.
std::string cloud_instance_list() {
  bearer_token();
  return json::to_string(json::Value(json::Array{}));
}

std::string cloud_burn_rate() {
  bearer_token();
  json::Object rate;
  rate.push_back({"burn_rate_per_min", 0.0});
  rate.push_back({"credits_remaining", 0.0});
  rate.push_back({"running_count", std::uint64_t{0}});
  return json::to_string(json::Value(std::move(rate)));
}

}  // namespace corvanta::desktop::app
