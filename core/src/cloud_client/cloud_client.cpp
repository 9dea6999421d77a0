/*
 * Talks to the cloud sandbox service: each operation sends one authorised request and turns the
 * JSON envelope of the answer into a typed record. The operations differ only in method, path,
 * body and record; they share one exchange, which handles the token, the timeout and transport
 * errors. Failures surface as CloudClientError, whose kind separates transport or decoding trouble
 * from a refusal by the service and from a missing token. The factory functions refuse an empty
 * token, while a bad address setting is kept in the client and thrown at its first operation.
 */
#include "corvanta/cloud_client/cloud_client.h"

#include <fmt/format.h>

#include "corvanta/http/url_encoding.h"
#include "corvanta/json/error.h"
#include "corvanta/json/parse.h"
#include "corvanta/text/utf8.h"

namespace corvanta::cloud_client {

namespace {

constexpr std::string_view kSandboxPath = "/api/cloud/sandbox/";

std::string sandbox_path(std::string_view sandbox_id, std::string_view action) {
  // one segment whatever the id holds: "a/../b" or ".." addresses no other path
  std::string path = fmt::format("{}{}", kSandboxPath, http::path_segment(sandbox_id));
  // An empty action addresses the sandbox itself, as stopping does, and adds no trailing slash.
  if (!action.empty()) path += fmt::format("/{}", action);
  return path;
}

// Reads `data` as the operation's record; a misfit is a decoding failure of
// the answer, reported as the HTTP layer's error.
template <class T, class Read>
T read_answer(const json::Value& data, Read read) {
  T out;
  json::fields::Failure failure;
  // Used at two levels: first for the envelope, then for the record inside its data. A misfit at
  // either level ends as the Http kind, though the service did answer.
  if (!read(data, out, failure)) {
    throw CloudClientError::http(fmt::format("error decoding response body: {}", failure.text));
  }
  return out;
}

}  // namespace

CloudClientError CloudClientError::http(std::string_view detail) {
  return CloudClientError(Kind::Http, fmt::format("HTTP request failed: {}", detail));
}
CloudClientError CloudClientError::api(std::string_view message) {
  return CloudClientError(Kind::Api, fmt::format("API error: {}", message));
}
CloudClientError CloudClientError::missing_auth_token() {
  return CloudClientError(Kind::MissingAuthToken, "Missing auth token");
}

std::string sandbox_base_url() {
  auto value = text::utf8_env(kSandboxUrlVariable);
  // A variable set to the empty string counts as unset and gives the default address.
  if (!value || value->empty()) return std::string(kDefaultSandboxUrl);
  if (!http::is_origin(*value)) {
    throw CloudClientError::http(fmt::format("Invalid {}: {} is not an origin", kSandboxUrlVariable, *value));
  }
  // Request paths begin with a slash, so one kept here would double it. One removal is enough
  // because the value has already passed as an origin.
  if (value->ends_with('/')) value->pop_back();
  return std::move(*value);
}

CloudClient::CloudClient(std::string auth_token, std::string base_url)
    : auth_token_(std::move(auth_token)), base_url_(std::move(base_url)), http_([] {
        http::Settings settings;
        settings.timeouts.total = kSandboxRequestTimeout;
        // A redirect is not followed, so the bearer token is not carried on to another address;
        // the redirect's own body is then read as the answer.
        settings.follow_redirects = false;
        // the envelopes are small records: a service that keeps sending is
        // cut off rather than read into memory without end
        settings.max_body_bytes = 16u << 20;
        return settings;
      }()) {}

json::Value CloudClient::exchange(std::string method, const std::string& path, std::optional<std::string> body) const {
  // Checked before the address is used: when this error is set, base_url_ is empty and no request
  // could be formed from it.
  if (setup_error_) throw *setup_error_;
  http::Request request = http_.request(std::move(method), base_url_ + path);
  request.timeout(kSandboxRequestTimeout);
  request.header("Authorization", "Bearer " + auth_token_);
  // Without a body no JSON is attached, which is how the stop, pause, resume and status calls go
  // out.
  if (body) request.json(std::move(*body));
  http::Response response;
  try {
    response = request.send();
  } catch (const http::Error& e) {
    throw CloudClientError::http(e.what());
  }
  // The status is not looked at: the envelope alone says whether it worked.
  return read_envelope_data(response.body);
}

json::Value read_envelope_data(std::string_view body) {
  auto doc = json::parse(body);
  // An answer that is not JSON, such as a proxy's HTML error page, ends here as an Http error and
  // not as an Api one.
  if (!doc) throw CloudClientError::http(fmt::format("error decoding response body: {}", doc.error().to_string()));
  SandboxEnvelope envelope = read_answer<SandboxEnvelope>(*doc, read_sandbox_envelope);
  // Success needs both the flag and a non-null data member. {"success":true,"data":null} is
  // therefore thrown as an API error, with "unknown error" when the envelope gives no text.
  if (envelope.success && envelope.data && !envelope.data->is_null()) return std::move(*envelope.data);
  throw CloudClientError::api(envelope.error.value_or("unknown error"));
}

CreateSandboxResponse CloudClient::create_sandbox(std::string_view project_name, std::string_view repo_url,
                                                  std::string_view branch, std::string_view vm_size) const {
  CreateSandboxRequest body{std::string(project_name), std::string(repo_url), std::string(branch), std::string(vm_size)};
  std::string text;
  write_create_sandbox_request_object(text, body);
  // "create" is a fixed word, so it is joined directly and needs none of the escaping that an id
  // gets.
  return read_answer<CreateSandboxResponse>(exchange("POST", std::string(kSandboxPath) + "create", std::move(text)),
                                            read_create_sandbox_response);
}

StopSandboxResponse CloudClient::stop_sandbox(std::string_view sandbox_id) const {
  return read_answer<StopSandboxResponse>(exchange("DELETE", sandbox_path(sandbox_id, ""), std::nullopt),
                                          read_stop_sandbox_response);
}

PauseSandboxResponse CloudClient::pause_sandbox(std::string_view sandbox_id) const {
  return read_answer<PauseSandboxResponse>(exchange("POST", sandbox_path(sandbox_id, "pause"), std::nullopt),
                                           read_pause_sandbox_response);
}

ResumeSandboxResponse CloudClient::resume_sandbox(std::string_view sandbox_id) const {
  return read_answer<ResumeSandboxResponse>(exchange("POST", sandbox_path(sandbox_id, "resume"), std::nullopt),
                                            read_resume_sandbox_response);
}

SandboxStatusResponse CloudClient::get_sandbox_status(std::string_view sandbox_id) const {
  return read_answer<SandboxStatusResponse>(exchange("GET", sandbox_path(sandbox_id, "status"), std::nullopt),
                                            read_sandbox_status_response);
}

CloudClient new_cloud_client(std::string auth_token, std::string base_url) {
  // The address given here is used as it stands: unlike the one from the environment, it is
  // neither checked as an origin nor stripped of a slash.
  if (auth_token.empty()) throw CloudClientError::missing_auth_token();
  return CloudClient(std::move(auth_token), std::move(base_url));
}

CloudClient new_cloud_client(std::string auth_token) {
  // The token is tested before the address, so with both wrong the caller learns of the missing
  // token first.
  if (auth_token.empty()) throw CloudClientError::missing_auth_token();
  std::string base;
  std::optional<CloudClientError> setup_error;
  try {
    base = sandbox_base_url();
  } catch (const CloudClientError& e) {
    // a mistyped setting fails each operation with its own text, not as a
    // missing sign-in
    setup_error = e;
  }
  CloudClient client(std::move(auth_token), std::move(base));
  // Set after construction, so the caller receives a client even when the setting is bad, and each
  // operation then throws this stored error.
  client.setup_error_ = std::move(setup_error);
  return client;
}

}  // namespace corvanta::cloud_client
