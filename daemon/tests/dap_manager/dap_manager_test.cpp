// The debug adapter client: the framing of both directions, what each
// adapter message becomes, the search for CodeLLDB, and whole sessions
// against a scripted stand-in adapter (a Python program speaking the
// protocol over its standard streams).

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"
#include "dap_manager/dap_manager.h"

namespace corvanta::daemon::dap_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string frame(std::string_view body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); }

TEST(DapFraming, RequestsAreCompactWithSortedKeysBehindTheirLength) {
  json::Object args;
  args.push_back({"threadId", json::Value(7)});
  args.push_back({"levels", json::Value(50)});
  args.push_back({"startFrame", json::Value(0)});
  const std::string body =
      R"({"arguments":{"levels":50,"startFrame":0,"threadId":7},"command":"stackTrace","seq":1,"type":"request"})";
  EXPECT_EQ(frame_request(1, "stackTrace", json::Value(std::move(args))), frame(body));
  EXPECT_EQ(session_key("a:b", "c"), "a:b:c");
}

TEST(DapFraming, HeaderVariantsAndWhatIsSkipped) {
  struct Case {
    std::string name, input;
    std::vector<std::string> bodies;
  };
  const std::string big(5000, 'x');
  const std::vector<Case> cases = {
      {"plain", frame("{}"), {"{}"}},
      {"lower case, no blank", "content-length:2\r\n\r\n{}", {"{}"}},
      {"upper case, plus, blanks", "CONTENT-LENGTH:   +2  \r\n\r\n{}", {"{}"}},
      {"line feeds only", "Content-Length: 2\n\n{}", {"{}"}},
      {"another header first is skipped", "Content-Type: json\r\n" + frame("{}"), {"{}"}},
      {"another header after the length", "Content-Length: 2\r\nContent-Type: json\r\n\r\n{}", {"{}"}},
      {"negative length is skipped", "Content-Length: -2\r\n" + frame("[]"), {"[]"}},
      {"no number is skipped", "Content-Length: two\r\n" + frame("[]"), {"[]"}},
      {"blank lines between frames", frame("1") + "\r\n\r\n" + frame("22"), {"1", "22"}},
      {"a line past the header bound", big + "\r\n" + frame("{}"), {"{}"}},
      {"body holding line feeds", frame("{\n}"), {"{\n}"}},
      {"incomplete body waits", "Content-Length: 5\r\n\r\n{}", {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", c.name, step));
      FrameReader reader(1024);
      std::vector<std::string> bodies;
      for (std::size_t at = 0; at < c.input.size(); at += step) {
        EXPECT_EQ(
            reader.feed(std::string_view(c.input).substr(at, step), [&](std::string_view b) { bodies.emplace_back(b); }),
            FrameReader::Status::reading);
      }
      EXPECT_EQ(bodies, c.bodies);
    }
  }
}

TEST(DapFraming, AnAnnouncedLengthPastTheBoundStopsTheReader) {
  FrameReader reader(16 * 1024 * 1024);
  std::vector<std::string> bodies;
  const auto on_body = [&](std::string_view b) { bodies.emplace_back(b); };
  EXPECT_EQ(reader.feed(frame("{}") + "Content-Length: 16777217\r\n\r\n", on_body), FrameReader::Status::too_large);
  EXPECT_EQ(reader.announced(), 16777217U);
  EXPECT_EQ(reader.feed(frame("[]"), on_body), FrameReader::Status::too_large);
  EXPECT_EQ(bodies, std::vector<std::string>{"{}"});
  FrameReader beyond(1024);
  EXPECT_EQ(beyond.feed("Content-Length: 99999999999999999999999\r\n", on_body), FrameReader::Status::too_large);
}

// The event an adapter message gives, written as the daemon sends it.
std::string event_text(std::string_view message, SessionView& view) {
  auto parsed = json::parse(message);
  EXPECT_TRUE(parsed) << message;
  auto e = to_event(*parsed, view);
  if (!e) return "none";
  std::string out;
  EXPECT_TRUE(protocol::write_ws_event(out, *e));
  return out;
}

TEST(DapDispatch, AdapterMessagesBecomeDebuggerEvents) {
  struct Case {
    std::string message, want;
  };
  const std::string ids = R"("project_id":"p:x","session_id":"s:1")";
  const auto ev = [&](std::string kind, std::string rest) {
    return fmt::format(R"({{"type":"Event","kind":"{}","data":{{{}{}}}}})", kind, ids, rest);
  };
  const std::vector<Case> cases = {
      {R"({"type":"event","event":"stopped","body":{"reason":"breakpoint","threadId":1439,"hitBreakpointIds":[1,"x",2,-1],"source":{"path":"/a.py"},"line":4}})",
       ev("DebuggerStopped", R"(,"reason":"breakpoint","source_path":"/a.py","line":4,"hit_breakpoint_ids":[1,2])")},
      {R"({"type":"event","event":"stopped","body":{}})",
       ev("DebuggerStopped", R"(,"reason":"unknown","source_path":null,"line":null,"hit_breakpoint_ids":[])")},
      {R"({"type":"event","event":"continued","body":{"threadId":1}})", ev("DebuggerContinued", "")},
      {R"({"type":"event","event":"exited","body":{"exitCode":3}})", ev("DebuggerExited", R"(,"exit_code":3)")},
      {R"({"type":"event","event":"exited","body":{"exitCode":4294967295}})", ev("DebuggerExited", R"(,"exit_code":-1)")},
      {R"({"type":"event","event":"exited","body":{"exitCode":1.5}})", ev("DebuggerExited", R"(,"exit_code":null)")},
      {R"({"type":"event","event":"terminated"})", ev("DebuggerExited", R"(,"exit_code":null)")},
      {R"({"type":"event","event":"output","body":{"output":"hi\n"}})",
       ev("DebuggerOutput", R"(,"category":"stdout","output":"hi\n")")},
      {R"({"type":"event","event":"output","body":{"category":"stderr","output":""}})", "none"},
      {R"({"type":"event","event":"breakpoint","body":{"reason":"changed","breakpoint":{"id":2,"verified":true,"line":9}}})",
       ev("BreakpointVerified", R"(,"id":2,"verified":true,"source_path":"","line":9)")},
      {R"({"type":"event","event":"initialized"})", "none"},
      {R"({"type":"response","command":"stackTrace","success":true,"body":{"stackFrames":[{"id":1000,"name":"main","source":{"path":"/m.c"},"line":5,"column":3},{"name":"?"}]}})",
       ev("DebuggerCallStack",
          R"(,"frames":[{"id":1000,"name":"main","source_path":"/m.c","line":5,"column":3},{"id":0,"name":"?","source_path":null,"line":0,"column":0}])")},
      {R"({"type":"response","command":"stackTrace","success":false})", ev("DebuggerCallStack", R"(,"frames":[])")},
      {R"({"type":"response","command":"evaluate","success":true,"body":{"result":"41","type":"int"}})",
       ev("DebuggerEvalResult", R"(,"result":"41","type_name":"int")")},
      {R"({"type":"response","command":"evaluate","success":false,"message":"name 'y' is not defined"})",
       ev("DebuggerEvalResult", R"(,"result":"name 'y' is not defined","type_name":null)")},
      {R"({"type":"response","command":"variables","request_seq":7,"body":{"variables":[{"name":"x","value":"1","type":"int","variablesReference":0},{"name":"l"}]}})",
       ev("DebuggerVariables",
          R"(,"frame_id":1003,"variables":[{"name":"x","value":"1","type_name":"int","variables_reference":0},{"name":"l","value":"","type_name":null,"variables_reference":0}])")},
      {R"({"type":"response","command":"variables","request_seq":8,"body":{"variables":[]}})",
       ev("DebuggerVariables", R"(,"frame_id":0,"variables":[])")},
      {R"({"type":"response","command":"setBreakpoints","success":true,"body":{}})", "none"},
      {R"({"type":"request","command":"runInTerminal"})", "none"},
      {R"([1,2])", "none"},
  };
  SessionView view("p:x", "s:1");
  view.variables_refs[7] = 1003;
  for (const auto& c : cases) EXPECT_EQ(event_text(c.message, view), c.want) << c.message;
  // the stop's thread is the one later requests name
  EXPECT_EQ(view.thread_id, 1439U);
  EXPECT_TRUE(view.variables_refs.empty());
}

TEST(DapAdapters, CodeLldbIsFoundInTheCursorExtensionsFolder) {
  testkit::TempDir home("corvanta-dap-home");
  testkit::TempDir bin("corvanta-dap-bin");
  // "which" itself is found, and no codelldb beside it
  fs::create_symlink("/usr/bin/which", bin / "which");
  testkit::ScopedEnv path("PATH", bin.path().string());
  testkit::ScopedEnv home_env("HOME", home.path().string());
  EXPECT_EQ(find_codelldb(), std::nullopt);
  fs::create_directories(home / ".vscode/extensions/ms-python.python-1");
  const fs::path adapter = home / ".cursor/extensions/vadimcn.vscode-lldb-1.10.0/extension/adapter/codelldb";
  fs::create_directories(adapter.parent_path());
  std::ofstream(adapter) << "";
  EXPECT_EQ(find_codelldb(), adapter.string());
}

// The stand-in adapter: records every request it reads (its pid first) in
// the log, answers "launch" with the bytes of the output file, and a
// "disconnect" with "exited" 3 and "terminated" before it ends; in
// "stubborn" mode it ignores "disconnect" and the end of its input, in
// "quit" mode it exits after its first request.
constexpr const char* kStandIn = R"PY(
import json, os, signal, sys, time
log, output, mode = sys.argv[1], sys.argv[2], sys.argv[3]
def record(text):
    with open(log, "a") as f:
        f.write(text + "\n")
def send(obj):
    body = json.dumps(obj).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    sys.stdout.buffer.flush()
record(str(os.getpid()))
if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
stdin = sys.stdin.buffer
while True:
    line = stdin.readline()
    if not line:
        break
    if not line.lower().startswith(b"content-length:"):
        continue
    n = int(line.split(b":")[1])
    stdin.readline()
    body = stdin.read(n).decode()
    record(body)
    if mode == "quit":
        sys.exit(4)
    req = json.loads(body)
    if req["command"] == "launch":
        with open(output, "rb") as f:
            sys.stdout.buffer.write(f.read())
            sys.stdout.buffer.flush()
    if req["command"] == "disconnect" and mode != "stubborn":
        send({"seq": 90, "type": "event", "event": "exited", "body": {"exitCode": 3}})
        send({"seq": 91, "type": "event", "event": "terminated"})
        sys.exit(0)
while mode == "stubborn":
    time.sleep(1)
)PY";

class StandInAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    std::ofstream(dir_ / "adapter.py") << kStandIn;
  }
  void TearDown() override {
    manager_.reset();
    rt_.stop();
    rt_.join();
  }

  void make_manager(Settings settings = {}) {
    manager_ = std::make_unique<DapManager>(
        rt_.context(),
        [this](protocol::WsEvent e) {
          std::string out;
          protocol::write_ws_event(out, e);
          std::lock_guard lock(mutex_);
          events_.push_back(out);
          changed_.notify_all();
        },
        settings);
  }

  // Starts session p:s for `reach`: "started", "running", "taken", or the
  // failure's text.
  std::string begin(const std::vector<std::string>& command_line, const Reach& reach) {
    std::string error;
    switch (manager_->start_session("p", "s", reach, command_line, error)) {
      case DapManager::StartOutcome::started: return "started";
      case DapManager::StartOutcome::running: return "running";
      case DapManager::StartOutcome::taken: return "taken";
      case DapManager::StartOutcome::failed: return error;
    }
    return "?";
  }
  std::string begin(const std::vector<std::string>& command_line) { return begin(command_line, me_); }

  std::vector<std::string> start(const std::string& output, const std::string& mode = "normal") {
    std::ofstream(dir_ / "output", std::ios::binary) << output;
    return {"python3", (dir_ / "adapter.py").string(), (dir_ / "log").string(), (dir_ / "output").string(), mode};
  }

  // Waits until `n` events have come; returns them all.
  std::vector<std::string> wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
  }

  // The log once it holds `n` lines: the stand-in records a request some
  // time after it was written to its pipe (a loaded machine starts Python
  // slowly).
  std::vector<std::string> logged(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto lines = logged();
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      lines = logged();
    }
    return lines;
  }

  std::vector<std::string> logged() {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  runtime::Runtime rt_{2};
  testkit::TempDir dir_{"corvanta-dap-standin"};
  std::unique_ptr<DapManager> manager_;
  const Reach me_{"me", false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::string exited(std::string code) {
  return fmt::format(
      R"({{"type":"Event","kind":"DebuggerExited","data":{{"project_id":"p","session_id":"s","exit_code":{}}}}})", code);
}

TEST_F(StandInAdapter, RequestsAreNumberedFromOneAndExitedTerminatedAndTheEndEachSayExited) {
  make_manager();
  const std::string output = frame(R"({"seq":1,"type":"event","event":"output","body":{"output":"hello"}})");
  ASSERT_EQ(begin(start(output)), "started");
  EXPECT_EQ(begin(start(output)), "running");
  ASSERT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), std::nullopt);
  ASSERT_EQ(manager_->send_request("p:s", me_, "launch", json::Value(json::Object{})), std::nullopt);
  EXPECT_EQ(manager_->send_request("p:x", me_, "launch", json::Value(json::Object{})), "No session: p:x");
  EXPECT_EQ(
      wait_events(1).at(0),
      R"({"type":"Event","kind":"DebuggerOutput","data":{"project_id":"p","session_id":"s","category":"stdout","output":"hello"}})");

  EXPECT_TRUE(manager_->stop_session("p:s", me_));
  EXPECT_FALSE(manager_->contains("p:s", me_));
  const auto events = wait_events(4);
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[1], exited("3"));
  EXPECT_EQ(events[2], exited("null"));
  EXPECT_EQ(events[3], exited("null"));  // the end of the adapter's output

  const auto log = logged();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[1], R"({"arguments":{},"command":"initialize","seq":1,"type":"request"})");
  EXPECT_EQ(log[2], R"({"arguments":{},"command":"launch","seq":2,"type":"request"})");
  EXPECT_EQ(log[3], R"({"arguments":{"terminateDebuggee":true},"command":"disconnect","seq":3,"type":"request"})");

  // the ids are free again, and a new session counts from 1
  ASSERT_EQ(begin(start(output)), "started");
  ASSERT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), std::nullopt);
  EXPECT_EQ(logged(6).at(5), R"({"arguments":{},"command":"initialize","seq":1,"type":"request"})");
  manager_->stop_session("p:s", me_);
}

// A session is its sign-in's: another finds it absent, whatever it asks,
// and may not take its ids while it runs nor a moment after it ended; the
// full token reaches it.
TEST_F(StandInAdapter, ASessionIsTheSignInsThatStartedIt) {
  make_manager();
  const Reach other{"other", false}, every{"", true};
  ASSERT_EQ(begin(start("")), "started");
  EXPECT_EQ(manager_->owner_of("p:s"), "me");
  EXPECT_EQ(manager_->owner_of("p:x"), std::nullopt);
  EXPECT_EQ(begin(start(""), other), "taken");
  EXPECT_FALSE(manager_->contains("p:s", other));
  EXPECT_EQ(manager_->send_request("p:s", other, "initialize", json::Value(json::Object{})), "No session: p:s");
  EXPECT_EQ(manager_->request_variables("p:s", other, 7), "No session: p:s");
  EXPECT_FALSE(manager_->stop_session("p:s", other));
  // nothing of the other's reached the adapter, which still runs
  ASSERT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), std::nullopt);
  EXPECT_EQ(logged(2).at(1), R"({"arguments":{},"command":"initialize","seq":1,"type":"request"})");
  EXPECT_TRUE(manager_->contains("p:s", every));

  EXPECT_TRUE(manager_->stop_session("p:s", every));
  EXPECT_EQ(manager_->owner_of("p:s"), "me");
  EXPECT_EQ(begin(start(""), other), "taken");
  ASSERT_EQ(begin(start("")), "started");
  manager_->stop_session("p:s", me_);
}

TEST_F(StandInAdapter, AHugeAnnouncedLengthEndsTheReadingAsTheEndOfOutputDoes) {
  make_manager();
  const std::string output = "Content-Length: 4294967296\r\n\r\n" +
                             frame(R"({"seq":1,"type":"event","event":"output","body":{"output":"never"}})");
  ASSERT_EQ(begin(start(output)), "started");
  ASSERT_EQ(manager_->send_request("p:s", me_, "launch", json::Value(json::Object{})), std::nullopt);
  EXPECT_EQ(wait_events(1).at(0), exited("null"));
  // told once the adapter is ended and its session gone: the ids are free
  EXPECT_FALSE(manager_->contains("p:s", me_));
  EXPECT_EQ(manager_->send_request("p:s", me_, "launch", json::Value(json::Object{})), "No session: p:s");
  // the stand-in's own exited and terminated were not read
  manager_->stop_session("p:s", me_);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(events_.size(), 1U);
}

TEST_F(StandInAdapter, AnAdapterThatExitsByItselfEndsItsSession) {
  make_manager();
  ASSERT_EQ(begin(start("", "quit")), "started");
  ASSERT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), std::nullopt);
  // told once the session is gone: whoever sees it finds the ids free
  EXPECT_EQ(wait_events(1).at(0), exited("null"));
  EXPECT_FALSE(manager_->contains("p:s", me_));
  EXPECT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), "No session: p:s");
  ASSERT_EQ(begin(start("", "quit")), "started");
  EXPECT_TRUE(manager_->contains("p:s", me_));
  manager_->stop_session("p:s", me_);
}

TEST_F(StandInAdapter, AnAdapterThatStopsReadingHoldsUpNoRequestAndNoStop) {
  Settings settings;
  settings.stop_grace = 300ms;
  make_manager(settings);
  ASSERT_EQ(begin({"sh", "-c", "exec sleep 1000"}), "started");
  json::Object args;
  args.push_back({"expression", json::Value(std::string(200 * 1024, 'x'))});
  // more than its input pipe holds, queued
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(manager_->send_request("p:s", me_, "evaluate", json::Value(args)), std::nullopt);
  EXPECT_TRUE(manager_->stop_session("p:s", me_));
  EXPECT_FALSE(manager_->contains("p:s", me_));
  EXPECT_EQ(wait_events(1).at(0), exited("null"));
}

TEST_F(StandInAdapter, AnAdapterThatIgnoresTheDisconnectIsKilledAfterTheGrace) {
  Settings settings;
  settings.stop_grace = 300ms;
  make_manager(settings);
  ASSERT_EQ(begin(start("", "stubborn")), "started");
  ASSERT_EQ(manager_->send_request("p:s", me_, "initialize", json::Value(json::Object{})), std::nullopt);
  const int pid = std::stoi(logged(2).at(0));
  manager_->stop_session("p:s", me_);
  // killed and taken back: no process, not even a zombie, is left
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace corvanta::daemon::dap_manager
