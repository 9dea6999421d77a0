#pragma once
// The sidekick bot store: a bot's stored definition (sidekick_bots.config_json)
// loaded, listed and given a new status, the review of generated content
// (sidekick_content) and the outcome of a tool call (sidekick_tool_calls).
// The bot handlers insert those rows and run their other statements
// themselves. Every call holds one pooled connection and throws OrchError.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/bots/bot_config.h"
#include "corvanta/json/value.h"
#include "corvanta/persistence/orchestration_db.h"

namespace corvanta::persistence {

// The bot's definition; none when no row has that id. A definition that
// does not read is DbQueryFailed with the reader's message and position.
std::optional<bots::BotConfig> load_bot_config(const OrchestrationDb& db, std::string_view bot_id);
// The same on the caller's connection, for a read inside the write
// transaction that rewrites the definition (write_bot_config).
std::optional<bots::BotConfig> load_bot_config(SQLite::Database& conn, std::string_view bot_id);

// The project's bots, oldest created_at first; rows that do not read are
// skipped, and a failure while stepping ends the list.
std::vector<bots::BotConfig> list_project_bots(const OrchestrationDb& db, std::string_view project_id);
// Every project's bots by the same rules (the daemon's start registers
// their schedules).
std::vector<bots::BotConfig> list_all_bots(const OrchestrationDb& db);

// Reads the bot's definition, hands it to `change` and writes the changed
// definition back (config_json and the columns that mirror it: project_id,
// name, engine_kind, engine_version, role, status, cage_level, the totals,
// updated_at, last_active_at; never created_at), all in one immediate
// transaction: every writer of a bot's row reads and writes it inside one
// (here, or by load_bot_config and write_bot_config on its own connection),
// so that a cost update, a status change and a patch never undo one
// another. Returns
// the definition as written. BotNotFound for an unknown id; InternalError
// for a stored definition that does not read or a changed one that cannot
// be written. Whatever `change` throws leaves the row as it was and is
// passed on unchanged.
bots::BotConfig modify_bot_config(const OrchestrationDb& db, std::string_view bot_id,
                                  const std::function<void(bots::BotConfig&)>& change);

// The same on the caller's connection, inside the write transaction the
// caller holds open (so that its other statements commit or roll back with
// this one).
bots::BotConfig modify_bot_config(SQLite::Database& conn, std::string_view bot_id,
                                  const std::function<void(bots::BotConfig&)>& change);

// Writes `config` over the row of `bot_id` (config_json and the columns
// modify_bot_config rewrites), on the caller's connection inside the write
// transaction in which it read the definition it changed. A definition that
// cannot be written is InternalError.
void write_bot_config(SQLite::Database& conn, std::string_view bot_id, const bots::BotConfig& config);

// Inserts a new bot's row, every column from the definition (the same
// columns modify_bot_config rewrites, and created_at). A taken id is the
// SQLite constraint error; a definition that cannot be written InternalError.
void insert_bot_config(const OrchestrationDb& db, const bots::BotConfig& config);

// The row's columns for a definition, as creation inserts them and
// modify_bot_config rewrites them: engine_kind "Sidekick" or "Custom",
// engine_version (the built-in engine's version, else none), and the JSON
// texts of role, status and cage level, quotes included.
struct BotColumns {
  std::string engine_kind;
  std::optional<std::string> engine_version;
  std::string role;
  std::string status;
  std::string cage_level;
};
BotColumns bot_columns(const bots::BotConfig& config);

// Sets the status column ("\"running\"") and the definition's status and
// updated_at to one moment, through modify_bot_config.
void update_bot_status(const OrchestrationDb& db, std::string_view bot_id, bots::BotStatus status);

// Stores Stopped (columns and definition, updated_at now) for every bot
// stored as Running and gives their ids: sessions live only in memory, so
// when the daemon starts no bot runs, whatever its row still says after a
// shutdown or a crash. A bot whose definition does not read is left as it
// is.
std::vector<std::string> stop_bots_stored_running(const OrchestrationDb& db);

// Records the user's review of a piece of content; false when no row has
// that id. Content may be reviewed again.
bool review_bot_content(const OrchestrationDb& db, std::int64_t content_id, bots::ContentStatus status);

// Records a tool call's status (as given), its result (NULL when none) and
// completion time (NULL while "pending"); false when no row has that id.
bool update_bot_tool_call(const OrchestrationDb& db, std::string_view call_id, std::string_view status,
                          const std::optional<json::Value>& result);

// Files a bot's call for the user's decision: a row "pending" with
// requires_approval 1, its arguments as compact JSON and `requested_at` now
// as RFC 3339 UTC. Throws (a constraint failure for a call id already filed).
void insert_pending_bot_tool_call(const OrchestrationDb& db, std::string_view bot_id, std::string_view call_id,
                                  std::string_view tool_name, const json::Value& args);

// The user's decision on a call still "pending": status, result (NULL when
// none), approved_by "user" and completion time. The status the row had
// when it was not pending any more ("" when there is no such row), else
// nullopt: the decision was recorded.
std::optional<std::string> decide_pending_bot_tool_call(const OrchestrationDb& db, std::string_view call_id,
                                                        std::string_view status,
                                                        const std::optional<json::Value>& result);

// Closes a call still "pending" with how its wait ended (approved_by stays
// as it is); a decided row is left as it is. With no call id, every
// pending row: start-up closes the calls of runs that ended with the last
// daemon as "stopped". Gives the rows closed.
int close_pending_bot_tool_calls(const OrchestrationDb& db, std::optional<std::string_view> call_id,
                                 std::string_view status);

namespace bot_store {
// The next row of "SELECT config_json ..." that reads as a definition;
// none at the end of the rows or when stepping fails.
std::optional<bots::BotConfig> next_project_bot(SQLite::Statement& rows);
}  // namespace bot_store

}  // namespace corvanta::persistence
