#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "findings_fixture.h"
#include "reviewer/findings/findings_commands.h"
#include "corvanta/testkit/pattern.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::desktop::reviewer::findings {
namespace {

namespace fs = std::filesystem;
using app::json_quote;

std::string git(const fs::path& repo, std::vector<std::string> args, std::optional<std::string> input = {}) {
  process::Command c{"git", std::move(args)};
  c.cwd = repo;
  c.input = std::move(input);
  auto r = testkit::run_plain(c);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

// A repository with one commit of `files`; its id.
std::string make_repo(const fs::path& repo, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "T"});
  git(repo, {"config", "user.email", "t@example.com"});
  for (const auto& [name, content] : files) {
    fs::create_directories((repo / name).parent_path());
    testkit::write_file(repo / name, content);
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "start"});
  std::string sha = git(repo, {"rev-parse", "HEAD"});
  sha.pop_back();
  return sha;
}

std::string edit(std::string replacement, int first, int last) {
  return "{\"replacement\":" + json_quote(replacement) + ",\"line_range\":[" + std::to_string(first) + "," +
         std::to_string(last) + "]}";
}

std::string ids_args(const std::vector<std::string>& ids) {
  std::string s = "{\"findingIds\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + json_quote(ids[i]);
  return s + "]}";
}

std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.push_back(s.as_string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kTen = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";

TEST(SuggestedEditPatch, GitAppliesItToTheLinesItWasMadeFrom) {
  struct Case {
    std::string text;
    std::uint32_t first, last;
    std::string replacement;
    std::optional<std::string> result;  // none: no patch
  };
  const Case cases[] = {
      {kTen, 3, 4, "three\nfour\n", "1\n2\nthree\nfour\n5\n6\n7\n8\n9\n10\n"},
      {kTen, 5, 5, "five", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n"},  // a newline is added
      {kTen, 1, 10, "", ""},
      {kTen, 1, 1, "a\nb\nc\n", "a\nb\nc\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
      {kTen, 9, 10, "", "1\n2\n3\n4\n5\n6\n7\n8\n"},
      {"x\ny", 2, 2, "Y", "x\nY"},  // the open end of the file is kept
      {"x\ny", 1, 1, "X\n", "X\ny"},
      {kTen, 0, 2, "z", std::nullopt},
      {kTen, 4, 3, "z", std::nullopt},
      {kTen, 10, 11, "z", std::nullopt},
      {"", 1, 1, "z", std::nullopt},
  };
  testkit::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const fs::path repo = dir / std::to_string(n++);
    make_repo(repo, {{"dir/f x.txt", c.text}});
    auto patch = suggested_edit_patch("dir/f x.txt", c.text, c.first, c.last, c.replacement);
    ASSERT_EQ(patch.has_value(), c.result.has_value()) << c.text << c.first << c.last;
    if (!patch) continue;
    git(repo, {"apply", "-"}, *patch);
    EXPECT_EQ(testkit::read_file(repo / "dir/f x.txt"), *c.result) << *patch;
  }
}

struct ApplyFixes : ReviewerFindings {
  testkit::TempDir dir;
  fs::path repo = dir / "checkout";
  std::string sha = make_repo(repo, {{"a.txt", kTen}, {"b.txt", kTen}, {"c.txt", kTen}});
};

TEST_F(ApplyFixes, ChecksComeFirst) {
  const std::string no_checkout = seed_finding(seed_job(), "a.txt", edit("x", 1, 1));
  struct Case {
    std::string args, text;
  };
  const Case cases[] = {
      {R"({"findingIds":[]})", "validation error: finding_ids must not be empty"},
      {R"({"findingIds":["a",""]})", "validation error: finding_ids contains an empty string"},
      {ids_args({"unknown"}), "validation error: no local repository recorded for these findings"},
      {ids_args({no_checkout}), "validation error: no local repository recorded for these findings"},
  };
  for (const Case& c : cases) EXPECT_EQ(err("reviewer_apply_fixes", c.args), c.text) << c.args;
  EXPECT_EQ(git(repo, {"branch", "--show-current"}), "main\n");
}

TEST_F(ApplyFixes, CommitsThePatchedFileAloneOnANewBranch) {
  const std::string job = seed_job(repo.string(), sha);
  const std::string fixed = seed_finding(job, "a.txt", edit("three\nfour\n", 3, 4));
  const std::string bare = seed_finding(job, "a.txt");
  const std::string stale = seed_finding(job, "b.txt", edit("two\n", 2, 2));
  // b.txt changed since the review, c.txt is the user's own work
  testkit::write_file(repo / "b.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\n9\n10\n");
  testkit::write_file(repo / "c.txt", kTen + "11\n");

  auto result = json::parse(ok("reviewer_apply_fixes", ids_args({fixed, bare, stale, fixed})));
  ASSERT_TRUE(result);
  const std::string branch = result->find("branch")->as_string();
  EXPECT_TRUE(testkit::full_match(branch, R"(corvanta/fixes/\d{14})")) << branch;
  EXPECT_EQ(strings(*result->find("applied")), std::vector<std::string>{fixed});
  std::vector<std::string> failed{bare, stale};
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(strings(*result->find("failed")), failed);
  EXPECT_TRUE(result->find("prUrl")->is_null());

  EXPECT_EQ(git(repo, {"branch", "--show-current"}), branch + "\n");
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "corvanta: apply 1 suggested fix(es)\n");
  EXPECT_EQ(git(repo, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M b.txt\n M c.txt\n");
  EXPECT_EQ(testkit::read_file(repo / "a.txt"), "1\n2\nthree\nfour\n5\n6\n7\n8\n9\n10\n");
}

TEST_F(ApplyFixes, AFailingCheckoutStopsBeforeAnyPatch) {
  const std::string job = seed_job(repo.string(), sha);
  const std::string fixed = seed_finding(job, "a.txt", edit("three\n", 3, 3));
  // every name the call can take in the next seconds is taken
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 10; ++i) {
    const std::time_t t = now + i;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &utc);
    git(repo, {"branch", std::string("corvanta/fixes/") + buf});
  }
  const std::string text = err("reviewer_apply_fixes", ids_args({fixed}));
  EXPECT_TRUE(testkit::full_match(text, R"(git error: fatal: a branch named 'corvanta/fixes/\d{14}' already exists)"))
      << text;
  EXPECT_EQ(git(repo, {"branch", "--show-current"}), "main\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

TEST_F(ApplyFixes, GitRunsAreTimeLimited) {
  testkit::ScopedEnv limit{kGitTimeoutVariable, "1"};
  const std::string fixed = seed_finding(seed_job(repo.string(), sha), "a.txt", edit("three\n", 3, 3));
  // a git whose checkout never ends (the repository's own hooks do not run
  // here), first on the PATH
  testkit::TempDir bin;
  std::string real_git = process::run(process::Command{"sh", {"-c", "command -v git"}}).out;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  testkit::write_file(bin / "git", "#!/bin/sh\nfor a; do [ \"$a\" = checkout ] && while :; do :; done; done\nexec '" +
                                       real_git + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  testkit::ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};
  EXPECT_EQ(err("reviewer_apply_fixes", ids_args({fixed})), "git error: timed out after 1 s");
  EXPECT_EQ(testkit::read_file(repo / "a.txt"), kTen);
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::findings
