#pragma once
// The orchestration database (orchestration.db): sessions and checkpoints,
// tasks with their audit log, the changelog and the sidekick bots' tables,
// reached through a pool of connections so that blocking store calls on
// several threads run side by side.
//
//   auto db = persistence::open_orchestration_db({.db_path = dir / "corvanta.db"});
//   persistence::migrate_orchestration_db(db);
//   auto conn = persistence::get_connection(db);   // held until it goes
//   SQLite::Statement q(*conn, "SELECT ...");
//
// Every operation throws OrchError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "corvanta/persistence/error.h"
#include "corvanta/sqlite/sqlite.h"

namespace corvanta::persistence {

struct OrchestrationDbConfig {
  // None: orchestration.db in the application-data folder.
  std::optional<std::filesystem::path> db_path;
  // How long opening, and every later request for a connection, may wait.
  std::uint64_t connection_timeout_secs = 30;
  std::uint32_t max_connections = 10;
  // Switch the file to write-ahead logging once, at open.
  bool enable_wal = true;
  // A connection older than this is closed and replaced before it is handed out.
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
};

namespace detail {
class ConnectionPool;
struct PooledEntry;
}  // namespace detail

// A connection held alone by its caller; going out of scope gives it back.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::ConnectionPool> pool, std::unique_ptr<detail::PooledEntry> entry);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  SQLite::Database& operator*() const;
  SQLite::Database* operator->() const;

 private:
  std::shared_ptr<detail::ConnectionPool> pool_;
  std::unique_ptr<detail::PooledEntry> entry_;
};

// Pool figures, for tests and the health of the pool.
struct PoolStatus {
  std::uint32_t open = 0;  // connections that exist now, held or idle
  std::uint32_t idle = 0;
  std::uint64_t opened_total = 0;  // connections opened since the pool was made
};

// A shared handle: copies share the one pool, which closes with the last copy.
class OrchestrationDb {
 public:
  OrchestrationDb(OrchestrationDbConfig config, std::filesystem::path path,
                  std::shared_ptr<detail::ConnectionPool> pool);

  const OrchestrationDbConfig& config() const { return config_; }
  // The file in use (db_path, or the default location).
  const std::filesystem::path& path() const { return path_; }
  PoolStatus pool_status() const;

 private:
  friend PooledConnection get_connection(const OrchestrationDb& db);
  OrchestrationDbConfig config_;
  std::filesystem::path path_;
  std::shared_ptr<detail::ConnectionPool> pool_;
};

// The file used when no db_path is given: app_data_dir() / "orchestration.db".
// ConfigError "Could not determine config directory" without a home folder.
std::filesystem::path default_orchestration_db_path();

// Makes the folder, opens the first connection (foreign keys on, busy
// timeout 30000 ms, synchronous NORMAL) and, with enable_wal, switches the
// file to write-ahead logging; the other max_connections - 1 are opened
// the same way on a thread of their own, and a caller that needs one
// meanwhile waits for it. DbConnectionFailed when the first connection is
// not open within connection_timeout_secs, with the last open error.
OrchestrationDb open_orchestration_db(OrchestrationDbConfig config);

// The schema version that migrate_orchestration_db reaches.
inline constexpr int kOrchestrationSchemaVersion = 11;

struct MigrateOptions {
  // Called before each statement of each step; a test makes a step fail by
  // throwing from it.
  std::function<void(int version, std::size_t index)> before_statement;
};

// Brings the schema up to kOrchestrationSchemaVersion on one connection,
// each step in one transaction: a failed step leaves the file at the
// previous version and can simply run again. DbQueryFailed on a failing
// statement.
void migrate_orchestration_db(const OrchestrationDb& db, const MigrateOptions& options = {});

// A free connection, waiting at most connection_timeout_secs; then
// DbConnectionFailed "timed out waiting for connection" (with ": " and the
// pool's last open error when there was one), recoverable, Retry 5 x 1000 ms.
PooledConnection get_connection(const OrchestrationDb& db);

}  // namespace corvanta::persistence
