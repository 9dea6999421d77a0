#pragma once
// ControlClient: the client of the maker's control service, which keeps
// the canvas workflows that users publish. Like CloudClient it is made for
// one request with the user's bearer token and dropped after it; its own
// HTTP client ends every exchange within kControlRequestTimeout and follows
// no redirect (the token must not travel to another host).
//
// create_workflow blocks its thread for the whole exchange: run it on the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/cloud_client/control_records.h"
#include "corvanta/http/client.h"
#include "corvanta/json/value.h"

namespace corvanta::cloud_client {

// The setting that names the service's base address, and its built-in value.
inline constexpr const char* kControlUrlVariable = "CORVANTA_CONTROL_URL";
inline constexpr std::string_view kDefaultControlUrl = "https://control.corvanta.dev";
inline constexpr std::chrono::seconds kControlRequestTimeout{30};

// What the control client reports; what() is the text callers pass on:
// for Http the HTTP layer's description ("error sending request for url
// (...)", "request or response body error", "error decoding response
// body", "builder error"), for Api the message.
class ControlError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { Http, Api, NotAuthenticated };

  static ControlError http(std::string description) { return {Kind::Http, std::move(description)}; }
  static ControlError api(std::string message) { return {Kind::Api, std::move(message)}; }
  static ControlError not_authenticated() { return {Kind::NotAuthenticated, "not authenticated"}; }

  Kind kind() const noexcept { return kind_; }

 private:
  ControlError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// The base address, read anew at each call: CORVANTA_CONTROL_URL when it is
// set, valid UTF-8 and not only white space (taken untrimmed), else the
// built-in address; every trailing "/" removed.
std::string control_base_url();

class ControlClient {
 public:
  // A client with `token` for the service at control_base_url(). An empty
  // token throws NotAuthenticated.
  static ControlClient make(std::string token);
  // The same for the service at `base_url` (trailing "/" removed).
  static ControlClient make(std::string token, std::string base_url,
                            std::chrono::milliseconds timeout = kControlRequestTimeout);

  // Creates the workflow with one POST to {base}/api/workflows, no retry.
  // `sandbox_id` is sent trimmed, and left out when it is empty or blank.
  ControlCreateWorkflowResponse create_workflow(std::string_view name, const json::Value& payload, std::string_view mode,
                                                const std::optional<std::string>& sandbox_id) const;

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  ControlClient(std::string token, std::string base_url, std::chrono::milliseconds timeout);

  std::string token_;
  std::string base_url_;
  http::Client http_;
};

// The record of a 2xx create_workflow answer; ControlError Http "error
// decoding response body" for one that does not read.
ControlCreateWorkflowResponse read_create_workflow_answer(std::string_view body);

}  // namespace corvanta::cloud_client
