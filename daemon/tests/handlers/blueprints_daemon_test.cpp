// Blueprint cloning over the real daemon: a bare template repository made
// here, real git, and stand-in installers first on the daemon's PATH that
// record how they were run and then succeed, fail or hang.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "daemon_fixture.h"
#include "handlers/blueprints/blueprints.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::ResponseKind;
using namespace std::chrono_literals;

std::string q(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

process::Result git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  return testkit::run_plain(cmd);
}

// The git this test runs, found on its PATH.
std::string real_git() {
  std::string_view path = std::getenv("PATH");
  while (!path.empty()) {
    const auto colon = path.find(':');
    const fs::path candidate = fs::path(path.substr(0, colon)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  throw std::runtime_error("no git on PATH");
}

// Every installer name: each appends "<name> <args>|<folder>" to calls.txt
// beside it, then does what mode.txt says.
constexpr const char* kInstaller = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s %s|%s\n' "$(basename "$0")" "$*" "$(pwd)" >> "$dir/calls.txt"
case "$(cat "$dir/mode.txt")" in
  fail) echo "  no registry here  " >&2; exit 1 ;;
  hang) sleep 300 & echo $! > "$dir/hang.pid"; wait ;;
esac
exit 0
)sh";

// The file's text; empty when there is no file (yet).
std::string text_of(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? testkit::read_file(file) : std::string();
}

// Whether the process lives (a zombie waiting to be reaped counts as gone).
bool alive(int pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(") ");
  return !stat.empty() && paren != std::string::npos && stat[paren + 2] != 'Z';
}

bool gone_within(int pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// The pid the hanging installer's child wrote, once it is whole.
int hang_pid(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
  std::string text;
  while ((text.empty() || text.back() != '\n') && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    text = text_of(file);
  }
  if (text.empty() || text.back() != '\n') throw std::runtime_error("the installer never started");
  return std::stoi(text);
}

class BlueprintsDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    for (const char* name : {"npm", "yarn", "cargo", "pip", "go", "bun", "pnpm"}) {
      testkit::write_file(bin_.path() / name, kInstaller);
      fs::permissions(bin_.path() / name, fs::perms::owner_all);
    }
    mode("ok");
    start();
  }
  void start() {
    testkit::Daemon::Options o;
    o.env = {{"XDG_CONFIG_HOME", config_.path().string()}, {"PATH", bin_.path().string() + ":" + std::getenv("PATH")}};
    use(std::make_unique<testkit::Daemon>(o));
    EXPECT_EQ(answer(call("Subscribe", R"({"channels":[{"channel":"System"}]})")), "Ok Subscribed");
  }
  void mode(const std::string& m) { testkit::write_file(bin_.path() / "mode.txt", m); }
  std::string calls() { return text_of(bin_.path() / "calls.txt"); }

  // A bare repository with these files in one commit.
  std::string templ(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path work = repos_.path() / (name + "-work");
    fs::create_directories(work);
    git(work, {"init", "-q", "-b", "main"});
    for (const auto& [file, text] : files) testkit::write_file(work / file, text);
    git(work, {"add", "-A"});
    git(work, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "template"});
    const fs::path bare = repos_.path() / (name + ".git");
    if (!git(repos_.path(), {"clone", "-q", "--bare", work.string(), bare.string()}).status.success())
      throw std::runtime_error("no template");
    return bare.string();
  }

  protocol::WsResponse clone(const std::string& url, const fs::path& destination, const std::string& name,
                             const std::optional<std::string>& prompt = std::nullopt) {
    return call("CloneBlueprint", R"({"repo_url":)" + q(url) + R"(,"destination":)" + q(destination.string()) +
                                      R"(,"project_name":)" + q(name) +
                                      (prompt ? R"(,"custom_prompt":)" + q(*prompt) : std::string()) + "}");
  }

  // The blueprint events of `clone_id` up to its last one, in short:
  // progress as its percentage, then "complete" or "failed: <error>".
  std::vector<std::string> events_of(const std::string& clone_id, protocol::BlueprintCloneCompleteData* done = nullptr) {
    std::vector<std::string> out;
    while (true) {
      auto m = d_->next_event(*ws_);
      if (!m) {
        out.push_back("no more events");
        return out;
      }
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* p = protocol::record_of<EventKind::BlueprintCloneProgress>(e)) {
        if (p->clone_id == clone_id) out.push_back(p->stage + " " + std::to_string(p->progress_pct.value_or(0)));
      } else if (const auto* c = protocol::record_of<EventKind::BlueprintCloneComplete>(e)) {
        if (c->clone_id != clone_id) continue;
        if (done) *done = *c;
        out.push_back("complete");
        return out;
      } else if (const auto* f = protocol::record_of<EventKind::BlueprintCloneFailed>(e)) {
        if (f->clone_id != clone_id) continue;
        out.push_back("failed: " + f->error);
        return out;
      }
    }
  }
  std::string status(const std::string& id) {
    const auto r = call("GetBlueprintStatus", R"({"clone_id":)" + q(id) + "}");
    if (const auto* s = protocol::record_of<ResponseKind::BlueprintStatus>(r)) return s->stage + ": " + s->message;
    return answer(r);
  }
  void put_setting(const std::string& key, const std::string& value) {
    SQLite::Database db((config_.path() / "corvanta/state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement s(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    s.bind(1, key);
    s.bind(2, value);
    s.exec();
  }

  testkit::TempDir bin_{"corvanta-bin"};
  testkit::TempDir repos_{"corvanta-templates"};
  testkit::TempDir dest_{"corvanta-dest"};
  testkit::TempDir config_{"corvanta-config"};
};

TEST(BlueprintNames, InstallersByMarkerAndFolderNames) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> markers = {
      // the template's own code (install scripts, build scripts, setup.py) runs later, when the user says so
      {{"bun.lockb", "package.json"}, "bun install --ignore-scripts"},
      {{"bun.lock"}, "bun install --ignore-scripts"},
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm install --ignore-scripts"},
      {{"yarn.lock", "package-lock.json"}, "yarn install --ignore-scripts"},
      {{"package-lock.json"}, "npm install --ignore-scripts"},
      {{"package.json", "Cargo.toml"}, "npm install --ignore-scripts"},
      {{"Cargo.toml", "go.mod"}, "cargo fetch"},
      {{"requirements.txt"}, "pip install --only-binary=:all: -r requirements.txt"},
      {{"go.mod"}, "go mod download"},
      {{"README.md"}, ""},
  };
  for (const auto& [files, want] : markers) {
    testkit::TempDir dir;
    for (const auto& f : files) testkit::write_file(dir.path() / f, "");
    std::string got;
    if (auto command = blueprints::installer_for(dir.path()))
      for (const auto& word : *command) got += (got.empty() ? "" : " ") + word;
    EXPECT_EQ(got, want) << files.front();
  }
  for (const char* good : {"app", "my app", ".hidden", "a..b"}) EXPECT_TRUE(blueprints::is_single_folder_name(good));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)})
    EXPECT_FALSE(blueprints::is_single_folder_name(bad)) << bad;
}

TEST_F(BlueprintsDaemon, AClonedTemplateBecomesASavedProjectWithAFreshRepository) {
  const std::string url = templ("web", {{"yarn.lock", ""}, {"package-lock.json", "{}"}, {"index.js", "1"}});
  const fs::path destination = dest_.path() / "new" / "place";  // made by the request
  const auto started = clone(url, destination, "app", "");
  const auto* id = protocol::record_of<ResponseKind::BlueprintCloneStarted>(started);
  ASSERT_NE(id, nullptr) << answer(started);
  EXPECT_EQ(id->clone_id, "app");

  protocol::BlueprintCloneCompleteData done;
  EXPECT_EQ(events_of("app", &done), (std::vector<std::string>{"cloning 10", "setup 40", "installing 50",
                                                               "customizing 75", "finishing 90", "complete"}));
  const fs::path project = destination / "app";
  EXPECT_EQ(done.project_path, project.string());
  EXPECT_EQ(status("app"), "done: Project created successfully!");
  EXPECT_EQ(calls(), "yarn install --ignore-scripts|" + project.string() + "\n");
  // the template's history is gone: a repository of its own, without commits
  EXPECT_TRUE(fs::is_directory(project / ".git"));
  EXPECT_TRUE(fs::exists(project / "index.js"));
  EXPECT_FALSE(git(project, {"rev-parse", "--verify", "-q", "HEAD"}).status.success());
  // saved at once, and listed under the id the event gave
  const std::string registry = testkit::read_file(d_->home().path() / ".corvanta/project_registry.json");
  EXPECT_NE(registry.find("\"" + done.project_id + "\""), std::string::npos) << registry;
  EXPECT_NE(registry.find(q(project.string())), std::string::npos) << registry;

  EXPECT_EQ(answer(clone(url, destination, "app")), "409 Directory already exists: " + project.string());
  for (const char* name : {"../x", "a/b", "..", "/abs"})
    EXPECT_EQ(answer(clone(url, destination, name)), "400 Project name must be a single folder name") << name;
  EXPECT_FALSE(fs::exists(destination.parent_path() / "x"));
  EXPECT_EQ(answer(clone(url, destination, "")), "400 Project name cannot be empty");
  EXPECT_EQ(answer(clone(url, project / "index.js", "b")), "400 Destination path is not a directory");
  EXPECT_EQ(status("nothing"), "404 No clone operation found for id: nothing");
}

TEST_F(BlueprintsDaemon, ACloneThatFailsEndsTheOperationAndLeavesNoFolderMadeForIt) {
  const fs::path destination = dest_.path() / "made" / "by" / "client";
  const auto started = clone((repos_.path() / "missing.git").string(), destination, "broken");
  ASSERT_EQ(answer(started), "BlueprintCloneStarted");
  const auto events = events_of("broken");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "cloning 10");
  EXPECT_EQ(events[1].rfind("failed: git clone failed: ", 0), 0u) << events[1];
  EXPECT_EQ(status("broken"), "error: " + events[1].substr(std::string("failed: ").size()));
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(dest_.path() / "made"));
  EXPECT_TRUE(fs::exists(dest_.path()));
}

TEST_F(BlueprintsDaemon, AFailedRegistrationFailsTheOperation) {
  const std::string url = templ("plain", {{"README.md", "hi"}});
  // a registry file that cannot be read, and so is never replaced
  const fs::path file = d_->home().path() / ".corvanta/project_registry.json";
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  ASSERT_EQ(answer(clone(url, dest_.path(), "unsaved")), "BlueprintCloneStarted");
  const auto events = events_of("unsaved");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().rfind("failed: Failed to register blueprint project: The project registry " + file.string() +
                                    " could not be read",
                                0),
            0u)
      << events.back();
  EXPECT_TRUE(fs::exists(file / "in-the-way"));
  EXPECT_EQ(status("unsaved").rfind("error: Failed to register blueprint project: ", 0), 0u);
}

TEST_F(BlueprintsDaemon, AnInstallerIsLoggedWhenItFailsAndKilledAtItsLimit) {
  const std::string url = templ("node", {{"package.json", "{}"}});
  mode("fail");
  ASSERT_EQ(answer(clone(url, dest_.path(), "failing")), "BlueprintCloneStarted");
  EXPECT_EQ(events_of("failing"),
            (std::vector<std::string>{"cloning 10", "setup 40", "installing 50", "finishing 90", "complete"}));
  EXPECT_TRUE(d_->program().wait_for_line("Package install had warnings/errors: no registry here", 5s));

  put_setting("blueprint_install_time_limit_secs", "1");
  mode("hang");
  ASSERT_EQ(answer(clone(url, dest_.path(), "hanging")), "BlueprintCloneStarted");
  const int pid = hang_pid(bin_.path() / "hang.pid");
  EXPECT_EQ(events_of("hanging"),
            (std::vector<std::string>{"cloning 10", "setup 40", "installing 50", "finishing 90", "complete"}));
  EXPECT_TRUE(gone_within(pid, 20s)) << "the installer's child outlived its limit";
}

TEST_F(BlueprintsDaemon, AStalledCloneFailsAtItsLimit) {
  // a git whose clone never ends, as against a server that stalls
  testkit::write_file(bin_.path() / "git", std::string(R"sh(#!/bin/sh
if [ "$1" = clone ]; then sleep 300 & echo $! > "$(dirname "$0")/hang.pid"; wait; fi
exec )sh") + real_git() + " \"$@\"\n");
  fs::permissions(bin_.path() / "git", fs::perms::owner_all);
  put_setting("blueprint_clone_time_limit_secs", "1");
  ASSERT_EQ(answer(clone("https://example.invalid/t.git", dest_.path(), "stalled")), "BlueprintCloneStarted");
  const int pid = hang_pid(bin_.path() / "hang.pid");
  EXPECT_EQ(events_of("stalled"),
            (std::vector<std::string>{"cloning 10", "failed: git clone failed: timed out after 1 s"}));
  EXPECT_EQ(status("stalled"), "error: git clone failed: timed out after 1 s");
  EXPECT_TRUE(gone_within(pid, 20s)) << "the clone outlived its limit";
}

TEST_F(BlueprintsDaemon, AnInstallerRunningAtShutdownIsEnded) {
  const std::string url = templ("node", {{"package.json", "{}"}});
  mode("hang");
  ASSERT_EQ(answer(clone(url, dest_.path(), "stopped")), "BlueprintCloneStarted");
  const int pid = hang_pid(bin_.path() / "hang.pid");
  ASSERT_TRUE(alive(pid));
  ::kill(d_->program().pid(), SIGTERM);
  ASSERT_TRUE(d_->program().wait_exit(testkit::Daemon::kWait));
  EXPECT_TRUE(gone_within(pid, 20s)) << "the installer's child outlived the daemon";
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
