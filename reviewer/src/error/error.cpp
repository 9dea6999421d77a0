/*
 * Builds the text of a ReviewError from its kind and details, and keeps those details so that
 * callers can act on them without parsing the text.
 */
#include "corvanta/reviewer/error.h"

#include <fmt/format.h>

namespace corvanta::reviewer {

// `number` depends on the kind: bytes for DiffTooLarge, seconds for RateLimited. `limit` is used
// by DiffTooLarge alone, and kinds with a fixed text ignore `m`.
std::string display_text(ReviewError::Kind kind, const std::string& m, std::uint64_t number, std::uint64_t limit) {
  using K = ReviewError::Kind;
  switch (kind) {
    case K::NotImplemented: return "not implemented";
    case K::InvalidInput: return fmt::format("invalid input: {}", m);
    case K::DiffTooLarge: return fmt::format("diff too large: {} bytes (limit {})", number, limit);
    case K::Io: return fmt::format("io error: {}", m);
    case K::LlmResponseInvalid: return fmt::format("LLM response invalid: {}", m);
    case K::LlmTimeout: return "LLM call timed out";
    case K::Llm: return fmt::format("LLM error: {}", m);
    case K::RateLimited: return fmt::format("GitHub rate limited; retry after {}s", number);
    case K::GithubUnauthorized: return "GitHub unauthorized \u2014 check token scopes";
    case K::GithubValidation: return fmt::format("GitHub validation failed: {}", m);
    case K::GithubApi: return fmt::format("GitHub error: {}", m);
    case K::Cancelled: return "review cancelled";
    case K::BudgetExceeded: return "LLM budget cap exceeded";
    case K::Repo: return fmt::format("repo error: {}", m);
  }
  return "not implemented";
}

// The base class is initialised before the members, so display_text reads `message` before it is
// moved into message_.
ReviewError::ReviewError(Kind kind, std::string message, std::uint64_t number, std::uint64_t limit)
    : std::runtime_error(display_text(kind, message, number, limit)),
      kind_(kind),
      message_(std::move(message)),
      number_(number),
      limit_(limit) {}

}  // namespace corvanta::reviewer
