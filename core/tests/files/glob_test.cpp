/*
 * Checks glob patterns in two ways: as pure string matching, and as a walk over a real folder
 * tree. The first two tests need no disk; they compile a pattern and compare either the match
 * result or the exact error text. The walk tests share a fixture that builds a small tree in a
 * temporary folder, runs a pattern from its root and reduces the matches to relative paths. Those
 * lists are compared whole, so they pin the order of the results as well as their content.
 */
#include "corvanta/files/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

struct MatchCase {
  const char* pattern;
  const char* path;
  bool expected;
};

TEST(GlobPattern, MatchesPathsComponentByComponent) {
  const MatchCase cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},  // `*` stays within one component
      {"*.rs", ".hidden.rs", true},    // wildcards take dot names too
      {"*", ".git", true},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"?", "é", true},  // one character, two bytes
      {"[ab]x", "bx", true},
      {"[ab]x", "cx", false},
      {"[!ab]x", "cx", true},
      {"[^ab]x", "ax", false},
      {"[a-c]", "b", true},
      {"[a-c]", "B", false},  // case-sensitive
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**/*.rs", "main.rs", true},  // `**` stands for no folder too
      {"**/*.rs", "a/b/c/main.rs", true},
      {"src/**/x", "src/x", true},
      {"src/**/x", "src/a/b/x", true},
      {"src/**/x", "lib/a/x", false},
      {"src/**", "src/a/b", true},
      {"**", "anything/at/all", true},
      {"a/**/**/b", "a/b", true},
      {"./a//b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"", "", false},
  };
  // The failure text names both pattern and path, since the line number is the same for every row.
  for (const auto& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.path), c.expected) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobPattern, RefusesInvalidPatternsWithAReason) {
  // The byte offset counts from the start of the whole pattern, not of the component: in `src/[ab`
  // the bracket is byte 4. The C++ literal `a\\` is two characters, so its lone backslash is byte
  // 1.
  const std::pair<const char*, const char*> cases[] = {
      {"src/[ab", "unclosed character class at byte 4"},
      {"[]", "unclosed character class at byte 0"},
      {"[z-a]", "reversed range in character class at byte 0"},
      {"a**", "`**` must be a whole path component at byte 1"},
      {"x/**b", "`**` must be a whole path component at byte 2"},
      {"a\\", "dangling `\\` at byte 1"},
      {"../x", "`..` is not allowed in a pattern (byte 0)"},
      {"/etc/*", "pattern must be relative to its root, not start with `/`"},
  };
  for (const auto& [pattern, message] : cases) {
    // A plain try block is used because the message is compared too. A pattern that compiles
    // reaches ADD_FAILURE, which records the failure without throwing, so the remaining rows still
    // run.
    try {
      GlobPattern p{pattern};
      ADD_FAILURE() << pattern << " compiled";
    } catch (const GlobError& e) {
      EXPECT_EQ(std::string(e.what()), message) << pattern;
    }
  }
  EXPECT_TRUE(glob_match_name("*.t[sx]", "a.tx"));
  EXPECT_THROW(glob_match_name("[x", "x"), GlobError);
}

// Keeps the order of the matches, so comparing the result also tests sorting.
std::vector<std::string> relatives(const std::vector<GlobMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.relative);
  return out;
}

// Parent folders are made first, because opening an ofstream does not create them and would fail
// silently.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

class GlobWalk : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so links added by one test are not seen
  // by another. The member dir is ready here although it is declared further down, since members
  // are initialised before the constructor body runs.
  GlobWalk() {
    for (const char* f : {"b.rs", "a.rs", "Z.rs", ".dot.rs", "notes.md", "src/main.rs", "src/lib/util.rs",
                          "src/lib/deep/x.rs", ".git/config", "src/a.txt"}) {
      touch(dir / f);
    }
  }
  std::vector<std::string> run(const char* pattern, GlobOptions options = {}) {
    return relatives(glob(dir.path(), GlobPattern(pattern), options));
  }
  TempDir dir;
};

TEST_F(GlobWalk, ListsDepthFirstInByteOrder) {
  // "." < "Z" < "a" < "b" < "s" in bytes; a folder's matches follow the folder
  EXPECT_EQ(run("**/*.rs"), (std::vector<std::string>{".dot.rs", "Z.rs", "a.rs", "b.rs", "src/lib/deep/x.rs",
                                                      "src/lib/util.rs", "src/main.rs"}));
  // The folder src is itself a match, because `**` can stand for no component at all.
  EXPECT_EQ(run("src/**"), (std::vector<std::string>{"src", "src/a.txt", "src/lib", "src/lib/deep", "src/lib/deep/x.rs",
                                                     "src/lib/util.rs", "src/main.rs"}));
  EXPECT_EQ(run("*/config"), (std::vector<std::string>{".git/config"}));
  EXPECT_EQ(run("src/*/"), (std::vector<std::string>{"src/lib"}));  // folders only
  EXPECT_EQ(run("nothing/**"), (std::vector<std::string>{}));
  // The limit keeps the first two of the seven matches listed above, in the same order.
  EXPECT_EQ(run("**/*.rs", {.max_results = 2}), (std::vector<std::string>{".dot.rs", "Z.rs"}));
  // skipped names are neither listed nor entered
  GlobOptions skip_hidden_and_lib;
  // The callback is given the bare name, not the relative path, which is why comparing with "lib"
  // is enough to drop src/lib and everything below it.
  skip_hidden_and_lib.skip = [](std::string_view name) { return name.starts_with(".") || name == "lib"; };
  EXPECT_EQ(run("**", skip_hidden_and_lib),
            (std::vector<std::string>{"Z.rs", "a.rs", "b.rs", "notes.md", "src", "src/a.txt", "src/main.rs"}));

  auto matches = glob(dir.path(), GlobPattern("src/*"));
  // An ASSERT, because the lines below index into the result. The order is src/a.txt, src/lib,
  // src/main.rs, so index 1 is the folder.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[1].path, dir / "src/lib");
  EXPECT_TRUE(matches[1].is_directory);
  EXPECT_FALSE(matches[0].is_directory);
  // A root that does not exist gives an empty result rather than an exception.
  EXPECT_TRUE(glob(dir / "missing", GlobPattern("**")).empty());
}

TEST_F(GlobWalk, NeverLeavesTheRootThroughLinks) {
  TempDir outside;
  touch(outside / "secret.rs");
  fs::create_directory_symlink(outside.path(), dir / "src/out");
  fs::create_directory_symlink(dir / "src/lib", dir / "src/inlink");  // a link that stays inside
  fs::create_directory_symlink(dir.path(), dir / "src/lib/loop");     // a cycle back to the root

  // Files under src/lib turn up twice, once through inlink and once by their own path. The loop
  // link adds nothing, so no path such as src/lib/loop/a.rs may appear.
  const auto found = run("**/*.rs");
  for (const auto& f : found) EXPECT_EQ(f.find("secret"), std::string::npos) << f;
  EXPECT_EQ(found,
            (std::vector<std::string>{".dot.rs", "Z.rs", "a.rs", "b.rs", "src/inlink/deep/x.rs", "src/inlink/util.rs",
                                      "src/lib/deep/x.rs", "src/lib/util.rs", "src/main.rs"}));
  // Naming the link outright in the pattern does not get past it either.
  EXPECT_TRUE(run("src/out/*").empty());
  // the link itself is an entry of the root's tree, but not a folder there
  auto out = glob(dir.path(), GlobPattern("src/out"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].is_directory);
}

}  // namespace
}  // namespace corvanta::files
