#pragma once
// ReviewError: the one error of the reviewer engine. Every fallible engine
// operation throws it; what() is its display text, the text that logs,
// events and command errors show.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvanta::reviewer {

class ReviewError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    NotImplemented,
    InvalidInput,        // message
    DiffTooLarge,        // size, limit
    Io,                  // message: the system's error text
    LlmResponseInvalid,  // message
    LlmTimeout,
    Llm,          // message
    RateLimited,  // seconds
    GithubUnauthorized,
    GithubValidation,  // message
    GithubApi,         // message
    Cancelled,
    BudgetExceeded,
    Repo,  // message
  };

  static ReviewError not_implemented() { return {Kind::NotImplemented, {}, 0, 0}; }
  static ReviewError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m), 0, 0}; }
  static ReviewError diff_too_large(std::uint64_t size, std::uint64_t limit) {
    return {Kind::DiffTooLarge, {}, size, limit};
  }
  static ReviewError io(std::string m) { return {Kind::Io, std::move(m), 0, 0}; }
  static ReviewError llm_response_invalid(std::string m) { return {Kind::LlmResponseInvalid, std::move(m), 0, 0}; }
  static ReviewError llm_timeout() { return {Kind::LlmTimeout, {}, 0, 0}; }
  static ReviewError llm(std::string m) { return {Kind::Llm, std::move(m), 0, 0}; }
  static ReviewError rate_limited(std::chrono::seconds after) {
    return {Kind::RateLimited, {}, static_cast<std::uint64_t>(after.count()), 0};
  }
  static ReviewError github_unauthorized() { return {Kind::GithubUnauthorized, {}, 0, 0}; }
  static ReviewError github_validation(std::string m) { return {Kind::GithubValidation, std::move(m), 0, 0}; }
  static ReviewError github_api(std::string m) { return {Kind::GithubApi, std::move(m), 0, 0}; }
  static ReviewError cancelled() { return {Kind::Cancelled, {}, 0, 0}; }
  static ReviewError budget_exceeded() { return {Kind::BudgetExceeded, {}, 0, 0}; }
  static ReviewError repo(std::string m) { return {Kind::Repo, std::move(m), 0, 0}; }

  Kind kind() const { return kind_; }
  // The payload text of the variants that carry one.
  const std::string& message() const { return message_; }
  // RateLimited: the delay; DiffTooLarge: the size.
  std::uint64_t number() const { return number_; }
  // DiffTooLarge: the limit.
  std::uint64_t limit() const { return limit_; }
  std::chrono::seconds retry_after() const { return std::chrono::seconds(static_cast<std::int64_t>(number_)); }

 private:
  ReviewError(Kind kind, std::string message, std::uint64_t number, std::uint64_t limit);
  Kind kind_;
  std::string message_;
  std::uint64_t number_;
  std::uint64_t limit_;
};

// The display text of a kind with its payload.
std::string display_text(ReviewError::Kind kind, const std::string& message, std::uint64_t number, std::uint64_t limit);

}  // namespace corvanta::reviewer
