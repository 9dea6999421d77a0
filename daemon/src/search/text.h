#pragma once
// Text handling of the search: full Unicode lower-casing, the index's
// tokenizer and the snippet of a hit.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta::daemon::search {

// Full Unicode lower-casing (ICU, root locale); bytes that are not UTF-8
// pass through unchanged.
std::string lower(std::string_view text);

// Tokens of 40 bytes or more are dropped, as a word that long is a hash, a
// key or an encoded blob rather than something a person types.
inline constexpr std::size_t kMaxTokenBytes = 40;

// Calls emit(token, begin, end) for each run of Unicode letters and digits
// in `text` shorter than kMaxTokenBytes, with the run lower-cased and its
// byte offsets in `text`. Invalid UTF-8 separates runs. Returning false from
// emit stops the walk; tokenize returns false then.
bool tokenize(std::string_view text,
              const std::function<bool(std::string_view token, std::size_t begin, std::size_t end)>& emit);

// The excerpt shown under a hit: about 120 bytes of `body` around the
// earliest occurrence of any white-space separated word of `query`
// (compared lower-cased), with "..." where the body was cut.
std::string make_snippet(std::string_view body, std::string_view query);

}  // namespace corvanta::daemon::search
