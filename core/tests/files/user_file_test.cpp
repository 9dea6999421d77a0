/*
 * Tests how a file that people may edit by hand is kept in step with a value in memory.
 * sync_user_file reads the file through a parser into `kept` and returns nothing on success, or
 * words for the user when reading fails. UserFile remembers which version was last read or
 * written, and a write is refused if the file has since become another one. The usual order is
 * therefore sync, change, write, with a new sync after any refusal. The tests also cover file
 * modes, notes, forget() and the sharing of one keeper per path.
 */
#include "corvanta/files/user_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/files/files.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// A list of lines; a file with a line "broken" does not read.
std::string parse_lines(std::string_view text) {
  // This is a substring search, so the word counts anywhere in the text. The exception's message
  // reappears in parentheses in the words that sync_user_file returns.
  if (text.find("broken") != std::string_view::npos) throw std::runtime_error("a broken line");
  return std::string(text);
}

TEST(UserFile, EveryKindOfEditByHandIsSeenAndTaken) {
  TempDir dir;
  const fs::path path = dir / "list.json";
  UserFile file(path, "list");
  // Starts with a wrong value to show that a missing file replaces it instead of leaving it alone.
  std::string kept = "stale";
  // no file: the empty value, and nothing to read again until one comes
  EXPECT_EQ(sync_user_file(file, kept, parse_lines, std::string("empty")), std::nullopt);
  EXPECT_EQ(kept, "empty");
  EXPECT_FALSE(file.changed());

  file.write("a\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Edit {
    const char* how;
    void (*edit)(const fs::path&);
    const char* text;
  };
  // The rows run in order and each edits what the one before left. "b\nc\n" and "b\nd\n" are both
  // four bytes, so the third edit cannot be noticed by size alone; moving that row would lose
  // this.
  const Edit edits[] = {
      // an editor that renames its copy over the file: a new inode
      {"replaced", [](const fs::path& p) { write_atomic(p, "b\n", 0600); }, "b\n"},
      // one that writes in place, to another length
      {"longer", [](const fs::path& p) { write_file(p, "b\nc\n"); }, "b\nc\n"},
      // in place, to the same length
      {"same length", [](const fs::path& p) { write_file(p, "b\nd\n"); }, "b\nd\n"},
      // removed
      {"removed", [](const fs::path& p) { fs::remove(p); }, "empty"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.how);
    e.edit(path);
    // Must be asked before the sync, which takes the new version as the known one.
    EXPECT_TRUE(file.changed());
    EXPECT_EQ(sync_user_file(file, kept, parse_lines, std::string("empty")), std::nullopt);
    EXPECT_EQ(kept, e.text);
  }
}

TEST(UserFile, AFileThatDoesNotReadIsSaidEveryTimeAndLeftAsItIs) {
  TempDir dir;
  const fs::path path = dir / "list.json";
  UserFile file(path, "list");
  std::string kept;
  write_file(path, "a\n");
  ASSERT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);

  write_file(path, "a\nbroken\n");
  // Two rounds show that a failed read is not remembered as seen: the second call complains again,
  // and changed() stays true.
  for (int i = 0; i < 2; ++i) {
    const auto words = sync_user_file(file, kept, parse_lines, std::string());
    ASSERT_TRUE(words);
    EXPECT_NE(words->find("The list " + path.string() + " could not be read (a broken line)"), std::string::npos)
        << *words;
    // The last value that parsed is kept, not the empty one, which is reserved for a file that is
    // absent.
    EXPECT_EQ(kept, "a\n");
    EXPECT_TRUE(file.changed());
  }
  EXPECT_EQ(read_file(path), "a\nbroken\n");

  // a folder in its place cannot be read either
  fs::remove(path);
  // Makes list.json itself a folder with an entry inside, which is why remove_all is needed to
  // clear it later.
  fs::create_directories(path / "in-the-way");
  EXPECT_TRUE(sync_user_file(file, kept, parse_lines, std::string()));
  EXPECT_EQ(kept, "a\n");

  // mended, it is taken again
  fs::remove_all(path);
  write_file(path, "c\n");
  EXPECT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  EXPECT_EQ(kept, "c\n");
}

TEST(UserFile, AFailedWriteLeavesTheFileAndForgetReadsItBack) {
  TempDir dir;
  const fs::path path = dir / "list.json";
  // With this limit of 16, the two-byte write below goes through and the 64-byte one throws.
  ScopedEnv limit("CORVANTA_MAX_FILE_BYTES", "16");
  UserFile file(path, "list");
  file.set_note("moved aside at start");
  file.write("a\n");
  // A successful write clears the note, while the failed one further down leaves it in place.
  EXPECT_FALSE(file.note());
  file.set_note("again");
  EXPECT_THROW(file.write(std::string(64, 'x')), std::system_error);
  EXPECT_EQ(read_file(path), "a\n");
  EXPECT_EQ(file.note(), "again");

  // Stands for a caller that changed its value in memory before the save failed. The file still
  // holds "a\n", so forget() is needed to have the next sync read it again and drop the failed
  // change.
  std::string kept = "a change that failed";
  file.forget();
  EXPECT_TRUE(file.changed());
  EXPECT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  EXPECT_EQ(kept, "a\n");
}

TEST(UserFile, AnEditByHandWhileTheChangeIsMadeIsNotWrittenOver) {
  TempDir dir;
  const fs::path path = dir / "list.json";
  UserFile file(path, "list");
  std::string kept;
  // Finding no file is also a version: after this sync, a file that appears counts as an edit, and
  // the write below is refused.
  ASSERT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  // the change is made to the version read (here none), the person's edit lands before the save
  write_file(path, "typed by hand\n");
  EXPECT_THROW(file.write("the daemon's change\n"), std::system_error);
  EXPECT_EQ(read_file(path), "typed by hand\n");

  ASSERT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  EXPECT_EQ(kept, "typed by hand\n");
  // The same again, this time with an existing file that was read before it changed.
  write_file(path, "typed again, longer\n");
  EXPECT_THROW(file.write("the daemon's change\n"), std::system_error);
  EXPECT_EQ(read_file(path), "typed again, longer\n");

  // Once the edit has been read, the same write is accepted.
  ASSERT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  file.write("the daemon's change\n");
  EXPECT_EQ(read_file(path), "the daemon's change\n");
}

TEST(UserFile, AFileAndAFolderMadeByASaveAreTheUsersAlone) {
  TempDir dir;
  // Under this mask, default modes would come out as 0755 for the folder and 0644 for the file, so
  // the 0700 and 0600 expected below must be set on purpose.
  testkit::ScopedUmask mask(022);
  // the daemon's folder removed while it runs: the next save makes it again
  const fs::path path = dir / "gone" / "list.json";
  UserFile file(path, "list");
  file.write("a\n");
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserFile, AFileFoundWiderIsMadeOwnerOnlyAndSavedOver) {
  TempDir dir;
  const fs::path path = dir / "list.json";
  write_file(path, "a\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  UserFile file(path, "list");
  std::string kept;
  ASSERT_EQ(sync_user_file(file, kept, parse_lines, std::string()), std::nullopt);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Narrowing the mode during the sync must not count as an edit by hand, or this write would be
  // refused.
  file.write("b\n");
  EXPECT_EQ(read_file(path), "b\n");
}

TEST(UserFile, OneKeeperPerPathIsShared) {
  TempDir dir;
  UserFile& a = shared_user_file(dir / "x.json", "x");
  // The second call gets the keeper made by the first, and its own words are ignored: what() stays
  // "x".
  UserFile& b = shared_user_file(dir / "x.json", "other words");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.what(), "x");
  EXPECT_NE(&shared_user_file(dir / "y.json", "y"), &a);
}

}  // namespace
}  // namespace corvanta::files
