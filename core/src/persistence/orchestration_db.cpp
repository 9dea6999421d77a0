// The pool of orchestration-database connections, opening and migrating.

#include "corvanta/persistence/orchestration_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/log/log.h"
#include "persistence/schema.h"

namespace corvanta::persistence {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

struct PooledEntry {
  std::unique_ptr<SQLite::Database> db;
  Clock::time_point opened_at;
};

// Keeps max_connections connections open. A connection past its lifetime is
// closed when it is next asked for and a fresh one takes its place; one that
// could not be opened is tried again while a caller waits.
class ConnectionPool {
 public:
  ConnectionPool(fs::path path, const OrchestrationDbConfig& config)
      : path_(std::move(path)),
        max_(config.max_connections),
        wait_(std::chrono::seconds(config.connection_timeout_secs)),
        lifetime_(config.max_lifetime) {
    // one caller holds a connection at a time: SQLite's own mutex is not needed
    options_.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    options_.busy_timeout_ms = 30000;
    options_.pragmas = {"PRAGMA synchronous=NORMAL;"};
  }

  // Waits for the opener of the other connections (see fill): it reads
  // this pool's members.
  ~ConnectionPool() {
    if (opener_.joinable()) opener_.join();
  }

  // Opens the first connection, retrying failures until the wait is over,
  // and hands it out from then on; with `wal` it switches the file to
  // write-ahead logging before any other connection opens, so that every
  // connection starts out in that mode. The other connections are opened
  // on a thread of their own, counted as open meanwhile so that a caller
  // waits for one rather than opening its own: each open reads the file's
  // header and the WAL index, and ten of them one after the other held the
  // daemon's start-up up for longer than everything beside them.
  void fill(bool wal) {
    const auto deadline = Clock::now() + wait_;
    std::unique_ptr<PooledEntry> first;
    while (!(first = try_open())) {
      if (Clock::now() >= deadline) throw timeout_error();
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    if (wal) {
      try {
        first->db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=1000;");
      } catch (const SQLite::Exception& e) {
        throw error_from_sqlite(e);
      }
    }
    const std::uint32_t others = max_ - 1;
    {
      std::lock_guard lock(mutex_);
      open_ += 1 + others;
      idle_.push_back(std::move(first));
    }
    if (others == 0) return;
    filling_ = true;
    opener_ = std::thread([this, others] {
      for (std::uint32_t i = 0; i < others; ++i) {
        // one that does not open is given up here: a caller that finds the
        // pool short opens it, retrying, within its own wait
        std::unique_ptr<PooledEntry> entry = try_open();
        {
          std::lock_guard lock(mutex_);
          if (entry) {
            idle_.push_back(std::move(entry));
          } else {
            --open_;
          }
        }
        cv_.notify_all();
      }
      {
        std::lock_guard lock(mutex_);
        filling_ = false;
      }
      cv_.notify_all();
    });
  }

  std::unique_ptr<PooledEntry> acquire() {
    const auto deadline = Clock::now() + wait_;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<PooledEntry> entry = std::move(idle_.back());
        idle_.pop_back();
        if (Clock::now() - entry->opened_at < lifetime_) return entry;
        // too old: close it outside the lock and open its replacement below
        --open_;
        lock.unlock();
        entry.reset();
        lock.lock();
      }
      if (open_ < max_) {
        ++open_;
        lock.unlock();
        std::unique_ptr<PooledEntry> entry = try_open();
        lock.lock();
        if (entry) return entry;
        --open_;
      }
      if (Clock::now() >= deadline) {
        lock.unlock();
        throw timeout_error();
      }
      // woken by a returned connection; a missing one is tried again soon
      const auto retry = open_ < max_ ? Clock::now() + std::chrono::milliseconds(50) : deadline;
      cv_.wait_until(lock, std::min(deadline, retry));
    }
  }

  void release(std::unique_ptr<PooledEntry> entry) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(entry));
    }
    cv_.notify_one();
  }

  // The figures once the connections that opening began are open.
  PoolStatus status() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !filling_; });
    return {open_, static_cast<std::uint32_t>(idle_.size()), opened_total_};
  }

 private:
  std::unique_ptr<PooledEntry> try_open() {
    try {
      auto db = std::make_unique<SQLite::Database>(sqlite::open_connection(path_, options_));
      std::lock_guard lock(mutex_);
      ++opened_total_;
      return std::make_unique<PooledEntry>(PooledEntry{std::move(db), Clock::now()});
    } catch (const std::exception& e) {
      log::logger("corvanta_core::persistence").error("Failed to open an orchestration database connection: {}", e.what());
      std::lock_guard lock(mutex_);
      last_error_ = e.what();
      return nullptr;
    }
  }

  OrchError timeout_error() {
    std::lock_guard lock(mutex_);
    if (last_error_) return error_connection_failed(fmt::format("timed out waiting for connection: {}", *last_error_));
    return error_connection_failed("timed out waiting for connection");
  }

  const fs::path path_;
  const std::uint32_t max_;
  const Clock::duration wait_;
  const Clock::duration lifetime_;
  sqlite::ConnectionOptions options_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledEntry>> idle_;
  std::uint32_t open_ = 0;
  std::uint64_t opened_total_ = 0;
  std::optional<std::string> last_error_;
  bool filling_ = false;  // the opener of fill() still runs
  std::thread opener_;
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::ConnectionPool> pool,
                                   std::unique_ptr<detail::PooledEntry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (entry_) pool_->release(std::move(entry_));
    pool_ = std::move(other.pool_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}
PooledConnection::~PooledConnection() {
  if (entry_) pool_->release(std::move(entry_));
}
SQLite::Database& PooledConnection::operator*() const { return *entry_->db; }
SQLite::Database* PooledConnection::operator->() const { return entry_->db.get(); }

OrchestrationDb::OrchestrationDb(OrchestrationDbConfig config, fs::path path,
                                 std::shared_ptr<detail::ConnectionPool> pool)
    : config_(std::move(config)), path_(std::move(path)), pool_(std::move(pool)) {}

PoolStatus OrchestrationDb::pool_status() const { return pool_->status(); }

fs::path default_orchestration_db_path() {
  fs::path dir;
  try {
    dir = files::app_data_dir();
  } catch (const std::system_error&) {
    throw error_config("Could not determine config directory");
  }
  return dir / "orchestration.db";
}

OrchestrationDb open_orchestration_db(OrchestrationDbConfig config) {
  if (config.max_connections == 0 || config.connection_timeout_secs == 0)
    throw error_config("the orchestration database needs at least one connection and a wait above 0 s");
  const fs::path path = config.db_path ? *config.db_path : default_orchestration_db_path();
  // the user's alone, with the write-ahead log beside the file; a folder
  // the user named keeps its mode when it exists (the file is 0600 in it)
  if (path.has_parent_path()) {
    try {
      if (config.db_path)
        files::make_folder_private_if_new(path.parent_path());
      else
        files::make_private_folder(path.parent_path());
    } catch (const std::system_error& e) {
      throw error_from_io(e.what());
    }
  }

  auto pool = std::make_shared<detail::ConnectionPool>(path, config);
  pool->fill(config.enable_wal);
  return OrchestrationDb(std::move(config), path, std::move(pool));
}

PooledConnection get_connection(const OrchestrationDb& db) { return PooledConnection(db.pool_, db.pool_->acquire()); }

void migrate_orchestration_db(const OrchestrationDb& db, const MigrateOptions& options) {
  PooledConnection conn = get_connection(db);
  sqlite::MigrationOptions migration;
  migration.version_table = "orchestration_schema_version";
  migration.log_target = "corvanta_core::persistence";
  migration.before_statement = options.before_statement;
  migration.new_file_script = new_file_script();
  try {
    sqlite::migrate(*conn, orchestration_migrations(), migration);
  } catch (const OrchError&) {
    throw;
  } catch (const std::exception& e) {
    throw error_from_sqlite(e);
  }
}

}  // namespace corvanta::persistence
