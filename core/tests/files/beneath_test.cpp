/*
 * Checks on a real Linux file system that ProjectRoot keeps reads, writes, listings, folder
 * creation and removal beneath one folder. Most tests build a Hostile tree, open a ProjectRoot on
 * its project folder, and compare the code of the thrown BeneathError with the expected one
 * through failure(). After a refused change they also look at the outside folder directly, since
 * an error alone does not show that nothing was touched. Two tests run a second thread that keeps
 * replacing what the main thread reads or resolves, and the last one covers names that are not
 * valid UTF-8.
 */
#include "corvanta/files/beneath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <filesystem>
#include <string>
#include <thread>

#include "corvanta/files/files.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// The error a call threw, or none.
template <class F>
std::optional<std::error_code> failure(F&& f) {
  // Only BeneathError is turned into a value; an exception of another type passes through and
  // fails the test. A call that succeeds gives nullopt, which equals no error code.
  try {
    f();
  } catch (const BeneathError& e) {
    return e.code();
  }
  return std::nullopt;
}

// A project beside an outside folder, with every kind of link a cloned
// repository can hold.
struct Hostile {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  fs::path project = dir.path() / "project";
  fs::path outside = dir.path() / "outside";
  Hostile() {
    // These two writes come first because they also bring the project, sub and outside folders
    // into being, and the links below need a folder to stand in.
    write_file(project / "sub/inside.txt", "inside");
    write_file(outside / "secret.txt", "SECRET");
    fs::create_directory_symlink(outside, project / "out");           // absolute, leads out
    // A relative target is read from the folder that holds the link, so one ".." leaves the
    // project here, while up_link.txt in sub needs two to reach the same outside folder.
    fs::create_directory_symlink("../outside", project / "rel_out");  // relative, leads out
    fs::create_directory_symlink("sub", project / "sub_link");        // stays inside
    fs::create_symlink("sub/inside.txt", project / "in_link.txt");
    fs::create_symlink(project / "sub/inside.txt", project / "abs_in_link.txt");  // absolute, stays inside
    fs::create_symlink(outside / "secret.txt", project / "abs_link.txt");
    fs::create_symlink("../../outside/secret.txt", project / "sub/up_link.txt");
    fs::create_symlink("/proc/self/root", project / "proc_root");
    ::mkfifo((project / "fifo").c_str(), 0600);
  }
};

TEST(ProjectRoot, ReadsFollowInsideLinksAndRefuseEveryWayOut) {
  Hostile h;
  const ProjectRoot root(h.project);
  EXPECT_EQ(root.read("sub/inside.txt", 100), "inside");
  EXPECT_EQ(root.read("in_link.txt", 100), "inside");
  EXPECT_EQ(root.read("sub_link/inside.txt", 100), "inside");
  EXPECT_EQ(root.read("abs_in_link.txt", 100), "inside");
  // A ".." is not refused as such: sub/.. is the project itself, so this path never leaves it. The
  // case sub/../../outside below climbs one step further and is refused.
  EXPECT_EQ(root.read("sub/../sub/inside.txt", 100), "inside");
  // The answer is relative to the root and has the link replaced by its target, so two names of
  // one file resolve to the same string.
  EXPECT_EQ(root.resolved("in_link.txt"), "sub/inside.txt");

  // Ways out share one code, while the last four cases keep the code of their own problem. The
  // fifo must be refused by its type: a plain blocking open of it for reading would wait for a
  // writer that never comes.
  const std::error_code outside = BeneathProblem::outside;
  const struct {
    const char* path;
    std::error_code code;
  } cases[] = {
      {"../outside/secret.txt", outside},
      {"sub/../../outside/secret.txt", outside},
      {"/etc/passwd", outside},
      {"out/secret.txt", outside},
      {"rel_out/secret.txt", outside},
      {"abs_link.txt", outside},
      {"sub/up_link.txt", outside},
      {"proc_root/etc/passwd", outside},
      {"fifo", ReadError::not_regular_file},
      {"sub", std::make_error_code(std::errc::is_a_directory)},
      {"missing.txt", std::make_error_code(std::errc::no_such_file_or_directory)},
      {"sub/inside.txt/x", std::make_error_code(std::errc::not_a_directory)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { root.read(c.path, 100); }), c.code) << c.path;
    // read_head() is a second way to the same bytes and must refuse the same paths with the same
    // codes.
    EXPECT_EQ(failure([&] { root.read_head(c.path, 100); }), c.code) << c.path;
  }
  // The file holds 6 bytes, so a limit of 3 is passed.
  EXPECT_EQ(failure([&] { root.read("sub/inside.txt", 3); }), std::error_code(ReadError::too_large));
}

TEST(ProjectRoot, MagicLinksAreRefusedEvenBeneathTheirOwnFolder) {
  // /proc/self/cwd and /proc/self/root are the kernel's magic links: their
  // target is whatever the process holds, never a path to check
  const ProjectRoot proc("/proc/self");
  // The root is /proc/self itself, so the first step does not lead out and the link alone is the
  // reason for the refusal. That is why the code is ELOOP here, while proc_root in the Hostile
  // tree, an ordinary absolute link out, gives outside.
  for (const char* path : {"cwd/x", "root/etc/passwd", "fd/0"}) {
    EXPECT_EQ(failure([&] { proc.read(path, 100); }), std::make_error_code(std::errc::too_many_symbolic_link_levels))
        << path;
  }
}

TEST(ProjectRoot, WritesStayInsideAndFollowOnlyInsideLinks) {
  Hostile h;
  const ProjectRoot root(h.project);
  root.write("new.txt", "made");
  EXPECT_EQ(read_file(h.project / "new.txt"), "made");
  root.write("in_link.txt", "changed");
  // The new content has to land on the link's target; a rename over the name as given would
  // replace the link with a regular file and leave sub/inside.txt as it was.
  EXPECT_TRUE(fs::is_symlink(h.project / "in_link.txt"));
  EXPECT_EQ(read_file(h.project / "sub/inside.txt"), "changed");
  root.write("abs_in_link.txt", "again");
  EXPECT_TRUE(fs::is_symlink(h.project / "abs_in_link.txt"));
  EXPECT_EQ(read_file(h.project / "sub/inside.txt"), "again");

  const std::error_code outside = BeneathProblem::outside;
  const struct {
    const char* path;
    std::error_code code;
    // Whether the folder or the final name was refused. "/etc/x" fails at its parent, "/x" at the
    // path itself; out/new.txt fails at the parent because out is the link.
    BeneathError::At at;
  } cases[] = {
      {"../outside/new.txt", outside, BeneathError::At::parent},
      {"out/new.txt", outside, BeneathError::At::parent},
      {"rel_out/secret.txt", outside, BeneathError::At::parent},
      {"abs_link.txt", outside, BeneathError::At::path},
      {"sub/up_link.txt", outside, BeneathError::At::parent},
      {"/etc/x", outside, BeneathError::At::parent},
      {"/x", outside, BeneathError::At::path},
      {"missing/x.txt", std::make_error_code(std::errc::no_such_file_or_directory), BeneathError::At::parent},
      {"sub/", BeneathProblem::no_file_name, BeneathError::At::path},
      {"sub/..", BeneathProblem::no_file_name, BeneathError::At::path},
      {"sub", std::make_error_code(std::errc::is_a_directory), BeneathError::At::path},
      {"fifo", ReadError::not_regular_file, BeneathError::At::path},
  };
  for (const auto& c : cases) {
    // Caught by hand and not through failure(), which would drop at().
    try {
      root.write(c.path, "EVIL");
      ADD_FAILURE() << c.path << " was written";
    } catch (const BeneathError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path;
      EXPECT_EQ(e.at(), c.at) << c.path;
    }
  }
  EXPECT_EQ(read_file(h.outside / "secret.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(h.outside / "new.txt"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "outside/new.txt"));
}

TEST(ProjectRoot, WriteKeepsTheModeAndRemovesWhatACutWriteLeft) {
  Hostile h;
  const ProjectRoot root(h.project);
  write_file(h.project / "run.sh", "old");
  // A mode that no default would give, so finding it after the write shows that it was carried
  // over from the replaced file.
  fs::permissions(h.project / "run.sh", static_cast<fs::perms>(0751));
  write_file(h.project / ".run.sh.tmp-AbC123", "cut");  // a writer killed before its rename
  // A leftover ends in exactly six letters or digits. "AbC123" has six and goes; "AbC12" has five
  // and must stay, as must the temporary of another file name.
  write_file(h.project / ".run.sh.tmp-AbC12", "not ours");
  write_file(h.project / ".other.sh.tmp-AbC123", "another file's");
  root.write("run.sh", "new");
  EXPECT_EQ(read_file(h.project / "run.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((h.project / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(h.project / ".run.sh.tmp-AbC123"));
  EXPECT_TRUE(fs::exists(h.project / ".run.sh.tmp-AbC12"));
  EXPECT_TRUE(fs::exists(h.project / ".other.sh.tmp-AbC123"));
}

TEST(ProjectRoot, FoldersRemovalAndListingStayInside) {
  Hostile h;
  const ProjectRoot root(h.project);
  root.create_folders("a/b/c");
  EXPECT_TRUE(fs::is_directory(h.project / "a/b/c"));
  EXPECT_EQ(failure([&] { root.create_folders("out/made"); }), std::error_code(BeneathProblem::outside));
  EXPECT_FALSE(fs::exists(h.outside / "made"));

  EXPECT_TRUE(root.remove("in_link.txt"));  // the link goes, not its target
  EXPECT_TRUE(fs::exists(h.project / "sub/inside.txt"));
  // The link is gone by now: removing a missing name answers false and does not throw, unlike a
  // path that leads out.
  EXPECT_FALSE(root.remove("in_link.txt"));
  EXPECT_EQ(failure([&] { root.remove("out/secret.txt"); }), std::error_code(BeneathProblem::outside));
  EXPECT_TRUE(fs::exists(h.outside / "secret.txt"));

  std::map<std::string, bool> listed;
  for (const auto& e : root.list("")) listed[e.name] = e.is_directory;
  EXPECT_TRUE(listed.at("sub"));
  // A link counts as a folder when its target is a folder inside the root, so a caller can go on
  // to list it.
  EXPECT_TRUE(listed.at("sub_link"));
  EXPECT_FALSE(listed.at("out"));  // a folder, but not one inside
  EXPECT_EQ(failure([&] { root.list("out"); }), std::error_code(BeneathProblem::outside));
}

TEST(ProjectRoot, OwnFoldersRefuseLinksAndRefusedFoldersAreNotServed) {
  Hostile h;
  fs::create_directories(h.project / ".corvanta");
  fs::create_directory_symlink(h.outside, h.project / ".corvanta/.checkpoints");
  ProjectRoot root(h.project);
  EXPECT_EQ(failure([&] { root.open_folder(".corvanta/.checkpoints"); }), std::error_code(BeneathProblem::is_link));
  // open_folder() is stricter than read(): sub_link stays inside and is followed by reads, yet it
  // is refused here just for being a link.
  EXPECT_EQ(failure([&] { root.open_folder("sub_link"); }), std::error_code(BeneathProblem::is_link));
  EXPECT_NO_THROW(root.open_folder(".corvanta"));

  // Removes the link and not its target. It must go before the next write, which would otherwise
  // follow it and put copy.txt into the outside folder.
  fs::remove(h.project / ".corvanta/.checkpoints");
  write_file(h.project / ".corvanta/.checkpoints/copy.txt", "copied");
  fs::create_directory_symlink(".corvanta/.checkpoints", h.project / "store_link");
  root.refuse_folder(".corvanta/.checkpoints");
  // Four spellings of one folder: plain, with "." and a doubled slash, through "..", and through a
  // link. All must be refused, so the rule has to hold for the folder reached and not for the text
  // of the path.
  for (const char* path : {".corvanta/.checkpoints/copy.txt", "./.corvanta//.checkpoints/copy.txt",
                           "sub/../.corvanta/.checkpoints/copy.txt", "store_link/copy.txt"}) {
    EXPECT_EQ(failure([&] { root.read(path, 100); }), std::error_code(BeneathProblem::refused_folder)) << path;
  }
  EXPECT_EQ(failure([&] { root.write("store_link/planted.txt", "x"); }),
            std::error_code(BeneathProblem::refused_folder));
  EXPECT_FALSE(fs::exists(h.project / ".corvanta/.checkpoints/planted.txt"));
}

TEST(ProjectRoot, TheDaemonsOwnFilesAreRefusedInAProjectThatHoldsThem) {
  TempDir home;
  const ScopedEnv env("HOME", home.path().string());
  // Unset, so that the config folder is .config under the HOME set above and the test does not
  // depend on the caller's environment.
  const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  write_file(home.path() / ".corvanta/daemon.token", "TOKEN");
  write_file(home.path() / ".config/corvanta/providers.json", "{\"key\":\"KEY\"}");
  write_file(home.path() / "notes.txt", "mine");
  fs::create_directories(home.path() / "elsewhere");
  // A hard link gives the token file a second name with nothing in the path to tell it by;
  // refusing elsewhere/t takes a comparison of the file itself, not of its name.
  ASSERT_EQ(::link((home.path() / ".corvanta/daemon.token").c_str(), (home.path() / "elsewhere/t").c_str()), 0);
  const ProjectRoot root(home.path());
  EXPECT_EQ(root.read("notes.txt", 100), "mine");
  for (const char* path : {".corvanta/daemon.token", ".config/corvanta/providers.json", "elsewhere/t"}) {
    EXPECT_EQ(failure([&] { root.read(path, 100); }), std::error_code(BeneathProblem::daemon_file)) << path;
  }
  EXPECT_EQ(failure([&] { root.write(".corvanta/daemon.token", "x"); }), std::error_code(BeneathProblem::daemon_file));
  EXPECT_EQ(read_file(home.path() / ".corvanta/daemon.token"), "TOKEN");
  // a project kept inside the daemon's folder reads its own files
  const ProjectRoot inner(home.path() / ".corvanta");
  EXPECT_EQ(inner.read("daemon.token", 100), "TOKEN");
}

TEST(ProjectRoot, AFolderSwappedWithALinkOutDuringReadsNeverServesTheOutsideFile) {
  Hostile h;
  write_file(h.project / "d/f.txt", "inside");
  write_file(h.outside / "f.txt", "OUTSIDE");
  // The partner for the swap: RENAME_EXCHANGE trades the two names in one step, so "d" always
  // exists and is either the real folder or the link out.
  fs::create_directory_symlink(h.outside, h.project / "d.other");
  const ProjectRoot root(h.project);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (h.project / "d").string();
    const std::string b = (h.project / "d.other").string();
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int served = 0;
  for (int i = 0; i < 1000; ++i) {
    try {
      // EXPECT and not ASSERT: an early return would destroy a std::thread that is still joinable,
      // and that ends the process. A refused read is a fair outcome here; other content is not.
      EXPECT_EQ(root.read("d/f.txt", 100), "inside");
      ++served;
    } catch (const BeneathError&) {
    }
  }
  stop = true;
  swapper.join();
  // Without this, a root that refused all 1000 reads would pass as well.
  EXPECT_GT(served, 0);
}

// A file replaced by an atomic write between the look's open and its
// reading of the name still resolves to its name: the lock of a file's
// writers is keyed by it, and a second key lets two edits of one file run
// at once and lose one.
TEST(ProjectRoot, AFileReplacedWhileItIsResolvedKeepsItsName) {
  Hostile h;
  write_file(h.project / "many.txt", "0");
  const ProjectRoot root(h.project);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) root.write("many.txt", std::to_string(i));
  });
  std::map<std::string, int> names;
  // Counts each name that comes back. A single odd answer would add a second key and leave
  // "many.txt" below 3000.
  for (int i = 0; i < 3000; ++i) ++names[root.resolved("many.txt")];
  stop = true;
  writer.join();
  EXPECT_EQ(names, (std::map<std::string, int>{{"many.txt", 3000}}));
}

// What an open file holds is read through its own descriptor: a write that
// renames a new file over the name meanwhile is not what the read returns,
// so a caller's status and bytes are of one file.
TEST(ProjectRoot, AnOpenedFileIsReadThroughItsOwnDescriptor) {
  Hostile h;
  write_file(h.project / "tool.sh", "old");
  ::chmod((h.project / "tool.sh").c_str(), 0755);
  const ProjectRoot root(h.project);
  const OpenedFile file = root.open_regular("tool.sh");
  root.write("tool.sh", "replaced", 0644);
  // The rename took the name away from the old file, but the open descriptor keeps its content
  // alive.
  EXPECT_EQ(read_opened(file, "tool.sh", 1024), "old");
  // The status was taken at the open, so it still shows the old file's 0755 and not the 0644 of
  // the replacement.
  EXPECT_EQ(file.status.st_mode & 0777, 0755u);
  EXPECT_EQ(root.read("tool.sh", 1024), "replaced");
  const OpenedFile again = root.open_regular("tool.sh");
  // The limit holds for an already opened file too: "replaced" has 8 bytes and the limit is 4.
  EXPECT_EQ(failure([&] { read_opened(again, "tool.sh", 4); }), std::error_code(ReadError::too_large));
}

}  // namespace
}  // namespace corvanta::files

namespace corvanta::files {
namespace {

// A name that is not UTF-8 is shown with U+FFFD for each bad byte; a path
// given so names the one file shown that way, for reads and writes alike,
// while a file whose name holds U+FFFD itself is still the one it names.
TEST(BeneathShownNames, APathGivenAsShownNamesTheFileItShows) {
  testkit::TempDir dir;
  // The two bad bytes give two U+FFFD of three bytes each, so the 12 bytes of this name are shown
  // as 16.
  const std::string bad = "bad\xFF\xFEname.py";
  const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBDname.py";
  testkit::write_file(dir / "src" / bad, "original");
  // Here the bad byte is in a folder's name, so the matching has to work for each part of a path
  // and not just the last.
  testkit::write_file(dir / ("sub\xFF") / "inner.txt", "inner");
  const ProjectRoot root(dir.path());
  EXPECT_EQ(root.read("src/" + shown, 100), "original");
  EXPECT_EQ(root.read("sub\xEF\xBF\xBD/inner.txt", 100), "inner");
  ASSERT_TRUE(root.status("src/" + shown).has_value());
  root.write("src/" + shown, "changed");
  EXPECT_EQ(testkit::read_file(dir / "src" / bad), "changed");
  // The write has to find the existing file; taking the shown name literally would have made a
  // second file next to it.
  EXPECT_FALSE(fs::exists(dir / "src" / shown));
  // a file that is itself named with U+FFFD wins over the one shown so
  testkit::write_file(dir / "src" / shown, "literal");
  EXPECT_EQ(root.read("src/" + shown, 100), "literal");
  fs::remove(dir / "src" / shown);
  // two names shown the same: which one was meant cannot be told
  testkit::write_file(dir / "src" / "bad\xFE\xFFname.py", "other");
  EXPECT_EQ(failure([&] { root.read("src/" + shown, 100); }),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // The exact bytes name just one of the two files. With it gone the shown name has a single match
  // again, so the removal after it works.
  EXPECT_TRUE(root.remove("src/bad\xFE\xFFname.py"));
  EXPECT_TRUE(root.remove("src/" + shown));
  EXPECT_FALSE(fs::exists(dir / "src" / bad));
}

}  // namespace
}  // namespace corvanta::files
