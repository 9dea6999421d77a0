// The diff parser on real `git diff` output and on hand-written headers.

#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/process/command.h"
#include "corvanta/reviewer/diff.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::reviewer::diff {
namespace {

using K = LineKind;

// A throwaway repository driven by the real git, so that the parser is tested on git's own output.
// The identity is set because a commit needs one, and autocrlf is off so that \r\n is stored as
// written.
class Repo {
 public:
  Repo() {
    git({"init", "-q"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
    git({"config", "core.autocrlf", "false"});
  }
  // Returns the standard output. A failing command marks the test as failed and shows the error
  // text but doesn't stop it, so later checks may fail as a consequence.
  std::string git(std::vector<std::string> args) {
    process::Command c{"git", {"-c", "core.fsmonitor=false"}};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.cwd = dir_.path();
    auto r = testkit::run_plain(c);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  }
  void write(const std::string& name, const std::string& body) {
    std::filesystem::create_directories((dir_.path() / name).parent_path());
    // Binary mode keeps line ends unchanged on each platform. The temporary stream closes at the
    // end of the statement, so git sees the whole file.
    std::ofstream(dir_.path() / name, std::ios::binary) << body;
  }
  void commit() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
  // The change of the working tree against the last commit, staged.
  std::string diff(std::vector<std::string> extra = {}) {
    // Staging comes first because git diff leaves out untracked files, and new.txt would be
    // missing.
    git({"add", "-A"});
    // The two --no options keep external diff tools and text converters from changing the output;
    // -M turns on the rename detection that the rename_from checks need.
    std::vector<std::string> args = {"diff", "--cached", "--no-ext-diff", "--no-textconv", "-M"};
    args.insert(args.end(), extra.begin(), extra.end());
    return git(args);
  }

 private:
  testkit::TempDir dir_;
};

// Joins the lines of all hunks, so a test can compare a file's changes without regard to hunk
// borders.
std::vector<DiffLine> lines(const FileDiff& f) {
  std::vector<DiffLine> out;
  for (const auto& h : f.hunks) out.insert(out.end(), h.lines.begin(), h.lines.end());
  return out;
}

TEST(ParseDiff, RealGitChangesOfEveryKind) {
  Repo repo;
  repo.write("keep.txt", "a\nb\n");
  repo.write("gone.txt", "old\n");
  repo.write("move.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  repo.write("edit-move.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  // The length is given because the data begins with a zero byte, where a plain C string would
  // end. That byte also makes git treat the file as binary.
  repo.write("img.bin", std::string("\0\1\2\3", 4));
  repo.write("crlf.txt", "x\r\ny\r\n");
  repo.write("schema.sql", "-- header\nSELECT 1;\n-- old comment\nSELECT 2;\n");
  repo.commit();
  repo.write("keep.txt", "a\nc\nd\n");
  repo.git({"rm", "-q", "gone.txt"});
  repo.write("new.txt", "fresh\n");
  repo.git({"mv", "move.txt", "moved.txt"});
  repo.git({"mv", "edit-move.txt", "edited.txt"});
  // Only the last of ten lines changes, which leaves the file similar enough for git to report a
  // rename with an edit.
  repo.write("edited.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n");
  repo.write("img.bin", std::string("\0\1\2\4", 4));
  repo.write("crlf.txt", "x\r\nz\r\n");
  repo.write("schema.sql", "-- header\nSELECT 1;\nSELECT 2;\n");

  // Both header styles must give the same paths, so every check below runs twice.
  for (const bool no_prefix : {false, true}) {
    SCOPED_TRACE(no_prefix ? "--no-prefix" : "a/ b/");
    auto files = parse_diff(repo.diff(no_prefix ? std::vector<std::string>{"--no-prefix"} : std::vector<std::string>{}));
    std::map<std::string, FileDiff> by_path;
    // The deleted file appears under /dev/null, its new-side name. The map can hold just one such
    // entry, so this test deletes a single file.
    for (auto& f : files) by_path[f.path] = f;
    ASSERT_EQ(files.size(), 8u);

    EXPECT_EQ(lines(by_path.at("keep.txt")),
              (std::vector<DiffLine>{{K::Context, "a"}, {K::Removed, "b"}, {K::Added, "c"}, {K::Added, "d"}}));
    EXPECT_TRUE(by_path.at("/dev/null").is_deleted);
    EXPECT_EQ(lines(by_path.at("/dev/null")), (std::vector<DiffLine>{{K::Removed, "old"}}));
    EXPECT_FALSE(by_path.at("new.txt").is_deleted);
    EXPECT_EQ(lines(by_path.at("new.txt")), (std::vector<DiffLine>{{K::Added, "fresh"}}));
    EXPECT_EQ(by_path.at("moved.txt").rename_from, "move.txt");
    EXPECT_TRUE(by_path.at("moved.txt").hunks.empty());
    EXPECT_EQ(by_path.at("edited.txt").rename_from, "edit-move.txt");
    EXPECT_EQ(lines(by_path.at("edited.txt")).back(), (DiffLine{K::Added, "ten"}));
    EXPECT_TRUE(by_path.at("img.bin").is_binary);
    EXPECT_TRUE(by_path.at("img.bin").hunks.empty());
    // The file's lines end in \r\n, but the carriage return is not part of the parsed text.
    EXPECT_EQ(lines(by_path.at("crlf.txt")),
              (std::vector<DiffLine>{{K::Context, "x"}, {K::Removed, "y"}, {K::Added, "z"}}));
    // the removed SQL comment is written "--- old comment": still a removed line
    const FileDiff& sql = by_path.at("schema.sql");
    ASSERT_EQ(sql.hunks.size(), 1u);
    // Three context lines and one removed line make 3 + 1 = 4 on the old side.
    EXPECT_EQ(sql.hunks[0].old_lines, 4u);
    EXPECT_EQ(lines(sql), (std::vector<DiffLine>{{K::Context, "-- header"},
                                                 {K::Context, "SELECT 1;"},
                                                 {K::Removed, "-- old comment"},
                                                 {K::Context, "SELECT 2;"}}));
  }
}

TEST(ParseDiff, HandWrittenSections) {
  // The counts match the body: a and b are the 2 old lines, a, c and d the 3 new ones.
  auto one = parse_diff("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@ fn main\n a\n-b\n+c\n+d\n");
  ASSERT_EQ(one.size(), 1u);
  const Hunk& h = one[0].hunks.at(0);
  EXPECT_EQ(one[0].path, "x");
  EXPECT_EQ((std::vector<std::uint32_t>{h.old_start, h.old_lines, h.new_start, h.new_lines}),
            (std::vector<std::uint32_t>{1, 2, 1, 3}));
  EXPECT_EQ(h.section, "fn main");

  // A range without a count covers one line, so +1 reads as 1,1. Blanks alone after the closing @@
  // give no section.
  auto ranges = parse_diff("--- a/x\n+++ b/x\n@@ -0,0 +1 @@  \n+z\n\n \n");
  const Hunk& r = ranges.at(0).hunks.at(0);
  EXPECT_EQ((std::vector<std::uint32_t>{r.old_start, r.old_lines, r.new_start, r.new_lines}),
            (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_FALSE(r.section);
  // an empty line is dropped, a line of one blank is empty context
  EXPECT_EQ(r.lines, (std::vector<DiffLine>{{K::Added, "z"}, {K::Context, ""}}));

  // Text before the first section is ignored. Without a "--- " line the +++ line isn't used as a
  // path, and the file ends up as /dev/null and deleted.
  auto fallback = parse_diff("commit message\ndiff --git a/q b/q\nindex 1..2\n+++ b/ignored\n");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].path, "/dev/null");
  EXPECT_TRUE(fallback[0].is_deleted);
  // Input without any section gives an empty list, not an error.
  EXPECT_TRUE(parse_diff("").empty());
  EXPECT_TRUE(parse_diff("just text\n").empty());

  // once the counts are met, "--- " starts the next section again
  auto two = parse_diff("--- a/s.sql\n+++ b/s.sql\n@@ -1 +1 @@\n-x\n+y\n--- a/t\n+++ b/t\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].path, "t");
}

// The exact message is compared as well as the kind, so rewording an error in the parser means
// changing this table.
TEST(ParseDiff, HunkHeaderErrors) {
  struct Case {
    const char* header;
    const char* error;
  };
  // Range numbers are 32-bit unsigned: 4294967296 is one too large and refused, while 4294967295
  // is accepted below.
  const Case cases[] = {
      {"@@  @@", "invalid input: missing old range in hunk header"},
      {"@@ -1,2 @@", "invalid input: missing new range in hunk header"},
      {"@@ -x,2 +1 @@", "invalid input: invalid range start: invalid digit found in string"},
      {"@@ -1, +1 @@", "invalid input: invalid range count: cannot parse integer from empty string"},
      {"@@ -1,99999999999 +1 @@", "invalid input: invalid range count: number too large to fit in target type"},
      {"@@ - +1 @@", "invalid input: invalid range start: cannot parse integer from empty string"},
      {"@@ -4294967296 +1 @@", "invalid input: invalid range start: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    try {
      parse_diff(std::string("--- a/x\n+++ b/x\n") + c.header + "\n+a\n");
      // Reached only when nothing was thrown; without it a malformed header that parsed would go
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ReviewError& e) {
      EXPECT_EQ(e.kind(), ReviewError::Kind::InvalidInput);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The leading sign is dropped and a missing count becomes 1, while an explicit 0 is kept.
  EXPECT_EQ(parse_hunk_range("+5"), (std::pair<std::uint32_t, std::uint32_t>{5, 1}));
  EXPECT_EQ(parse_hunk_range("4294967295,0"), (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}));
}

}  // namespace
}  // namespace corvanta::reviewer::diff
