#include "corvanta/files/walk.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

// "relative d|f|l" for each item handed out.
std::vector<std::string> walked(const ProjectRoot& root, const WalkOptions& options, WalkEnd* end = nullptr) {
  std::vector<std::string> out;
  const WalkEnd e = walk_beneath(root, "", options, [&](const WalkItem& item) {
    std::string kind = item.is_link ? "l" : "";
    kind += item.is_directory ? "d" : item.is_file ? "f" : "-";
    out.push_back(item.relative + " " + kind);
    return WalkStep::go_on;
  });
  if (end) *end = e;
  return out;
}

struct Tree {
  TempDir dir;
  fs::path project = dir / "project";
  Tree() {
    write_file(project / "b.txt", "b");
    write_file(project / "a" / "x.txt", "x");
    write_file(dir / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink("../outside", project / "out");
    fs::create_directory_symlink("a", project / "in");
    fs::create_symlink("../outside/secret.txt", project / "secret.txt");
  }
};

TEST(WalkBeneath, NameOrderDepthFirstAndNoLinkOutIsEntered) {
  Tree t;
  const ProjectRoot root(t.project);
  // links handed out as links, never entered
  EXPECT_EQ(walked(root, {}),
            (std::vector<std::string>{"a d", "a/x.txt f", "b.txt f", "in ld", "out l-", "secret.txt l-"}));
  // following: a link that stays inside is entered, once per folder; one
  // that leads out is neither a folder nor a file
  WalkOptions follow;
  follow.follow_inside_links = true;
  fs::create_directory_symlink("..", t.project / "a" / "up");  // the root itself
  EXPECT_EQ(walked(root, follow),
            (std::vector<std::string>{"a d", "a/up ld", "a/x.txt f", "b.txt f", "in ld", "out l-", "secret.txt l-"}));
}

TEST(WalkBeneath, TheBoundsEndTheWalkAndSaySo) {
  TempDir dir;
  fs::path p = dir.path();
  for (int i = 0; i < 100; ++i) p /= "d";
  fs::create_directories(p);
  const ProjectRoot root(dir.path());
  WalkOptions shallow;
  shallow.limits.max_depth = 5;
  WalkEnd end{};
  const auto items = walked(root, shallow, &end);
  EXPECT_EQ(end, WalkEnd::too_deep);
  EXPECT_EQ(items.size(), 6u);  // depths 0 to 5
  WalkOptions few;
  few.limits.max_entries = 10;
  EXPECT_EQ(walked(root, few, &end).size(), 10u);
  EXPECT_EQ(end, WalkEnd::too_many);
  WalkOptions all;
  all.limits.max_depth = 200;
  EXPECT_EQ(walked(root, all, &end).size(), 100u);
  EXPECT_EQ(end, WalkEnd::done);
  // a stop, and a folder skipped
  EXPECT_EQ(walk_beneath(root, "", {}, [](const WalkItem&) { return WalkStep::stop; }), WalkEnd::stopped);
  std::size_t seen = 0;
  walk_beneath(root, "", {}, [&](const WalkItem&) {
    ++seen;
    return WalkStep::skip;
  });
  EXPECT_EQ(seen, 1u);
}

// The temporary files of cut atomic writes, found at any depth: only the
// writer's exact pattern, only regular files, never one a live writer holds.
TEST(WalkBeneath, StaleTemporaryFilesAreSweptAndLiveOnesKept) {
  Tree t;
  for (const char* name : {".b.txt.tmp-AbC123", "a/.x.txt.tmp-Zz9900", "a/.x.txt.tmp-short", ".tmp-AbC123",
                           "node_modules/.m.js.tmp-AbC123", "a/.held.tmp-Held00"})
    write_file(t.project / name, "partial");
  fs::create_symlink("b.txt", t.project / ".c.txt.tmp-Link00");
  const int held = ::open((t.project / "a" / ".held.tmp-Held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const ProjectRoot root(t.project);
  std::vector<std::string> removed = remove_stale_temporaries_beneath(root);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".b.txt.tmp-AbC123", "a/.x.txt.tmp-Zz9900"}));
  for (const char* kept : {"a/.x.txt.tmp-short", ".tmp-AbC123", "node_modules/.m.js.tmp-AbC123", "a/.held.tmp-Held00",
                           ".c.txt.tmp-Link00", "b.txt"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(t.project / kept))) << kept;
  ::close(held);
  EXPECT_TRUE(fs::exists(t.dir / "outside" / "secret.txt"));
}

}  // namespace
}  // namespace corvanta::files
