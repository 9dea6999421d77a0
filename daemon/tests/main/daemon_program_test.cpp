// The daemon program as a child with a temporary HOME and free ports.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <csignal>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "main/args.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/client.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/ws_client.h"

using namespace std::chrono_literals;
using corvanta::testkit::Program;
using corvanta::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 20s;

std::map<std::string, std::string> env_for(const TempDir& home, std::map<std::string, std::string> more = {}) {
  more["HOME"] = home.path().string();
  more["NO_COLOR"] = "1";
  // the speech set-up never reaches the real release: a closed local port
  // fails it at once (on a loaded machine the real address held it open
  // through the stop)
  more.emplace("CORVANTA_TTS_RELEASE_URL", "http://127.0.0.1:9");
  return more;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The port a start line names ("... on http://127.0.0.1:PORT"); 0 when the
// line does not come.
std::uint16_t logged_port(Program& daemon, const std::string& prefix) {
  const auto line = daemon.wait_for_line(prefix, kWait);
  if (!line) return 0;
  return static_cast<std::uint16_t>(std::stoul(line->substr(line->find(prefix) + prefix.size())));
}

// A daemon on a port p picked here, whose health server takes the default
// p + 1. Another test may take either port before the daemon binds it, so
// a start that finds one in use is tried again on another pair.
std::unique_ptr<Program> start_on_free_pair(const TempDir& home, std::uint16_t& port) {
  std::unique_ptr<Program> daemon;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = corvanta::testkit::free_port_pair();
    daemon = std::make_unique<Program>(Program::daemon_path(), std::vector<std::string>{"--port", std::to_string(port)},
                                       env_for(home));
    if (daemon->wait_for_line("Health server listening", kWait) ||
        daemon->output().find("Address already in use") == std::string::npos) {
      break;
    }
  }
  return daemon;
}

}  // namespace

TEST(DaemonCommandLine, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in stdout for status 0, stderr otherwise
  };
  const Case cases[] = {
      {{"-h"}, 0, "Corvanta WebSocket daemon server\n"},
      {{"--help"}, 0, "      --health-port <HEALTH_PORT>  HTTP health/API listen port (defaults to WS port + 1)\n"},
      {{"--port", "65536"}, 2, "error: invalid value '65536' for '--port <PORT>'"},
      {{"--port=-1"}, 2, "error: invalid value '-1' for '--port <PORT>'"},
      {{"--port", "1", "--port", "2"}, 2, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"--port"}, 2, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"--verbose"}, 2, "error: unexpected argument '--verbose' found"},
      {{"stray"}, 2, "For more information, try '--help'."},
      {{"--auth-token", " \t "},
       2,
       "error: invalid value ' \t ' for '--auth-token <AUTH_TOKEN>': the token must not be empty or blank\n"},
      {{"--auth-token="}, 2, "error: invalid value '' for '--auth-token <AUTH_TOKEN>': the token must not be empty"},
  };
  TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program p(Program::daemon_path(), c.args, env_for(home));
    const auto status = p.wait_exit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.status);
    const std::string out = joined(c.status == 0 ? p.stdout_lines() : p.stderr_lines());
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  // nothing was started: not even the daemon folder
  EXPECT_FALSE(fs::exists(home / ".corvanta"));
}

TEST(DaemonCommandLine, PortsAndAddresses) {
  using corvanta::daemon::main::parse_args;
  const auto def = parse_args({"corvanta-daemon"});
  ASSERT_TRUE(def.args);
  EXPECT_EQ(def.args->port, 63210);
  EXPECT_FALSE(def.args->health_port);
  EXPECT_EQ(def.args->host, "127.0.0.1");
  const auto given = parse_args({"d", "--port=8080", "--health-port", "9000", "--data-dir", "/x"});
  ASSERT_TRUE(given.args);
  EXPECT_EQ(given.args->port, 8080);
  EXPECT_EQ(given.args->health_port, 9000);
  EXPECT_EQ(given.args->data_dir, "/x");

  using corvanta::daemon::main::parse_socket_address;
  for (const char* ok : {"127.0.0.1:0", "0.0.0.0:65535", "[::1]:8080"}) EXPECT_TRUE(parse_socket_address(ok)) << ok;
  for (const char* bad : {"localhost:80", "::1:80", "127.0.0.1:65536", "127.0.0.1", "1.2.3:4"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

TEST(DaemonStartUp, FailsWithStatus1BeforeServing) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* error;
    bool started;  // "Starting Corvanta daemon" was logged
  };
  const Case cases[] = {
      {{"--host", "localhost"}, {}, "Error: invalid socket address syntax", true},
      {{"--port", "65535"}, {}, "Error: the WebSocket port 65535 leaves no port for the health server", true},
      {{}, {{"SENTRY_DSN", "garbage"}}, "Error: invalid value for DSN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir home;
    Program p(Program::daemon_path(), c.args, env_for(home, c.env));
    const auto status = p.wait_exit(kWait);
    ASSERT_TRUE(status) << p.output();
    EXPECT_EQ(status->code, 1) << p.output();
    EXPECT_NE(joined(p.stderr_lines()).find(c.error), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("Starting Corvanta daemon v0.3.4") != std::string::npos, c.started);
  }
}

TEST(DaemonStartUp, ServesUntilSigtermAndASecondDaemonCannotBind) {
  TempDir home;
  std::uint16_t port = 0;
  const std::unique_ptr<Program> started = start_on_free_pair(home, port);
  Program& daemon = *started;
  const std::vector<std::string> args = {"--port", std::to_string(port)};
  ASSERT_TRUE(daemon.wait_for_line("Health server listening on http://127.0.0.1:" + std::to_string(port + 1), kWait))
      << daemon.output();
  const std::string out = daemon.output();
  EXPECT_NE(out.find("INFO corvanta_daemon::main: Starting Corvanta daemon v0.3.4"), std::string::npos) << out;
  EXPECT_NE(out.find("Local token available (length: 43)"), std::string::npos);
  EXPECT_NE(out.find("WebSocket server listening on ws://127.0.0.1:" + std::to_string(port)), std::string::npos);
  for (const char* name : {"daemon.token", "daemon.secret"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home / ".corvanta" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(fs::file_size(home / ".corvanta" / "daemon.token"), 43u);
  EXPECT_EQ(fs::file_size(home / ".corvanta" / "daemon.secret"), 64u);

  // a WebSocket connection is admitted and counted
  EXPECT_TRUE(daemon.wait_for_port(port, kWait));
  EXPECT_TRUE(daemon.wait_for_line("New connection from 127.0.0.1:", kWait)) << daemon.output();

  // same ports: it starts, cannot bind, says so and fails. Its databases
  // and search index live elsewhere: on the first daemon's, start-up would
  // already stop at the search index, which a live daemon holds.
  {
    TempDir other_config;
    Program second(Program::daemon_path(), args, env_for(home, {{"XDG_CONFIG_HOME", other_config.path().string()}}));
    const auto status = second.wait_exit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << second.output();
    const std::string out2 = second.output();
    EXPECT_NE(out2.find("ERROR corvanta_daemon::main: WebSocket server error: "), std::string::npos) << out2;
    EXPECT_EQ(out2.find("Generated new"), std::string::npos) << "the files of the first start are kept";
  }

  const auto status = daemon.stop();
  EXPECT_EQ(status.code, 0) << status.describe();
  EXPECT_NE(daemon.output().find("Shutdown signal received — exiting"), std::string::npos);
}

// A listener that cannot bind, or a log file that cannot be opened, ends
// start-up with status 1 saying which and why, and nothing serves.
TEST(DaemonStartUp, AListenerOrLogFileThatCannotOpenEndsStartUp) {
  const corvanta::testkit::HttpServer taken;  // a port some other program listens on
  const std::string port = std::to_string(taken.port());
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;   // on standard error
    std::string logged;  // an ERROR line before it, when one comes
  };
  const Case cases[] = {
      {{"--port", port, "--health-port", "0"},
       {},
       "Error: cannot listen on 127.0.0.1:" + port + ": Address already in use\n",
       "ERROR corvanta_daemon::main: WebSocket server error: Address already in use"},
      {{"--port", "0", "--health-port", port},
       {},
       "Error: cannot listen on 127.0.0.1:" + port + ": Address already in use\n",
       "ERROR corvanta_daemon::main: Health server error: Address already in use"},
      {{"--port", "0"},
       {{"CORVANTA_LOG_FILE", home.path().string()}},
       "Error: Cannot open " + home.path().string() + ": Is a directory\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Program p(Program::daemon_path(), c.args, env_for(home, c.env));
    const auto status = p.wait_exit(kWait);
    ASSERT_TRUE(status) << p.output();
    EXPECT_EQ(status->code, 1) << p.output();
    EXPECT_NE(joined(p.stderr_lines()).find(c.error), std::string::npos) << p.output();
    if (!c.logged.empty()) {
      EXPECT_NE(p.output().find(c.logged), std::string::npos) << p.output();
    }
    EXPECT_EQ(p.output().find("server listening on"), std::string::npos) << p.output();
  }
}

TEST(DaemonStartUp, AuthTokenOptionIsTheLocalToken) {
  TempDir home;
  const std::string token = "given-on-the-command-line";
  Program daemon(Program::daemon_path(), {"--port", "0", "--auth-token", token}, env_for(home));
  const std::uint16_t health_port = logged_port(daemon, "Health server listening on http://127.0.0.1:");
  ASSERT_NE(health_port, 0) << daemon.output();
  EXPECT_NE(daemon.output().find(fmt::format("Local token available (length: {})", token.size())), std::string::npos);

  const std::string url = fmt::format("http://127.0.0.1:{}/shutdown", health_port);
  const corvanta::http::Client client;
  const std::string file_token = corvanta::testkit::read_file(home / ".corvanta" / "daemon.token");
  // every route takes the given token, and only that one
  const std::string webhook = fmt::format("http://127.0.0.1:{}/webhook", health_port);
  const std::string submission = R"({"prompt":"p","project_id":"x","source":"s"})";
  EXPECT_EQ(client.post(webhook).header("Authorization", "Bearer " + file_token).json(submission).send().status, 401);
  EXPECT_EQ(client.post(webhook).header("Authorization", "Bearer " + token).json(submission).send().status, 200);
  EXPECT_EQ(client.post(url).header("Authorization", "Bearer " + file_token).send().status, 401);
  EXPECT_EQ(client.post(url).header("Authorization", "Bearer " + token).send().status, 200);
  const auto status = daemon.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Both ports picked by the daemon when it binds them: a port picked here
// could be taken by a parallel test first.
std::vector<std::string> free_ports_args() { return {"--port", "0", "--health-port", "0"}; }

// A FIFO or a link to /dev/zero in place of one of the daemon's files:
// start-up never waits on it. A JSON file is moved aside with the loader's
// warning and the daemon serves; a key file ends start-up with status 1,
// naming the file.
TEST(DaemonStartUp, SpecialFilesInPlaceOfItsFilesNeverStallStartUp) {
  struct Case {
    std::string file;
    const char* warning;  // nullptr: a key file
  };
  const Case cases[] = {
      {"providers.json", "WARN corvanta_daemon::main: Failed to load provider config from ~/.corvanta/providers.json"},
      {"project_registry.json",
       "WARN corvanta_daemon::main: Failed to load project registry from ~/.corvanta/project_registry.json"},
      {"project_colors.json",
       "WARN corvanta_daemon::main: Failed to load project colors from ~/.corvanta/project_colors.json"},
      {"daemon.token", nullptr},
      {"daemon.secret", nullptr},
  };
  for (const Case& c : cases) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(c.file + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      TempDir home;
      const fs::path path = home / ".corvanta" / c.file;
      fs::create_directories(path.parent_path());
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
      Program daemon(Program::daemon_path(), free_ports_args(), env_for(home));
      if (c.warning == nullptr) {
        const auto status = daemon.wait_exit(kWait);
        ASSERT_TRUE(status) << "start-up did not end\n" << daemon.output();
        EXPECT_EQ(status->code, 1) << daemon.output();
        EXPECT_NE(joined(daemon.stderr_lines()).find("Error: cannot read " + path.string() + ": not a regular file"),
                  std::string::npos)
            << daemon.output();
        EXPECT_EQ(daemon.output().find("Generated new " + std::string(c.file == "daemon.token" ? "local" : "JWT")),
                  std::string::npos)
            << "the entry is left for the user";
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        continue;
      }
      ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << "start-up did not complete\n"
                                                                          << daemon.output();
      const std::string out = daemon.output();
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
      EXPECT_NE(out.find("The file that failed to load was moved to " + path.string() + ".bak."), std::string::npos)
          << out;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      const auto stopped = daemon.stop();
      EXPECT_EQ(stopped.code, 0) << daemon.output();
    }
  }
}

// kill -9 during an atomic write leaves a hidden temporary file holding the
// whole new content (a token, the secret, API keys): the next start removes
// those of its own files, and nothing else.
TEST(DaemonStartUp, StaleTemporaryFilesOfItsFilesAreRemoved) {
  TempDir home;
  const fs::path dir = home / ".corvanta";
  const std::vector<std::string> stale = {".daemon.token.tmp-Ab12Cd", ".daemon.secret.tmp-x9Y8z7",
                                          ".providers.json.tmp-Q1w2E3", ".project_registry.json.tmp-aaaaaa",
                                          ".project_colors.json.tmp-ZZZZZZ"};
  const std::vector<std::string> kept = {".notes.json.tmp-Ab12Cd", ".daemon.token.tmp-Ab12C", "daemon.token.tmp-Ab12Cd"};
  for (const auto& name : stale) corvanta::testkit::write_file(dir / name, "a secret from an interrupted write");
  for (const auto& name : kept) corvanta::testkit::write_file(dir / name, "not a file of the daemon's writer");

  Program daemon(Program::daemon_path(), free_ports_args(), env_for(home));
  ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
  const std::string out = daemon.output();
  for (const auto& name : stale) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_NE(
        out.find((dir / name).string() + (name.starts_with(".daemon.") ? "\" " : " ") + "left by an interrupted write"),
        std::string::npos)
        << name << "\n"
        << out;
  }
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(daemon.stop().code, 0);
}

// Files found readable by others are made owner-only when they are read,
// not only at the next save, and the log says so.
TEST(DaemonStartUp, WideKeyFilesAreMadeOwnerOnly) {
  TempDir home;
  const fs::path dir = home / ".corvanta";
  const std::string token(43, 't');
  const std::string secret(64, 's');
  corvanta::testkit::write_file(dir / "daemon.token", token);
  corvanta::testkit::write_file(dir / "daemon.secret", secret);
  corvanta::testkit::write_file(dir / "providers.json", R"({"active_provider": "claude-max", "providers": {}})");
  for (const char* name : {"daemon.token", "daemon.secret", "providers.json"}) {
    ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
  }

  Program daemon(Program::daemon_path(), free_ports_args(), env_for(home));
  ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
  const std::string out = daemon.output();
  for (const char* name : {"daemon.token", "daemon.secret", "providers.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_NE(out.find((dir / name).string()), std::string::npos) << name;
  }
  EXPECT_NE(out.find("WARN corvanta_daemon::auth: \"" + (dir / "daemon.token").string() +
                     "\" was readable by others (mode 0644); its mode is now 0600"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN corvanta_daemon::main: " + (dir / "providers.json").string() +
                     " was readable by others (mode 0644); its mode is now 0600"),
            std::string::npos)
      << out;
  // the files were kept, not replaced
  EXPECT_EQ(out.find("Generated new"), std::string::npos) << out;
  EXPECT_EQ(corvanta::testkit::read_file(dir / "daemon.token"), token);
  EXPECT_EQ(corvanta::testkit::read_file(dir / "daemon.secret"), secret);
  EXPECT_EQ(daemon.stop().code, 0);
}

// A --data-dir that exists is the user's: a team's shared folder (2775,
// with a file of the team's) and the home folder itself keep their modes,
// and the start-up log says once that others can reach them; the daemon's
// files in them are private all the same. One the daemon makes is 0700.
TEST(DaemonStartUp, AnExistingDataFolderKeepsItsModeAndANewOneIsPrivate) {
  const corvanta::testkit::ScopedUmask mask(022);
  struct Case {
    const char* name;
    std::string folder;  // relative to HOME; "" is HOME itself
    unsigned mode;       // set before the start; 0: the folder is missing
    unsigned after;
  };
  const Case cases[] = {
      {"a team's shared folder", "team", 02775, 02775},
      {"the home folder", "", 0755, 0755},
      {"a folder the daemon makes", "fresh/data", 0, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path data = c.folder.empty() ? home.path() : home / c.folder;
    if (c.mode != 0) {
      fs::create_directories(data);
      corvanta::testkit::write_file(data / "plan.txt", "the team's plan");
      ASSERT_EQ(::chmod((data / "plan.txt").c_str(), 0664), 0);
      ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    }
    std::vector<std::string> args = free_ports_args();
    args.insert(args.end(), {"--data-dir", data.string()});
    Program daemon(Program::daemon_path(), args, env_for(home));
    ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    if (c.mode != 0) {
      ASSERT_EQ(::stat((data / "plan.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0664u);
    } else {
      ASSERT_EQ(::stat(data.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    ASSERT_EQ(::stat((data / "corvanta.db").c_str(), &st), 0) << daemon.output();
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(daemon.stop().code, 0);
    const std::string out = daemon.output();
    const std::string said = "WARN corvanta_daemon::main: The data folder \"" + data.string() + "\" is open to others";
    std::size_t times = 0;
    for (std::size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) ++times;
    EXPECT_EQ(times, c.mode != 0 ? 1u : 0u) << out;
  }
}

TEST(DaemonCrash, AFatalSignalLeavesAResolvableReportThatTheNextStartSends) {
  corvanta::testkit::HttpServer service;
  service.route("POST", "/api/42/envelope/", corvanta::testkit::HttpResponse::json(200, R"({"id":"x"})"));
  TempDir home;
  const auto env = env_for(home, {{"SENTRY_DSN", fmt::format("http://k@127.0.0.1:{}/42", service.port())},
                                  {"XDG_CONFIG_HOME", (home / ".config").string()}});
  const std::vector<std::string> args = free_ports_args();
  const fs::path exe = fs::canonical(Program::daemon_path());
  {
    Program daemon(exe, args, env);
    ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
    ASSERT_TRUE(service.wait_for_requests(1));  // the run's session has started
    // to the main thread, which waits in run_daemon: a signal to the process
    // may land on a pool thread whose frames are all the pool library's
    ASSERT_EQ(::syscall(SYS_tgkill, daemon.pid(), daemon.pid(), SIGSEGV), 0);
    const auto status = daemon.wait_exit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 101) << daemon.output();
    EXPECT_TRUE(daemon.wait_for_line("Crash log written to: ", kWait)) << daemon.output();
  }
  const std::string log = corvanta::testkit::read_file(home / ".config" / "corvanta" / "crash.log");
  EXPECT_NE(log.find(fmt::format("Panic: Fatal signal SIGSEGV (segmentation fault) sent by process {}\n", ::getpid())),
            std::string::npos)
      << log;

  // "Load address: 0x... <exe> build-id <hex>", and frames " N# 0x... in <exe>"
  const auto load_at = log.find("Load address: 0x");
  ASSERT_NE(load_at, std::string::npos) << log;
  const std::uintptr_t load = std::stoull(log.substr(load_at + 14), nullptr, 16);
  EXPECT_NE(log.find(" " + exe.string() + " build-id ", load_at), std::string::npos) << log;
  std::vector<std::string> offsets;
  const std::string in_exe = " in " + exe.string() + "\n";
  for (auto pos = log.find(in_exe); pos != std::string::npos; pos = log.find(in_exe, pos + 1)) {
    const auto start = log.rfind("# 0x", pos);
    const std::uintptr_t address = std::stoull(log.substr(start + 2), nullptr, 16);
    // a return address points after its call
    offsets.push_back(fmt::format("{:#x}", address - load - 1));
  }
  ASSERT_FALSE(offsets.empty()) << log;
  // the frames resolve to the daemon's own functions afterwards, by its
  // symbol table, which every build has (the optimised one has no debug
  // information): addr2line reads a copy without the debug sections, whose
  // reading in a Debug or sanitizer build was most of this test's time
  const fs::path symbols = home / "daemon-symbols";
  corvanta::process::Command strip("objcopy", {"--strip-debug", exe.string(), symbols.string()});
  const auto stripped = corvanta::process::run(strip);
  ASSERT_TRUE(stripped.status.success()) << stripped.err;
  corvanta::process::Command addr2line("addr2line", {"-f", "-C", "-e", symbols.string()});
  addr2line.args.insert(addr2line.args.end(), offsets.begin(), offsets.end());
  const auto resolved = corvanta::process::run(addr2line);
  EXPECT_TRUE(resolved.status.success()) << resolved.err;
  EXPECT_NE(resolved.out.find("corvanta::"), std::string::npos) << resolved.out;

  // the next start sends the report and ends the crashed run's session as crashed
  const std::string first = service.requests().at(0).body;
  const auto sid_at = first.find(R"("sid":")");
  ASSERT_NE(sid_at, std::string::npos) << first;
  const std::string sid = first.substr(sid_at + 7, 36);
  const std::size_t before = service.request_count();
  {
    Program daemon(exe, args, env);
    ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
    ASSERT_TRUE(service.wait_for_requests(before + 2));
    EXPECT_EQ(daemon.stop().code, 0);
  }
  std::string crash;
  for (const auto& r : service.requests()) {
    if (r.body.find(R"("type":"event")") != std::string::npos) crash = r.body;
  }
  EXPECT_NE(crash.find(R"("type":"SIGSEGV")"), std::string::npos) << crash;
  EXPECT_NE(crash.find(R"("status":"crashed")"), std::string::npos) << crash;
  EXPECT_NE(crash.find(R"("sid":")" + sid + '"'), std::string::npos) << crash;
  EXPECT_NE(crash.find(R"("code_file":")" + exe.string() + '"'), std::string::npos) << crash;
  EXPECT_TRUE(fs::is_empty(home / ".config" / "corvanta" / "crash-pending"));
}

TEST(DaemonStartUp, PortZeroBindsFreePortsAndNamesThem) {
  TempDir home;
  Program daemon(Program::daemon_path(), {"--port", "0"}, env_for(home));
  // the start lines name the bound ports, not 0 (nor 1 for the health port)
  const std::uint16_t ws_port = logged_port(daemon, "WebSocket server listening on ws://127.0.0.1:");
  const std::uint16_t health_port = logged_port(daemon, "Health server listening on http://127.0.0.1:");
  ASSERT_GT(ws_port, 1024) << daemon.output();
  ASSERT_GT(health_port, 1024) << daemon.output();
  EXPECT_NE(ws_port, health_port);
  EXPECT_TRUE(daemon.wait_for_port(ws_port, kWait));
  const corvanta::http::Client client;
  EXPECT_EQ(client.get(fmt::format("http://127.0.0.1:{}/health", health_port)).send().status, 200);
  EXPECT_EQ(daemon.stop().code, 0);
}

TEST(DaemonStartUp, OpensAndMigratesTheStateDatabaseOrStops) {
  TempDir home;
  const std::map<std::string, std::string> env = env_for(home, {{"XDG_CONFIG_HOME", (home / "cfg").string()}});
  const fs::path file = home / "cfg" / "corvanta" / "state.db";
  {
    Program daemon(Program::daemon_path(), {"--port", "0"}, env);
    ASSERT_TRUE(daemon.wait_for_line("INFO corvanta_daemon::main: State database initialized", kWait))
        << daemon.output();
    ASSERT_TRUE(daemon.wait_for_line("WebSocket server listening on", kWait)) << daemon.output();
    SQLite::Database db(file.string());
    EXPECT_EQ(db.execAndGet("SELECT group_concat(version) FROM schema_version").getString(),
              std::to_string(corvanta::database::StateDatabase::kSchemaVersion));
    EXPECT_EQ(daemon.stop().code, 0);
  }
  // a file that is no database ends start-up, and is left as it was
  corvanta::testkit::write_file(file, std::string(2048, 'x'));
  Program daemon(Program::daemon_path(), {"--port", "0"}, env);
  const auto status = daemon.wait_exit(kWait);
  ASSERT_TRUE(status) << daemon.output();
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(joined(daemon.stderr_lines()).find("Error: Failed to open state database: file is not a database"),
            std::string::npos)
      << daemon.output();
  EXPECT_EQ(daemon.output().find("WebSocket server listening"), std::string::npos);
  EXPECT_EQ(corvanta::testkit::read_file(file), std::string(2048, 'x'));
}

TEST(DaemonStartUp, OpensTheOrchestrationDatabaseWhereDataDirSays) {
  TempDir home;
  const std::map<std::string, std::string> env = env_for(home, {{"XDG_CONFIG_HOME", (home / "cfg").string()}});
  {
    Program daemon(Program::daemon_path(), {"--port", "0"}, env);
    ASSERT_TRUE(daemon.wait_for_line("INFO corvanta_daemon::main: Using default database location", kWait))
        << daemon.output();
    ASSERT_TRUE(daemon.wait_for_line("INFO corvanta_daemon::main: Persistence stores initialized", kWait))
        << daemon.output();
    ASSERT_TRUE(daemon.wait_for_line("WebSocket server listening on", kWait)) << daemon.output();
    EXPECT_TRUE(fs::exists(home / "cfg" / "corvanta" / "orchestration.db"));
    EXPECT_EQ(daemon.stop().code, 0);
  }
  const fs::path data = home / "data";
  const fs::path file = data / "corvanta.db";
  Program daemon(Program::daemon_path(), {"--port", "0", "--data-dir", data.string()}, env);
  ASSERT_TRUE(daemon.wait_for_line("INFO corvanta_daemon::main: Using database at: " + file.string(), kWait))
      << daemon.output();
  const std::string prefix = "Health server listening on http://127.0.0.1:";
  const auto line = daemon.wait_for_line(prefix, kWait);
  ASSERT_TRUE(line) << daemon.output();
  const auto health_port = std::stoul(line->substr(line->find(prefix) + prefix.size()));
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(30000);
    EXPECT_EQ(db.execAndGet("SELECT version FROM orchestration_schema_version").getInt(), 11);
    db.exec(
        "INSERT INTO orch_sessions (id, project_path, config_json, state) VALUES "
        "('a', '/p', '{}', 'running'), ('b', '/p', '{}', 'paused'), ('c', '/p', '{}', 'recovering'), "
        "('d', '/p', '{}', 'idle'), ('e', '/p', '{}', 'stopped'), ('f', '/p', '{}', 'Running')");
  }
  const corvanta::http::Client client;
  const auto response = client.get(fmt::format("http://127.0.0.1:{}/health", health_port)).send();
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"sessions_active\":3"), std::string::npos) << response.body;
  EXPECT_EQ(daemon.stop().code, 0);

  // a file that is no database ends start-up with the error's text form,
  // once the pool's wait for a connection has run out (shortened here)
  corvanta::testkit::write_file(home / "bad" / "corvanta.db", std::string(4096, 'x'));
  auto short_wait = env;
  short_wait["CORVANTA_ORCHESTRATION_DB_TIMEOUT_SECS"] = "1";
  Program bad(Program::daemon_path(), {"--port", "0", "--data-dir", (home / "bad").string()}, short_wait);
  // within the default wait of 30 s: the setting is what ended it
  const auto status = bad.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << bad.output();
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(joined(bad.stderr_lines()).find("[5001] Database connection failed: timed out waiting for connection"),
            std::string::npos)
      << bad.output();
}

namespace {

// The lines of a file that hold `text`.
std::vector<std::string> lines_with(const fs::path& file, std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in(fs::exists(file) ? corvanta::testkit::read_file(file) : std::string());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The health port that a run names in its log file, once it does.
std::uint16_t health_port_in(const fs::path& log, Program& daemon) {
  const std::string prefix = "Health server listening on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
    const auto found = lines_with(log, prefix);
    if (!found.empty())
      return static_cast<std::uint16_t>(std::stoul(found[0].substr(found[0].find(prefix) + prefix.size())));
    std::this_thread::yield();
  }
  return 0;
}

}  // namespace

// With a log file named (as the desktop names daemon.log), the lines go
// there and not to standard output; the next start keeps the previous run's
// lines as daemon.log.1; a request is one INFO line.
TEST(DaemonLog, TheLogFileKeepsThePreviousRunAndARequestIsOneInfoLine) {
  TempDir home;
  const fs::path log = home / "daemon.log";
  const auto env = env_for(home, {{"CORVANTA_LOG_FILE", log.string()}});
  std::uint16_t first_port = 0;
  {
    Program first(Program::daemon_path(), free_ports_args(), env);
    first_port = health_port_in(log, first);
    ASSERT_NE(first_port, 0) << first.output();
    EXPECT_EQ(first.output().find("Starting Corvanta daemon"), std::string::npos) << first.output();
    EXPECT_EQ(first.stop().code, 0);
  }
  Program second(Program::daemon_path(), free_ports_args(), env);
  // the file the first run wrote is moved aside before the second writes
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(log.string() + ".1") && second.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const std::uint16_t second_port = health_port_in(log, second);
  ASSERT_NE(second_port, 0) << corvanta::testkit::read_file(log);
  const std::string first_line = fmt::format("Health server listening on http://127.0.0.1:{}", first_port);
  EXPECT_EQ(lines_with(log.string() + ".1", first_line).size(), 1u);
  EXPECT_EQ(lines_with(log.string() + ".1", "Shutdown signal received").size(), 1u);
  EXPECT_TRUE(lines_with(log, first_line).empty());
  EXPECT_EQ(lines_with(log, "Starting Corvanta daemon v0.3.4").size(), 1u);

  // a request: one INFO line names it
  const std::string ws_line = "WebSocket server listening on ws://127.0.0.1:";
  const auto listening = lines_with(log, ws_line);
  ASSERT_EQ(listening.size(), 1u);
  const auto ws_port =
      static_cast<std::uint16_t>(std::stoul(listening[0].substr(listening[0].find(ws_line) + ws_line.size())));
  corvanta::testkit::WsClient ws(ws_port);
  const std::string token = corvanta::testkit::read_file(home / ".corvanta" / "daemon.token");
  ws.send_text(corvanta::testkit::ws_request("auth-1", "Authenticate", fmt::format(R"({{"token":"{}"}})", token)));
  ASSERT_TRUE(ws.receive(kWait));
  ws.send_text(corvanta::testkit::ws_request("pingpong-1", "Ping"));
  for (;;) {
    const auto m = corvanta::testkit::read_ws_frame(ws.receive(kWait));
    if (m.id == "pingpong-1") break;
  }
  const auto request_lines = lines_with(log, "id=pingpong");
  ASSERT_EQ(request_lines.size(), 1u) << corvanta::testkit::read_file(log);
  EXPECT_NE(request_lines[0].find(" INFO "), std::string::npos) << request_lines[0];
  EXPECT_EQ(second.stop().code, 0);
}

// A stop at any moment after the daemon listens, while the speech set-up
// downloads slowly, is refused or is never answered, ends every job before
// the program exits: each stop exits 0 and leaves no crash report. (A stop
// in the first milliseconds once let the set-up start the TLS library
// after its exit handler had freed its locks.)
TEST(DaemonStop, AStopAtAnyMomentAfterListeningEndsEveryJobAndExitsCleanly) {
  corvanta::testkit::HttpServer slow;
  const std::string release = "/kokoro-onnx/releases/download/model-files-v1.0/";
  for (const char* file : {"kokoro-v1.0.int8.onnx", "voices-v1.0.bin"}) {
    slow.route_stream("GET", release + file, {{"Content-Type", "application/octet-stream"}},
                      [](const corvanta::testkit::HttpRequest&, corvanta::testkit::HttpStream& out) {
                        while (out.send(std::string(64, 'x'))) std::this_thread::sleep_for(20ms);
                      });
  }
  // a listener that never accepts: the connection is made and never answered
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  const std::string releases[] = {slow.url(), "http://127.0.0.1:9",
                                  fmt::format("http://127.0.0.1:{}", ntohs(at.sin_port))};
  std::mt19937 pick(std::random_device{}());
  // every other stop in the first 20 ms, where the set-up's first steps are
  std::uniform_int_distribution<int> after_ms(0, 500), early_ms(0, 20);
  // a longer loop by hand: CORVANTA_TEST_STOPS=500
  const char* asked = std::getenv("CORVANTA_TEST_STOPS");
  const int stops = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 45;
  for (int i = 0; i < stops; ++i) {
    const std::string& url = releases[i % 3];
    const int wait_ms = (i / 3) % 2 == 0 ? early_ms(pick) : after_ms(pick);
    SCOPED_TRACE(fmt::format("stop {} at {} ms after listening, release at {}", i, wait_ms, url));
    TempDir home;
    Program daemon(Program::daemon_path(), free_ports_args(), env_for(home, {{"CORVANTA_TTS_RELEASE_URL", url}}));
    ASSERT_TRUE(daemon.wait_for_line("Health server listening", kWait)) << daemon.output();
    // the moment of the stop is what the test varies
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    const auto stopped = daemon.stop();
    EXPECT_EQ(stopped.code, 0) << stopped.describe() << "\n" << daemon.output();
    EXPECT_FALSE(fs::exists(home / ".config" / "corvanta" / "crash.log")) << daemon.output();
    // and every database was closed: no write-ahead log is left
    for (const char* wal : {"state.db-wal", "orchestration.db-wal", "search_index/index.db-wal"}) {
      EXPECT_FALSE(fs::exists(home / ".config" / "corvanta" / wal)) << wal << "\n" << daemon.output();
    }
    if (HasFailure()) break;
  }
  ::close(silent);
}

namespace {

// What a stop asks of the daemon.
enum class StopBy { Signal, ShutdownRequest, ShutdownRoute };

// The kind of the answer to a request, or its error text.
std::string answer_of(const corvanta::protocol::WsMessage& m) {
  const auto& r = std::get<corvanta::protocol::WsResponse>(m.payload);
  if (const auto* e = r.get_if<corvanta::protocol::ErrorData>()) return "error " + e->message;
  return std::string(corvanta::protocol::response_variant_name(r.kind));
}

}  // namespace

// A clean stop, by signal, by the Shutdown request or by /shutdown, closes
// the state database, the orchestration database and the search index once
// the work that uses them has ended: no write-ahead log or shared-memory
// file is left beside any of them, and each passes SQLite's quick check.
// Right after listening too, while the start-up's own jobs still run.
TEST(DaemonStop, ACleanStopClosesEveryDatabase) {
  struct Case {
    const char* name;
    StopBy by;
    bool work;  // a project, a session and a search before the stop
  };
  const Case cases[] = {
      {"signal after work", StopBy::Signal, true},
      {"Shutdown request after work", StopBy::ShutdownRequest, true},
      {"/shutdown after work", StopBy::ShutdownRoute, true},
      {"signal right after listening", StopBy::Signal, false},
      {"/shutdown right after listening", StopBy::ShutdownRoute, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir config;
    TempDir project;
    corvanta::testkit::Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = config.path().string();
    corvanta::testkit::Daemon d(options);
    std::unique_ptr<corvanta::testkit::WsClient> ws;
    if (c.work || c.by == StopBy::ShutdownRequest) ws = d.authenticated();
    std::string session_id;
    if (c.work) {
      const auto made = d.request(*ws, "p", "CreateProject",
                                  fmt::format(R"({{"name":"shop","path":"{}"}})", project.path().string()));
      ASSERT_EQ(answer_of(made), "ProjectCreated");
      const auto& project_id =
          std::get<corvanta::protocol::WsResponse>(made.payload).get_if<corvanta::protocol::ProjectRefData>()->id;
      const auto session =
          d.request(*ws, "s", "CreateSession", fmt::format(R"({{"project_id":"{}","config":{{}}}})", project_id));
      ASSERT_EQ(answer_of(session), "SessionCreated");
      session_id =
          std::get<corvanta::protocol::WsResponse>(session.payload).get_if<corvanta::protocol::SessionIdData>()->session_id;
      ASSERT_EQ(answer_of(d.request(*ws, "g", "GetSession", fmt::format(R"({{"session_id":"{}"}})", session_id))),
                "Session");
      ASSERT_EQ(answer_of(d.request(*ws, "h", "HybridSearch", R"({"query":"shop"})")), "HybridSearchResults");
    }
    corvanta::process::ExitStatus stopped;
    switch (c.by) {
      case StopBy::Signal: stopped = d.program().stop(); break;
      case StopBy::ShutdownRequest: {
        ws->send_text(corvanta::testkit::ws_request("x", "Shutdown"));
        const auto status = d.program().wait_exit(kWait);
        ASSERT_TRUE(status) << d.program().output();
        stopped = *status;
        break;
      }
      case StopBy::ShutdownRoute: {
        const corvanta::http::Client client;
        const auto r = client.post(fmt::format("http://127.0.0.1:{}/shutdown", d.health_port()))
                           .header("Authorization", "Bearer " + d.token())
                           .send();
        ASSERT_EQ(r.status, 200) << r.body;
        const auto status = d.program().wait_exit(kWait);
        ASSERT_TRUE(status) << d.program().output();
        stopped = *status;
        break;
      }
    }
    EXPECT_EQ(stopped.code, 0) << stopped.describe() << "\n" << d.program().output();
    const fs::path data = config / "corvanta";
    for (const fs::path& db : {data / "state.db", data / "orchestration.db", data / "search_index" / "index.db"}) {
      SCOPED_TRACE(db.string());
      ASSERT_TRUE(fs::exists(db));
      for (const char* beside : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(db.string() + beside)) << beside << "\n" << d.program().output();
      }
      SQLite::Database opened(db.string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(opened.execAndGet("PRAGMA quick_check").getString(), "ok");
    }
    if (c.work) {
      // what the work wrote was kept
      SQLite::Database orchestration((data / "orchestration.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(orchestration, "SELECT count(*) FROM orch_sessions WHERE id = ?");
      q.bind(1, session_id);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getInt(), 1);
    }
  }
}
