// start_local_daemon against stand-in daemons on PATH and the real one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/launcher.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/speech_files.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
namespace fs = std::filesystem;

// A HOME with a token, an application-data folder, and a PATH that starts
// with a folder for the stand-in corvanta-daemon.
class StartTest : public ::testing::Test {
 protected:
  StartTest()
      : home_env_("HOME", home_.path().string()),
        config_env_("XDG_CONFIG_HOME", (home_ / "config").string()),
        path_env_("PATH", (home_ / "bin").string() + ":" + std::getenv("PATH")),
        gateway_env_("CORVANTA_GATEWAY_TOKEN", std::nullopt) {
    fs::create_directories(home_ / ".corvanta");
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / ".corvanta" / "daemon.token") << "tok-1\n";
  }

  void stand_in(const std::string& script) {
    const auto path = home_ / "bin" / "corvanta-daemon";
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Nowhere beside this test program: the stand-in on PATH is found.
  fs::path no_program_dir() const { return home_ / "empty"; }
  fs::path log_path() const { return home_ / "config" / "corvanta" / "daemon.log"; }

  std::string start_error() {
    try {
      start_local_daemon(no_program_dir());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(started)";
  }

  TempDir home_;
  ScopedEnv home_env_, config_env_, path_env_, gateway_env_;
};

// Answers /health on --port + 1; /shutdown writes the Authorization header it got to $STANDIN_RECORD and ends.
constexpr const char* kHealthyStandIn = R"PY(#!/usr/bin/env python3
import http.server, os, sys, threading
port = int(sys.argv[sys.argv.index("--port") + 1]) + 1
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "application/json"); self.end_headers()
        self.wfile.write(b'{"alive":true,"ready":true,"version":"stand-in","uptime_secs":1}')
    def do_POST(self):
        with open(os.environ["STANDIN_RECORD"], "w") as f: f.write(self.headers.get("Authorization", "(none)"))
        self.send_response(200); self.end_headers(); self.wfile.write(b"Shutting down")
        threading.Thread(target=self.server.shutdown).start()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Holds 127.0.0.1:port bound and not listening, so that a probe of it is
// refused and nothing else can listen there while the test runs; false when
// the port is taken. Closed with the process.
bool hold_refusing(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (fd >= 0) ::close(fd);
  return false;
}

TEST_F(StartTest, ReusesAHealthyDaemonOfThisUserAtTheAddressFound) {
  // the configured port + 11 answers: the address is that daemon's, not the
  // configured one; the port probed before it (+ 1) is held refusing, so
  // that a server of another test beside this one is never found there
  std::optional<testkit::HttpServer> daemon;
  for (int attempt = 0; attempt < 100; ++attempt) {
    daemon.emplace();
    if (hold_refusing(static_cast<std::uint16_t>(daemon->port() - 10))) break;
  }
  daemon->route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true})"));
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(daemon->port() - 11));
  auto info = start_local_daemon(no_program_dir());
  EXPECT_EQ(local_daemon_info_json(info),
            fmt::format(R"({{"address":"ws://127.0.0.1:{}","token":"tok-1","pid":null}})", daemon->port() - 1));
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_TRUE(port_of_current_user(daemon->port()));
}

TEST_F(StartTest, ExitQuotesTheLastTwentyLogLines) {
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(testkit::free_port_pair()));
  stand_in("#!/bin/bash\nfor i in $(seq 1 30); do printf 'line %d\\r\\n' $i; done\nexit 3\n");
  std::string want = "Daemon exited with status exit status: 3:";
  for (int i = 11; i <= 30; ++i) want += "\nline " + std::to_string(i);
  EXPECT_EQ(start_error(), want);
}

TEST_F(StartTest, TheDaemonGetsTheDesktopsKeysAndTheDefaultGatewayToken) {
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(testkit::free_port_pair()));
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
  ScopedEnv fallback("CORVANTA_DEFAULT_GATEWAY_TOKEN", "gw-default");
  stand_in("#!/bin/bash\necho \"key=$ANTHROPIC_API_KEY gateway=$CORVANTA_GATEWAY_TOKEN args=$*\"\nexit 1\n");
  EXPECT_EQ(start_error(), "Daemon exited with status exit status: 1:\nkey=sk-ant-test gateway=gw-default args=--port " +
                               std::string(std::getenv("CORVANTA_DAEMON_PORT")));
}

TEST_F(StartTest, NotFoundAnywhere) {
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(testkit::free_port_pair()));
  EXPECT_TRUE(start_error().starts_with("corvanta-daemon binary not found. ")) << start_error();
}

// Ten seconds unless the setting names whole seconds from 1 to 3600.
TEST(HealthLimit, TenSecondsOrTheSetting) {
  EXPECT_EQ(kDefaultHealthLimit, std::chrono::seconds(10));
  for (const auto& [setting, limit] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 10}, {"3", 3}, {"3600", 3600}, {"0", 10}, {"3601", 10}, {"2.5", 10}, {"soon", 10}}) {
    ScopedEnv env(kHealthLimitVariable, setting);
    EXPECT_EQ(health_limit(), std::chrono::seconds(limit)) << setting.value_or("unset");
  }
}

// Killed at the limit (set short here: waiting it out is the point, not its length).
TEST_F(StartTest, KilledWhenStillUnhealthyAtTheHealthLimit) {
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  ScopedEnv limit(kHealthLimitVariable, "2");
  const auto started = std::chrono::steady_clock::now();
  const auto pid_file = home_ / "pid";
  stand_in("#!/bin/bash\necho started\necho $$ > " + pid_file.string() + "\nexec sleep 60\n");
  const auto program = home_ / "bin" / "corvanta-daemon";
  EXPECT_EQ(start_error(),
            fmt::format("Daemon failed to become healthy within 2s (bin: {}, port: {})\nLog ({}):\nstarted",
                        program.string(), p, log_path().string()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "it was given its time";
  const int pid = std::stoi(testkit::read_file(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the unhealthy daemon must be gone";
}

TEST_F(StartTest, OverlappingStartsSpawnOneDaemonAndStopSendsTheBearer) {
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  ScopedEnv record("STANDIN_RECORD", (home_ / "shutdown.txt").string());
  stand_in(kHealthyStandIn);
  auto first = std::async(std::launch::async, [&] { return start_local_daemon(no_program_dir()); });
  auto second = std::async(std::launch::async, [&] { return start_local_daemon(no_program_dir()); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_NE(a.pid.has_value(), b.pid.has_value()) << "one start spawns, the other reuses";
  EXPECT_EQ(a.address, fmt::format("ws://127.0.0.1:{}", p));
  EXPECT_EQ(b.address, a.address);
  EXPECT_EQ(a.token, "tok-1");

  request_shutdown(static_cast<std::uint16_t>(p + 1), read_daemon_token());
  EXPECT_EQ(testkit::read_file(home_ / "shutdown.txt"), "Bearer tok-1");
}

// Answers /health like kHealthyStandIn, but neither /shutdown nor SIGTERM ends it.
constexpr const char* kStubbornStandIn = R"PY(#!/usr/bin/env python3
import http.server, signal, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port = int(sys.argv[sys.argv.index("--port") + 1]) + 1
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "application/json"); self.end_headers()
        self.wfile.write(b'{"alive":true,"ready":true}')
    def do_POST(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"no")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// The state seen by the tray, a start of the page again, and the stop at
// the program's end: the daemon started here ends (asked, else made to)
// and is reaped; one found running is left alone.
TEST_F(StartTest, TheStateFollowsTheStartsAndTheStopEndsOnlyTheStartedDaemon) {
  // from a clean state: a daemon an earlier test of this process started
  // would end while this one runs
  stop_started_daemon();
  std::mutex mu;
  std::vector<DaemonPhase> seen;
  watch_launcher([&](const LauncherState& s) {
    std::lock_guard lock(mu);
    seen.push_back(s.phase);
  });
  ScopedEnv record("STANDIN_RECORD", (home_ / "shutdown.txt").string());
  for (const char* script : {kHealthyStandIn, kStubbornStandIn}) {
    const auto p = testkit::free_port_pair();
    ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
    stand_in(script);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    const auto info = start_local_daemon(no_program_dir());
    ASSERT_TRUE(info.pid);
    auto state = launcher_state();
    EXPECT_EQ(state.phase, DaemonPhase::started);
    EXPECT_EQ(state.port, p);
    EXPECT_EQ(state.pid, info.pid);
    // the page loaded again: the same daemon, still this program's own
    EXPECT_EQ(start_local_daemon(no_program_dir()).pid, std::nullopt);
    EXPECT_EQ(launcher_state().phase, DaemonPhase::started);

    stop_started_daemon(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    EXPECT_EQ(launcher_state().phase, DaemonPhase::stopped);
    EXPECT_NE(::kill(*info.pid, 0), 0) << "ended and reaped";
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<DaemonPhase>{DaemonPhase::starting, DaemonPhase::started, DaemonPhase::stopped}));
  }
  EXPECT_EQ(testkit::read_file(home_ / "shutdown.txt"), "Bearer tok-1") << "asked first, with the token";

  // found running: reused, and left running by the stop
  testkit::HttpServer found;
  found.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true})"));
  found.route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(found.port() - 1));
  EXPECT_EQ(start_local_daemon(no_program_dir()).pid, std::nullopt);
  EXPECT_EQ(launcher_state().phase, DaemonPhase::reused);
  EXPECT_EQ(launcher_state().port, found.port() - 1);
  stop_started_daemon();
  for (const auto& r : found.requests()) EXPECT_NE(r.method, "POST") << "a daemon found running is not stopped";
  EXPECT_EQ(launcher_state().phase, DaemonPhase::reused);

  // a start that fails says so
  stand_in("#!/bin/sh\nexit 3\n");
  ScopedEnv unused("CORVANTA_DAEMON_PORT", std::to_string(testkit::free_port_pair()));
  EXPECT_NE(start_error(), "(started)");
  EXPECT_EQ(launcher_state().phase, DaemonPhase::failed);
  watch_launcher(nullptr);
}

// A stop at the program's end while a start is bringing its daemon up (the
// window's own start, under way as the program quits): the start ends
// first, and the daemon it brought up is stopped too.
TEST_F(StartTest, AStopWaitsForTheStartUnderWayAndEndsItsDaemon) {
  stop_started_daemon();
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  ScopedEnv record("STANDIN_RECORD", (home_ / "shutdown.txt").string());
  const auto pid_file = home_ / "pid";
  // healthy half a second after it started
  stand_in("#!/usr/bin/env python3\nimport os, time\nopen('" + pid_file.string() +
           "', 'w').write(str(os.getpid()))\ntime.sleep(0.5)\n" +
           std::string(kHealthyStandIn).substr(std::string(kHealthyStandIn).find('\n') + 1));
  auto start = std::async(std::launch::async, [&] { return start_local_daemon(no_program_dir()); });
  // the stand-in runs (and is not healthy yet)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(fs::exists(pid_file));
  stop_started_daemon(std::chrono::milliseconds(2000), std::chrono::milliseconds(500));
  const auto info = start.get();
  ASSERT_TRUE(info.pid);
  EXPECT_NE(::kill(*info.pid, 0), 0) << "the daemon the start brought up still runs";
  EXPECT_EQ(launcher_state().phase, DaemonPhase::stopped);
}

// The daemon in use as the page reads it, and the user's restart of one
// found running: that one is asked to stop (with the token) and ends, and
// this program's own starts in its place.
TEST_F(StartTest, ARestartReplacesTheDaemonFoundRunningWithItsOwn) {
  stop_started_daemon();
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  ScopedEnv record("STANDIN_RECORD", (home_ / "shutdown.txt").string());
  stand_in(kHealthyStandIn);
  EXPECT_THROW(
      {
        try {
          restart_local_daemon(no_program_dir());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "No daemon found running to replace");
          throw;
        }
      },
      std::runtime_error);

  // the same stand-in, started by someone else
  testkit::Program found(home_ / "bin" / "corvanta-daemon", {"--port", std::to_string(p)},
                         {{"STANDIN_RECORD", (home_ / "found.txt").string()}});
  ASSERT_TRUE(found.wait_for_port(static_cast<std::uint16_t>(p + 1), std::chrono::seconds(20))) << found.output();
  EXPECT_EQ(start_local_daemon(no_program_dir()).pid, std::nullopt);
  auto in_use = [&] { return daemon_in_use_json(daemon_status(static_cast<std::uint16_t>(p + 1)), launcher_state()); };
  EXPECT_EQ(in_use(), fmt::format(R"({{"alive":true,"ready":true,"version":"stand-in","uptime_secs":1,)"
                                  R"("started_at":null,"port":{},"started_by_window":false}})",
                                  p));

  const auto info = restart_local_daemon(no_program_dir());
  ASSERT_TRUE(info.pid);
  EXPECT_NE(*info.pid, found.pid());
  EXPECT_TRUE(found.wait_exit(std::chrono::seconds(5))) << "the daemon found running was not stopped";
  EXPECT_EQ(testkit::read_file(home_ / "found.txt"), "Bearer tok-1");
  EXPECT_EQ(launcher_state().phase, DaemonPhase::started);
  EXPECT_EQ(in_use(), fmt::format(R"({{"alive":true,"ready":true,"version":"stand-in","uptime_secs":1,)"
                                  R"("started_at":null,"port":{},"started_by_window":true}})",
                                  p));
  EXPECT_THROW(restart_local_daemon(no_program_dir()), std::runtime_error) << "its own is not replaced";
  stop_started_daemon(std::chrono::milliseconds(2000), std::chrono::milliseconds(500));
  EXPECT_NE(::kill(*info.pid, 0), 0);
}

// One found running that does not stop when asked is said so, and stays in use.
TEST_F(StartTest, ARestartThatCannotStopTheDaemonFoundSaysSo) {
  stop_started_daemon();
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  stand_in(kStubbornStandIn);
  testkit::Program found(home_ / "bin" / "corvanta-daemon", {"--port", std::to_string(p)});
  ASSERT_TRUE(found.wait_for_port(static_cast<std::uint16_t>(p + 1), std::chrono::seconds(20))) << found.output();
  EXPECT_EQ(start_local_daemon(no_program_dir()).pid, std::nullopt);
  try {
    restart_local_daemon(no_program_dir(), std::chrono::milliseconds(300));
    ADD_FAILURE() << "a daemon that serves on cannot be replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("The daemon on port {} did not stop within 0s; it still serves", p));
  }
  EXPECT_EQ(launcher_state().phase, DaemonPhase::reused);
  EXPECT_TRUE(found.running());
}

// The daemon found running may have ended before the user asks for the
// restart, and its health port be another user's by then: the token goes
// only to a port of this user.
TEST_F(StartTest, ARestartSendsTheTokenOnlyToAPortOfThisUser) {
  if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  stop_started_daemon();
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  stand_in(kHealthyStandIn);
  {
    testkit::Program found(home_ / "bin" / "corvanta-daemon", {"--port", std::to_string(p)},
                           {{"STANDIN_RECORD", (home_ / "found.txt").string()}});
    ASSERT_TRUE(found.wait_for_port(static_cast<std::uint16_t>(p + 1), std::chrono::seconds(20))) << found.output();
    EXPECT_EQ(start_local_daemon(no_program_dir()).pid, std::nullopt);
    found.kill();
  }
  // another user's listener on the health port: prints what it is sent
  const auto stranger_script = home_ / "stranger.py";
  testkit::write_file(stranger_script, R"PY(import encodings.idna, http.server, os, sys
os.setuid(65534)  # what it needs is loaded first: nobody cannot read it
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        print("got", self.headers.get("Authorization", "(none)"), flush=True)
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY");
  testkit::Program stranger("/usr/bin/env", {"python3", stranger_script.string(), std::to_string(p + 1)});
  ASSERT_TRUE(stranger.wait_for_port(static_cast<std::uint16_t>(p + 1), std::chrono::seconds(20))) << stranger.output();
  try {
    restart_local_daemon(no_program_dir(), std::chrono::milliseconds(300));
  } catch (const std::runtime_error&) {
    // this program's own cannot take the port: that start fails
  }
  stop_started_daemon(std::chrono::milliseconds(2000), std::chrono::milliseconds(500));
  EXPECT_EQ(stranger.output().find("Bearer"), std::string::npos) << stranger.output();
}

TEST_F(StartTest, TheRealDaemonStartsAnswersAndStops) {
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  fs::remove(home_ / ".corvanta" / "daemon.token");  // the daemon writes its own
  // the log of the run before is kept beside the new one
  fs::create_directories(log_path().parent_path());
  testkit::write_file(log_path(), "a line of the run before\n");
  // corvanta-daemon is copied beside corvanta-desktop in the build folder
  auto info = start_local_daemon(testkit::Program::desktop_path().parent_path());
  ASSERT_TRUE(info.pid);
  EXPECT_EQ(testkit::read_file(log_path().string() + ".1"), "a line of the run before\n");
  EXPECT_NE(testkit::read_file(log_path()).find("Starting Corvanta daemon v0.3.4"), std::string::npos);
  // the log lines are not in the daemon's other output
  EXPECT_EQ(testkit::read_file(log_path().parent_path() / "daemon.out").find("Starting"), std::string::npos);
  EXPECT_EQ(info.address, fmt::format("ws://127.0.0.1:{}", p));
  EXPECT_EQ(info.token, read_daemon_token());
  EXPECT_FALSE(info.token.empty());
  auto status = daemon_status(static_cast<std::uint16_t>(p + 1));
  EXPECT_TRUE(status.alive);
  EXPECT_EQ(status.version, CORVANTA_VERSION);

  request_shutdown(static_cast<std::uint16_t>(p + 1), info.token);
  // the daemon ends about 100 ms after its answer; it is this test's child
  int st = 0;
  EXPECT_EQ(::waitpid(*info.pid, &st, 0), *info.pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(daemon_status(static_cast<std::uint16_t>(p + 1)).alive);
}

// The daemon's speech set-up reads a model and voice file fetched from the
// release address and runs them with the inference library found beside
// its own program: the copy beside the desktop must find it there too.
TEST_F(StartTest, TheDaemonBesideTheDesktopLoadsItsSpeechEngine) {
  testkit::make_tiny_speech_model(home_ / "model.onnx");
  testkit::make_voice_file(home_ / "voices.bin");
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string assets = "/kokoro-onnx/releases/download/model-files-v1.0/";
  testkit::HttpServer release;
  release.route("GET", assets + "kokoro-v1.0.int8.onnx", testkit::HttpResponse::text(200, read(home_ / "model.onnx")));
  release.route("GET", assets + "voices-v1.0.bin", testkit::HttpResponse::text(200, read(home_ / "voices.bin")));
  ScopedEnv url("CORVANTA_TTS_RELEASE_URL", release.url());
  ScopedEnv model_bytes("CORVANTA_TTS_MODEL_BYTES", std::to_string(fs::file_size(home_ / "model.onnx")));
  ScopedEnv voices_bytes("CORVANTA_TTS_VOICES_BYTES", std::to_string(fs::file_size(home_ / "voices.bin")));
  const auto p = testkit::free_port_pair();
  ScopedEnv port("CORVANTA_DAEMON_PORT", std::to_string(p));
  fs::remove(home_ / ".corvanta" / "daemon.token");
  auto info = start_local_daemon(testkit::Program::desktop_path().parent_path());
  ASSERT_TRUE(info.pid);

  // the set-up ends with one of two lines in the daemon's log
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (outcome.empty() && std::chrono::steady_clock::now() < deadline) {
    std::istringstream log(read(log_path()));
    for (std::string line; std::getline(log, line);) {
      if (line.find("[tts] Kokoro TTS engine") != std::string::npos) outcome = line;
    }
    if (outcome.empty()) std::this_thread::yield();
  }
  request_shutdown(static_cast<std::uint16_t>(p + 1), info.token);
  ::waitpid(*info.pid, nullptr, 0);
  EXPECT_TRUE(outcome.find("[tts] Kokoro TTS engine loaded successfully") != std::string::npos) << outcome;
  EXPECT_EQ(release.request_count(), 2u);
}

}  // namespace
}  // namespace corvanta::desktop::app
