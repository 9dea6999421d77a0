/*
 * Opens an orchestration database file in a temporary folder of its own and migrates it, so a test
 * starts from the migrated schema and can run raw SQL beside the store.
 */
#pragma once
// A migrated orchestration database in a temporary folder, for store tests.

#include <string>

#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::persistence::test {

struct TestDb {
  // Must stay above db: the constructor passes dir to open() while db is being initialised, and db
  // is destroyed before the folder object.
  testkit::TempDir dir;
  OrchestrationDb db;

  TestDb() : db(open(dir)) { migrate_orchestration_db(db); }

  static OrchestrationDb open(const testkit::TempDir& dir) {
    OrchestrationDbConfig config;
    config.db_path = dir / "orchestration.db";
    config.connection_timeout_secs = 5;
    config.max_connections = 4;
    return open_orchestration_db(config);
  }

  void exec(const std::string& sql) { get_connection(db)->exec(sql); }
  long long count(const std::string& sql) {
    auto conn = get_connection(db);
    SQLite::Statement q(*conn, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
};

}  // namespace corvanta::persistence::test
