// Every database the daemon keeps is its user's alone under the usual
// creation mask: the file, and the write-ahead log and shared memory that
// SQLite makes beside it with the file's mode; a database an older run left
// open to others is closed when it is opened again.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "corvanta/database/state_database.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::database {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

sqlite::ConnectionOptions wal_options() {
  sqlite::ConnectionOptions o;
  o.flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
  o.pragmas = {"PRAGMA journal_mode=WAL"};
  return o;
}

TEST(PrivateDatabases, AFileItsLogAndItsSharedMemoryAre0600UnderTheUsualMask) {
  const testkit::ScopedUmask mask(022);
  testkit::TempDir dir;
  const fs::path file = dir / "index.db";
  SQLite::Database db = sqlite::open_connection(file, wal_options());
  db.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('my db password is hunter2-private')");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(fs::exists(file.string() + suffix));
    EXPECT_EQ(mode_of(file.string() + suffix), 0600u);
  }
}

TEST(PrivateDatabases, AFileAndLogAnOlderRunLeftOpenAreClosedWhenOpened) {
  const testkit::ScopedUmask mask(022);
  testkit::TempDir dir;
  const fs::path file = dir / "index.db";
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    // kept open: the log stays beside the file, as a killed run leaves it
    fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
    fs::permissions(file.string() + "-wal", fs::perms(0644), fs::perm_options::replace);
    SQLite::Database again = sqlite::open_connection(file, wal_options());
    EXPECT_EQ(again.execAndGet("SELECT count(*) FROM t").getInt(), 1);
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
  }
  EXPECT_EQ(mode_of(file), 0600u);
  // a store opened for reading only changes nothing of it
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  sqlite::ConnectionOptions reading;
  reading.flags = SQLite::OPEN_READONLY;
  (void)sqlite::open_connection(file, reading);
  EXPECT_EQ(mode_of(file), 0644u);
}

// Whether another process sees a lock of this one on the file `path`.
bool locked_for_others(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opening another connection (which makes the files private) drops none of
// the record locks the first holds on them: closing a descriptor of a file
// opened for reading would drop every lock of the process on it, and other
// processes could then write under a writer of this one.
TEST(PrivateDatabases, OpeningAnotherConnectionKeepsTheLocksOfTheFirst) {
  const testkit::ScopedUmask mask(022);
  testkit::TempDir dir;
  const fs::path file = dir / "index.db";
  SQLite::Database writer = sqlite::open_connection(file, wal_options());
  writer.exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  const fs::path shared = file.string() + "-shm";
  ASSERT_TRUE(locked_for_others(shared));
  SQLite::Database other = sqlite::open_connection(file, wal_options());
  EXPECT_TRUE(locked_for_others(shared));
  writer.exec("COMMIT");
  EXPECT_EQ(other.execAndGet("SELECT count(*) FROM t").getInt(), 1);
}

TEST(PrivateDatabases, TheStateDatabasesFolderIsMadeOrTightenedTo0700) {
  const testkit::ScopedUmask mask(022);
  testkit::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "found 0755" : "made");
    const fs::path folder = dir / (existed ? "old" : "new") / "corvanta";
    if (existed) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    }
    auto db = StateDatabase::open(folder / "state.db");
    db->set_setting("k", "v");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "state.db"), 0600u);
  }
}

}  // namespace
}  // namespace corvanta::database
