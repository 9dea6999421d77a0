// The line counts of ListChangedFiles against plain git's own, through the
// real daemon and a real WebSocket client, on a real repository whose
// changes are each a case git counts in its own way: binary files, renames,
// line ends, a last line with no end, a change of mode only, a deletion, a
// link, a file only intended to be added; in a project the user trusts and
// in one not trusted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::daemon::handlers::git::counted {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::TempDir;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  const auto r = testkit::plain_git(dir, std::move(args));
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

std::string js(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// "area path" -> "added removed", as plain git's `diff --numstat -z` gives
// them for each side (a rename under its new path).
std::map<std::string, std::string> plain_counts(const fs::path& repo) {
  std::map<std::string, std::string> out;
  for (const auto& [area, cached] : {std::pair{"staged", true}, std::pair{"unstaged", false}}) {
    std::vector<std::string> args{"diff"};
    if (cached) args.push_back("--cached");
    args.insert(args.end(), {"--numstat", "-z"});
    const std::string text = git(repo, args);
    std::vector<std::string> records;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      records.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto t1 = records[i].find('\t');
      const auto t2 = t1 == std::string::npos ? t1 : records[i].find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      const std::string counts = records[i].substr(0, t2);
      std::string path = records[i].substr(t2 + 1);
      // a rename: its old and new path follow as records of their own
      if (path.empty() && i + 2 < records.size()) path = records[i += 2];
      out[std::string(area) + " " + path] = counts;
    }
  }
  return out;
}

class GitCounts : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    daemon = std::make_unique<Daemon>(Daemon::Options{});
    ws = daemon->authenticated();
  }
  protocol::WsResponse ask(const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(daemon->request(*ws, "r" + std::to_string(++n), kind, data).payload);
  }

  TempDir work;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<testkit::WsClient> ws;
  int n = 0;
};

TEST_P(GitCounts, EachChangeIsCountedAsPlainGitCountsIt) {
  const bool trusted = GetParam();
  const fs::path repo = work / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Tester"});
  git(repo, {"config", "user.email", "tester@example.com"});
  // committed first, then changed: path, committed text, text after
  const std::vector<std::tuple<std::string, std::string, std::string>> files = {
      {"modified.txt", "one\ntwo\nthree\n", "one\n2\nthree\nfour\n"},
      {"no end.txt", "a\nb\n", "a\nb"},
      {"crlf.txt", "a\r\nb\r\n", "a\r\nc\r\n"},
      {"now crlf.txt", "a\nb\n", "a\r\nb\r\n"},
      {"image.bin", std::string("\x89PNG\0\0\1\n", 8), std::string("\x89PNG\0\0\2\n\n", 9)},
      {"deleted.txt", "x\ny\nz\n", ""},
      {"script.sh", "#!/bin/sh\necho\n", "#!/bin/sh\necho\n"},
      {"old name.txt", "moved\nas it was\n", "moved\nas it was\n"},
      {"both sides.txt", "1\n2\n3\n", "1\n2\n3\n"},
      {"sub/deep/inner.md", "# t\n", "# title\n\nbody\n"},
  };
  for (const auto& [path, before, after] : files) testkit::write_file(repo / path, before);
  // enough files to be read in parts, changed once the rest is compared
  for (int i = 0; i < 70; ++i) testkit::write_file(repo / ("many/f" + std::to_string(i) + ".txt"), "a\nb\n");
  fs::create_symlink("modified.txt", repo / "link");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "base"});
  for (const auto& [path, before, after] : files)
    if (after != before && !after.empty()) testkit::write_file(repo / path, after);
  fs::remove(repo / "deleted.txt");
  fs::permissions(repo / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::remove(repo / "link");
  fs::create_symlink("crlf.txt", repo / "link");
  git(repo, {"mv", "old name.txt", "new name.txt"});
  testkit::write_file(repo / "new name.txt", "moved\nas it was\nand changed\n");
  testkit::write_file(repo / "both sides.txt", "1\n2\n3\nstaged\n");
  git(repo, {"add", "both sides.txt"});
  testkit::write_file(repo / "both sides.txt", "0\n1\n2\n3\nstaged\n");
  testkit::write_file(repo / "added.txt", "new\nfile\n");
  git(repo, {"add", "added.txt"});
  testkit::write_file(repo / "intended.txt", "i\nii\niii\n");
  git(repo, {"add", "-N", "intended.txt"});
  testkit::write_file(repo / "untracked.txt", "u\n");

  // what git says of each, as it says it: binary "-", a rename under its
  // new path
  const auto plain = plain_counts(repo);
  const std::map<std::string, std::string> expected = {
      {"unstaged modified.txt", "2\t1"},      {"unstaged no end.txt", "1\t1"},
      {"unstaged crlf.txt", "1\t1"},          {"unstaged now crlf.txt", "2\t2"},
      {"unstaged image.bin", "-\t-"},         {"unstaged deleted.txt", "0\t3"},
      {"unstaged script.sh", "0\t0"},         {"unstaged link", "1\t1"},
      {"unstaged new name.txt", "1\t0"},      {"unstaged both sides.txt", "1\t0"},
      {"unstaged sub/deep/inner.md", "3\t1"}, {"unstaged intended.txt", "3\t0"},
      {"staged new name.txt", "0\t0"},        {"staged both sides.txt", "1\t0"},
      {"staged added.txt", "2\t0"},
  };
  for (const auto& [key, counts] : expected) {
    EXPECT_EQ(plain.count(key) ? plain.at(key) : "none", counts) << key;
  }

  const auto listed = [&] {
    const auto r = ask("ListChangedFiles", "{\"project_path\":" + js(repo.string()) + "}");
    const auto* list = protocol::record_of<ResponseKind::ChangedFileList>(r);
    EXPECT_NE(list, nullptr) << answer(r);
    std::map<std::string, std::string> counted;
    if (list == nullptr) return counted;
    EXPECT_FALSE(list->unknown.has_value());
    for (const auto& f : list->files) {
      if (f.area == "untracked") {
        EXPECT_EQ(f.path, "untracked.txt");
        continue;
      }
      counted[f.area + " " + f.path] = std::to_string(f.lines_added) + "\t" + std::to_string(f.lines_removed);
    }
    return counted;
  };
  // the list carries numbers: a binary file's "-" is 0, and a rename keeps
  // 0 as git names it "old => new"; every other count is git's
  const auto as_listed = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [key, counts] : plain_counts(repo)) out[key] = counts == "-\t-" ? "0\t0" : counts;
    out["staged new name.txt"] = "0\t0";
    return out;
  };

  ASSERT_EQ(answer(ask("CreateProject", "{\"name\":\"repo\",\"path\":" + js(repo.string()) + "}")), "ProjectCreated");
  if (trusted) {
    ASSERT_EQ(answer(ask("SetProjectTrust", "{\"project_path\":" + js(repo.string()) + ",\"trusted\":true}")),
              "ProjectTrust");
  }
  EXPECT_EQ(listed(), as_listed());
  // many files changed, none only intended to be added (which keeps them
  // in one run)
  git(repo, {"rm", "-q", "--cached", "--", "intended.txt"});
  fs::remove(repo / "intended.txt");
  for (int i = 0; i < 70; ++i)
    testkit::write_file(repo / ("many/f" + std::to_string(i) + ".txt"), i % 2 ? "a\nc\n" : "a\nb\nc\n");
  const auto many = listed();
  EXPECT_EQ(many.at("unstaged many/f0.txt"), "1\t0");
  EXPECT_EQ(many.at("unstaged many/f1.txt"), "1\t1");
  EXPECT_EQ(many, as_listed());
  // the next listing reads early the files this one found changed: what
  // changed since is counted as it is now (a file changed further, one
  // staged, one taken back, one changed for the first time)
  testkit::write_file(repo / "many/f0.txt", "a\nb\nc\nd\n");
  testkit::write_file(repo / "many/f1.txt", "a\nd\n");
  git(repo, {"add", "many/f1.txt"});
  testkit::write_file(repo / "many/f1.txt", "x\na\nd\n");
  testkit::write_file(repo / "many/f2.txt", "a\nb\n");
  testkit::write_file(repo / "modified.txt", "one\n2\nthree\nfour\nfive\n");
  testkit::write_file(repo / "sub/other.md", "new\n");
  git(repo, {"add", "sub/other.md"});
  testkit::write_file(repo / "sub/other.md", "new\nand more\n");
  const auto later = listed();
  EXPECT_EQ(later.at("unstaged many/f0.txt"), "2\t0");
  EXPECT_EQ(later.at("unstaged many/f1.txt"), "1\t0");
  EXPECT_EQ(later.at("staged many/f1.txt"), "1\t1");
  EXPECT_EQ(later.count("unstaged many/f2.txt"), 0u);
  EXPECT_EQ(later.at("unstaged sub/other.md"), "1\t0");
  EXPECT_EQ(later, as_listed());
  EXPECT_EQ(listed(), as_listed());
  // a file only intended to be added is counted in one run with the rest,
  // whatever was read early
  testkit::write_file(repo / "intended.txt", "i\nii\n");
  git(repo, {"add", "-N", "intended.txt"});
  const auto intended = listed();
  EXPECT_EQ(intended.at("unstaged intended.txt"), "2\t0");
  EXPECT_EQ(intended, as_listed());
}

INSTANTIATE_TEST_SUITE_P(TrustedAndNot, GitCounts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "trusted" : "untrusted"; });

}  // namespace
}  // namespace corvanta::daemon::handlers::git::counted
