// What a request's reach lets the git requests look at and change, through
// the real daemon and a real WebSocket client on real repositories: the
// trust question of a repository that leads out, a submodule whose .git
// leads out, an untrusted project's gh (a stand-in script first on the
// daemon's PATH), and the one reading of what a setting runs that the trust
// answer and the status notes share.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::daemon::handlers::git {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::TempDir;
using testkit::WsClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  const auto r = testkit::plain_git(dir, std::move(args));
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

void repository(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.name", "Tester"});
  git(dir, {"config", "user.email", "tester@example.com"});
  testkit::write_file(dir / "a.txt", "a\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "base"});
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

class GitReach : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(bin / "gh", "#!/bin/sh\necho https://github.com/acme/app/pull/7\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    Daemon::Options options;
    options.env = {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
    daemon = std::make_unique<Daemon>(options);
    window = daemon->authenticated();
    narrow = daemon->authenticated(daemon->scoped_tokens(R"(["projects","git"])")[0]);
  }

  protocol::WsResponse ask(WsClient& client, const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(daemon->request(client, "r" + std::to_string(++n), kind, data).payload);
  }
  std::vector<std::string> named(WsClient& client, const fs::path& project) {
    const auto r = ask(client, "GetProjectTrust", "{\"project_path\":" + js(project.string()) + "}");
    const auto* trust = protocol::record_of<ResponseKind::ProjectTrust>(r);
    if (trust == nullptr) throw std::runtime_error("GetProjectTrust answered " + answer(r));
    return trust->named;
  }
  void register_project(const fs::path& project) {
    ASSERT_EQ(answer(ask(*window, "CreateProject",
                         "{\"name\":" + js(project.filename().string()) + ",\"path\":" + js(project.string()) + "}")),
              "ProjectCreated");
  }

  TempDir bin{"corvanta-gh"};
  TempDir work;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WsClient> window, narrow;
  int n = 0;
};

// Whether any entry holds any of `secrets`.
bool holds_any(const std::vector<std::string>& entries, const std::vector<std::string>& secrets) {
  for (const auto& e : entries)
    for (const auto& s : secrets)
      if (e.find(s) != std::string::npos) return true;
  return false;
}

// A registered project whose .git is a file naming another repository: to
// a narrow token the trust answer says that it leads out and where, and
// holds nothing of that repository's settings, values or hooks; the
// window's token gets them all.
TEST_F(GitReach, ANarrowTrustAnswerOfARepositoryThatLeadsOutHoldsNoValueOfItsSettings) {
  const fs::path other = work / "other";
  repository(other);
  git(other, {"config", "credential.helper", "!echo password=hunter2"});
  git(other, {"config", "core.sshCommand", "ssh -i /keys/other-deploy-key"});
  testkit::write_file(other / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 0\n");
  fs::permissions(other / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  const fs::path project = work / "project";
  testkit::write_file(project / ".git", "gitdir: ../other/.git\n");
  register_project(project);
  const std::vector<std::string> secrets = {"hunter2", "other-deploy-key", "credential.helper", "core.sshcommand",
                                            "pre-commit"};

  const auto told = named(*narrow, project);
  EXPECT_THAT(told, Contains(StartsWith(".git is a file that leads outside the project: ")));
  EXPECT_THAT(told, Contains(HasSubstr((fs::canonical(other) / ".git").string())));
  EXPECT_FALSE(holds_any(told, secrets)) << ::testing::PrintToString(told);
  // the narrow token's reads of it are refused as before
  EXPECT_THAT(answer(ask(*narrow, "ListChangedFiles", "{\"project_path\":" + js(project.string()) + "}")),
              StartsWith("403 "));

  const auto full = named(*window, project);
  EXPECT_THAT(full, Contains(StartsWith(".git is a file that leads outside the project: ")));
  EXPECT_THAT(full, Contains(std::string("credential.helper = !echo password=hunter2")));
  EXPECT_THAT(full, Contains(std::string("core.sshcommand = ssh -i /keys/other-deploy-key")));
  EXPECT_THAT(full, Contains(std::string("hook pre-commit")));
}

// A submodule whose .git file names a repository outside the project: the
// trust answer names it, to every token; a narrow one gets nothing of that
// repository's settings.
TEST_F(GitReach, ASubmoduleWhoseGitFileLeadsOutIsNamed) {
  const fs::path other = work / "other";
  repository(other);
  git(other, {"config", "filter.secret.clean", "run-the-secret-filter"});
  const fs::path project = work / "project";
  repository(project);
  testkit::write_file(project / ".gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n");
  testkit::write_file(project / "lib" / ".git", "gitdir: " + (other / ".git").string() + "\n");
  register_project(project);
  const std::string words = "submodule lib: .git leads outside the project: " + (fs::canonical(other) / ".git").string();

  const auto told = named(*narrow, project);
  EXPECT_THAT(told, Contains(words));
  EXPECT_FALSE(holds_any(told, {"run-the-secret-filter"})) << ::testing::PrintToString(told);
  EXPECT_THAT(named(*window, project), Contains(words));
}

// An untrusted project's gh runs as a change: the gits it starts may read
// the project's settings and not change them (git config fails at the
// hold), and the answer says why; trusted, the same gh changes them as the
// user's own would.
TEST_F(GitReach, AnUntrustedProjectsGhChangesNoneOfItsSettings) {
  if (!git_runner::file_held()) GTEST_SKIP() << "this kernel offers no file-system hold (Landlock)";
  const fs::path project = work / "project";
  repository(project);
  register_project(project);
  testkit::write_file(bin / "gh",
                      "#!/bin/sh\n"
                      "git config --get user.name > /dev/null || exit 3\n"
                      "git config planted.key yes || exit 1\n"
                      "echo https://github.com/acme/app/pull/7\n");
  const fs::path config = project / ".git" / "config";
  const std::string before = testkit::read_file(config);
  const std::string pr =
      "{\"project_path\":" + js(project.string()) + ",\"branch_name\":\"task/x\",\"title\":\"t\",\"body\":\"b\"}";

  const std::string refused = answer(ask(*window, "CreatePullRequest", pr));
  EXPECT_THAT(refused, StartsWith("500 gh pr create failed: "));
  EXPECT_THAT(refused, HasSubstr("could not lock config file"));
  EXPECT_THAT(refused, HasSubstr("this project is not trusted: gh and the gits it starts here may read its git "
                                 "settings, not change them"));
  EXPECT_EQ(testkit::read_file(config), before);
  EXPECT_FALSE(fs::exists(project / ".git" / "config.lock"));

  ASSERT_EQ(answer(ask(*window, "SetProjectTrust", "{\"project_path\":" + js(project.string()) + ",\"trusted\":true}")),
            "ProjectTrust");
  EXPECT_EQ(answer(ask(*window, "CreatePullRequest", pr)), "PullRequestCreated");
  EXPECT_EQ(git(project, {"config", "--get", "planted.key"}), "yes\n");
}

// What a setting runs is read once: a promisor remote set to each boolean
// git reads is named by the trust answer exactly when the diff of a
// version that remote would fetch says it is not here yet.
TEST_F(GitReach, TheTrustAnswerAndTheStatusNotesReadASettingAlike) {
  const fs::path origin = work / "origin";
  repository(origin);
  testkit::write_file(origin / "a.txt", "one\ntwo\n");
  git(origin, {"commit", "-q", "-am", "two"});
  git(origin, {"config", "uploadpack.allowFilter", "true"});
  const fs::path clone = work / "clone";
  git(work.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + origin.string(), clone.string()});
  git(clone, {"reset", "-q"});
  testkit::write_file(clone / "a.txt", "one\nTWO\n");
  git(clone, {"add", "a.txt"});
  const std::string diff = "{\"project_path\":" + js(clone.string()) + ",\"file_path\":\"a.txt\",\"staged\":true}";

  struct Case {
    std::string value;
    bool runs;
  };
  for (const Case& c : std::vector<Case>{{"true", true},
                                         {"yes", true},
                                         {"1", true},
                                         {"no", false},
                                         {"false", false},
                                         {"0", false},
                                         {"off", false},
                                         {"", false}}) {
    git(clone, {"config", "remote.origin.promisor", c.value});
    const auto told = named(*window, clone);
    const bool in_trust = holds_any(told, {"remote.origin.promisor"});
    const auto r = ask(*window, "GetFileDiff", diff);
    const auto* d = protocol::record_of<ResponseKind::FileDiffResult>(r);
    bool noted = false;
    if (d != nullptr && d->notes)
      for (const auto& note : *d->notes)
        noted = noted || note.find("is not here yet (a partial clone)") != std::string::npos;
    EXPECT_EQ(in_trust, c.runs) << "promisor = \"" << c.value << "\": " << ::testing::PrintToString(told);
    EXPECT_EQ(noted, c.runs) << "promisor = \"" << c.value << "\": " << answer(r);
  }
}

}  // namespace
}  // namespace corvanta::daemon::handlers::git
