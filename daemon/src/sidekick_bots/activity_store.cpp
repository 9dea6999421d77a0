/*
 * Keeps the running costs, messages and daily counters of sidekick bots in the orchestration
 * database. Writers add their increments to one metrics row per bot and UTC day, and two of them
 * also change the bot's stored configuration in the same transaction. bot_spend reads those daily
 * rows back and sums them for the current day and month. Both sides build the day key with
 * day_start_text, so its format must stay the same for writing and reading. SQLite exceptions
 * leave the public database calls as persistence errors.
 */
#include "sidekick_bots/activity_store.h"

#include <chrono>

#include <date/date.h>

#include "corvanta/bots/bot_config.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/error.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::daemon::sidekick_bots {

namespace {

using persistence::UtcTime;

// Amounts to add to a day, not its totals; a field left at zero leaves that column's sum as it
// was.
struct DayCounts {
  std::uint64_t tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t tool_calls = 0;
  std::uint64_t messages = 0;
  std::uint64_t errors = 0;
};

// With the caller's transaction open.
void add_to_day(SQLite::Database& conn, std::string_view bot_id, UtcTime now, const DayCounts& c) {
  // The first call of a day inserts the row and later ones add to it: 100 tokens and then 40 leave
  // 140. "excluded" names the values of the rejected insert. The conflict clause needs a unique
  // index over exactly these three columns.
  SQLite::Statement q(conn,
                      "INSERT INTO sidekick_metrics (bot_id, period, period_start, tokens_used, cost_usd, tool_calls, "
                      "messages_sent, errors) VALUES (?1, 'daily', ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT (bot_id, period, period_start) DO UPDATE SET "
                      "tokens_used = tokens_used + excluded.tokens_used, cost_usd = cost_usd + excluded.cost_usd, "
                      "tool_calls = tool_calls + excluded.tool_calls, "
                      "messages_sent = messages_sent + excluded.messages_sent, errors = errors + excluded.errors");
  q.bind(1, std::string(bot_id));
  q.bind(2, day_start_text(now));
  // SQLite integers are signed 64-bit, hence the casts of the unsigned counters.
  q.bind(3, static_cast<std::int64_t>(c.tokens));
  q.bind(4, c.cost_usd);
  q.bind(5, static_cast<std::int64_t>(c.tool_calls));
  q.bind(6, static_cast<std::int64_t>(c.messages));
  q.bind(7, static_cast<std::int64_t>(c.errors));
  q.exec();
}

}  // namespace

// Rounds down to midnight UTC, so 00:05 and 23:50 of one day give the same text and land in the
// same row.
std::string day_start_text(UtcTime t) { return persistence::format_utc_time(std::chrono::floor<date::days>(t)); }

double record_bot_cost(const persistence::OrchestrationDb& db, std::string_view bot_id, double cost_usd,
                       std::uint64_t tokens, UtcTime now) {
  persistence::PooledConnection conn = persistence::get_connection(db);
  try {
    // The bot's lifetime total and its day row are committed together, so an error between them
    // cannot leave one counted without the other.
    sqlite::ImmediateTransaction tx(*conn);
    const bots::BotConfig written = persistence::modify_bot_config(*conn, bot_id, [&](bots::BotConfig& config) {
      config.total_cost_usd += cost_usd;
      config.total_tokens_used += tokens;
      config.updated_at = now;
    });
    add_to_day(*conn, bot_id, now, DayCounts{tokens, cost_usd, 0, 0, 0});
    tx.commit();
    // The total as it stands after this cost was added, handed back only once the commit has
    // succeeded.
    return written.total_cost_usd;
  } catch (const SQLite::Exception& e) {
    throw persistence::error_from_sqlite(e);
  }
}

std::int64_t store_bot_text(const persistence::OrchestrationDb& db, std::string_view bot_id, std::string_view content,
                            UtcTime now) {
  persistence::PooledConnection conn = persistence::get_connection(db);
  try {
    sqlite::ImmediateTransaction tx(*conn);
    SQLite::Statement q(*conn,
                        "INSERT INTO sidekick_messages (bot_id, session_id, message_type, content, metadata_json, "
                        "timestamp) VALUES (?1, NULL, ?2, ?3, NULL, ?4)");
    q.bind(1, std::string(bot_id));
    // The double quotes are part of the stored text, so a query on this column has to include
    // them.
    q.bind(2, "\"text_response\"");
    // The content passes through the redaction before it is bound, so the table receives the
    // redacted text.
    q.bind(3, redaction::redact_secret_values(std::string(content)));
    q.bind(4, persistence::format_utc_time(now));
    q.exec();
    // Read straight after the insert: add_to_day may insert a row of its own on the same
    // connection, which would replace this id.
    const std::int64_t row = conn->getLastInsertRowid();
    persistence::modify_bot_config(*conn, bot_id, [&](bots::BotConfig& config) { config.last_active_at = now; });
    add_to_day(*conn, bot_id, now, DayCounts{0, 0.0, 0, 1, 0});
    tx.commit();
    return row;
  } catch (const SQLite::Exception& e) {
    throw persistence::error_from_sqlite(e);
  }
}

void count_bot_activity(const persistence::OrchestrationDb& db, std::string_view bot_id, std::uint64_t tool_calls,
                        std::uint64_t errors, UtcTime now) {
  persistence::PooledConnection conn = persistence::get_connection(db);
  try {
    // A single statement is atomic in SQLite by itself, so no transaction is opened here.
    add_to_day(*conn, bot_id, now, DayCounts{0, 0.0, tool_calls, 0, errors});
  } catch (const SQLite::Exception& e) {
    throw persistence::error_from_sqlite(e);
  }
}

BotSpend bot_spend(const persistence::OrchestrationDb& db, std::string_view bot_id, UtcTime now) {
  const auto day = std::chrono::floor<date::days>(now);
  const date::year_month_day ymd(day);
  // The first of the current month at midnight UTC, which is also the earliest day key that can
  // belong to the month.
  const UtcTime month_start = date::sys_days(ymd.year() / ymd.month() / 1);
  const std::string today = day_start_text(now);
  persistence::PooledConnection conn = persistence::get_connection(db);
  BotSpend spend;
  try {
    // the texts share one fixed form, so text order is time order
    SQLite::Statement q(*conn,
                        "SELECT period_start, cost_usd FROM sidekick_metrics WHERE bot_id = ?1 AND period = 'daily' "
                        "AND period_start >= ?2");
    q.bind(1, std::string(bot_id));
    q.bind(2, persistence::format_utc_time(month_start));
    while (q.executeStep()) {
      const double cost = sqlite::real_or_zero(q, 1);
      spend.month_usd += cost;
      // Today's row counts towards both sums: with 2.00 on an earlier day of the month and 0.50
      // today, 2.50 is added to the month and 0.50 to the day.
      if (q.getColumn(0).getString() == today) spend.day_usd += cost;
    }
  } catch (const SQLite::Exception& e) {
    throw persistence::error_from_sqlite(e);
  }
  return spend;
}

}  // namespace corvanta::daemon::sidekick_bots
