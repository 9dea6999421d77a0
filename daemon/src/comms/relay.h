#pragma once
// CommsRelay: the client of the maker's comms service. Each call is one
// authenticated request ("Bearer <token>") whose answer envelope
// {ok, data, error} is read whatever the HTTP status; 402 alone is looked
// at before the body. Calls block their thread for up to the client's
// 15-second limit: handlers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/http/client.h"
#include "corvanta/json/value.h"

namespace corvanta::daemon::comms {

// Every exchange with the comms service ends within this time, from sending
// until the answer's body has been read.
inline constexpr std::chrono::seconds kCommsTimeout{15};

// The failure of a comms call; what() is its text.
class CommsError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { PlanRequired, Unreachable, Api, Other };

  static CommsError plan_required() { return CommsError(Kind::PlanRequired, "Voice/video requires Pro plan"); }
  static CommsError unreachable() { return CommsError(Kind::Unreachable, "CF comms backend unreachable"); }
  static CommsError api(std::uint16_t status, std::string_view message);
  static CommsError other(std::string text) { return CommsError(Kind::Other, std::move(text)); }
  // An answer of the service whose body is not its answer envelope (a
  // proxy's or a server's own page): Other, with the answer's status kept.
  static CommsError unreadable(std::uint16_t status, std::string text) {
    return CommsError(Kind::Other, std::move(text), status);
  }

  Kind kind() const noexcept { return kind_; }
  // The HTTP status of the answer the error came from (an Api error, an
  // unreadable answer); 0 when no answer came.
  std::uint16_t status() const noexcept { return status_; }

 private:
  CommsError(Kind kind, std::string text, std::uint16_t status = 0)
      : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
  Kind kind_;
  std::uint16_t status_;
};

// The result of one answer of the service: `data` (null when it sent none)
// when the envelope says ok, else the CommsError it amounts to (thrown).
json::Value read_api_response(const http::Response& response);

class CommsRelay {
 public:
  // `base_url` is used exactly as given: every request goes to base_url
  // followed by the path (whose values the caller has percent-encoded).
  explicit CommsRelay(std::string base_url, std::chrono::milliseconds timeout = kCommsTimeout);

  const std::string& base_url() const noexcept { return base_url_; }

  // Each throws CommsError: Unreachable when the request could not be sent
  // or no answer came in time, else as read_api_response says.
  json::Value get_request(std::string_view path, std::string_view token) const;
  json::Value delete_request(std::string_view path, std::string_view token) const;
  json::Value post_request(std::string_view path, std::string_view token, const json::Value& body) const;
  json::Value patch_request(std::string_view path, std::string_view token, const json::Value& body) const;
  // One call of any of the four methods ("GET", "POST", "PATCH", "DELETE");
  // a body is sent for POST and PATCH only.
  json::Value call(std::string_view method, std::string_view path, std::string_view token,
                   const json::Value* body) const;

 private:
  std::string base_url_;
  http::Client client_;
};

}  // namespace corvanta::daemon::comms
