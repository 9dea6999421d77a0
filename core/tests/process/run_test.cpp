#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "process_helpers.h"

namespace corvanta::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command bash(std::string script) { return Command("bash", {"-c", std::move(script)}); }

TEST(ProcessRun, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string describe;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -TERM $$", {-1, SIGTERM}, "killed by signal 15 (Terminated)"},
      {"kill -KILL $$", {-1, SIGKILL}, "killed by signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = run(bash(c.script));
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.status.describe(), c.describe);
    EXPECT_EQ(r.status.success(), c.expected.code == 0);
    EXPECT_FALSE(r.timed_out);
  }
}

// A program under a tighter mask of its own starts its children under
// the mask it names; named none, a child has the program's.
TEST(ProcessRun, AChildTakesTheMaskSetForChildren) {
  const mode_t old_umask = ::umask(077);
  set_child_umask(022);
  const Result given = run(bash("umask"));
  set_child_umask(std::nullopt);
  const Result own = run(bash("umask"));
  ::umask(old_umask);
  EXPECT_EQ(given.out, "0022\n");
  EXPECT_EQ(own.out, "0077\n");
}

TEST(ProcessRun, CapturesMegabytesOnBothStreamsWithoutBlocking) {
  // stderr is filled first and far past a pipe's buffer: a runner that read
  // stdout alone would never see the child exit
  Result r = run(bash("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(r.status.success()) << r.status.describe();
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
  EXPECT_EQ(r.out, std::string(1 << 20, 'o'));
}

TEST(ProcessRun, FeedsInputAndClosesStdinOtherwise) {
  Command cat("cat");
  cat.input = std::string("first\nsecond\0third", 18);
  Result fed = run(cat);
  EXPECT_EQ(fed.out, std::string("first\nsecond\0third", 18));

  // without input stdin is empty, so cat ends at once instead of waiting
  Result empty = run(Command("cat"));
  EXPECT_TRUE(empty.status.success());
  EXPECT_EQ(empty.out, "");

  // a child that never reads its input still ends cleanly
  Command ignores = bash("exit 4");
  ignores.input = std::string(4 << 20, 'x');
  EXPECT_EQ(run(ignores).status.code, 4);
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  Command cmd = bash("sleep 1000 & echo $!; wait");
  // long enough for a loaded machine to get bash to its echo
  cmd.time_limit = 1s;
  Result r = run(cmd);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  ASSERT_FALSE(r.out.empty()) << "bash did not get to start its job";
  int sleeper = std::stoi(r.out);
  EXPECT_TRUE(test::wait_gone(sleeper)) << "sleep " << sleeper << " outlived the time limit";
}

TEST(ProcessRun, AStopKillsTheWholeGroup) {
  const testkit::TempDir dir;
  const fs::path started = dir / "started";
  Command cmd = bash("sleep 1000 & echo $! > " + started.string() + "; wait");
  std::stop_source stop;
  std::thread stopper([&] {
    // once bash has started its job
    while (!fs::exists(started) || fs::file_size(started) == 0) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  Result r = run(cmd, stop.get_token());
  stopper.join();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_TRUE(test::wait_gone(std::stoi(testkit::read_file(started)))) << "the job outlived the stop";
  // a stop requested before the start: killed at once
  EXPECT_EQ(run(bash("sleep 1000"), stop.get_token()).status.signal, SIGKILL);
}

TEST(ProcessRun, LeavesNothingBehindWhenTheChildLeftABackgroundJob) {
  // the background job keeps stdout open; the output is read until the
  // drain window closes and the job is killed before run returns
  Command cmd = bash("sleep 1000 & echo $!");
  cmd.output_drain = 100ms;
  Result r = run(cmd);
  ASSERT_TRUE(r.status.success()) << r.status.describe();
  int sleeper = std::stoi(r.out);
  EXPECT_TRUE(test::wait_gone(sleeper));
}

TEST(ProcessRun, WhatTheChildWroteBeforeItEndedIsReadWholeWhileAJobItLeftHoldsTheOutput) {
  // the drain closes the pipes only once nothing is left unread in them,
  // even with no drain time at all: the last 60,000 bytes are still in
  // the pipe when the child ends
  Command cmd = bash("sleep 1000 & echo $!; head -c 60000 /dev/zero | tr '\\0' x");
  cmd.output_drain = 0ms;
  Result r = run(cmd);
  ASSERT_TRUE(r.status.success()) << r.status.describe();
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(nl + 1), std::string(60000, 'x'));
  EXPECT_TRUE(test::wait_gone(std::stoi(r.out.substr(0, nl))));
}

TEST(ProcessRun, RunsInTheWorkingFolder) {
  testkit::TempDir dir;
  fs::create_directories(dir / "sub");
  testkit::write_file(dir / "sub" / "tool.sh", "#!/bin/sh\necho \"tool in $(pwd -P)\"\n");
  fs::permissions(dir / "sub" / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);

  Command cmd("./tool.sh");
  cmd.cwd = dir / "sub";
  Result r = run(cmd);
  EXPECT_EQ(r.out, "tool in " + fs::canonical(dir / "sub").string() + "\n");
}

TEST(ProcessRun, StartFailuresAreClearErrors) {
  testkit::TempDir dir;
  testkit::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Command cmd;
    std::string message;
  };
  Command in_missing_folder("true");
  in_missing_folder.cwd = dir / "gone";
  Command no_path_hit("corvanta-no-such-program");
  Command clean_env_still_finds_true("true");
  clean_env_still_finds_true.env = Environment::clean();
  const Case cases[] = {
      {no_path_hit, "program not found: corvanta-no-such-program"},
      {Command((dir / "missing").string()), "program not found: " + (dir / "missing").string()},
      {Command(""), "program not found: (empty name)"},
      {in_missing_folder, "working folder not found: " + (dir / "gone").string()},
      {Command((dir / "not-executable").string()),
       "cannot start " + (dir / "not-executable").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(c.cmd);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(run(clean_env_still_finds_true).status.success());
}

TEST(ProcessEnvironment, InheritedDropsSecretsUnlessPassed) {
  testkit::ScopedEnv key("CORVANTA_TEST_API_KEY", "sk-1");
  testkit::ScopedEnv token("GITHUB_TOKEN", "ghp-2");
  testkit::ScopedEnv auth("AUTH_TOKEN", "a-3");
  testkit::ScopedEnv secret("WEBHOOK_SECRET", "s-4");
  testkit::ScopedEnv plain("CORVANTA_TEST_PLAIN", "kept");

  Command env_cmd("env");
  std::string seen = run(env_cmd).out;
  EXPECT_NE(seen.find("CORVANTA_TEST_PLAIN=kept\n"), std::string::npos);
  for (const char* gone : {"CORVANTA_TEST_API_KEY=", "GITHUB_TOKEN=", "AUTH_TOKEN=", "WEBHOOK_SECRET="}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone;
  }

  env_cmd.env.pass("GITHUB_TOKEN").pass("CORVANTA_TEST_UNSET_VARIABLE").set("EXTRA", "1").unset("CORVANTA_TEST_PLAIN");
  seen = run(env_cmd).out;
  EXPECT_NE(seen.find("GITHUB_TOKEN=ghp-2\n"), std::string::npos);
  EXPECT_NE(seen.find("EXTRA=1\n"), std::string::npos);
  EXPECT_EQ(seen.find("CORVANTA_TEST_PLAIN="), std::string::npos);
  EXPECT_EQ(seen.find("CORVANTA_TEST_API_KEY="), std::string::npos);
  EXPECT_EQ(seen.find("CORVANTA_TEST_UNSET_VARIABLE"), std::string::npos);
}

TEST(ProcessRun, CaptureLimitKeepsTheStartOfEachStream) {
  Command c = bash("head -c 200000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; echo done");
  c.capture_limit = 1000;
  const Result r = run(c);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, std::string(1000, 'o'));
  EXPECT_EQ(r.err, std::string(1000, 'e'));
}

TEST(ProcessRun, CaptureTailKeepsTheEndBesideTheStart) {
  struct Case {
    std::string script;
    std::string out, out_tail;
    std::uint64_t out_bytes;
  };
  const Case cases[] = {
      // a flood: head, tail, and the count of all of it
      {"printf H; head -c 300000 /dev/zero | tr '\\0' x; printf T", "H" + std::string(9, 'x'),
       std::string(9, 'x') + "T", 300002},
      // short enough that head and tail together are the whole stream
      {"printf abcdefghijklmnop", "abcdefghij", "klmnop", 16},
      {"printf abc", "abc", "", 3},
  };
  for (const auto& c : cases) {
    Command cmd = bash(c.script);
    cmd.capture_limit = 10;
    cmd.capture_tail = 10;
    const Result r = run(cmd);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.out_tail, c.out_tail) << c.script;
    EXPECT_EQ(r.out_bytes, c.out_bytes) << c.script;
    EXPECT_EQ(r.err_bytes, 0u);
  }
}

TEST(ProcessEnvironment, CleanHasOnlyWhatIsSet) {
  Command env_cmd("env");
  env_cmd.env = Environment::clean();
  env_cmd.env.set("ONLY", "this one").set("EMPTY", "");
  EXPECT_EQ(run(env_cmd).out, "EMPTY=\nONLY=this one\n");
}

// Descriptors held without close-on-exec (as Asio holds its sockets) never
// reach a child: a child listing its own descriptors finds its standard
// streams and its own handle on the listing, nothing else.
TEST(ProcessRun, AChildGetsNoDescriptorBeyondItsStandardStreams) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  testkit::TempDir dir;
  const int file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);

  const Result r = run(Command("ls", {"-l", "/proc/self/fd"}));
  ::close(listener);
  ::close(file);
  ASSERT_TRUE(r.status.success()) << r.err;
  std::vector<std::string> standard, others;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "lrwx------ 1 u g 64 Dec 17 16:45 3 -> socket:[123]"
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(name, arrow - name));
    const std::string target = line.substr(arrow + 4);
    const bool own_listing = target.starts_with("/proc/") && target.ends_with("/fd");
    if (fd <= 2) {
      standard.push_back(line.substr(name));
    } else if (!own_listing) {
      others.push_back(line.substr(name));
    }
  }
  EXPECT_EQ(standard.size(), 3u) << r.out;
  EXPECT_TRUE(others.empty()) << r.out;
}

TEST(ProcessEnvironment, SecretNames) {
  const std::pair<const char*, bool> cases[] = {
      {"ANTHROPIC_API_KEY", true},
      {"openai_api_key", true},
      {"GITHUB_TOKEN", true},
      {"AUTH_TOKEN", true},
      {"TOKEN", true},
      {"GITHUB_WEBHOOK_SECRET", true},
      {"STRIPE_SECRET_KEY", true},
      {"DB_PASSWORD", true},
      {"CORVANTA_GITHUB_PAT", true},
      {"PATH", false},
      {"HOME", false},
      {"TOKENIZER_MODE", false},
      {"MY_TOKENS", false},
      {"MINIMAX_USE_OPENAI", false},
      {"XTOKEN", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_name(name), secret) << name;
}

// What model tools and their MCP servers do not get: every name that holds a
// credential by convention; everything else of the user's is kept.
TEST(ProcessEnvironment, CredentialNames) {
  const std::pair<const char*, bool> cases[] = {
      {"AZURE_OPENAI_KEY", true},
      {"STRIPE_KEY", true},
      {"ssh_key", true},
      {"KEY", true},
      {"ANTHROPIC_API_KEY", true},
      {"GITHUB_TOKEN", true},
      {"CLIENT_SECRET", true},
      {"SMTP_PASSWORD", true},
      {"MYSQL_PASSWD", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"SLACK_WEBHOOK_URL", true},
      {"DISCORD_WEBHOOK_URL", true},
      {"CORVANTA_GITHUB_PAT", true},
      {"DATABASE_URL", false},
      {"JAVA_HOME", false},
      {"GOPATH", false},
      {"PATH", false},
      {"KEYBOARD_LAYOUT", false},
      {"MONKEY", false},
      {"HOTKEYS", false},
      {"PUBLIC_KEY_PATH", false},
      {"WEBHOOK_URLS", false},
      {"SECRETARY", false},
  };
  for (const auto& [name, credential] : cases) EXPECT_EQ(is_credential_name(name), credential) << name;
}

TEST(ProcessEnvironment, WithoutCredentialsKeepsTheUsersOtherVariables) {
  testkit::ScopedEnv azure("AZURE_OPENAI_KEY", "az-1");
  testkit::ScopedEnv hook("SLACK_WEBHOOK_URL", "https://hooks.example/x");
  testkit::ScopedEnv creds("GOOGLE_APPLICATION_CREDENTIALS", "/keys/sa.json");
  testkit::ScopedEnv db("DATABASE_URL", "postgres://localhost/app");
  testkit::ScopedEnv java("JAVA_HOME", "/opt/jdk");

  Command env_cmd("env");
  env_cmd.env = Environment::without_credentials();
  std::string seen = run(env_cmd).out;
  for (const char* kept : {"DATABASE_URL=postgres://localhost/app\n", "JAVA_HOME=/opt/jdk\n", "PATH="}) {
    EXPECT_NE(seen.find(kept), std::string::npos) << kept;
  }
  for (const char* gone : {"AZURE_OPENAI_KEY=", "SLACK_WEBHOOK_URL=", "GOOGLE_APPLICATION_CREDENTIALS="}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone;
  }
  // a tool's own key is handed over on purpose
  env_cmd.env.pass("AZURE_OPENAI_KEY");
  seen = run(env_cmd).out;
  EXPECT_NE(seen.find("AZURE_OPENAI_KEY=az-1\n"), std::string::npos);
}

// A child held to what it may execute still links and renames across
// folders as without the restriction (git-lfs moves its objects from one
// folder to another); what it may not execute stays refused.
TEST(ProcessRun, AChildHeldToItsProgramsLinksAcrossFolders) {
  if (!exec_restriction_available()) GTEST_SKIP() << "this kernel offers no execute restriction";
  testkit::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "f") << "x";
  std::vector<fs::path> allowed;
  for (const char* program : {"/usr/bin/ln", "/bin/ln"})
    if (fs::exists(program)) allowed.push_back(fs::canonical(program));
  ASSERT_FALSE(allowed.empty()) << "no ln";
  // the loader every dynamic program names
  for (const char* folder : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) allowed.emplace_back(folder);
  Command ln("ln", {(dir / "a" / "f").string(), (dir / "b" / "f").string()});
  ln.exec_only = allowed;
  const Result linked = run(ln);
  EXPECT_TRUE(linked.status.success()) << linked.err;
  EXPECT_TRUE(fs::exists(dir / "b" / "f"));
  Command sh("sh", {"-c", "true"});
  sh.exec_only = allowed;
  bool ran = false;
  try {
    ran = run(sh).status.success();
  } catch (const Error&) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvanta::process
