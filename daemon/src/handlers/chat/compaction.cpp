// The history check before a chat turn: it warns, it never deletes.

#include "handlers/chat/compaction.h"

#include "corvanta/log/log.h"
#include "corvanta/protocol/sessions.h"
#include "events/event_bus.h"

namespace corvanta::daemon::handlers::chat {

namespace {
// Estimates a history's size from byte lengths, so 5 bytes count as 2 tokens and an empty text as
// 0, and compares it with the limits. The overload taking rows only counts them and hands the sums
// to the overload taking a size, which alone decides, publishes the event and writes the log line.
std::uint64_t text_tokens(std::string_view text) { return (text.size() + 3) / 4; }
}  // namespace

std::uint64_t estimate_history_tokens(const std::vector<database::ChatMessageRow>& rows) {
  std::uint64_t total = 0;
  for (const auto& row : rows) total += text_tokens(row.sender) + text_tokens(row.content);
  return total;
}

bool check_history_size(events::EventBus& bus, std::string_view session_id,
                        const std::vector<database::ChatMessageRow>& rows) {
  return check_history_size(bus, session_id, database::ChatHistorySize{rows.size(), estimate_history_tokens(rows)});
}

bool check_history_size(events::EventBus& bus, std::string_view session_id, const database::ChatHistorySize& size) {
  const std::uint64_t tokens = size.tokens;
  // Both limits must be met: 140,000 tokens stay quiet, 140,001 in six rows warn, and five rows
  // return false however long they are.
  if (tokens <= kCompactionThresholdTokens || size.rows < kCompactionMinRows) return false;
  bus.publish(protocol::WsEvent{
      {protocol::EventKind::CompactionTriggered,
       protocol::CompactionTriggeredData{std::string(session_id), "Token usage exceeded 70% of context limit", tokens,
                                         kContextLimitTokens}}});
  log::logger("corvanta_daemon::handlers::chat::compaction")
      .info("History of session {} is ~{} tokens ({} rows), above 70% of the {}-token context; nothing is removed",
            session_id, tokens, size.rows, kContextLimitTokens);
  return true;
}

}  // namespace corvanta::daemon::handlers::chat
