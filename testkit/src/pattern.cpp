/*
 * Runs RE2 patterns over text and returns owned strings, group 0 being the whole match and the
 * rest the capture groups. Each public call compiles its pattern anew and hands it to one shared
 * matcher, steered by anchor and start offset. No match is an empty result, while a pattern that
 * does not compile throws std::invalid_argument.
 */
#include "corvanta/testkit/pattern.h"

#include <re2/re2.h>

#include <memory>
#include <stdexcept>

namespace corvanta::testkit {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) throw std::invalid_argument("bad pattern " + std::string(pattern) + ": " + re->error());
  return re;
}

// The match of `re` in text from `start`, anchored as asked, with its groups.
std::optional<std::vector<std::string>> match(const RE2& re, std::string_view text, std::size_t start,
                                              RE2::Anchor anchor, std::size_t* end = nullptr) {
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece piece(text.data(), text.size());
  if (!re.Match(piece, start, piece.size(), anchor, groups.data(), static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  // The groups point into text, so the pointer difference is an offset from the beginning of text,
  // not from start.
  if (end != nullptr) *end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
  std::vector<std::string> out;
  out.reserve(groups.size());
  // An optional group that took no part in the match comes out as an empty string.
  for (const auto& g : groups) out.emplace_back(g.data(), g.size());
  return out;
}

}  // namespace

bool full_match(std::string_view text, std::string_view pattern) {
  return full_match_groups(text, pattern).has_value();
}

std::optional<std::vector<std::string>> full_match_groups(std::string_view text, std::string_view pattern) {
  return match(*compile(pattern), text, 0, RE2::ANCHOR_BOTH);
}

std::optional<std::vector<std::string>> search(std::string_view text, std::string_view pattern) {
  return match(*compile(pattern), text, 0, RE2::UNANCHORED);
}

std::vector<std::vector<std::string>> find_all(std::string_view text, std::string_view pattern) {
  const auto re = compile(pattern);
  std::vector<std::vector<std::string>> all;
  std::size_t start = 0;
  // Equality is let in so that an empty match at the very end counts: x* on "ab" matches emptily
  // at 0, 1 and 2, then start is 3 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = 0;
    auto groups = match(*re, text, start, RE2::UNANCHORED, &end);
    if (!groups) break;
    const bool empty = (*groups)[0].empty();
    all.push_back(std::move(*groups));
    // past an empty match by one character, so that the search moves on
    start = empty ? end + 1 : end;
  }
  return all;
}

}  // namespace corvanta::testkit
