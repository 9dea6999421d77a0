#pragma once
// What bots have said and logged: the stored messages of one bot
// (sidekick_messages) and the lines of its log files
// (<project>/.corvanta/agents/logs/<bot id>_*.log). Both read only and
// block: run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// The most a client gets in one answer, whatever it asks.
inline constexpr std::uint64_t kMaxHistoryMessages = 1000;
inline constexpr std::uint64_t kMaxLogEntries = 10000;
// A log file larger than this is skipped (with a warning), not read.
inline constexpr std::uint64_t kMaxLogFileBytes = 64ull * 1024 * 1024;

// BotMessages: the bot's newest messages first, `limit` of them (50 when
// none), each with the bot's name and role from its row. Rows that do not
// read are left out; 500 "Failed to get bot messages: {}" when the query
// cannot run.
protocol::WsResponse handle_get_bot_messages(DaemonState& state, const std::string& bot_id,
                                             std::optional<std::uint64_t> limit);

// BotLogs: lines of the bot's log files, newest file first and in file
// order within a file, of exactly `level` (when it names one) and not
// before `since` (when it is a time), at most `limit` (100 when none).
// Never an error: what cannot be found or read gives fewer lines.
protocol::WsResponse handle_get_bot_logs(DaemonState& state, const std::string& bot_id,
                                         const std::optional<std::string>& since, std::optional<std::uint64_t> limit,
                                         const std::optional<std::string>& level);

}  // namespace corvanta::daemon::sidekick_bots
