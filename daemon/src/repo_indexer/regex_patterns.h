#pragma once
// The thirty fixed patterns with which the indexer recognises declarations
// and imports of Rust, TypeScript/JavaScript, Python and Go source. Each is
// compiled once, on first use, and shared read-only by every thread after.
// `\w`, `\s`, `\S` and `\b` are Unicode-aware: a word character is a letter,
// mark, decimal digit or connector punctuation; white space is the
// White_Space property.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace corvanta::daemon::repo_indexer {

enum class Pattern : std::uint8_t {
  RUST_USE,
  RUST_IMPL,
  RUST_FN,
  RUST_STRUCT,
  RUST_ENUM,
  RUST_TRAIT,
  RUST_MOD,
  RUST_CONST,
  RUST_TYPE,
  TS_IMPORT,
  TS_CLASS,
  TS_INTERFACE,
  TS_TYPE,
  TS_ENUM,
  TS_FUNCTION,
  TS_FUNCTION_HEAD,
  TS_ARROW,
  TS_CONST,
  TS_METHOD,
  PY_IMPORT,
  PY_FROM_IMPORT,
  PY_CLASS,
  PY_DEF,
  GO_IMPORT,
  GO_IMPORT_BLOCK,
  GO_IMPORT_PATH,
  GO_FUNC,
  GO_TYPE_STRUCT,
  GO_TYPE_INTERFACE,
  GO_CONST,
};
inline constexpr std::size_t kPatternCount = 30;

// The pattern's text as declared (before the Unicode classes are spelled out).
std::string_view pattern_text(Pattern p);

// One match: group 0 is the whole match; a group that took no part is absent.
struct Captures {
  static constexpr std::size_t kGroups = 7;
  std::array<std::optional<std::string_view>, kGroups> groups{};
  // The group's text; empty when absent.
  std::string_view operator[](std::size_t i) const { return groups[i].value_or(std::string_view{}); }
  bool has(std::size_t i) const { return groups[i].has_value(); }
};

// Every match stops after this many backtracking steps from one start
// (kMatchLimit; a lazy group takes about three per character, so a group
// of some 30,000 characters still matches) or at this nesting of
// backtracking points (kDepthLimit, interpreter only; the JIT is bounded by
// its stack): a line that needs more is taken as not matching, and
// match_limit_hits counts it.
inline constexpr std::uint32_t kMatchLimit = 100'000;
inline constexpr std::uint32_t kDepthLimit = 10'000;

// The leftmost match in `subject` (valid UTF-8), or nullopt (also when the
// match gave up at a limit).
std::optional<Captures> find(Pattern p, std::string_view subject);
// Every match, left to right, not overlapping.
void find_all(Pattern p, std::string_view subject, const std::function<void(const Captures&)>& each);

// How many matches of this thread have given up at a limit so far; callers
// compare two readings to learn whether a file's extraction lost a match.
std::uint64_t match_limit_hits();

}  // namespace corvanta::daemon::repo_indexer
