// The dev-server requests against the real daemon over a real WebSocket:
// an auto-start that announces its server and tells when it answers (on the
// IPv6 loopback only), the error answers, and moving a server to another
// port in its project files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;

// Drives the daemon's dev-server requests end to end and checks three results: the answer text,
// the DevServer events and the project files on disk. A test builds its request JSON as text,
// sends it through call and compares what answer makes of the response: an error reads as its code
// and message, a success as its variant name. The fixture subscribes to System events before a
// test body runs, and next_dev_event picks the dev-server ones out of that stream. quoted adds
// quotes but escapes nothing, so the paths and names put into requests must hold no quote or
// backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a daemon request sent next reads the whole text. An existing file is replaced, and its
// folder must already exist.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file and an empty one both read as an empty string. Binary mode keeps each byte, which
// the exact comparisons of rewritten scripts rely on.
std::string read_file(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Asks the shell, whose exit status is zero when it can resolve the name. The name goes into the
// command line unquoted, so pass a plain program word.
bool have_program(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Gives each test its own daemon, its own subscription and an empty project folder in project_.
class DevServerDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    use(std::make_unique<testkit::Daemon>());
    // Subscribing here, ahead of the test body, keeps the events of a test's first request from
    // being missed.
    d_->request(*ws_, "s", "Subscribe", R"({"channels":[{"channel":"System"}]})");
  }
  // The next dev-server event; the daemon's other System events are passed.
  std::optional<protocol::WsEvent> next_dev_event(std::chrono::milliseconds timeout = testkit::Daemon::kWait) {
    // The timeout holds for one wait, not for the whole search: each System event that is passed
    // over starts a new wait, so the call can last longer than the given time.
    while (auto m = d_->next_event(*ws_, timeout)) {
      // std::get throws if the message carries something other than an event, which ends the test
      // rather than skipping the message.
      auto e = std::get<protocol::WsEvent>(m->payload);
      if (protocol::event_variant_name(e.kind).starts_with("DevServer")) return e;
    }
    // No value means the stream went quiet for one whole timeout; tests that expect no event check
    // for just this.
    return std::nullopt;
  }
  testkit::TempDir project_{"corvanta-dev-project"};
};

TEST_F(DevServerDaemon, AutoStartAnnouncesTheServerAndItsReadinessOnTheIpv6Loopback) {
  if (!have_program("npm") || !have_program("python3")) GTEST_SKIP() << "npm and python3 are needed";
  // The port comes from $PORT, which the shell running the npm script expands, so the server comes
  // up on the right port only if the daemon sets that variable.
  write_file(project_ / "package.json",
             R"({"scripts":{"dev":"python3 -m http.server --bind ::1 $PORT"},"devDependencies":{"vite":"5"}})");
  // Doubled braces are literal braces to fmt; the single pair takes the quoted path.
  const std::string data = fmt::format(R"({{"project_id":"p1","project_path":{}}})", quoted(project_.path().string()));

  const auto started = call("AutoStartDevServer", data);
  ASSERT_EQ(answer(started), "DevServerAutoStarted");
  // This refers into started, which therefore has to stay alive while servers is used.
  const auto& servers = started.get_if<protocol::ServersData>()->servers;
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers[0].status, "running");
  EXPECT_EQ(servers[0].command, "npm run dev");
  // Both events must carry the same url as this answer, so a client can match them to the server
  // it was told about.
  const std::string url = servers[0].url;

  const auto announced = *next_dev_event();
  ASSERT_EQ(announced.kind, EventKind::DevServerStarted);
  const auto* s = announced.get_if<protocol::DevServerStartedData>();
  EXPECT_EQ(s->url, url);
  // The script obeys the port it was given, so the actual port and url equal the requested ones.
  EXPECT_EQ(s->actual_port, s->port);
  EXPECT_EQ(s->actual_url, url);

  // Ready has to be the very next dev-server event; any other one in between fails the kind check.
  const auto ready = *next_dev_event();
  ASSERT_EQ(ready.kind, EventKind::DevServerReady) << protocol::event_variant_name(ready.kind);
  EXPECT_EQ(ready.get_if<protocol::DevServerReadyData>()->url, url);

  // already running: the same server, nothing started, no event
  const auto again = call("AutoStartDevServer", data);
  ASSERT_EQ(again.get_if<protocol::ServersData>()->servers.size(), 1U);
  // Absence can only be shown by waiting, so the short timeout replaces the long default to keep
  // the test quick.
  EXPECT_FALSE(next_dev_event(std::chrono::milliseconds(700)));
  EXPECT_EQ(answer(call("StopDevServer", R"({"project_id":"p1"})")), "DevServerStatus");
  // Asking after the stop is still answered with a status, not with an error.
  EXPECT_EQ(answer(call("GetDevServerStatus", R"({"project_id":"p1"})")), "DevServerStatus");
}

// All cases run against one daemon, and the checks after the loop count what the cases left
// behind, so a new case that starts something under another id or name changes those counts.
TEST_F(DevServerDaemon, RefusalsAndEmptyAnswers) {
  const std::string folder = quoted(project_.path().string());
  struct Case {
    std::string kind, data, want;
  };
  // The stop and restart cases name servers that do not exist. A command beginning with PORT=4000
  // is taken literally: the first word is looked up as a program, not read as a variable setting.
  // The last case auto-starts an empty folder, which is a success that starts nothing.
  const std::vector<Case> cases = {
      {"StopDevServer", R"({"project_id":"p1"})",
       "500 Failed to stop dev server: No dev server 'default' found for project p1"},
      {"RestartDevServer", R"({"project_id":"p1"})",
       "500 Failed to restart dev server: No dev server 'default' found for project p1"},
      {"StopNamedDevServer", R"({"project_id":"p1","name":"web"})",
       "500 Failed to stop server 'web': No dev server 'web' found for project p1"},
      {"RestartNamedDevServer", R"({"project_id":"p1","name":"web"})",
       "500 Failed to restart server 'web': No dev server 'web' found for project p1"},
      {"StartDevServer", fmt::format(R"({{"project_id":{}}})", folder),
       fmt::format("400 Cannot detect dev server type for project {}", project_.path().string())},
      {"StartNamedDevServer", R"({"project_id":"/","name":"web","command":"PORT=4000 npm start"})",
       "500 Failed to start server 'web': program not found: PORT=4000"},
      {"StartDevServer", R"({"project_id":"/","command":"PORT=4000 npm start","port":3000})",
       "500 Failed to start dev server: program not found: PORT=4000"},
      {"AutoStartDevServer", fmt::format(R"({{"project_id":"p1","project_path":{}}})", folder), "DevServerAutoStarted"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(call(c.kind, c.data)), c.want) << c.kind;

  // The StartDevServer case for "/" failed, yet its record remains: the status request answers
  // normally with "error" and no url.
  const auto status = call("GetDevServerStatus", R"({"project_id":"/"})");
  const auto* st = status.get_if<protocol::DevServerStatusData>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->status, "error");
  EXPECT_EQ(st->url, std::nullopt);
  const auto listed = call("ListAllServers");
  const auto& all = listed.get_if<protocol::ServersData>()->servers;
  // Only the two starts that failed on the missing program leave a record. The undetected project
  // type, the unknown servers and the empty auto-start leave none.
  ASSERT_EQ(all.size(), 2U);  // "/:web" and "/:default"
  for (const auto& server : all) {
    EXPECT_EQ(server.project_id, "/");
    // The stored error has one wording for both records, although the answer to the named start
    // said "Failed to start server 'web'".
    EXPECT_EQ(server.error, "Failed to start dev server: program not found: PORT=4000");
  }
  EXPECT_FALSE(next_dev_event(std::chrono::milliseconds(700))) << "an auto-start that started nothing sent an event";
}

// Guards the key under which servers are kept: joined with a colon, both pairs give ".../a:b:x",
// and the second start would then meet the first server.
TEST_F(DevServerDaemon, AProjectIdAndANameWithAColonStayTwoServers) {
  // projects ".../a" and ".../a:b" (unregistered ids name their folders):
  // ".../a" with "b:x" and ".../a:b" with "x" joined by ':' read the same
  const std::string a = (project_ / "a").string();
  const std::string ab = (project_ / "a:b").string();
  fs::create_directory(a);
  fs::create_directory(ab);
  // sleep keeps a process running without opening a port, so the servers need no real program.
  // Each start asks for a fresh free port, which keeps port clashes out of the test.
  const auto start = [&](const std::string& project, const std::string& name) {
    return answer(
        call("StartNamedDevServer", fmt::format(R"({{"project_id":{},"name":"{}","command":"sleep 1000","port":{}}})",
                                                quoted(project), name, testkit::free_port())));
  };
  ASSERT_EQ(start(ab, "x"), "DevServerStatus");
  ASSERT_EQ(start(a, "b:x"), "DevServerStatus");
  // Boils each server down to folder name, server name and status, as in "a b:x running". The
  // result is sorted so that the daemon's listing order does not matter.
  const auto listed = [&](const std::string& kind, const std::string& data) {
    std::vector<std::string> out;
    const auto r = call(kind, data);
    for (const auto& s : r.get_if<protocol::ServersData>()->servers) {
      out.push_back(fs::path(s.project_id).filename().string() + " " + s.name + " " + s.status);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using Names = std::vector<std::string>;
  const auto of = [](const std::string& project) { return fmt::format(R"({{"project_id":{}}})", quoted(project)); };
  // Each project lists its own server alone, and the full listing below holds both.
  EXPECT_EQ(listed("ListProjectServers", of(a)), Names{"a b:x running"});
  EXPECT_EQ(listed("ListProjectServers", of(ab)), Names{"a:b x running"});
  EXPECT_EQ(listed("ListAllServers", ""), (Names{"a b:x running", "a:b x running"}));

  const std::string named = fmt::format(R"({{"project_id":{},"name":"b:x"}})", quoted(a));
  EXPECT_EQ(answer(call("StopNamedDevServer", named)), "DevServerStatus");
  // A stopped server leaves the list altogether, and its neighbour with the same joined text keeps
  // running.
  EXPECT_EQ(listed("ListAllServers", ""), Names{"a:b x running"});
  // The second stop finds nothing, which shows that it did not fall through to the other project's
  // "x".
  EXPECT_EQ(answer(call("StopNamedDevServer", named)),
            fmt::format("500 Failed to stop server 'b:x': No dev server 'b:x' found for project {}", a));
  EXPECT_EQ(answer(call("RestartNamedDevServer", fmt::format(R"({{"project_id":{},"name":"x"}})", quoted(ab)))),
            "DevServerStatus");
  // The restart reuses the existing entry: one server is listed afterwards, not two.
  EXPECT_EQ(listed("ListAllServers", ""), Names{"a:b x running"});
}

TEST_F(DevServerDaemon, PortZeroIsRefusedAsEveryOtherPortThatIsNone) {
  const std::string id = quoted(project_.path().string());
  struct Case {
    std::string kind, data;  // {} is where the port goes
  };
  // These strings are fmt patterns, hence the doubled braces: the first open slot takes the
  // project id, the second the port. No server "web" exists for ChangeServerPort, so its 400 also
  // shows that the port is checked before the server is looked up.
  const Case cases[] = {
      {"StartDevServer", R"({{"project_id":{},"command":"sleep 1000","port":{}}})"},
      {"StartNamedDevServer", R"({{"project_id":{},"name":"web","command":"sleep 1000","port":{}}})"},
      {"ChangeServerPort", R"({{"project_id":{},"name":"web","new_port":{}}})"},
  };
  // each a bad request that names the port it refused
  for (const Case& c : cases) {
    // One value above 65535 and two below 1. They are strings because they are pasted into the
    // JSON unquoted and must return unchanged in the message.
    for (const std::string port : {"70000", "0", "-1"}) {
      // fmt::runtime is needed because the pattern is chosen at run time and cannot be checked by
      // the compiler.
      EXPECT_EQ(
          answer(call(c.kind, fmt::format(fmt::runtime(c.data), id, port))),
          fmt::format("400 Invalid {}: invalid value: integer `{}`, expected a port from 1 to 65535", c.kind, port))
          << c.kind;
    }
  }
  // A start that fails later leaves a listed record, as the refusals test shows, so an empty list
  // means these requests were turned away before any record was made.
  EXPECT_TRUE(call("ListAllServers").get_if<protocol::ServersData>()->servers.empty())
      << "a request refused for its port started a server";
}

// Three servers cover three outcomes: a script that is rewritten, one that is left alone because
// it lies outside the project folder, and one whose text must survive a failed restart.
TEST_F(DevServerDaemon, ChangeServerPortRewritesOnlyFilesInsideTheProjectAndRestoresOnFailure) {
  const std::uint16_t p = testkit::free_port();
  const std::uint16_t q = testkit::free_port();
  // The project is a subfolder, so a script can lie outside it and still be inside the temporary
  // folder that is cleaned up.
  const fs::path app = project_ / "app";
  fs::create_directory(app);
  const std::string id = quoted(app.string());
  // Every server here asks for port p and is later moved to q. They can share both because their
  // scripts only sleep and open no port.
  const auto start = [&](const std::string& name, const std::string& command) {
    return answer(call("StartNamedDevServer", fmt::format(R"({{"project_id":{},"name":"{}","command":"{}","port":{}}})",
                                                          id, name, command, p)));
  };
  // Returns the whole response, since successful changes are checked field by field.
  const auto change = [&](const std::string& name) {
    return call("ChangeServerPort", fmt::format(R"({{"project_id":{},"name":"{}","new_port":{}}})", id, name, q));
  };
  const auto executable = fs::perms::owner_all;

  // a script inside the folder: its own notation only, longer numbers kept
  const std::string script = fmt::format("#!/bin/sh\n# localhost:{0} localhost:{0}1\nexec sleep 1000\n", p);
  write_file(app / "start.sh", script);
  fs::permissions(app / "start.sh", executable);
  ASSERT_EQ(start("sh", "./start.sh"), "DevServerStatus");
  const auto moved = change("sh");
  const auto* m = moved.get_if<protocol::ServerPortChangedData>();
  ASSERT_NE(m, nullptr) << answer(moved);
  EXPECT_TRUE(m->written_to_file);
  EXPECT_EQ(m->new_port, q);
  // With p = 5000 and q = 6000, "localhost:5000 localhost:50001" has to become "localhost:6000
  // localhost:50001": the port is replaced as a whole number, not as a run of digits.
  EXPECT_EQ(read_file(app / "start.sh"),
            fmt::format("#!/bin/sh\n# localhost:{} localhost:{}1\nexec sleep 1000\n", q, p));
  // The rewrite must keep the execute bit, or ./start.sh could not be started again.
  EXPECT_EQ(fs::status(app / "start.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // a script outside the folder is never touched
  const std::string outside = fmt::format("exec sleep 1000 # localhost:{}\n", p);
  write_file(project_ / "x.sh", outside);
  // The command runs in the app folder, so ../x.sh names the file beside it.
  ASSERT_EQ(start("out", "bash ../x.sh"), "DevServerStatus");
  const auto refused = change("out");
  ASSERT_NE(refused.get_if<protocol::ServerPortChangedData>(), nullptr) << answer(refused);
  // The port change itself succeeds; only the flag tells that no file was rewritten.
  EXPECT_FALSE(refused.get_if<protocol::ServerPortChangedData>()->written_to_file);
  EXPECT_EQ(read_file(project_ / "x.sh"), outside);

  // the new start fails: the old text is put back
  const std::string runner = fmt::format("#!/bin/sh\n# --port {}\nexec sleep 1000\n", p);
  write_file(app / "run.sh", runner);
  fs::permissions(app / "run.sh", executable);
  ASSERT_EQ(start("run", "./run.sh"), "DevServerStatus");
  // Taking the execute bit away now leaves the running process alone but makes the start on the
  // new port fail, which is the failure this part needs.
  fs::permissions(app / "run.sh", fs::perms::owner_read | fs::perms::owner_write);
  const std::string failed = answer(change("run"));
  EXPECT_TRUE(failed.starts_with("500 Failed to change port for 'run': ")) << failed;
  // The answer carries the cause, naming run.sh, without a second "Failed to start" prefix nested
  // inside the first.
  EXPECT_EQ(failed.find("Failed to start dev server"), std::string::npos) << failed;
  EXPECT_NE(failed.find("run.sh"), std::string::npos) << failed;
  EXPECT_EQ(read_file(app / "run.sh"), runner);

  EXPECT_EQ(answer(change("nothing")),
            fmt::format("500 Failed to change port for 'nothing': No server 'nothing' for project {}", app.string()));
}

// The members are deliberately not in alphabetical order ("start" before "dev", "a" last), so a
// writer that sorted them would fail the comparison.
TEST_F(DevServerDaemon, ChangeServerPortKeepsPackageJsonMemberOrder) {
  if (!have_program("npm")) GTEST_SKIP() << "npm is needed";
  const std::uint16_t p = testkit::free_port();
  const std::uint16_t q = testkit::free_port();
  write_file(project_ / "package.json",
             fmt::format(R"({{"name":"x","scripts":{{"start":"node s","dev":"serve --port {}"}},"a":[1,2]}})", p));
  const std::string id = quoted(project_.path().string());
  ASSERT_EQ(answer(call("StartNamedDevServer",
                        fmt::format(R"({{"project_id":{},"name":"web","command":"npm run dev","port":{}}})", id, p))),
            "DevServerStatus");
  const auto moved = call("ChangeServerPort", fmt::format(R"({{"project_id":{},"name":"web","new_port":{}}})", id, q));
  ASSERT_NE(moved.get_if<protocol::ServerPortChangedData>(), nullptr) << answer(moved);
  EXPECT_TRUE(moved.get_if<protocol::ServerPortChangedData>()->written_to_file);
  // The file comes back with two-space indentation, one array element to a line and a final
  // newline, although it was written on one line. Of the values, only the port in "dev" changes.
  EXPECT_EQ(read_file(project_ / "package.json"),
            fmt::format("{{\n  \"name\": \"x\",\n  \"scripts\": {{\n    \"start\": \"node s\",\n"
                        "    \"dev\": \"serve --port {}\"\n  }},\n  \"a\": [\n    1,\n    2\n  ]\n}}\n",
                        q));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
