#pragma once
// The history check before a chat turn. The turn hands no stored history to
// the orchestrator, so the stored rows are the user's conversation and
// nothing else: deleting them would lose it and save no model tokens. Above
// the threshold the check only tells the clients (CompactionTriggered), who
// may ask for a compaction of their own; no row is deleted or added.

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvanta/database/state_database.h"

namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::handlers::chat {

inline constexpr std::uint64_t kContextLimitTokens = 200'000;
// More than 70 % of the context limit.
inline constexpr std::uint64_t kCompactionThresholdTokens = 140'000;
inline constexpr std::size_t kCompactionMinRows = 6;

// Tokens of a stored history without a tokenizer: per row its sender's and
// its content's bytes divided by 4, each rounded up.
std::uint64_t estimate_history_tokens(const std::vector<database::ChatMessageRow>& rows);

// Sends CompactionTriggered and logs when the history is above the threshold
// and has at least six rows; returns whether it did.
bool check_history_size(events::EventBus& bus, std::string_view session_id, const database::ChatHistorySize& size);
// The same for rows at hand.
bool check_history_size(events::EventBus& bus, std::string_view session_id,
                        const std::vector<database::ChatMessageRow>& rows);

}  // namespace corvanta::daemon::handlers::chat
