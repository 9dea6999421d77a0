#pragma once
// What a running bot leaves in the orchestration database: its messages,
// its spend and its daily counters (sidekick_metrics, period "daily",
// period_start the UTC day at 00:00 +00:00). Every call blocks on SQLite and
// throws persistence::OrchError; run them on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/persistence/json_values.h"
#include "corvanta/persistence/orchestration_db.h"

namespace corvanta::daemon::sidekick_bots {

// The period_start text of the day holding `t`: "2026-01-02T00:00:00+00:00".
std::string day_start_text(persistence::UtcTime t);

// Adds one model call to the bot's totals, in the columns and in
// config_json alike (updated_at now), and to the day's counters, in one
// write transaction; gives the bot's total cost as written. BotNotFound
// when the bot's row is gone.
double record_bot_cost(const persistence::OrchestrationDb& db, std::string_view bot_id, double cost_usd,
                       std::uint64_t tokens, persistence::UtcTime now);

// Stores a complete text of the bot (message_type text_response, no
// session, no metadata), sets the bot's last_active_at and counts the
// message in the day, in one write transaction; gives the row's id.
std::int64_t store_bot_text(const persistence::OrchestrationDb& db, std::string_view bot_id, std::string_view content,
                            persistence::UtcTime now);

// Counts tool calls and errors in the day's counters.
void count_bot_activity(const persistence::OrchestrationDb& db, std::string_view bot_id, std::uint64_t tool_calls,
                        std::uint64_t errors, persistence::UtcTime now);

// What the bot spent on the day and in the month of `now`, from its daily
// counters.
struct BotSpend {
  double day_usd = 0.0;
  double month_usd = 0.0;
};
BotSpend bot_spend(const persistence::OrchestrationDb& db, std::string_view bot_id, persistence::UtcTime now);

}  // namespace corvanta::daemon::sidekick_bots
