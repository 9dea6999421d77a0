/*
 * Builds the entries that record the handover of a task attempt between agents. One of the three
 * constructors makes an entry of a fixed type, and the handover_with_ functions then add details.
 * Each of those takes an entry by value and returns it, so calls can be nested in any order and
 * the caller's own entry changes only if the result is assigned back. Free text such as errors,
 * results and context is shortened on the way in, while file lists and model names are kept whole.
 */
#include "corvanta/agent/task_tracker/handover.h"

#include <chrono>
#include <utility>

#include "corvanta/crypto/crypto.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::task_tracker {

namespace {

// The shared base of the three constructors, so that each entry gets its own id and a timestamp
// from the moment it is made.
HandoverEntry make_entry(std::string agent_id, std::uint32_t attempt_number, HandoverType type) {
  HandoverEntry e;
  e.id = crypto::new_uuid();
  e.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  e.attempt_number = attempt_number;
  e.agent_id = std::move(agent_id);
  e.handover_type = type;
  return e;
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text::utf8_prefix(text, limit));
  // The marker is added after the cut, so shortened text can be longer than the limit by the
  // marker's length.
  out += kTruncationMarker;
  return out;
}

std::string truncate_handover_text(std::string_view text) { return truncate_text(text, kHandoverErrorLimit); }

HandoverEntry new_handover_entry(std::string agent_id, std::uint32_t attempt_number) {
  return make_entry(std::move(agent_id), attempt_number, HandoverType::Spawn);
}

HandoverEntry complete_handover_entry(std::string agent_id, std::uint32_t attempt_number) {
  return make_entry(std::move(agent_id), attempt_number, HandoverType::Complete);
}

HandoverEntry failed_handover_entry(std::string agent_id, std::uint32_t attempt_number, std::string_view error) {
  HandoverEntry e = make_entry(std::move(agent_id), attempt_number, HandoverType::Failed);
  e.error = truncate_text(error, kHandoverErrorLimit);
  return e;
}

HandoverEntry handover_with_files(HandoverEntry entry, std::vector<std::string> files) {
  entry.files = std::move(files);
  return entry;
}

HandoverEntry handover_with_result(HandoverEntry entry, std::string_view result) {
  entry.result = truncate_text(result, kHandoverResultLimit);
  return entry;
}

HandoverEntry handover_with_context_snapshot(HandoverEntry entry, std::string_view context_snapshot) {
  entry.context_snapshot = truncate_text(context_snapshot, kHandoverContextLimit);
  return entry;
}

HandoverEntry handover_with_provider_model(HandoverEntry entry, std::string provider_model) {
  entry.provider_model = std::move(provider_model);
  return entry;
}

HandoverEntry handover_with_usage(HandoverEntry entry, std::uint64_t input_tokens, std::uint64_t output_tokens,
                                  std::optional<double> cost_usd) {
  entry.input_tokens = input_tokens;
  entry.output_tokens = output_tokens;
  // An empty cost is kept as empty, so an unknown cost stays distinct from a cost of zero.
  entry.cost_usd = cost_usd;
  return entry;
}

}  // namespace corvanta::agent::task_tracker
