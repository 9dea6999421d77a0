/*
 * Runs the file helpers on real temporary folders: atomic writes and creation, synced writes in
 * pieces, clean-up of leftover temporaries, bounded reads, private modes, the home and config
 * folders, and paths resolved within a root. The write tests compare content, mode and often the
 * names left in the folder, where a forgotten temporary file shows up as an extra name. Many tests
 * change state of the whole process, such as the creation mask, the environment or the file-size
 * limit, and put it back, so they must not run side by side in one process. Races are tested with
 * threads that write, read or clean the same path.
 */
#include "corvanta/files/create_atomic.h"
#include "corvanta/files/deferred_syncs.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// Follows links, so for a link this is the target's mode. The set-id and sticky bits are included,
// and a missing file throws, so it cannot pass for mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
  return st.st_mode & 07777;
}

// Sorted because a directory is listed in no fixed order; hidden names are included, which is how
// a leftover dot-file is noticed.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAtomic, ModeIsTakenBeforeTheFileCreationMask) {
  struct Case {
    std::string name;
    mode_t umask;
    std::optional<mode_t> existing;  // mode of a file already there
    mode_t mode;
    mode_t expected;
    std::string content;
  };
  // The result is mode & ~umask, whatever the replaced file had: 0666 under 022 gives 0644, under
  // 002 gives 0664 and under 077 gives 0600. The content with a NUL is built with an explicit
  // length, since a plain C string would end at the NUL.
  const std::vector<Case> cases = {
      {"new secret file", 022, std::nullopt, 0600, 0600, "secret"},
      {"existing 0644 file becomes 0600", 022, 0644, 0600, 0600, "token-2"},
      {"secret under an empty mask", 0, 0644, 0600, 0600, "token-3"},
      {"shared file under the usual mask", 022, 0600, 0666, 0644, "{\n  \"a\": 1\n}"},
      {"shared file under a group-writable mask", 002, std::nullopt, 0666, 0664, "{}"},
      {"shared file under a private mask", 077, 0644, 0666, 0600, "shared"},
      {"empty content", 022, 0644, 0640, 0640, ""},
      {"content with a NUL and a long tail", 022, std::nullopt, 0600, 0600,
       std::string("a\0b", 3) + std::string(200000, 'x')},
  };
  // umask() returns the previous mask, so setting it is also how the old one is saved for the end
  // of the test.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases)
    for (const Durability durability : {Durability::machine, Durability::process}) {
      SCOPED_TRACE(std::string(c.name) + (durability == Durability::machine ? "" : ", without syncs"));
      TempDir dir;
      auto path = dir / "daemon.token";
      if (c.existing) {
        // If the file were written in place without being cut, the tail of this text would remain
        // after a shorter content.
        write_file(path, "old content that is longer than the new one");
        ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
      }
      ::umask(c.umask);
      // The case's mask is in force for this call alone; the usual one is set again before the
      // helpers do their checks.
      write_atomic(path, c.content, c.mode, durability);
      ::umask(022);
      EXPECT_EQ(read_file(path), c.content);
      EXPECT_EQ(mode_of(path), c.expected);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.token"});
    }
  ::umask(old_umask);
}

// A program under a tighter mask of its own that writes a file for its
// user: the file gets the mode the user's mask gives, its private ones
// stay private, and without the user's mask set the process's applies.
TEST(WriteAtomic, AUserCreationMaskStandsInForTheProcesssOwn) {
  struct Case {
    std::optional<mode_t> user;
    mode_t mode;
    mode_t expected;
  };
  // With the process mask at 077, a user mask of 022 still turns 0666 into 0644. In the last case
  // no user mask is set, so 0644 & ~077 leaves 0600.
  const Case cases[] = {
      {022, 0644, 0644}, {022, 0666, 0644}, {002, 0666, 0664}, {022, 0600, 0600}, {std::nullopt, 0644, 0600},
  };
  const mode_t old_umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("user mask {:o}, mode {:o}", c.user.value_or(0777), c.mode));
    TempDir dir;
    set_user_creation_mask(c.user);
    write_atomic(dir / "design.json", "{}", c.mode);
    EXPECT_TRUE(create_atomic(dir / "made.json", "{}", c.mode));
    write_atomic(dir / "new" / "inner" / "design.json", "{}", c.mode);
    // The setting outlasts the calls, so it is cleared before the checks and does not reach the
    // next case.
    set_user_creation_mask(std::nullopt);
    EXPECT_EQ(mode_of(dir / "design.json"), c.expected);
    EXPECT_EQ(mode_of(dir / "made.json"), c.expected);
    EXPECT_EQ(mode_of(dir / "new" / "inner" / "design.json"), c.expected);
    // the folders made for it, as the user's mask makes them
    for (const fs::path& folder : {dir / "new", dir / "new" / "inner"})
      EXPECT_EQ(mode_of(folder), 0777 & ~c.user.value_or(077)) << folder;
  }
  ::umask(old_umask);
}

TEST(WriteAtomic, DeferredSyncsLeaveTheFilesInPlaceAndSyncEachOnceLater) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "sub" / "b";
  const fs::path c = dir.path() / "c";
  {
    DeferredSyncs syncs;
    write_atomic(a, "1", 0600);
    // A second write of the same path must not queue it twice: pending() below lists it once, at
    // the place of its first write.
    write_atomic(a, "2", 0600);
    write_atomic(b, "x");
    // a write that asks for no sync is never synced; another thread's syncs at once
    write_atomic(dir.path() / "p", "p", 0666, Durability::process);
    std::thread other([&] { write_atomic(dir.path() / "t", "t"); });
    other.join();
    EXPECT_EQ(read_file(a), "2");
    EXPECT_EQ(read_file(b), "x");
    EXPECT_EQ(syncs.pending(), (std::vector<fs::path>{a, b}));
    {
      // Scopes nest: while the inner one lives it collects this thread's writes, and the outer
      // list stays as it was until the inner scope ends.
      DeferredSyncs inner;
      write_atomic(c, "q");
      EXPECT_EQ(inner.pending(), std::vector<fs::path>{c});
    }
    // the inner scope ended unsynced: the outer one syncs its file
    EXPECT_EQ(syncs.pending(), (std::vector<fs::path>{a, b, c}));
    fs::remove(b);  // gone meanwhile: nothing of it to sync
    // Must cope with b, which is queued but no longer exists, and must empty the list.
    syncs.sync();
    EXPECT_TRUE(syncs.pending().empty());
    write_atomic(a, "3");  // after sync() the thread's writes sync at once
    EXPECT_TRUE(syncs.pending().empty());
  }
  EXPECT_EQ(read_file(a), "3");
  EXPECT_EQ(read_file(c), "q");
}

TEST(WriteAtomic, CreatesMissingParentFolders) {
  TempDir dir;
  auto path = dir / "a" / "b" / "config.json";
  const mode_t old_umask = ::umask(022);
  write_atomic(path, "{}");
  ::umask(old_umask);
  EXPECT_EQ(read_file(path), "{}");
  // The default mode is 0666 before the mask, and 022 takes the two write bits away.
  EXPECT_EQ(mode_of(path), 0644u);
}

// Sets a file-size limit for the process while it lives; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write itself
    // returns the error that the test wants to see.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again in the destructor.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// The destination is a non-empty folder, so the final rename fails.
TEST(WriteAtomic, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "state";
  // Makes `path` a folder with something in it, which a rename of a regular file cannot replace.
  write_file(path / "inside.txt", "kept");
  try {
    write_atomic(path, std::string(64 * 1024, 'n'));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    // The message has to name the path the caller asked for, since the temporary file's name would
    // mean nothing to them.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(path / "inside.txt"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
}

TEST(WriteAtomic, FailedWriteBeforeTheRenameKeepsTheOldContent) {
  TempDir dir;
  auto path = dir / "providers.json";
  write_file(path, "old providers");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    // 64 KiB against a limit of 4096 bytes: the write breaks off partway through the temporary
    // file, before any rename. The scope lifts the limit again before the checks.
    FileSizeLimit limit(4096);
    try {
      write_atomic(path, std::string(64 * 1024, 'n'), 0600);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large);
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(path), "old providers");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"providers.json"});
}

TEST(WriteAtomic, RejectsPathsItCannotWrite) {
  TempDir dir;
  write_file(dir / "plain", "a file, not a folder");
  // The first path has a regular file where its folder should be; the second ends in a separator
  // and so has no file name.
  const std::vector<fs::path> paths = {dir / "plain" / "child.json", dir.path() / ""};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    try {
      write_atomic(path, "x");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
  }
}

// Both atomic writers refuse, before anything is made, a path that names no
// file and a folder that cannot be made (a file stands where it would go).
TEST(WriteAtomic, APathOfNoFileOrAFolderThatCannotBeMadeIsRefused) {
  TempDir dir;
  const fs::path plain = dir / "plain";
  write_file(plain, "x");
  // Both writers are put behind one signature so that the same cases run on each; what
  // create_atomic() returns is not needed, as every case must throw.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> write;
  } writers[] = {
      {"write_atomic", [](const fs::path& p) { write_atomic(p, "new"); }},
      {"create_atomic", [](const fs::path& p) { create_atomic(p, "new"); }},
  };
  const struct {
    fs::path path;
    std::errc code;
    std::string what;
  } cases[] = {
      {fs::path(), std::errc::invalid_argument, ": not a file path"},
      {dir / "folder" / "", std::errc::invalid_argument, (dir / "folder" / "").string() + ": not a file path"},
      {plain / "sub" / "f.json", std::errc::not_a_directory,
       (plain / "sub" / "f.json").string() + ": cannot create folder " + (plain / "sub").string()},
  };
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " " + c.path.string());
      try {
        w.write(c.path);
        ADD_FAILURE() << "written";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(c.code));
        // Only the start is compared, because std::system_error appends the text of the error code
        // to the message.
        EXPECT_TRUE(std::string_view(e.what()).starts_with(c.what)) << e.what();
      }
    }
  }
  EXPECT_EQ(read_file(plain), "x");
  // The path "folder/" has to be refused before its parent folder is made, or the refusal would
  // leave an empty folder behind.
  EXPECT_FALSE(fs::exists(dir / "folder"));
}

// Readers racing two writers only ever see one whole version.
// A file that no reader of the system would take back is not written: the
// old file stays whole, and the error names the path and both sizes.
TEST(WriteAtomic, ContentPastTheReadLimitIsRefused) {
  TempDir dir;
  const fs::path path = dir / "store.json";
  write_file(path, "old");
  ScopedEnv limit("CORVANTA_MAX_FILE_BYTES", "1024");
  const fs::path missing = dir / "new.json";
  const struct {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> write;
  } writers[] = {
      {"write_atomic", [](const fs::path& p, const std::string& c) { write_atomic(p, c); }},
      {"write_text", [](const fs::path& p, const std::string& c) { write_text(p, c); }},
      {"write_synced", [](const fs::path& p, const std::string& c) { write_synced(p, c); }},
      {"write_synced in pieces",
       [](const fs::path& p, const std::string& c) {
         // The pieces are 1000 and 25 bytes, each within the limit of 1024. Only their sum of 1025
         // passes it, so the check has to add them up before writing.
         const std::string_view whole(c);
         const std::vector<std::string_view> pieces{whole.substr(0, 1000), whole.substr(1000)};
         write_synced(p, pieces);
       }},
      {"create_atomic", [](const fs::path& p, const std::string& c) { create_atomic(p, c); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // create_atomic() needs a name that is not taken: on an existing file it answers false, and
    // the size would not be what stops it.
    const fs::path target = std::string(w.name) == "create_atomic" ? missing : path;
    try {
      w.write(target, std::string(1025, 'x'));
      ADD_FAILURE() << "1025 bytes written past a limit of 1024";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), ReadError::too_large);
      EXPECT_EQ(std::string(e.what()), target.string() +
                                           ": not written: 1025 bytes, more than the 1024 bytes it could be read back "
                                           "with: larger than the file size limit (CORVANTA_MAX_FILE_BYTES)");
    }
    // write_text() and write_synced() must refuse before they touch the file as well, so the old
    // content is checked after each writer.
    EXPECT_EQ(read_file(path), "old");
    EXPECT_FALSE(fs::exists(missing));
  }
  // at the limit it is written, and reads back
  write_atomic(path, std::string(1024, 'y'));
  EXPECT_EQ(read_regular(path), std::string(1024, 'y'));
  // no temporary file is left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Pieces land one after the other, whole, however many there are (more
// than one writev takes) and however they are cut, empty ones included.
TEST(WriteSynced, PiecesAreWrittenInTheirOrder) {
  TempDir dir;
  const fs::path path = dir / "log.json";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"none", {}},
      {"one", {"[1,2,3]"}},
      {"empty ones among them", {"", "[", "", "1", ",", "", "2", "]", ""}},
      {"more than a writev takes",
       [] {
         std::vector<std::string> many;
         // 5000 pieces are more than the 1024 that Linux takes in one writev. Every seventh has
         // 3000 extra bytes, so the batches are uneven and a write may end in the middle of a
         // piece.
         for (int i = 0; i < 5000; ++i) many.push_back(std::to_string(i) + (i % 7 == 0 ? std::string(3000, 'x') : ","));
         return many;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    std::vector<std::string_view> views;
    for (const std::string& p : c.pieces) {
      want += p;
      // The views only point into c.pieces, which outlives the call below.
      views.emplace_back(p);
    }
    write_file(path, "an older, longer text that must not stay behind");
    // In the case with no pieces the file must end up empty, not unchanged.
    write_synced(path, views);
    EXPECT_EQ(read_file(path), want);
  }
}

TEST(WriteAtomic, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  auto path = dir / "config.json";
  // Same length but one letter each, so a cut file and a mixture of both versions are equally easy
  // to tell from a whole one.
  const std::string a(300000, 'a'), b(300000, 'b');
  // Written before the threads start, so that the reader always finds a file.
  write_atomic(path, a);
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (const auto* content : {&a, &b}) {
    // `content` is captured by value because the loop variable is gone by the time the thread
    // runs; the strings it points to outlive the threads.
    writers.emplace_back([&, content] {
      for (int i = 0; i < 30; ++i) write_atomic(path, *content);
    });
  }
  // Joins the writers and then raises the flag, which leaves the main thread free to read for as
  // long as they work.
  std::jthread stopper([&] {
    for (auto& w : writers) w.join();
    done = true;
  });
  int reads = 0;
  // The second condition makes sure of one read even if the writers finish before the loop begins.
  while (!done || reads == 0) {
    auto seen = read_file(path);
    ++reads;
    // Returning early is fine here, since each jthread joins when destroyed. The stopper is
    // declared last and so goes first, while the vector it uses still exists.
    ASSERT_TRUE(seen == a || seen == b) << "partial file of " << seen.size() << " bytes";
  }
  stopper.join();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

// A temporary file of write_atomic() whose writer is gone, or alive.
struct Leftover {
  std::string name;
  // Whether the clean-up is expected to take the file.
  bool removed;
};

// Writers racing on a missing file: exactly one makes it, whole, with its
// mode; no one replaces it afterwards and no temporary file is left.
TEST(CreateAtomic, OneOfManyWritersMakesTheFileAndNoneReplacesIt) {
  // One round may well run its writers one after the other; repeating it gives them more chances
  // to overlap.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path path = dir.path() / "sub" / "vault.key";
    std::atomic<int> made{0};
    std::vector<std::string> contents;
    // A letter for each writer, so the content tells whose file it is and whether it is whole.
    for (int i = 0; i < 8; ++i) contents.push_back(std::string(4096, static_cast<char>('a' + i)));
    std::vector<bool> won(8);
    {
      // The block ends the vector's life and so joins all eight threads before anything is
      // counted.
      std::vector<std::jthread> writers;
      for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
          if (create_atomic(path, contents[i], 0600)) {
            won[i] = true;
            ++made;
          }
        });
    }
    ASSERT_EQ(made.load(), 1);
    const std::string found = read_file(path);
    for (int i = 0; i < 8; ++i) {
      if (won[i]) {
        EXPECT_EQ(found, contents[i]);
      }
    }
    EXPECT_EQ(mode_of(path), 0600u);
    // A later call on the existing file reports false and leaves it alone; it is not an error.
    EXPECT_FALSE(create_atomic(path, "other", 0600));
    EXPECT_EQ(read_file(path), found);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"vault.key"});
  }
}

TEST(StaleTemporaries, OnlyUnlockedTemporariesOfTheFileAreRemoved) {
  TempDir dir;
  const fs::path token = dir / "daemon.token";
  write_file(token, "the token");
  // What goes is a dot, the file's name, ".tmp-" and exactly six letters or digits: "Ab12Cd" fits,
  // while "Ab12C", "Ab12C_" and "Ab12Cde" do not.
  const std::vector<Leftover> leftovers = {
      {".daemon.token.tmp-Ab12Cd", true},  {".daemon.token.tmp-zzzzzz", true},
      {".daemon.token.tmp-Live01", false},  // locked below, as a live writer holds it
      {".daemon.token.tmp-Ab12C", false},   // not the writer's pattern
      {".daemon.token.tmp-Ab12C_", false}, {".daemon.token.tmp-Ab12Cde", false},
      {"daemon.token.tmp-Ab12Cd", false},  {".daemon.secret.tmp-Ab12Cd", false},  // another file's
  };
  for (const auto& l : leftovers) write_file(dir / l.name, "secret bytes");
  const int live = ::open((dir / ".daemon.token.tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // An flock belongs to the open file description and not to the process, so a clean-up that opens
  // the file anew meets this lock although the same process holds it.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Its name fits the pattern, so only its type can keep it from being removed.
  ASSERT_EQ(::mkfifo((dir / ".daemon.token.tmp-Fifo01").c_str(), 0600), 0);  // not a file it wrote

  std::vector<fs::path> removed = remove_stale_temporaries(token);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / ".daemon.token.tmp-Ab12Cd", dir / ".daemon.token.tmp-zzzzzz"}));
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
  // symlink_status() looks at the entry itself and does not open it, which for a fifo could wait.
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / ".daemon.token.tmp-Fifo01")));
  EXPECT_EQ(read_file(token), "the token");

  ::close(live);  // its writer died: the next clean-up takes it
  // Closing the only descriptor released the lock, just as the kernel does when a writer dies. The
  // name is the same as before; the missing lock is the whole difference.
  EXPECT_EQ(remove_stale_temporaries(token), std::vector<fs::path>{dir / ".daemon.token.tmp-Live01"});
  // A folder that does not exist has no leftovers, so the answer is an empty list and not an
  // error.
  EXPECT_TRUE(remove_stale_temporaries(dir / "missing-folder" / "x.json").empty());
}

// A clean-up racing writers never takes a temporary file from under one.
TEST(StaleTemporaries, CleanUpNeverBreaksAWriteInProgress) {
  TempDir dir;
  const fs::path path = dir / "providers.json";
  std::atomic<bool> done{false};
  std::jthread cleaner([&] {
    while (!done) remove_stale_temporaries(path);
  });
  // Each write has a moment when its temporary file exists but is not yet renamed. If the cleaner
  // took it then, the rename would fail and the write would throw.
  for (int i = 0; i < 100; ++i) ASSERT_NO_THROW(write_atomic(path, std::string(4096 + i, 'p'), 0600));
  done = true;
  cleaner.join();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"providers.json"});
}

TEST(ReadRegular, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
  TempDir dir;
  write_file(dir / "file.json", "{\"a\": 1}");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A device that never ends: a reader that went by the size or read to the end would get nothing
  // or never finish, so the type has to be checked. A link as such is fine, as link.json shows.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "file.json", dir / "link.json");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_regular(dir / "file.json"), "{\"a\": 1}");
  EXPECT_EQ(read_regular(dir / "link.json"), "{\"a\": 1}");

  struct Case {
    std::string name;
    std::error_code code;
  };
  const Case cases[] = {
      {"fifo", ReadError::not_regular_file},
      {"zero", ReadError::not_regular_file},
      {"folder", std::error_code(EISDIR, std::generic_category())},
      {"missing", std::error_code(ENOENT, std::generic_category())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_regular(dir / c.name);
      ADD_FAILURE() << "read succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.code);
      // Every error starts with the path as the caller gave it, followed by the reason.
      EXPECT_TRUE(std::string(e.what()).starts_with((dir / c.name).string() + ": ")) << e.what();
    }
  }
  try {
    read_regular(dir / "fifo");
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code(), std::errc::invalid_argument);
    // The whole message, to be sure that the reason is the error code's own text and not that of
    // some system error.
    EXPECT_EQ(std::string(e.what()), (dir / "fifo").string() + ": not a regular file");
  }
}

TEST(ReadRegular, SizeIsBoundedBySetting) {
  TempDir dir;
  write_file(dir / "f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_EQ(read_regular(dir / "f", 100).size(), 100u);
  try {
    read_regular(dir / "f", 99);
    ADD_FAILURE() << "read succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ReadError::too_large);
  }

  struct Case {
    std::optional<std::string> value;
    std::size_t bytes;
  };
  // Anything but a plain positive number falls back to the default of 16 MiB. "12kB" is not read
  // as 12, and a leading blank spoils " 5".
  const Case cases[] = {
      {std::nullopt, 16u << 20}, {"", 16u << 20},     {"4096", 4096},    {"0", 16u << 20},
      {"-1", 16u << 20},         {"12kB", 16u << 20}, {" 5", 16u << 20},
  };
  for (const Case& c : cases) {
    ScopedEnv env("CORVANTA_MAX_FILE_BYTES", c.value);
    EXPECT_EQ(max_file_bytes(), c.bytes) << c.value.value_or("<unset>");
  }
  // The variable takes effect in the middle of the process, so the limit is looked up when needed
  // and not kept from the first call.
  ScopedEnv small("CORVANTA_MAX_FILE_BYTES", "50");
  EXPECT_THROW(read_regular(dir / "f"), std::system_error);
}

TEST(ReadRegularTail, TheLastLinesReadFromTheEnd) {
  TempDir dir;
  // lines of 100 bytes across several 64 KiB blocks
  std::string big;
  // 99 digits and a newline make 100 bytes a line and 300,000 bytes in all, so the expected tails
  // are plain multiples: the last 1000 lines are the last 100,000 bytes.
  for (int i = 0; i < 3000; ++i) big += fmt::format("{:099}\n", i);
  struct Case {
    std::string content;
    std::size_t lines, max_bytes;
    std::string expected;
  };
  // A final newline ends the last line and does not begin an empty one. For the limits, "third"
  // and "second" with their newlines take 6 and 7 bytes: 12 bytes cut "second", so only "third" is
  // given, while 14 bytes hold both and one byte of the line before. A single line longer than the
  // limit gives nothing.
  const Case cases[] = {
      {"a\nb\nc\n", 2, 100, "b\nc\n"},
      {"a\nb\nc", 2, 100, "b\nc"},
      {"a\nb\nc\n", 3, 100, "a\nb\nc\n"},
      {"a\nb\nc\n", 10, 100, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, 100, ""},
      {"", 5, 100, ""},
      {"\n\n\n", 2, 100, "\n\n"},
      {"a\r\nb\r\n", 1, 100, "b\r\n"},
      // the limit cuts a line: it is left out
      {"first line\nsecond\nthird\n", 10, 12, "third\n"},
      {"first line\nsecond\nthird\n", 10, 14, "second\nthird\n"},
      {"one long line\n", 1, 5, ""},
      {big, 1000, 1u << 20, big.substr(big.size() - 100'000)},
      {big, 2999, 1u << 20, big.substr(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40) + " lines " + std::to_string(c.lines));
    write_file(dir / "log", c.content);
    EXPECT_EQ(read_regular_tail(dir / "log", c.lines, c.max_bytes), c.expected);
  }
  // a file larger than the whole-file limit still gives its end
  write_file(dir / "log", big);
  ScopedEnv small("CORVANTA_MAX_FILE_BYTES", "1000");
  EXPECT_THROW(read_regular(dir / "log"), std::system_error);
  // The two-line tail is 200 bytes, which is what counts here; the file's 300,000 bytes are far
  // past the limit of 1000 that stops read_regular().
  EXPECT_EQ(read_regular_tail(dir / "log", 2), big.substr(big.size() - 200));
  EXPECT_THROW(read_regular_tail(dir / "missing", 2), std::system_error);
  EXPECT_THROW(read_regular_tail(dir.path(), 2), std::system_error);
}

TEST(ReadOwnerOnly, WiderModesAreSetTo0600) {
  struct Case {
    mode_t found;
    bool tightened;
  };
  // Any bit for group or others makes the file too wide, on either side alone, as 0640 and 0606
  // show. 0400 is narrower than 0600 and is left so: modes are only ever reduced to the owner, not
  // widened to 0600.
  const Case cases[] = {{0644, true}, {0640, true}, {0606, true}, {0600, false}, {0400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    TempDir dir;
    write_file(dir / "daemon.secret", "s3cret");
    ASSERT_EQ(::chmod((dir / "daemon.secret").c_str(), c.found), 0);
    const OwnerOnlyFile f = read_owner_only(dir / "daemon.secret");
    EXPECT_EQ(f.content, "s3cret");
    // The mode from before the change is handed back, so a caller can tell that the content was
    // open to others until now.
    EXPECT_EQ(f.found_mode, c.found);
    EXPECT_EQ(f.tightened, c.tightened);
    EXPECT_EQ(mode_of(dir / "daemon.secret"), c.tightened ? 0600u : c.found);
  }
}

// The daemon's private folders and files are its user's alone whatever the
// creation mask: made so, or tightened when found wider; a link in a
// file's place is refused and its target left as it was.
TEST(PrivateFolders, AreMadeOrTightenedTo0700WhateverTheMask) {
  struct Case {
    std::string name;
    std::optional<mode_t> found;  // the folder's mode before, when there
    mode_t expected;
  };
  // Only the group and other bits are removed: 01777 becomes 01700 and keeps its sticky bit.
  const std::vector<Case> cases = {
      {"made", std::nullopt, 0700},
      {"found 0755", 0755, 0700},
      {"found 0777 with the sticky bit", 01777, 01700},
      {"found 0700", 0700, 0700},
  };
  // An empty mask takes nothing away, so a private mode found below was set by the function and is
  // not owed to the mask.
  const mode_t old_umask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path store = dir / "home" / ".corvanta" / "search_index";
    if (c.found) {
      fs::create_directories(store);
      ASSERT_EQ(::chmod(store.c_str(), *c.found), 0);
    }
    make_private_folder(store);
    EXPECT_EQ(mode_of(store), c.expected);
    // missing parents are made private too
    if (!c.found) {
      // With the folder missing, its parents are made by the same call; when it was there, they
      // were made by the test and are not checked.
      EXPECT_EQ(mode_of(dir / "home"), 0700u);
    }
    // The folder that was already there above the new ones is not the function's to change.
    EXPECT_EQ(mode_of(dir.path()), 0755u);
  }
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_THROW(make_private_folder(dir / "file"), std::system_error);
  ::umask(old_umask);
}

TEST(PrivateFiles, AreMadeOrTightenedTo0600AndNeverThroughALink) {
  const mode_t old_umask = ::umask(0);
  TempDir dir;
  make_private_file(dir / "state.db");
  EXPECT_EQ(mode_of(dir / "state.db"), 0600u);
  EXPECT_EQ(read_file(dir / "state.db"), "");

  write_file(dir / "index.db", "kept");
  ASSERT_EQ(::chmod((dir / "index.db").c_str(), 0644), 0);
  make_private_file(dir / "index.db");
  EXPECT_EQ(mode_of(dir / "index.db"), 0600u);
  // Tightening an existing file must not empty it, since it may be a database in use.
  EXPECT_EQ(read_file(dir / "index.db"), "kept");

  write_file(dir / "elsewhere", "theirs");
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
  fs::create_symlink(dir / "elsewhere", dir / "linked.db");
  try {
    make_private_file(dir / "linked.db");
    ADD_FAILURE() << "a link was followed";
  } catch (const std::system_error& e) {
    // ELOOP is what open() gives for a link under O_NOFOLLOW; following it would have changed the
    // mode of a file that belongs to something else.
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);

  // tightening: group and other bits go, a missing file or a link is let be
  write_file(dir / "index.db-wal", "wal");
  ASSERT_EQ(::chmod((dir / "index.db-wal").c_str(), 0664), 0);
  tighten_private(dir / "index.db-wal");
  EXPECT_EQ(mode_of(dir / "index.db-wal"), 0600u);
  // Unlike make_private_file(), this neither makes a missing file nor throws on a link, so it can
  // be called for files that may or may not be there.
  tighten_private(dir / "index.db-shm");
  EXPECT_FALSE(fs::exists(dir / "index.db-shm"));
  tighten_private(dir / "linked.db");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
  ::umask(old_umask);
}

// The home folder from the user database, or empty when the user has no entry. The text is copied
// out, because getpwuid() reuses its buffer.
std::string account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST(Folders, HomeComesFromHomeElseTheAccountEntry) {
  ASSERT_FALSE(account_home().empty());
  // An empty HOME counts as unset; taken literally it would make the daemon's folder relative to
  // the current one.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/srv/someone", "/srv/someone"},
      {"", account_home()},
      {std::nullopt, account_home()},
  };
  for (const auto& [home, expected] : cases) {
    SCOPED_TRACE(home.value_or("<unset>"));
    ScopedEnv env("HOME", home);
    EXPECT_EQ(home_dir(), fs::path(expected));
    EXPECT_EQ(global_dir(), fs::path(expected) / ".corvanta");
  }
}

TEST(Folders, ConfigFolderTakesOnlyAnAbsoluteXdgConfigHome) {
  ScopedEnv home("HOME", "/home/tester");
  // A relative value is ignored and not joined to anything, as its meaning would change with the
  // current folder; an empty one counts as unset.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/etc/xdg-user", "/etc/xdg-user"},
      {"relative/config", "/home/tester/.config"},
      {"", "/home/tester/.config"},
      {std::nullopt, "/home/tester/.config"},
  };
  for (const auto& [xdg, expected] : cases) {
    SCOPED_TRACE(xdg.value_or("<unset>"));
    ScopedEnv env("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(config_dir(), fs::path(expected));
    EXPECT_EQ(app_data_dir(), fs::path(expected) / "corvanta");
  }
}

TEST(FilesIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  };
  // A folder is within itself, and a trailing slash makes no difference. "/p2/a" begins with the
  // text "/p" but lies in another folder, which a comparison of plain strings would miss.
  for (const auto& c : {Case{"/p", "/p", true}, Case{"/p/src/a.rs", "/p", true}, Case{"/p/src", "/p/", true},
                        Case{"/p2/a", "/p", false}, Case{"/", "/p", false}, Case{"/q/p", "/p", false}}) {
    EXPECT_EQ(is_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
  }
}

TEST(ResolveWithin, WhereAModelsPathLeadsWithAndWithoutMissingFolders) {
  TempDir dir;
  // The expected paths are real locations, so a link anywhere above the temporary folder has to be
  // resolved first or the comparisons would fail.
  const fs::path top = fs::canonical(dir.path());
  const fs::path root = top / "ws";
  write_file(root / "src" / "a.txt", "a");
  write_file(top / "other" / "secret.txt", "s");
  fs::create_directory_symlink(top / "other", root / "out");
  fs::create_directory_symlink(root / "src", root / "in");

  // One row holds the outcome under each of the two settings, since the same path may be a problem
  // under one and fine under the other.
  struct Expect {
    PathProblem problem;
    fs::path path;  // for none and outside: the real location
  };
  struct Case {
    std::string path;
    Expect refused;  // MissingFolders::refused
    Expect allowed;  // MissingFolders::allowed
  };
  const Expect inside_a{PathProblem::none, root / "src" / "a.txt"};
  // Missing folders decide most differences. "new/dir/f.txt" is a missing parent when they are
  // refused and a valid path when allowed. For "nothere/../../x" the first stops at the missing
  // folder, while the second works out the dots, ends at x beside the root, and reports it as
  // outside.
  const std::vector<Case> cases = {
      {"src/a.txt", inside_a, inside_a},
      {(root / "src" / "a.txt").string(), inside_a, inside_a},
      {"in/a.txt", inside_a, inside_a},
      {"src/.", {PathProblem::none, root / "src"}, {PathProblem::none, root / "src"}},
      {"src/new.txt", {PathProblem::none, root / "src" / "new.txt"}, {PathProblem::none, root / "src" / "new.txt"}},
      {"new/dir/f.txt", {PathProblem::missing_parent, root / "new" / "dir"}, {PathProblem::none, root / "new/dir/f.txt"}},
      {"../other/secret.txt",
       {PathProblem::outside, top / "other/secret.txt"},
       {PathProblem::outside, top / "other/secret.txt"}},
      {(top / "other" / "new.txt").string(),
       {PathProblem::outside, top / "other/new.txt"},
       {PathProblem::outside, top / "other/new.txt"}},
      {"out/secret.txt",
       {PathProblem::outside, top / "other/secret.txt"},
       {PathProblem::outside, top / "other/secret.txt"}},
      {"out/new.txt", {PathProblem::outside, top / "other/new.txt"}, {PathProblem::outside, top / "other/new.txt"}},
      {"nothere/../../x", {PathProblem::missing_parent, root / "nothere/../.."}, {PathProblem::outside, top / "x"}},
      {"missing/", {PathProblem::no_parent, {}}, {PathProblem::none, root / "missing/"}},
      {"src/a.txt/..", {PathProblem::no_file_name, {}}, {PathProblem::none, root / "src/"}},
  };
  for (const auto& c : cases) {
    for (const auto missing : {MissingFolders::refused, MissingFolders::allowed}) {
      const Expect& want = missing == MissingFolders::refused ? c.refused : c.allowed;
      const ResolvedPath got = resolve_within(root, c.path, missing);
      const std::string label =
          fmt::format("{} ({})", c.path, missing == MissingFolders::refused ? "refused" : "allowed");
      EXPECT_EQ(got.problem, want.problem) << label;
      // An outside path still reports where it really leads, so a caller can show or ask about
      // that location. A missing parent is reported in `at`, and for the remaining problems only
      // the kind is compared.
      if (want.problem == PathProblem::none || want.problem == PathProblem::outside) {
        EXPECT_EQ(got.path, want.path) << label;
        EXPECT_EQ(got.root, root) << label;
      } else if (want.problem == PathProblem::missing_parent) {
        EXPECT_EQ(got.at, want.path) << label;
      }
    }
  }
}

TEST(FilesWriteText, KeepsAnExistingFilesModeAndMakesNewOnes) {
  TempDir dir;
  const fs::path script = dir.path() / "run.sh";
  write_file(script, "old");
  // 0750 has execute bits that a newly made text file would lack, so a write that forgot the old
  // mode would be noticed.
  fs::permissions(script, fs::perms(0750), fs::perm_options::replace);
  write_text(script, "new");
  EXPECT_EQ(read_file(script), "new");
  EXPECT_EQ(static_cast<int>(fs::status(script).permissions() & fs::perms::mask), 0750);
  write_text(dir.path() / "fresh.txt", "x");
  EXPECT_EQ(read_file(dir.path() / "fresh.txt"), "x");
}

}  // namespace
}  // namespace corvanta::files
