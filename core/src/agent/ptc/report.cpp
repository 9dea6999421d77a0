// The report of one script run, as the model reads it.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "corvanta/agent/ptc/ptc.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::ptc {

namespace {

// These limits count bytes, since they are compared with string sizes.
constexpr std::size_t kOutputLimit = 100'000;
constexpr std::size_t kErrorsLimit = 2'000;
constexpr std::size_t kResultLimit = 100;
constexpr std::size_t kArgumentShown = 30;
// Twenty-seven bytes plus the three dots fill the thirty of kArgumentShown; the quotes come on
// top.
constexpr std::size_t kArgumentCut = 27;
constexpr std::size_t kArgumentsShown = 2;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string argument_text(const json::Value& v) {
  if (!v.is_string()) return json::to_string(v);
  const std::string& s = v.as_string();
  if (s.size() <= kArgumentShown) return fmt::format("\"{}\"", s);
  return fmt::format("\"{}...\"", text::utf8_prefix(s, kArgumentCut));
}

std::string arguments_text(const json::Value& args) {
  if (!args.is_object()) return {};
  std::vector<const json::Member*> members;
  for (const auto& m : args.as_object()) members.push_back(&m);
  // The sort decides which two arguments are shown: the first by name, not the first in the call.
  // With members path, limit and encoding, the line shows encoding and limit, and path is left out
  // without a mark.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (std::size_t i = 0; i < members.size() && i < kArgumentsShown; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}={}", members[i]->name, argument_text(members[i]->value));
  }
  return out;
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = text::utf8_prefix(text, limit).size();
  // The limit is in bytes but the count is in code points: continuation bytes are skipped, so a
  // dropped two-byte letter counts once. Counting starts at the real cut, which can lie before the
  // limit when a character straddles it.
  const auto dropped = std::count_if(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end(),
                                     [](char c) { return !continuation(c); });
  return fmt::format("{}...[truncated, {} chars]", text.substr(0, cut), dropped);
}

std::string format_script_result(const ScriptResult& result) {
  std::string out =
      fmt::format("Script executed {} ({} tool calls, {}ms)\n", result.status == 0 ? "successfully" : "with errors",
                  result.tool_calls.size(), result.duration_ms);
  if (!result.output.empty()) out += fmt::format("\nOutput:\n{}\n", truncate_text(result.output, kOutputLimit));
  if (!result.errors.empty()) out += fmt::format("\nErrors:\n{}\n", truncate_text(result.errors, kErrorsLimit));
  if (!result.tool_calls.empty()) {
    out += "\nTool calls:\n";
    std::size_t number = 0;
    for (const auto& call : result.tool_calls) {
      // Numbering starts at 1 because the counter is raised before use. Both sides of the arrow
      // are shortened, so one large result cannot crowd out the other calls.
      out += fmt::format("{}. {}({}) \u2192 {} ({}ms)\n", ++number, call.name, arguments_text(call.args),
                         truncate_text(json::to_string(call.result), kResultLimit), call.duration_ms);
    }
  }
  return out;
}

}  // namespace corvanta::agent::ptc
