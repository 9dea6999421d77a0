// Memories found in chat messages by fixed phrase tables, matched as
// substrings of the Unicode lower-cased text.

#include <fmt/format.h>

#include <array>
#include <span>
#include <tuple>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "memory/memory.h"

namespace corvanta::daemon::memory {
using agent::memory::MemoryCategory;
using agent::memory::MemorySource;

namespace {

// In matching order: the first phrase found wins.
constexpr std::array<std::string_view, 25> kTechStack = {
    "using react",      "built with rust", "using typescript", "built with python", "using vue",
    "using angular",    "built with go",   "using svelte",     "using next.js",     "using nextjs",
    "built with java",  "using django",    "using flask",      "using express",     "using node",
    "built with swift", "using kotlin",    "using flutter",    "built with c++",    "using tailwind",
    "using postgresql", "using mongodb",   "using redis",      "using docker",      "using kubernetes"};
// The spaces in "prefer " and " over " are part of the match: "preferred" does not count, while a
// text with "over" as a separate word between spaces does, whatever the rest of it says.
constexpr std::array<std::string_view, 9> kConvention = {"always use",    "never use",        "prefer ",
                                                         " over ",        "we should always", "we should never",
                                                         "convention is", "standard is",      "rule is"};
constexpr std::array<std::string_view, 7> kCorrection = {
    "no, use ", "that's wrong", "it should be", "actually, use", "instead, use", "don't use", "correct way is"};

// Answers only whether some phrase occurs, not which one, so unlike kTechStack the order of the
// two tables searched here has no effect.
bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// Counts code points rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): "é" takes
// two bytes and counts as 1.
std::size_t char_count(std::string_view word) {
  std::size_t n = 0;
  for (unsigned char c : word) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// One message can yield up to three memories, one for each table, since the three checks are
// independent. The ids made here are provisional: they start at 0 in each call, and
// add_extracted_memories renumbers them against the ids the project already holds.
std::vector<Memory> extract_memories_from_messages(std::string_view project_id, std::string_view session_id,
                                                   const std::vector<std::string>& texts, std::uint64_t now) {
  std::vector<Memory> out;
  // The id takes out.size() before the new entry is appended, so a call for session "s1" gives
  // "mem-s1-0", "mem-s1-1" and so on across all texts.
  auto make = [&](const std::string& content, MemoryCategory category, MemorySource source,
                  std::vector<std::string> tags) {
    out.push_back(Memory{fmt::format("mem-{}-{}", session_id, out.size()), std::string(project_id), content, category,
                         std::move(source), now, true, std::move(tags)});
  };
  for (const std::string& content : texts) {
    // Lower-casing and the repair of invalid UTF-8 touch only this matching copy; the memory gets
    // the message text as it came in.
    const std::string lower = text::to_lower(text::is_valid_utf8(content) ? content : text::utf8_lossy(content));
    for (std::string_view phrase : kTechStack) {
      if (lower.find(phrase) == std::string::npos) continue;
      std::vector<std::string> tags;
      // Tags come from the phrase, not from the message: "using react" gives "react", "built with
      // c++" gives "c++", and "built with go" gives no tag because "go" has only two characters.
      for (std::string_view word : text::split_unicode_whitespace(phrase))
        if (char_count(word) >= 3 && word != "using" && word != "built" && word != "with") tags.emplace_back(word);
      make(content, MemoryCategory::TechStack, MemorySource::auto_extracted(std::string(session_id)), std::move(tags));
      // One tech stack memory per message at most: a text with both "using docker" and "using
      // react" is tagged "react", which stands earlier in the table.
      break;
    }
    if (contains_any(lower, kConvention)) {
      std::vector<std::string> tags;
      for (std::string_view word : text::split_unicode_whitespace(lower)) {
        // The tags are the first five words of at least four bytes, repeats included: "We should
        // always use tabs over spaces" gives should, always, tabs, over, spaces.
        if (tags.size() == 5) break;
        if (word.size() >= 4) tags.emplace_back(word);
      }
      make(content, MemoryCategory::Convention, MemorySource::auto_extracted(std::string(session_id)), std::move(tags));
    }
    // A text may already have produced a convention above: "No, use tabs, never use spaces" is
    // kept under both categories.
    if (contains_any(lower, kCorrection))
      make(content, MemoryCategory::UserPreference, MemorySource::user_correction("", content), {"correction"});
  }
  return out;
}

}  // namespace corvanta::daemon::memory
