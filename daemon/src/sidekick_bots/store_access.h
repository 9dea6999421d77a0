#pragma once
// What the bot handlers share to reach the orchestration database: the open
// database (DbConnectionFailed when the daemon has none), the 500 answer of a
// storage failure, and the rows of a listing. Internal to the bot handlers.

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvanta/log/log.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/sqlite/sqlite.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots::store {

inline spdlog::logger& logger() { return log::logger("corvanta_daemon::sidekick_bots"); }

inline persistence::OrchestrationDb& orchestration_db(DaemonState& state) {
  if (!state.orchestration_db) throw persistence::error_connection_failed("the orchestration database is not open");
  return *state.orchestration_db;
}

// "{prefix}: {the error's text}", 500, recoverable.
inline protocol::WsResponse failed(std::string_view prefix, const persistence::OrchError& e) {
  return protocol::error_response(500, fmt::format("{}: {}", prefix, e.text()), true);
}

// Steps through `rows`, keeping what `read` makes of each; a row that does
// not read is left out, and a failure while stepping ends the list with what
// was read before it.
template <class T, class Read>
std::vector<T> collect(SQLite::Statement& rows, Read read) {
  std::vector<T> out;
  try {
    while (rows.executeStep()) {
      try {
        if (auto item = read(rows)) out.push_back(std::move(*item));
      } catch (const sqlite::ColumnError&) {
      }
    }
  } catch (const SQLite::Exception& e) {
    logger().debug("Reading bot rows ended early: {}", e.what());
  }
  return out;
}

}  // namespace corvanta::daemon::sidekick_bots::store
