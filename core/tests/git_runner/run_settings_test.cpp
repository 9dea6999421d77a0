// The one list of the settings that run something, read as git reads them:
// its booleans, what each setting is for, the keys its pattern lists from a
// real git, and the runs that take the runner's defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::git_runner {
namespace {

namespace fs = std::filesystem;

// One table serves two checks, first against git_boolean and then against the installed git, so a
// wrong expectation in the table fails as surely as a wrong parser.
TEST(RunSettings, BooleansReadAsGitReadsThem) {
  struct Case {
    // nullopt is a key written alone, with no "=" after it, which counts as true.
    std::optional<std::string> value;
    // nullopt means the text is no boolean at all, which a caller must keep apart from false.
    std::optional<bool> read;
  };
  // Numbers count as true unless they are zero, after the base and the unit are applied: 0x10 is
  // 16, 1k is 1024, 0k is still 0. A number must also fit git's 32-bit int: 2G is 2147483648, one
  // more than the largest, so it is no boolean, though 1M is.
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"true", true},
      {"TRUE", true},       {"yes", true},
      {"On", true},         {"1", true},
      {"-1", true},         {"0x10", true},
      {"1k", true},         {"1M", true},
      {"", false},          {"false", false},
      {"No", false},        {"off", false},
      {"0", false},         {"00", false},
      {"0k", false},        {"maybe", std::nullopt},
      {"1x", std::nullopt}, {"if-asked", std::nullopt},
      {"2G", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_boolean(c.value), c.read) << (c.value ? "\"" + *c.value + "\"" : "alone");
  // and as git itself reads them, for those it takes
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    // Where git finds no boolean it prints an error instead of true or false, so there is nothing
    // to compare; a key written alone has no value to put after the "=" below.
    if (!c.read || !c.value) continue;
    // -c sets the key for this one command, so no config file is needed, and --type=bool makes git
    // print its own reading: "0x10" comes back as "true".
    auto r = testkit::run_plain({"git", {"-c", "x.y=" + *c.value, "config", "--type=bool", "--get", "x.y"}});
    EXPECT_EQ(r.out, *c.read ? "true\n" : "false\n") << *c.value;
  }
}

TEST(RunSettings, EachSettingSaysWhatItRunsAsSet) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    // SettingUse::other marks a key the list knows but which starts nothing itself, such as
    // filter.lfs.required; a key outside the list gives no answer at all.
    SettingUse use;
    std::string driver;
    // Depends on the value as well as the key: submodule.lib.update runs something as "!sh run"
    // but not as "rebase", and push.gpgsign counts as running for "if-asked", which is no boolean.
    bool runs;
  };
  const std::vector<Case> cases = {
      // a partial clone's lazy fetch: a promisor remote is a boolean
      {"remote.origin.promisor", std::nullopt, SettingUse::partial_clone, "origin", true},
      {"remote.origin.promisor", "true", SettingUse::partial_clone, "origin", true},
      {"remote.origin.promisor", "no", SettingUse::partial_clone, "origin", false},
      {"remote.origin.promisor", "false", SettingUse::partial_clone, "origin", false},
      {"remote.origin.promisor", "0", SettingUse::partial_clone, "origin", false},
      {"remote.origin.promisor", "off", SettingUse::partial_clone, "origin", false},
      {"remote.origin.promisor", "", SettingUse::partial_clone, "origin", false},
      {"extensions.partialclone", "origin", SettingUse::partial_clone, "", true},
      {"extensions.partialclone", "", SettingUse::partial_clone, "", false},
      {"filter.lfs.process", "git-lfs filter-process", SettingUse::filter, "lfs", true},
      {"filter.lfs.clean", "", SettingUse::filter, "lfs", false},
      {"filter.lfs.required", "true", SettingUse::other, "lfs", false},
      {"filter.a.b.smudge", "cat", SettingUse::filter, "a.b", true},
      {"diff.upper.textconv", "tr a-z A-Z <", SettingUse::textconv, "upper", true},
      {"diff.upper.command", "x", SettingUse::diff_driver, "upper", true},
      {"diff.external", "x", SettingUse::diff_driver, "", true},
      {"merge.ours.driver", "true", SettingUse::merge_driver, "ours", true},
      {"merge.ff", "false", SettingUse::other, "", false},
      {"merge.verifysignatures", "yes", SettingUse::signing, "", true},
      {"commit.gpgsign", std::nullopt, SettingUse::signing, "", true},
      {"commit.gpgsign", "no", SettingUse::signing, "", false},
      {"tag.gpgsign", "0", SettingUse::signing, "", false},
      {"push.gpgsign", "if-asked", SettingUse::signing, "", true},
      {"gpg.program", "gpg2", SettingUse::signing, "", true},
      {"gpg.ssh.program", "ssh-keygen", SettingUse::signing, "ssh", true},
      {"gpg.ssh.defaultkeycommand", "ssh-add -L", SettingUse::signing, "ssh", true},
      {"gpg.format", "ssh", SettingUse::other, "", false},
      {"core.hookspath", "hooks", SettingUse::hooks, "", true},
      {"core.fsmonitor", "true", SettingUse::fsmonitor, "", true},
      {"core.fsmonitor", "false", SettingUse::fsmonitor, "", false},
      {"core.fsmonitor", ".git/hooks/watch", SettingUse::fsmonitor, "", true},
      {"core.sshcommand", "ssh -i key", SettingUse::transport, "", true},
      {"protocol.ext.allow", "always", SettingUse::transport, "ext", true},
      {"protocol.allow", "never", SettingUse::transport, "", false},
      {"ssh.variant", "ssh", SettingUse::transport, "", false},
      {"credential.helper", "!echo password=x", SettingUse::credential, "", true},
      {"credential.https://example.com.helper", "store", SettingUse::credential, "https://example.com", true},
      {"credential.usehttppath", "true", SettingUse::other, "", false},
      {"submodule.lib.update", "!sh run", SettingUse::program, "lib", true},
      {"submodule.lib.update", "rebase", SettingUse::program, "lib", false},
      {"core.editor", "vim", SettingUse::program, "", true},
      {"mergetool.meld.cmd", "meld", SettingUse::program, "meld", true},
  };
  for (const auto& c : cases) {
    const auto run = run_of(RunSetting{"local", c.key, c.value, {}});
    // ASSERT rather than EXPECT, since the lines after it dereference run.
    ASSERT_TRUE(run.has_value()) << c.key;
    EXPECT_EQ(run->use, c.use) << c.key;
    EXPECT_EQ(run->driver, c.driver) << c.key;
    EXPECT_EQ(run->runs, c.runs) << c.key << " = " << c.value.value_or("(alone)");
  }
  // Sharing a section with a known key is not enough: diff.upper.binary is passed over though
  // diff.upper.textconv is listed, and a key without a dot must be answered without failing.
  for (const char* key : {"user.name", "core.autocrlf", "remote.origin.url", "diff.upper.binary", "nodot"})
    EXPECT_EQ(run_of(RunSetting{"local", key, "x", {}}), std::nullopt) << key;
}

// What git lists by the list's pattern is what the list knows, and no
// setting it knows is left out of the listing.
TEST(RunSettings, ThePatternListsWhatTheListKnows) {
  testkit::TempDir tmp;
  const fs::path file = tmp / "config";
  // filter.lfs.required is here although it runs nothing: the pattern has to list each key that
  // run_of knows, not just those that start a program.
  const std::vector<std::string> known = {
      "remote.origin.promisor", "extensions.partialclone", "filter.lfs.process",        "filter.lfs.required",
      "diff.upper.textconv",    "merge.ours.driver",       "gpg.ssh.program",           "commit.gpgsign",
      "core.hookspath",         "core.fsmonitor",          "protocol.ext.allow",        "credential.helper",
      "submodule.lib.update",   "mergetool.meld.cmd",      "uploadpack.packobjectshook"};
  const std::vector<std::string> other = {"user.name", "core.autocrlf", "remote.origin.url", "diff.upper.binary"};
  // Known and other keys go into one file of their own, so the user's config cannot add to the
  // listing. The value "x" does not matter, as the pattern is matched against key names.
  for (const auto& key : known) testkit::run_plain({"git", {"config", "--file", file.string(), key, "x"}});
  for (const auto& key : other) testkit::run_plain({"git", {"config", "--file", file.string(), key, "x"}});
  const auto r = testkit::run_plain(
      {"git", {"config", "--file", file.string(), "--name-only", "--get-regexp", run_settings_pattern()}});
  // git config exits with a failure when no key matches, so a pattern that matches nothing stops
  // here with git's error text.
  ASSERT_TRUE(r.status.success()) << r.err;
  std::set<std::string> listed;
  // Cuts the output at each newline: for "a.b\nc.d\n" it takes "a.b" from 0, goes on at 4, takes
  // "c.d" and ends at 8. If the last line had no newline, substr would stop at the end of the text
  // and the loop would end there.
  for (std::size_t at = 0; at < r.out.size();) {
    const auto lf = r.out.find('\n', at);
    listed.insert(r.out.substr(at, lf - at));
    at = lf == std::string::npos ? r.out.size() : lf + 1;
  }
  // Equality of sets fails both for a known key left out and for another key let in, whatever
  // order git prints them in.
  EXPECT_EQ(listed, std::set<std::string>(known.begin(), known.end()));
}

TEST(RunSettings, RunsHaveATimeLimitAndLiteralPathsUnlessTheCallerSaysOtherwise) {
  const RunOptions options;
  EXPECT_EQ(options.time_limit, default_time_limit);
  EXPECT_TRUE(options.literal_pathspecs);
  // a path named "*.txt" is that file, not every text file
  testkit::TempDir tmp;
  const fs::path repo = tmp / "repo";
  testkit::run_plain({"git", {"init", "-q", repo.string()}});
  // The star is part of the file's real name; a.txt is the file that shows whether it was taken as
  // a pattern.
  testkit::write_file(repo / "*.txt", "star\n");
  testkit::write_file(repo / "a.txt", "a\n");
  const auto listed = Repository::open(repo)->git({"ls-files", "--others", "-z", "--", "*.txt"});
  // -z ends each name with a NUL. It is appended as a char because a "\0" inside a string literal
  // would end the text there and be lost.
  EXPECT_EQ(listed.out, std::string("*.txt") + '\0');
  RunOptions patterns;
  patterns.literal_pathspecs = false;  // the caller means git's patterns
  const auto matched = Repository::open(repo)->git({"ls-files", "--others", "-z", "--", "*.txt"}, patterns);
  // Both files match now, in git's byte order: '*' sorts before 'a'.
  EXPECT_EQ(matched.out, std::string("*.txt") + '\0' + "a.txt" + '\0');
}

TEST(RunSettings, SameFolderIsOneFolderHoweverSpelled) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  fs::create_directory_symlink(tmp / "a", tmp / "link");
  struct Case {
    fs::path x, y;
    bool same;
  };
  // Links, ".." and a trailing slash make no difference, and a folder is not the same as its
  // parent. Paths that do not exist are compared too, so missing/x equals missing/x/ but not
  // missing/y.
  const std::vector<Case> cases = {
      {tmp / "a", tmp / "a/", true},
      {tmp / "a", tmp / "link", true},
      {tmp / "a/b/..", tmp / "a", true},
      {tmp / "link/b", tmp / "a/b/", true},
      {tmp / "a", tmp / "a/b", false},
      {tmp / "missing/x", tmp / "missing/x/", true},
      {tmp / "missing/x", tmp / "missing/y", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_folder(c.x, c.y), c.same) << c.x << " " << c.y;
}

// The settings read are kept while the files they came from stay as they
// were; the user's own git rewriting the index asks for no new reading,
// a submodule added to it does, whatever form git wrote the index in.
TEST(RunSettings, ASubmoduleAddedToTheIndexIsReadWhateverTheIndexsForm) {
  // Version 4 shortens path names by what they share with the entry before, and a split index
  // keeps most entries in a second file, so code that looks for a submodule in the bytes of one
  // plain index would miss it in some forms.
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"--index-version", "2"}, {"--index-version", "3"}, {"--index-version", "4"}, {"--split-index"}}) {
    testkit::TempDir tmp;
    const fs::path repo = tmp / "repo";
    auto git = [](const fs::path& dir, std::vector<std::string> args) {
      const auto r = testkit::plain_git(dir, std::move(args));
      if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
      return r.out;
    };
    testkit::run_plain({"git", {"init", "-q", repo.string()}});
    // Fifty files spread over d0 to d6 (f8 lands in d1), which gives the index many entries with
    // shared path beginnings.
    for (int i = 0; i < 50; ++i)
      testkit::write_file(repo / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "x\n");
    // Has to come before lib is made: with a repository at lib holding a commit, add -A would
    // record it as a submodule at once, and the first count would not be 0.
    git(repo, {"add", "-A"});
    std::vector<std::string> args{"update-index"};
    args.insert(args.end(), form.begin(), form.end());
    // Rewrites the index just staged in the form under test.
    git(repo, args);
    const fs::path lib = repo / "lib";
    testkit::run_plain({"git", {"init", "-q", lib.string()}});
    git(lib, {"config", "filter.sub.clean", "cat"});
    testkit::write_file(lib / "l.txt", "l\n");
    git(lib, {"add", "l.txt"});
    // The commit is needed because a submodule's index entry names a commit. The identity is given
    // on the command line so that the test does not depend on the user's config.
    git(lib, {"-c", "user.name=a", "-c", "user.email=b@c", "commit", "-q", "-m", "l"});
    // Opens the repository anew at each call, so each count passes through whatever settings were
    // kept from the call before.
    auto submodules = [&] { return Repository::open(repo)->settings().submodules.size(); };
    EXPECT_EQ(submodules(), 0u) << form.back();
    // the user's own git rewrites the index (a file touched, then status)
    fs::last_write_time(repo / "d0" / "f0", fs::last_write_time(repo / "d0" / "f0") + std::chrono::seconds(2));
    // The file's time has moved but its text has not, so status compares the text, finds no change
    // and writes the refreshed times back to the index.
    git(repo, {"status", "--porcelain"});
    EXPECT_EQ(submodules(), 0u) << form.back();
    const std::string head = git(lib, {"rev-parse", "HEAD"});
    // Adds the submodule through the index alone: no .gitmodules is written, and --add is needed
    // because lib has no entry yet. The last character of head is cut off because rev-parse ends
    // its answer with a newline, which would spoil the mode,commit,path triple.
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + head.substr(0, head.size() - 1) + ",lib"});
    // A reading kept from the calls above would still say 0.
    EXPECT_EQ(submodules(), 1u) << form.back();
  }
}

}  // namespace
}  // namespace corvanta::git_runner
