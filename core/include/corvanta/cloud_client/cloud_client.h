#pragma once
// CloudClient: the client of the maker's cloud sandbox service, which
// creates, stops, pauses, resumes and reports the sandboxes that cloud bots
// run in. A client is made for one request with the user's bearer token,
// used for one operation and dropped; it keeps no state between requests.
//
// Every operation blocks its thread for the whole exchange (at most
// kSandboxRequestTimeout): run it on the blocking pool. Nothing is retried
// and nothing is logged; the caller turns a CloudClientError's text into
// its answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/cloud_client/sandbox_records.h"
#include "corvanta/http/client.h"

namespace corvanta::cloud_client {

// The setting that names the service's origin, and its built-in value.
inline constexpr const char* kSandboxUrlVariable = "CORVANTA_CLOUD_SANDBOX_URL";
inline constexpr std::string_view kDefaultSandboxUrl = "https://cloud.corvanta.dev";
// Each request ends within this time, connecting and reading included.
inline constexpr std::chrono::seconds kSandboxRequestTimeout{30};

// The error of making a client and of every operation; what() is the text
// the callers show ("HTTP request failed: ...", "API error: ...",
// "Missing auth token").
class CloudClientError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { Http, Api, MissingAuthToken };

  static CloudClientError http(std::string_view detail);
  static CloudClientError api(std::string_view message);
  static CloudClientError missing_auth_token();

  Kind kind() const noexcept { return kind_; }

 private:
  CloudClientError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// The service's origin: CORVANTA_CLOUD_SANDBOX_URL when set and not empty
// (one trailing "/" dropped), else the built-in address. A value that is
// not an http(s) origin throws CloudClientError Http ("Invalid
// CORVANTA_CLOUD_SANDBOX_URL: ... is not an origin").
std::string sandbox_base_url();

class CloudClient {
 public:
  // `base_url` is an origin without a trailing slash.
  CloudClient(std::string auth_token, std::string base_url);

  CreateSandboxResponse create_sandbox(std::string_view project_name, std::string_view repo_url,
                                       std::string_view branch, std::string_view vm_size) const;
  StopSandboxResponse stop_sandbox(std::string_view sandbox_id) const;
  PauseSandboxResponse pause_sandbox(std::string_view sandbox_id) const;
  ResumeSandboxResponse resume_sandbox(std::string_view sandbox_id) const;
  SandboxStatusResponse get_sandbox_status(std::string_view sandbox_id) const;

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  // Sends one request and returns the envelope's data when it succeeded.
  json::Value exchange(std::string method, const std::string& path, std::optional<std::string> body) const;

  friend CloudClient new_cloud_client(std::string auth_token);

  std::string auth_token_;
  std::string base_url_;
  // Why every operation fails before sending (a base address that is not
  // an origin).
  std::optional<CloudClientError> setup_error_;
  http::Client http_;
};

// The data of an answer's envelope {success, data, error}, whatever the
// status: CloudClientError Http "error decoding response body: {}" for a
// body that does not read, Api with the envelope's error (else "unknown
// error") when it did not succeed or carries no data.
json::Value read_envelope_data(std::string_view body);

// A client with `auth_token` for the service at sandbox_base_url(). An
// empty token throws MissingAuthToken; only a length of zero is refused.
CloudClient new_cloud_client(std::string auth_token);
// The same for the service at `base_url` (tests, the desktop program).
CloudClient new_cloud_client(std::string auth_token, std::string base_url);

}  // namespace corvanta::cloud_client
