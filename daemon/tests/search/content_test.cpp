// The file-content back end on a real git repository, with git
// check-ignore as the oracle of the walker.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "corvanta/process/command.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "search/content_backend.h"
#include "search/walker.h"

namespace corvanta::daemon::search {
namespace {

namespace fs = std::filesystem;

void git(const fs::path& repo, std::vector<std::string> args) {
  process::Command c{"git", std::move(args)};
  c.cwd = repo;
  const auto r = testkit::run_plain(c);
  ASSERT_TRUE(r.status.success()) << r.err;
}

// A repository with nested ignore files, hidden files, skipped folders, the
// size limit, an invalid line and links; the global excludes are an empty
// file of the temporary home.
class ContentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(home_.home() / ".gitconfig",
                        "[core]\n\texcludesFile = " + (home_.home() / "global-ignore").string() + "\n");
    testkit::write_file(home_.home() / "global-ignore", "*.glob\n");
    root_ = home_.work() / "repo";
    fs::create_directories(root_);
    git(root_, {"init", "-q"});
    put(".gitignore", "*.log\n/top-only.txt\nsub/deep/\n!keep.log\n");
    put("src/.gitignore", "generated_*\n!generated_keep.rs\n");
    put(".git/info/exclude", "excluded.txt\n");
    put("main.rs", "fn main() { needle(); }\n");
    put("Main.md", "the needle in main's file\n");
    put("debug.log", "needle\n");
    put("keep.log", "needle kept\n");
    put("top-only.txt", "needle\n");
    put("sub/top-only.txt", "needle deeper\n");
    put("sub/deep/x.txt", "needle\n");
    put("src/generated_a.rs", "needle\n");
    put("src/generated_keep.rs", "needle\n");
    put("src/lib.rs", "  " + std::string(300, 'n') + " needle\n");
    put("excluded.txt", "needle\n");
    put("notes.glob", "needle\n");
    put(".hidden/secret.txt", "needle\n");
    put(".dotfile", "needle\n");
    put("node_modules/pkg/index.js", "needle\n");
    put("build/out.txt", "needle\n");
    put("big/exact.txt", std::string(1'000'000 - 7, 'x') + "needle\n");
    put("big/over.txt", std::string(1'000'001 - 7, 'x') + "needle\n");
    put("mixed.txt", "needle one\nbad \xff needle\nneedle three\n");
    put("a.b.txt", "axb\na.b\n");
    fs::create_symlink(root_ / "main.rs", root_ / "link-inside.rs");
    put_outside("outside.rs", "needle outside\n");
    fs::create_symlink(home_.work() / "outside.rs", root_ / "link-outside.rs");
    fs::create_directories(home_.work() / "outdir");
    put_outside("outdir/f.txt", "needle\n");
    fs::create_symlink(home_.work() / "outdir", root_ / "dirlink");
  }
  void put(const std::string& rel, const std::string& content) { testkit::write_file(root_ / rel, content); }
  void put_outside(const std::string& rel, const std::string& content) {
    testkit::write_file(home_.work() / rel, content);
  }

  std::vector<SearchHit> search(const std::string& text, std::uint32_t max = 30,
                                std::optional<std::string> project = std::nullopt) {
    SearchQuery q;
    q.text = text;
    q.max_results = max;
    q.project_id = std::move(project);
    return backend_.search(q, {});
  }
  std::set<std::string> titles(const std::vector<SearchHit>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h.title);
    return out;
  }

  testkit::TestHome home_;
  fs::path root_;
  ContentSearchBackend backend_;
};

TEST_F(ContentFixture, TheWalkerAgreesWithGitCheckIgnore) {
  std::set<std::string> walked;
  walk_files(root_,
             [&](const WalkEntry& e) {
               walked.insert(e.path.lexically_relative(root_).string());
               return true;
             },
             {});
  // every file git knows of, with git's verdict on it
  process::Command ls{"git", {"ls-files", "--others", "--exclude-standard"}};
  ls.cwd = root_;
  const auto listed = testkit::run_plain(ls);
  ASSERT_TRUE(listed.status.success());
  std::set<std::string> git_kept;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    const std::size_t nl = listed.out.find('\n', start);
    std::string line = listed.out.substr(start, nl - start);
    start = nl == std::string::npos ? listed.out.size() : nl + 1;
    // hidden entries, links to folders and links that lead out of the root
    // are the walker's own rules
    if (line.empty() || line[0] == '.' || line.find("/.") != std::string::npos || line == "dirlink" ||
        line == "link-outside.rs")
      continue;
    git_kept.insert(line);
  }
  EXPECT_EQ(walked, git_kept);
  for (const char* ignored :
       {"debug.log", "top-only.txt", "sub/deep/x.txt", "src/generated_a.rs", "excluded.txt", "notes.glob"}) {
    process::Command check{"git", {"check-ignore", "-q", ignored}};
    check.cwd = root_;
    EXPECT_EQ(testkit::run_plain(check).status.code, 0) << ignored;
    EXPECT_EQ(walked.count(ignored), 0u) << ignored;
  }
}

TEST_F(ContentFixture, LiteralLineSearch) {
  backend_.set_root("p", root_.string());
  const auto hits = search("needle");
  const std::set<std::string> expected{
      "main.rs",    "Main.md",       "keep.log",  "sub/top-only.txt", "src/generated_keep.rs",
      "src/lib.rs", "big/exact.txt", "mixed.txt", "link-inside.rs"};
  EXPECT_EQ(titles(hits), expected);
  for (const auto& h : hits) {
    if (h.title == "mixed.txt") {
      EXPECT_EQ(h.id, "file:mixed.txt:1");  // the invalid line ends the file
    }
    if (h.title == "src/lib.rs") {
      EXPECT_EQ(h.snippet, std::string(120, 'n'));
      EXPECT_FLOAT_EQ(h.score, 0.3f);
    }
    if (h.title == "main.rs") {
      EXPECT_EQ(h.deep_link.screen, "files");
      EXPECT_EQ(h.deep_link.sub_id, "1");
      ASSERT_TRUE(h.metadata.is_object());
      EXPECT_EQ(h.metadata.find("project_id")->as_string(), "p");
    }
  }
  // a match in a file whose name holds the text (any case) scores higher
  for (const auto& h : search("main")) EXPECT_FLOAT_EQ(h.score, h.title == "link-inside.rs" ? 0.3f : 0.8f) << h.title;
  EXPECT_EQ(titles(search("main")), (std::set<std::string>{"main.rs", "Main.md", "link-inside.rs"}));
  EXPECT_EQ(titles(search("a.b")), std::set<std::string>{"a.b.txt"});
  EXPECT_EQ(search("a.b")[0].id, "file:a.b.txt:2");
  EXPECT_TRUE(search("NEEDLE").empty());
  EXPECT_EQ(search("needle", 2).size(), 2u);
  EXPECT_TRUE(search("needle", 0).empty());
  EXPECT_LE(search("", 100).size(), 30u);
  EXPECT_TRUE(search("needle", 30, "other").empty());
}

TEST_F(ContentFixture, RootsAreAddedAndDropped) {
  EXPECT_TRUE(search("needle").empty());
  backend_.set_root("p", root_.string());
  backend_.set_root("q", (home_.work() / "outdir").string());
  EXPECT_EQ(titles(search("needle", 30, "q")), std::set<std::string>{"f.txt"});
  backend_.remove_root("p");
  EXPECT_EQ(titles(search("needle")), std::set<std::string>{"f.txt"});
  // a root below an excluded folder name searches nothing
  backend_.set_root("b", (root_ / "build").string());
  EXPECT_TRUE(search("needle", 30, "b").empty());
}

TEST(GitignoreGlobs, Matching) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},    {"*.log", "dir/a.log", false}, {"a/**/b", "a/b", true}, {"a/**/b", "a/x/y/b", true},
      {"**/foo", "x/y/foo", true}, {"foo/**", "foo/a/b", true},   {"a?c", "abc", true},    {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false},      {"\\*x", "*x", true},    {"\\*x", "ax", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.path), c.match) << c.glob << " " << c.path;
}

TEST(GitignoreGlobs, StarsNeverRetryEachOther) {
  // A matcher that retries each star at every position tries about
  // C(60, 18) splits of this name and never ends.
  const std::string hostile = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string name(60, 'a');
  std::string deep;  // a hundred folders deep
  for (int i = 0; i < 100; ++i) deep += "a/";
  deep += "y";
  struct Case {
    std::string glob;
    std::string path;
    bool match;
  };
  const Case cases[] = {
      {hostile, name, false},
      {hostile, name + "b", true},
      {"**/" + hostile, "x/y/" + name, false},
      {"**/**/**/**/**/**/**/**/**/**/**/**/z", deep, false},
      // the trailing "/**" is everything below, never the folder itself
      {"foo/**", "foo", false},
      {"foo/**", "foo/", true},
      // "**" inside a segment is a plain star
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"a/**/b", "a/b/c/b", true},
      // no closing bracket: nothing matches
      {"[ab", "a", false},
      {"[]a]", "]", true},
      {"[\\]]x", "]x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.path), c.match) << c.glob << " " << c.path;
}

}  // namespace
}  // namespace corvanta::daemon::search
