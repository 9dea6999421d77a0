#pragma once
// Builders of HandoverEntry, the entries of a task's handover log: one when
// an agent run on the task starts (spawn), one when it ends (complete or
// failed). Setters take the entry by value and give it back, so calls chain:
//
//   auto e = handover_with_files(complete_handover_entry("coder", 2), files);
//   e = handover_with_result(std::move(e), text);
//
// Long texts are cut at a character boundary and marked "…[truncated]".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/task_tracker/task.h"

namespace corvanta::agent::task_tracker {

// Appended to a cut text: U+2026 and "[truncated]", 14 bytes.
inline constexpr std::string_view kTruncationMarker = "\u2026[truncated]";
inline constexpr std::size_t kHandoverResultLimit = 2000;
inline constexpr std::size_t kHandoverErrorLimit = 2000;
inline constexpr std::size_t kHandoverContextLimit = 4000;

// `text` whole when it is at most `limit` bytes; otherwise its longest
// prefix of at most `limit` bytes that ends at a character boundary, then
// the marker.
std::string truncate_text(std::string_view text, std::size_t limit);
// truncate_text with the 2000-byte limit.
std::string truncate_handover_text(std::string_view text);

// A new entry: a fresh UUID, now, no files, every optional field absent.
HandoverEntry new_handover_entry(std::string agent_id, std::uint32_t attempt_number);       // spawn
HandoverEntry complete_handover_entry(std::string agent_id, std::uint32_t attempt_number);  // complete
// failed, with `error` cut to 2000 bytes.
HandoverEntry failed_handover_entry(std::string agent_id, std::uint32_t attempt_number, std::string_view error);

HandoverEntry handover_with_files(HandoverEntry entry, std::vector<std::string> files);
HandoverEntry handover_with_result(HandoverEntry entry, std::string_view result);                      // 2000 bytes
HandoverEntry handover_with_context_snapshot(HandoverEntry entry, std::string_view context_snapshot);  // 4000 bytes
HandoverEntry handover_with_provider_model(HandoverEntry entry, std::string provider_model);
// The run's usage as it reported it: tokens in and out, and what it cost in
// US dollars (none: the engine gave no cost and its model has no price).
HandoverEntry handover_with_usage(HandoverEntry entry, std::uint64_t input_tokens, std::uint64_t output_tokens,
                                  std::optional<double> cost_usd);

}  // namespace corvanta::agent::task_tracker
