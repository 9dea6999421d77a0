#pragma once
// What the quiz and the lesson handlers share on their way to a model: the
// request body sent through the gateway's Anthropic forwarding, the text
// of its answer with the code fences taken off, the learner's age bracket,
// and the two guards that run before and after the model (the budget of
// "default" and the content filter at the daemon's level).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::education {

inline constexpr std::string_view kEduModel = "claude-haiku-4-20250514";
inline constexpr std::uint64_t kEduMaxTokens = 1024;

// {"model", "max_tokens", ["system",] "messages": [{"role": "user", "content"}]},
// in that order.
json::Value model_request(std::string user_message, std::optional<std::string> system = std::nullopt);

// The gateway's answer to `body` sent for the provider "anthropic". Throws
// the gateway's error (not signed in, a refusal, the network, an answer
// that does not read); a state without a gateway client is not signed in.
json::Value ask_gateway(const DaemonState& state, const json::Value& body);

// The "text" of the first element of the answer's "content" array that is
// an object of "type" "text"; none when there is no such element or its
// "text" is no string (later elements are not tried).
std::optional<std::string> first_text_block(const json::Value& answer);

// The text trimmed, then without every leading "```json", every leading
// "```" and every trailing "```" (in that order), trimmed again.
std::string strip_code_fences(std::string_view text);

// The profile's age bracket when the stored account profile is an object
// holding it as a string: its "age_bracket" (what the Account screen
// stores: "under-10", "10-12", "teen", "adult"), else its "ageBracket".
std::optional<std::string> age_bracket(const DaemonState& state);

// Why the budget of "default" does not allow a model call now (a spent
// hard cap); none when it does.
std::optional<std::string> budget_refusal(const DaemonState& state);

// The reason of the first of `texts` the content filter blocks at the
// daemon's level; none at Off or when every text passes.
std::optional<std::string> filter_block(const DaemonState& state, const std::vector<std::string_view>& texts);

}  // namespace corvanta::daemon::education
