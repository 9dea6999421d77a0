/*
 * Turns one request to the comms service into the JSON data of its answer or a thrown CommsError.
 * The verb helpers all go through call, which hands any HTTP answer to read_api_response. The
 * offline queue's delivery reads the error's kind and status to choose whether an entry waits, is
 * lost or ends the run.
 */
#include "comms/relay.h"

#include <fmt/format.h>

#include "comms/comms_records.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::comms {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::comms::relay"); }

}  // namespace

CommsError CommsError::api(std::uint16_t status, std::string_view message) {
  return CommsError(Kind::Api, fmt::format("HTTP {}: {}", status, text::cut_outside_text(message)), status);
}

json::Value read_api_response(const http::Response& response) {
  // a plan refusal says nothing more in its body
  if (response.status == 402) throw CommsError::plan_required();
  auto envelope = json::read_document(response.body, [](const json::Value& v) {
    return json::fields::read_or_throw<CommsApiResponse>(v, read_comms_api_response);
  });
  // The status goes along so that the queue can still judge a page that is no envelope: with a 404
  // the entry is lost, with a 502 it is tried again.
  if (!envelope)
    throw CommsError::unreadable(static_cast<std::uint16_t>(response.status),
                                 fmt::format("Failed to parse response: {}", envelope.error().to_string()));
  // The envelope decides, not the status: ok sent with a 500 returns data, while a 200 without ok
  // throws an Api error of status 200.
  if (envelope->ok) return envelope->data.value_or(json::Value());
  throw CommsError::api(static_cast<std::uint16_t>(response.status), envelope->error.value_or("Unknown error"));
}

CommsRelay::CommsRelay(std::string base_url, std::chrono::milliseconds timeout) : base_url_(std::move(base_url)) {
  http::Settings settings;
  settings.timeouts.total = timeout;
  client_ = http::Client(std::move(settings));
}

json::Value CommsRelay::call(std::string_view method, std::string_view path, std::string_view token,
                             const json::Value* body) const {
  lg().debug("[comms-relay] {} {}", method, path);
  http::Request request = client_.request(std::string(method), base_url_ + std::string(path));
  request.header("Authorization", fmt::format("Bearer {}", token));
  // A body given with another method is dropped without an error.
  if (body != nullptr && (method == "POST" || method == "PATCH")) request.json(json::to_string(*body));
  http::Response response;
  try {
    response = request.send();
  } catch (const http::Error& e) {
    // The transport's own text reaches only this log line; the error thrown next has a fixed text
    // and status 0.
    lg().warn("[comms-relay] Request failed: {}", e.what());
    throw CommsError::unreachable();
  }
  return read_api_response(response);
}

json::Value CommsRelay::get_request(std::string_view path, std::string_view token) const {
  return call("GET", path, token, nullptr);
}
json::Value CommsRelay::delete_request(std::string_view path, std::string_view token) const {
  return call("DELETE", path, token, nullptr);
}
json::Value CommsRelay::post_request(std::string_view path, std::string_view token, const json::Value& body) const {
  return call("POST", path, token, &body);
}
json::Value CommsRelay::patch_request(std::string_view path, std::string_view token, const json::Value& body) const {
  return call("PATCH", path, token, &body);
}

}  // namespace corvanta::daemon::comms
