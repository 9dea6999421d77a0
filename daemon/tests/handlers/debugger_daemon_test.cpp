// The debugger against the real daemon over a real WebSocket, with real
// adapters: debugpy on a Python script, and lldb-vscode-14 behind a
// codelldb wrapper on a C program built with gcc -g. Each run stops on
// entry, sets a breakpoint, reads the call stack, evaluates, and its stop
// leaves no process behind. The refusals need no adapter; stand-in
// adapters that stop reading or exit by themselves show that neither holds
// up an answer, a stop or a session's ids.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "corvanta/protocol/terminals.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool have(const char* check) { return std::system(check) == 0; }

// The live processes (zombies left out): pid to (parent, command name).
std::map<int, std::pair<int, std::string>> processes() {
  std::map<int, std::pair<int, std::string>> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // self, net, ...
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    all[std::stoi(entry.path().filename().string())] = {ppid, line.substr(open + 1, close - open - 1)};
  }
  return all;
}

// Every live process below `root`.
std::set<int> descendants(int root) {
  const auto all = processes();
  std::set<int> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : all) {
      if (found.contains(parent.first) && found.insert(pid).second) grew = true;
    }
  }
  found.erase(root);
  return found;
}

std::set<int> named(const std::set<int>& pids, const std::string& comm) {
  const auto all = processes();
  std::set<int> out;
  for (int pid : pids) {
    if (auto it = all.find(pid); it != all.end() && it->second.second.starts_with(comm)) out.insert(pid);
  }
  return out;
}

// Waits, bounded, until none of `pids` runs any more: the debugged program
// ends a moment after its adapter, and there is no event for another
// process's end.
bool all_gone(const std::set<int>& pids) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto all = processes();
    bool left = false;
    for (int pid : pids) left = left || all.contains(pid);
    if (!left) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class DebuggerDaemon : public DaemonTest {
 protected:
  // A daemon whose PATH starts with /usr/bin (python3 is the one that has
  // debugpy), then `extra`, and whose project p is the test's folder (a
  // token without `*` names registered projects only).
  void start_daemon(const std::string& extra = "") {
    testkit::Daemon::Options options;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = "/usr/bin:" + (extra.empty() ? "" : extra + ":") + (path ? path : "/bin");
    use(testkit::Daemon::with_home_files(
        {{".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p":{"id":"p","name":"p","path":")" + dir_.path().string() +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-02T00:00:00Z"}}})"}},
        options));
    d_->request(*ws_, "sub", "Subscribe", R"({"channels":[{"channel":"Debug","id":"p:s"}]})");
  }

  std::string ids() const { return R"("project_id":"p","session_id":"s")"; }

  protocol::WsResponse start(const std::string& adapter, const std::string& program, const std::string& cwd) {
    return call("StartDebugger",
                fmt::format(R"({{{},"adapter_type":{},"program":{},"args":[],"cwd":{},"stop_on_entry":true}})", ids(),
                            quoted(adapter), quoted(program), quoted(cwd)));
  }
  std::string send(const std::string& kind, const std::string& more = "") {
    return answer(call(kind, "{" + ids() + more + "}"));
  }

  // The next debugger event of `kind`; others before it are passed over.
  protocol::WsEvent next(EventKind kind) {
    while (auto m = d_->next_event(*ws_)) {
      auto e = std::get<protocol::WsEvent>(m->payload);
      if (e.kind == kind) return e;
    }
    ADD_FAILURE() << "no " << protocol::event_variant_name(kind);
    return {};
  }
  protocol::DebuggerStoppedData stopped() {
    const auto e = next(EventKind::DebuggerStopped);
    const auto* d = e.get_if<protocol::DebuggerStoppedData>();
    return d ? *d : protocol::DebuggerStoppedData{};
  }
  std::vector<protocol::StackFrame> call_stack() {
    EXPECT_EQ(send("GetDebugCallStack"), "Ok StackTrace requested");
    const auto e = next(EventKind::DebuggerCallStack);
    const auto* d = e.get_if<protocol::DebuggerCallStackData>();
    return d ? d->frames : std::vector<protocol::StackFrame>{};
  }
  protocol::DebuggerEvalResultData evaluate(const std::string& expression, std::uint64_t frame) {
    EXPECT_EQ(send("DapEvaluate", fmt::format(R"(,"expression":{},"frame_id":{})", quoted(expression), frame)),
              "Ok Evaluate requested");
    const auto e = next(EventKind::DebuggerEvalResult);
    const auto* d = e.get_if<protocol::DebuggerEvalResultData>();
    return d ? *d : protocol::DebuggerEvalResultData{};
  }

  testkit::TempDir dir_{"corvanta-debug"};
};

TEST_F(DebuggerDaemon, DebugpyStopsStepsEvaluatesAndEndsWithTheProgram) {
  if (!have("/usr/bin/python3 -c 'import debugpy' 2>/dev/null")) GTEST_SKIP() << "python3-debugpy is needed";
  start_daemon();
  const fs::path script = dir_ / "prog.py";
  std::ofstream(script) << "import sys\n"
                           "def f(n):\n"
                           "    x = n + 1\n"
                           "    return x\n"
                           "y = f(40)\n"
                           "print('result', y)\n"
                           "sys.exit(3)\n";
  ASSERT_EQ(answer(start("debugpy", script.string(), dir_.path().string())), "DebugStarted");
  next(EventKind::DebuggerLaunched);
  EXPECT_EQ(stopped().reason, "entry");
  auto frames = call_stack();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].source_path, script.string());
  EXPECT_EQ(frames[0].line, 1U);

  ASSERT_EQ(send("SetDebugBreakpoints",
                 fmt::format(R"(,"source_path":{},"lines":[4],"conditions":[null])", quoted(script.string()))),
            "Ok Breakpoints set");
  ASSERT_EQ(send("DapContinue"), "Ok Continue sent");
  const auto at_breakpoint = stopped();
  EXPECT_EQ(at_breakpoint.reason, "breakpoint");
  frames = call_stack();
  ASSERT_GE(frames.size(), 2U);
  EXPECT_EQ(frames[0].name, "f");
  EXPECT_EQ(frames[0].line, 4U);
  const auto x = evaluate("x", frames[0].id);
  EXPECT_EQ(x.result, "41");
  EXPECT_EQ(x.type_name, "int");
  // a failed evaluation says why
  EXPECT_NE(evaluate("no_such_name", frames[0].id).result.find("no_such_name"), std::string::npos);

  ASSERT_EQ(send("DapContinue"), "Ok Continue sent");
  const auto exited = next(EventKind::DebuggerExited);
  EXPECT_EQ(exited.get_if<protocol::DebuggerExitedData>()->exit_code, 3);
  EXPECT_EQ(send("StopDebugger"), "DebugStopped");
}

TEST_F(DebuggerDaemon, StoppingDebugpyEndsTheProgramItHolds) {
  if (!have("/usr/bin/python3 -c 'import debugpy' 2>/dev/null")) GTEST_SKIP() << "python3-debugpy is needed";
  start_daemon();
  const fs::path script = dir_ / "held.py";
  std::ofstream(script) << "import os\nopen('pid', 'w').write(str(os.getpid()))\nwhile True: pass\n";
  ASSERT_EQ(answer(start("debugpy", script.string(), dir_.path().string())), "DebugStarted");
  EXPECT_EQ(stopped().reason, "entry");
  ASSERT_EQ(send("DapStepIn"), "Ok StepIn sent");
  stopped();
  ASSERT_EQ(send("DapNext"), "Ok Next sent");
  stopped();
  int program = 0;
  std::ifstream(dir_ / "pid") >> program;
  ASSERT_GT(program, 0);
  // the adapter, its launcher and the program, which runs on
  ASSERT_EQ(send("DapContinue"), "Ok Continue sent");
  auto started = descendants(d_->program().pid());
  started.insert(program);
  EXPECT_GE(started.size(), 3U);
  EXPECT_EQ(send("StopDebugger"), "DebugStopped");
  EXPECT_TRUE(all_gone(started));
  // the ids are free again
  EXPECT_EQ(send("StopDebugger"), "DebugStopped");
}

// A debug session belongs to the sign-in that started it, as a terminal
// does: to a token without `*` another sign-in's session is as absent as
// one never started, whatever it asks, and none of its events reach it,
// through the session's channel or its project's; its own sign-in and the
// full token reach it fully.
TEST_F(DebuggerDaemon, ANarrowTokenReachesOnlyTheDebugSessionsItsOwnSignInStarted) {
  if (!have("/usr/bin/python3 -c 'import debugpy' 2>/dev/null")) GTEST_SKIP() << "python3-debugpy is needed";
  start_daemon();
  // two sign-ins (tokens of the same claims would be one token)
  auto owner = d_->authenticated(d_->scoped_tokens(R"(["terminals"])")[0]);
  auto other = d_->authenticated(d_->scoped_tokens(R"(["terminals","projects"])", 900)[0]);
  auto ask = [&](testkit::WsClient& ws, const std::string& kind, const std::string& data) {
    return answer(call(kind, data, &ws));
  };
  auto in = [](const std::string& session, const std::string& more = "") {
    return fmt::format(R"({{"project_id":"p","session_id":"{}"{}}})", session, more);
  };
  // the next debugger event of `kind` that `ws` gets
  auto next_of = [&](testkit::WsClient& ws, EventKind kind) {
    while (auto m = d_->next_event(ws)) {
      auto e = std::get<protocol::WsEvent>(m->payload);
      if (e.kind == kind) return e;
    }
    ADD_FAILURE() << "no " << protocol::event_variant_name(kind);
    return protocol::WsEvent{};
  };

  const fs::path script = dir_ / "owned.py";
  std::ofstream(script) << "def f(n):\n"
                           "    x = n + 1\n"
                           "    return x\n"
                           "print('result', f(40))\n";
  const fs::path planted = dir_ / "planted";
  const std::string start_script =
      fmt::format(R"(,"adapter_type":"debugpy","program":{},"args":[],"cwd":{},"stop_on_entry":true)",
                  quoted(script.string()), quoted(dir_.path().string()));
  ASSERT_EQ(ask(*owner, "Subscribe", R"({"channels":[{"channel":"Debug","id":"p:s"}]})"), "Ok Subscribed");
  ASSERT_EQ(ask(*owner, "StartDebugger", in("s", start_script)), "DebugStarted");
  ASSERT_EQ(protocol::record_of<EventKind::DebuggerStopped>(next_of(*owner, EventKind::DebuggerStopped))->reason,
            "entry");

  // whatever the other sign-in asks, the session is not there for it
  EXPECT_EQ(ask(*other, "Subscribe", R"({"channels":[{"channel":"Debug","id":"p:s"}]})"), "404 No session: p:s");
  ASSERT_EQ(ask(*other, "Subscribe", R"({"channels":[{"channel":"Project","id":"p"}]})"), "Ok Subscribed");
  const std::string evaluate = fmt::format(R"(,"expression":{},"frame_id":null)",
                                           quoted(fmt::format("open('{}', 'w').write('x')", planted.string())));
  struct Case {
    std::string kind, more;
  };
  const std::vector<Case> cases = {
      {"GetDebugCallStack", ""},
      {"GetDebugVariables", R"(,"frame_id":1)"},
      {"DapEvaluate", evaluate},
      {"DapContinue", ""},
      {"DapNext", ""},
      {"DapStepIn", ""},
      {"DapStepOut", ""},
      {"DapPause", ""},
      {"SetDebugBreakpoints", fmt::format(R"(,"source_path":{},"lines":[3],"conditions":[])", quoted(script.string()))},
      {"StopDebugger", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(*other, c.kind, in("s", c.more)), "404 No session: p:s") << c.kind;
    // as one that no session has
    EXPECT_EQ(ask(*other, c.kind, in("none", c.more)), "404 No session: p:none") << c.kind;
  }
  EXPECT_EQ(ask(*other, "StartDebugger", in("s", start_script)), "409 Debug session p:s already running");

  // nothing of it reached the program, which its owner still drives: its
  // stack, a breakpoint, an evaluation in its frame
  EXPECT_EQ(ask(*owner, "SetDebugBreakpoints",
                in("s", fmt::format(R"(,"source_path":{},"lines":[3],"conditions":[])", quoted(script.string())))),
            "Ok Breakpoints set");
  ASSERT_EQ(ask(*owner, "DapContinue", in("s")), "Ok Continue sent");
  ASSERT_EQ(protocol::record_of<EventKind::DebuggerStopped>(next_of(*owner, EventKind::DebuggerStopped))->reason,
            "breakpoint");
  ASSERT_EQ(ask(*owner, "GetDebugCallStack", in("s")), "Ok StackTrace requested");
  const auto stack = next_of(*owner, EventKind::DebuggerCallStack);
  const auto& frames = protocol::record_of<EventKind::DebuggerCallStack>(stack)->frames;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].name, "f");
  ASSERT_EQ(ask(*owner, "DapEvaluate",
                in("s", fmt::format(R"(,"expression":{},"frame_id":{})",
                                    quoted(fmt::format("(x, __import__('os').path.exists('{}'))", planted.string())),
                                    frames[0].id))),
            "Ok Evaluate requested");
  EXPECT_EQ(protocol::record_of<EventKind::DebuggerEvalResult>(next_of(*owner, EventKind::DebuggerEvalResult))->result,
            "(41, False)");
  // the full token reaches it too
  EXPECT_EQ(send("GetDebugCallStack"), "Ok StackTrace requested");
  EXPECT_FALSE(protocol::record_of<EventKind::DebuggerCallStack>(next(EventKind::DebuggerCallStack))->frames.empty());

  // the other sign-in's own session on the same project it reaches, and
  // the first debugger event its project's channel brings is its own: none
  // of the first session's, which said much meanwhile
  ASSERT_EQ(ask(*other, "Subscribe", R"({"channels":[{"channel":"Debug","id":"p:mine"}]})"), "Ok Subscribed");
  ASSERT_EQ(ask(*other, "StartDebugger", in("mine", start_script)), "DebugStarted");
  while (auto m = d_->next_event(*other)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    const auto* ids = protocol::record_of<EventKind::DebuggerLaunched>(e);
    const auto* stop = protocol::record_of<EventKind::DebuggerStopped>(e);
    if (ids == nullptr && stop == nullptr) continue;
    ASSERT_EQ(ids ? ids->session_id : stop->session_id, "mine") << "another sign-in's debugger event came through";
    if (stop) break;
  }
  EXPECT_EQ(ask(*owner, "GetDebugCallStack", in("mine")), "404 No session: p:mine");
  EXPECT_EQ(ask(*other, "StopDebugger", in("mine")), "DebugStopped");

  // stopped by its owner, its ids stay the owner's a while: its last events
  // go by them
  EXPECT_EQ(ask(*owner, "StopDebugger", in("s")), "DebugStopped");
  EXPECT_EQ(ask(*other, "StartDebugger", in("s", start_script)), "409 Debug session p:s already running");
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(DebuggerDaemon, LldbBehindACodelldbWrapperDebugsACProgram) {
  if (!have("command -v lldb-vscode-14 >/dev/null && command -v gcc >/dev/null")) {
    GTEST_SKIP() << "lldb-14 and gcc are needed";
  }
  // codelldb's own --port 0 would make lldb-vscode listen on TCP and say
  // nothing on its standard streams
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin/codelldb") << "#!/bin/sh\n[ \"$1\" = --port ] && shift 2\nexec lldb-vscode-14 \"$@\"\n";
  fs::permissions(dir_ / "bin/codelldb", fs::perms::owner_all);
  const fs::path source = dir_ / "dbgprog.c";
  std::ofstream(source) << "#include <stdio.h>\n"
                           "int twice(int v) { return v * 2; }\n"
                           "int main(void) {\n"
                           "  int x = 41;\n"
                           "  x = twice(x);\n"
                           "  while (x > 0) x = twice(1);\n"
                           "  printf(\"%d\\n\", x);\n"
                           "  return 0;\n"
                           "}\n";
  const fs::path program = dir_ / "dbgprog";
  ASSERT_TRUE(have(fmt::format("gcc -g -O0 -o {} {}", program.string(), source.string()).c_str()));
  start_daemon((dir_ / "bin").string());

  const auto listed = call("GetDebugAdapters", R"({"project_id":"p"})");
  const auto& adapters = listed.get_if<protocol::DebugAdaptersData>()->adapters;
  ASSERT_EQ(adapters.size(), 2U);
  EXPECT_EQ(adapters[0].id, "codelldb");
  EXPECT_EQ(adapters[0].path, (dir_ / "bin/codelldb").string());
  EXPECT_TRUE(adapters[0].available);

  ASSERT_EQ(answer(start("codelldb", program.string(), dir_.path().string())), "DebugStarted");
  EXPECT_EQ(stopped().reason, "exception");
  ASSERT_EQ(send("SetDebugBreakpoints",
                 fmt::format(R"(,"source_path":{},"lines":[5],"conditions":[])", quoted(source.string()))),
            "Ok Breakpoints set");
  ASSERT_EQ(send("DapContinue"), "Ok Continue sent");
  EXPECT_EQ(stopped().reason, "breakpoint");
  // lldb names the thread by the system's id: the stack is the stopped one's
  const auto frames = call_stack();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].name, "main");
  EXPECT_EQ(frames[0].line, 5U);
  const auto x = evaluate("x", frames[0].id);
  EXPECT_EQ(x.result, "41");
  EXPECT_EQ(x.type_name, "int");

  // lldb-vscode, lldb-server and the program, each in a session of its own;
  // the program runs on (an adapter that sees its input close while the
  // program runs leaves both running)
  ASSERT_EQ(send("DapContinue"), "Ok Continue sent");
  const auto started = descendants(d_->program().pid());
  EXPECT_FALSE(named(started, "lldb-server").empty());
  EXPECT_FALSE(named(started, "dbgprog").empty());
  EXPECT_EQ(send("StopDebugger"), "DebugStopped");
  EXPECT_TRUE(all_gone(started));
}

// A request whose answer may never come: nullopt when none came in time.
std::optional<protocol::WsResponse> answered(testkit::Daemon& d, testkit::WsClient& ws, const std::string& kind,
                                             const std::string& data) {
  try {
    return response(d.request(ws, "late-" + kind, kind, data));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// Whether /proc holds the pid at all, a zombie too.
bool listed(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Waits, bounded, until /proc no longer lists the pid: neither running nor
// left unreaped.
bool reaped(int pid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (listed(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid a stand-in adapter wrote, once it is there.
int written_pid(const fs::path& file) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    int pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0 || std::chrono::steady_clock::now() > end) return pid;
    std::this_thread::sleep_for(20ms);
  }
}

class StandInCodelldb : public DebuggerDaemon {
 protected:
  // Puts `script` on the daemon's PATH as codelldb and starts the daemon.
  void start_with(const std::string& script) {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin/codelldb") << script;
    fs::permissions(dir_ / "bin/codelldb", fs::perms::owner_all);
    start_daemon((dir_ / "bin").string());
  }
  // An adapter that reads nothing, ever: its input fills up after 64 KiB.
  void start_deaf() {
    start_with(fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 1000\n", (dir_ / "adapter.pid").string()));
  }
  std::string evaluate_large() const {
    return fmt::format(R"({{{},"expression":"{}"}})", ids(), std::string(200 * 1024, 'x'));
  }
};

TEST_F(StandInCodelldb, AnAdapterThatStopsReadingHoldsUpNeitherAnswersNorItsStop) {
  start_deaf();
  ASSERT_EQ(answer(start("codelldb", "/bin/true", dir_.path().string())), "DebugStarted");
  const int adapter = written_pid(dir_ / "adapter.pid");
  ASSERT_GT(adapter, 0);
  const auto evaluated = answered(*d_, *ws_, "DapEvaluate", evaluate_large());
  EXPECT_TRUE(evaluated.has_value()) << "no answer to a 200 kB DapEvaluate";
  // what the adapter leaves unread piles up to the input queue's bound; past
  // it the client is told so, not answered as if the request were sent
  std::string refused;
  for (int i = 0; i < 40 && refused.empty(); ++i) {
    const auto more = answered(*d_, *ws_, "DapEvaluate", evaluate_large());
    ASSERT_TRUE(more.has_value()) << "no answer to DapEvaluate " << i;
    if (answer(*more) != "Ok Evaluate requested") refused = answer(*more);
  }
  EXPECT_NE(refused.find("503 Write: the input queue is full"), std::string::npos) << refused;
  // another client stops the session while the adapter still reads nothing
  auto other = d_->authenticated();
  const auto stopped = answered(*d_, *other, "StopDebugger", "{" + ids() + "}");
  ASSERT_TRUE(stopped.has_value()) << "no answer to StopDebugger";
  EXPECT_EQ(answer(*stopped), "DebugStopped");
  EXPECT_TRUE(reaped(adapter)) << "adapter " << adapter << " left";
  // the connection of the stuck request still answers
  EXPECT_EQ(answer(call("StopDebugger", "{" + ids() + "}")), "DebugStopped");
}

TEST_F(StandInCodelldb, SigtermEndsTheDaemonWhileAnAdapterStopsReading) {
  start_deaf();
  ASSERT_EQ(answer(start("codelldb", "/bin/true", dir_.path().string())), "DebugStarted");
  const int adapter = written_pid(dir_ / "adapter.pid");
  ASSERT_GT(adapter, 0);
  answered(*d_, *ws_, "DapEvaluate", evaluate_large());
  const int daemon = d_->program().pid();
  const auto children = descendants(daemon);
  EXPECT_TRUE(children.contains(adapter));
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  const auto ended = d_->program().wait_exit(testkit::Daemon::kWait);
  ASSERT_TRUE(ended.has_value()) << "the daemon still runs after SIGTERM";
  EXPECT_EQ(ended->signal, 0) << ended->describe();
  for (int pid : children) EXPECT_TRUE(reaped(pid)) << "child " << pid << " of the daemon left";
}

TEST_F(StandInCodelldb, AnAdapterThatExitsByItselfEndsItsSession) {
  // it reads requests and exits when asked to evaluate
  start_with(fmt::format(R"PY(#!/usr/bin/python3
import os, sys
open({}, "w").write(str(os.getpid()))
stdin = sys.stdin.buffer
while True:
    line = stdin.readline()
    if not line:
        sys.exit(1)
    if not line.lower().startswith(b"content-length:"):
        continue
    n = int(line.split(b":")[1])
    stdin.readline()
    if b'"evaluate"' in stdin.read(n):
        sys.exit(0)
)PY",
                         quoted((dir_ / "adapter.pid").string())));
  ASSERT_EQ(answer(start("codelldb", "/bin/true", dir_.path().string())), "DebugStarted");
  const int adapter = written_pid(dir_ / "adapter.pid");
  ASSERT_GT(adapter, 0);
  fs::remove(dir_ / "adapter.pid");
  ASSERT_EQ(send("DapEvaluate", R"(,"expression":"quit")"), "Ok Evaluate requested");
  const auto exited = next(EventKind::DebuggerExited);
  ASSERT_NE(exited.get_if<protocol::DebuggerExitedData>(), nullptr);
  EXPECT_EQ(exited.get_if<protocol::DebuggerExitedData>()->exit_code, std::nullopt);
  EXPECT_TRUE(reaped(adapter)) << "adapter " << adapter << " left";
  // the ids are free: a new session starts under them
  EXPECT_EQ(answer(start("codelldb", "/bin/true", dir_.path().string())), "DebugStarted");
  EXPECT_GT(written_pid(dir_ / "adapter.pid"), 0);
  EXPECT_EQ(send("StopDebugger"), "DebugStopped");
}

TEST_F(DebuggerDaemon, RefusalsAndRequestsWithoutASession) {
  start_daemon();
  struct Case {
    std::string kind, more, want;
  };
  const std::vector<Case> cases = {
      {"StartDebugger", R"(,"adapter_type":"CodeLLDB","program":"a","args":[],"cwd":"","stop_on_entry":false)",
       "500 Unknown adapter type: CodeLLDB"},
      {"SetDebugBreakpoints", R"(,"source_path":"/a.py","lines":[1],"conditions":[])", "500 No session: p:s"},
      {"DapContinue", "", "Ok Continue sent"},
      {"DapNext", "", "Ok Next sent"},
      {"DapStepIn", "", "Ok StepIn sent"},
      {"DapStepOut", "", "Ok StepOut sent"},
      {"DapPause", "", "Ok Pause sent"},
      {"GetDebugCallStack", "", "Ok StackTrace requested"},
      {"GetDebugVariables", R"(,"frame_id":0)", "Ok Variables requested"},
      {"DapEvaluate", R"(,"expression":"1")", "Ok Evaluate requested"},
      {"StopDebugger", "", "DebugStopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.kind, c.more), c.want) << c.kind;
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
