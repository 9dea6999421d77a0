/*
 * Keeps bot definitions in SQLite as JSON text in config_json, with other columns of the row
 * mirroring parts of it for queries to filter and sort on. Definitions are read back from
 * config_json alone, so a change goes through a read, a callback and a rewrite of text and mirrors
 * together. Functions that take a bare connection leave the transaction to their caller, while
 * those that take the OrchestrationDb get a pooled connection of their own. Content reviews and
 * tool calls are changed by single statements on their own tables, and the affected row count
 * tells the caller whether anything matched.
 */
#include "corvanta/persistence/bot_store.h"

#include <fmt/format.h>

#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::persistence {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::persistence::bot_store"); }

constexpr const char* kLoad = "SELECT config_json FROM sidekick_bots WHERE id = ?1";

}  // namespace

namespace bot_store {

// Steps the caller's statement to the next row that parses and returns its definition, so repeated
// calls walk the whole result. Column 0 must be config_json.
std::optional<bots::BotConfig> next_project_bot(SQLite::Statement& rows) {
  try {
    while (rows.executeStep()) {
      const auto& column = rows.getColumn(0);
      // A NULL or non-text value is passed over without a log line, while text that does not parse
      // is logged below and passed over.
      if (!column.isText()) continue;
      auto config = bots::parse_bot_config_json(column.getString());
      if (config.ok()) return std::move(config.value());
      lg().debug("Skipping a bot whose definition does not read: {}", config.error().to_string());
    }
  } catch (const SQLite::Exception& e) {
    // An error while stepping ends the listing like the last row does: the caller keeps the bots
    // it already has and gets no exception.
    lg().debug("Listing bots ended early: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace bot_store

// Returns nullopt only when no row has the id. A failed query, an unreadable column and a
// definition that does not parse all throw the same query error, unlike the listings, which skip a
// bad definition.
std::optional<bots::BotConfig> load_bot_config(SQLite::Database& conn, std::string_view bot_id) {
  std::string text;
  try {
    SQLite::Statement q(conn, kLoad);
    q.bind(1, std::string(bot_id));
    if (!q.executeStep()) return std::nullopt;
    text = sqlite::text(q, 0);
  } catch (const std::exception& e) {
    throw error_query_failed(e.what());
  }
  auto config = bots::parse_bot_config_json(text);
  if (!config.ok()) throw error_query_failed(config.error().to_string());
  return std::move(config.value());
}

std::optional<bots::BotConfig> load_bot_config(const OrchestrationDb& db, std::string_view bot_id) {
  PooledConnection conn = get_connection(db);
  return load_bot_config(*conn, bot_id);
}

namespace {
// The definitions a query of config_json gives, in its order.
std::vector<bots::BotConfig> list_bots(const OrchestrationDb& db, const char* sql, const std::string* project_id) {
  PooledConnection conn = get_connection(db);
  // An optional lets preparing and binding happen inside the try, where errors are converted,
  // while the statement lives on for the loop below. It is declared after the connection so that
  // it is destroyed first.
  std::optional<SQLite::Statement> q;
  try {
    q.emplace(*conn, sql);
    if (project_id) q->bind(1, *project_id);
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
  std::vector<bots::BotConfig> out;
  while (auto config = bot_store::next_project_bot(*q)) out.push_back(std::move(*config));
  return out;
}
}  // namespace

std::vector<bots::BotConfig> list_project_bots(const OrchestrationDb& db, std::string_view project_id) {
  // list_bots takes a pointer so that null can mean a query without a parameter; this copy gives
  // the view an address that lasts for the call.
  const std::string id(project_id);
  return list_bots(db, "SELECT config_json FROM sidekick_bots WHERE project_id = ?1 ORDER BY created_at ASC", &id);
}

std::vector<bots::BotConfig> list_all_bots(const OrchestrationDb& db) {
  return list_bots(db, "SELECT config_json FROM sidekick_bots ORDER BY created_at ASC", nullptr);
}

// Derives the mirror columns from the definition. Role, status and cage level are produced by the
// JSON writers, so a running bot's status is stored with its quotes, as "running", and SQL that
// compares the column has to include them. The engine kind is plain text without quotes.
BotColumns bot_columns(const bots::BotConfig& config) {
  BotColumns c;
  const bool custom = config.engine.kind == bots::BotEngineKind::Kind::Custom;
  c.engine_kind = custom ? "Custom" : "Sidekick";
  // Stays unset for a custom engine, which bind_row then hands to bind_optional.
  if (!custom) c.engine_version = config.engine.version;
  bots::write_bot_role(c.role, config.role);
  bots::write_bot_status(c.status, config.status);
  bots::write_cage_level(c.cage_level, config.cage_level);
  return c;
}

namespace {

// Turns a failure to serialize into the store's JSON error. Both writers call it before they
// prepare a statement, so a definition that cannot be written never reaches the database.
std::string config_text(const bots::BotConfig& config) {
  try {
    return bots::write_bot_config_json(config);
  } catch (const std::runtime_error& e) {
    throw error_from_json(e.what());
  }
}

// ?1 to ?12 of a definition's row, in the order of kUpdateRow: every column
// that mirrors the definition; the caller binds the id, ?13.
void bind_row(SQLite::Statement& s, const bots::BotConfig& c, const std::string& config_json) {
  const BotColumns columns = bot_columns(c);
  s.bind(1, c.project_id);
  s.bind(2, c.name);
  s.bind(3, columns.engine_kind);
  sqlite::bind_optional(s, 4, columns.engine_version);
  s.bind(5, columns.role);
  s.bind(6, columns.status);
  s.bind(7, columns.cage_level);
  s.bind(8, config_json);
  s.bind(9, c.total_cost_usd);
  s.bind(10, static_cast<std::int64_t>(c.total_tokens_used));
  s.bind(11, format_utc_time(c.updated_at));
  if (c.last_active_at)
    s.bind(12, format_utc_time(*c.last_active_at));
  else
    s.bind(12);
}

// Both statements give ?1 to ?13 the same meaning, which is what lets bind_row serve them both; a
// new mirrored column has to be added to both and to bind_row, and the numbers after it shifted.
// The update leaves created_at out, so the column keeps its value from the insert.
constexpr const char* kUpdateRow =
    "UPDATE sidekick_bots SET project_id = ?1, name = ?2, engine_kind = ?3, engine_version = ?4, role = ?5, "
    "status = ?6, cage_level = ?7, config_json = ?8, total_cost_usd = ?9, total_tokens_used = ?10, "
    "updated_at = ?11, last_active_at = ?12 WHERE id = ?13";
constexpr const char* kInsertRow =
    "INSERT INTO sidekick_bots (project_id, name, engine_kind, engine_version, role, status, cage_level, "
    "config_json, total_cost_usd, total_tokens_used, updated_at, last_active_at, id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

}  // namespace

void insert_bot_config(const OrchestrationDb& db, const bots::BotConfig& config) {
  const std::string config_json = config_text(config);
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement q(*conn, kInsertRow);
    bind_row(q, config, config_json);
    q.bind(13, config.id);
    q.bind(14, format_utc_time(config.created_at));
    q.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Rewrites the row of bot_id, whatever id the definition itself carries. An id without a row
// changes nothing and raises no error, so a caller that must know looks the row up first, as
// modify_bot_config does.
void write_bot_config(SQLite::Database& conn, std::string_view bot_id, const bots::BotConfig& config) {
  const std::string config_json = config_text(config);
  try {
    SQLite::Statement u(conn, kUpdateRow);
    bind_row(u, config, config_json);
    u.bind(13, std::string(bot_id));
    u.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Reads the definition, lets the callback edit it in memory and writes the whole of it back,
// returning what was stored. It opens no transaction: the caller has to hold one over the call, or
// another writer's change between the read and the write is overwritten.
bots::BotConfig modify_bot_config(SQLite::Database& conn, std::string_view bot_id,
                                  const std::function<void(bots::BotConfig&)>& change) {
  try {
    std::string text;
    // The inner block also ends the SELECT statement before the callback and the UPDATE run.
    try {
      SQLite::Statement q(conn, kLoad);
      q.bind(1, std::string(bot_id));
      if (!q.executeStep()) throw error_bot_not_found(bot_id);
      text = sqlite::text(q, 0);
    } catch (const sqlite::ColumnError& e) {
      throw error_query_failed(e.what());
    }
    auto config = bots::parse_bot_config_json(text);
    if (!config.ok()) throw error_from_json(config.error().to_string());
    bots::BotConfig updated = std::move(config.value());
    // Nothing has been written yet, so a callback that throws leaves the row as it was.
    change(updated);
    write_bot_config(conn, bot_id, updated);
    return updated;
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

bots::BotConfig modify_bot_config(const OrchestrationDb& db, std::string_view bot_id,
                                  const std::function<void(bots::BotConfig&)>& change) {
  PooledConnection conn = get_connection(db);
  try {
    // the read and the rewrite of config_json hold the write lock together:
    // a cost or configuration update in between would otherwise be lost
    sqlite::ImmediateTransaction tx(*conn);
    // A throw from here, be it a missing bot, unreadable JSON or the callback's own error, skips
    // the commit.
    bots::BotConfig updated = modify_bot_config(*conn, bot_id, change);
    tx.commit();
    return updated;
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

void update_bot_status(const OrchestrationDb& db, std::string_view bot_id, bots::BotStatus status) {
  // Taken before the write lock is waited for, so updated_at is the time of the request.
  const UtcTime now = utc_now();
  modify_bot_config(db, bot_id, [&](bots::BotConfig& config) {
    config.status = status;
    config.updated_at = now;
  });
}

// Marks each bot stored as running as stopped and returns the ids for which that worked. Each bot
// has its own transaction: with three ids and a second whose definition does not parse, the first
// and third are returned and the second is logged.
std::vector<std::string> stop_bots_stored_running(const OrchestrationDb& db) {
  std::vector<std::string> ids;
  {
    // The block gives the connection back before the loop below, where update_bot_status takes one
    // from the pool for each bot.
    PooledConnection conn = get_connection(db);
    try {
      SQLite::Statement q(*conn, "SELECT id FROM sidekick_bots WHERE status = '\"running\"'");
      while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
      throw error_from_sqlite(e);
    }
  }
  std::vector<std::string> stopped;
  for (const std::string& id : ids) {
    try {
      update_bot_status(db, id, bots::BotStatus::Stopped);
      stopped.push_back(id);
    } catch (const OrchError& e) {
      lg().warn("Bot {} left as stored: {}", id, e.what());
    }
  }
  return stopped;
}

// Returns false when no content has the id. The earlier status is not checked, so a second review
// replaces the first one's status and time.
bool review_bot_content(const OrchestrationDb& db, std::int64_t content_id, bots::ContentStatus status) {
  PooledConnection conn = get_connection(db);
  std::string status_json;
  bots::write_content_status(status_json, status);
  try {
    SQLite::Statement u(*conn,
                        "UPDATE sidekick_content SET status = ?1, reviewed_by = ?2, reviewed_at = ?3 WHERE id = ?4");
    u.bind(1, status_json);
    u.bind(2, "user");
    u.bind(3, format_utc_time(utc_now()));
    u.bind(4, content_id);
    return u.exec() > 0;
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Sets the status of a call whatever it was before, in contrast to decide_pending_bot_tool_call,
// and clears a stored result when none is given. The status is stored as plain text, without the
// JSON quotes of the bot and content status columns.
bool update_bot_tool_call(const OrchestrationDb& db, std::string_view call_id, std::string_view status,
                          const std::optional<json::Value>& result) {
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement u(*conn,
                        "UPDATE sidekick_tool_calls SET status = ?1, result_json = ?2, approved_by = ?3, "
                        "completed_at = ?4 WHERE call_id = ?5");
    u.bind(1, std::string(status));
    if (result)
      u.bind(2, json::to_string(*result));
    else
      u.bind(2);
    u.bind(3, "user");
    // a call that still waits has not completed
    if (status == "pending")
      u.bind(4);
    else
      u.bind(4, format_utc_time(utc_now()));
    u.bind(5, std::string(call_id));
    return u.exec() > 0;
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

void insert_pending_bot_tool_call(const OrchestrationDb& db, std::string_view bot_id, std::string_view call_id,
                                  std::string_view tool_name, const json::Value& args) {
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement u(*conn,
                        "INSERT INTO sidekick_tool_calls (bot_id, call_id, tool_name, args_json, status, "
                        "requires_approval, requested_at) VALUES (?1, ?2, ?3, ?4, 'pending', 1, ?5)");
    u.bind(1, std::string(bot_id));
    u.bind(2, std::string(call_id));
    u.bind(3, std::string(tool_name));
    u.bind(4, json::to_string(args));
    u.bind(5, format_utc_time(utc_now()));
    u.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Decides a call only while it is pending. Returns nullopt when this call made the decision, an
// empty string when no such call exists, and otherwise the status already stored. If one caller
// writes "approved" and a second then tries "denied", the second changes no row and gets
// "approved" back.
std::optional<std::string> decide_pending_bot_tool_call(const OrchestrationDb& db, std::string_view call_id,
                                                        std::string_view status,
                                                        const std::optional<json::Value>& result) {
  PooledConnection conn = get_connection(db);
  try {
    SQLite::Statement u(*conn,
                        "UPDATE sidekick_tool_calls SET status = ?1, result_json = ?2, approved_by = 'user', "
                        "completed_at = ?3 WHERE call_id = ?4 AND status = 'pending'");
    u.bind(1, std::string(status));
    if (result)
      u.bind(2, json::to_string(*result));
    else
      u.bind(2);
    u.bind(3, format_utc_time(utc_now()));
    u.bind(4, std::string(call_id));
    // The pending test sits in the UPDATE itself, so of two deciders only one can see a changed
    // row; a SELECT first would leave a gap between them.
    if (u.exec() > 0) return std::nullopt;
    SQLite::Statement q(*conn, "SELECT status FROM sidekick_tool_calls WHERE call_id = ?1");
    q.bind(1, std::string(call_id));
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

// Closes one pending call, or every pending call when no id is given, and returns how many
// changed. A call that was already decided is left alone.
int close_pending_bot_tool_calls(const OrchestrationDb& db, std::optional<std::string_view> call_id,
                                 std::string_view status) {
  PooledConnection conn = get_connection(db);
  try {
    std::string sql = "UPDATE sidekick_tool_calls SET status = ?1, completed_at = ?2 WHERE status = 'pending'";
    // Added only together with its value below, because SQLite rejects binding a parameter that
    // the statement does not have.
    if (call_id) sql += " AND call_id = ?3";
    SQLite::Statement u(*conn, sql);
    u.bind(1, std::string(status));
    u.bind(2, format_utc_time(utc_now()));
    if (call_id) u.bind(3, std::string(*call_id));
    return u.exec();
  } catch (const SQLite::Exception& e) {
    throw error_from_sqlite(e);
  }
}

}  // namespace corvanta::persistence
