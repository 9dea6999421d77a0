// Terminals against the real daemon over a real WebSocket: real shells on
// pseudo-terminals, their output decoded from the events of a subscribed
// client, resizing, large output, the shell's end, closing, input that no
// program reads, what a terminal leaves behind, and the refusals. Processes
// are found by parent and by session in /proc, hangs by the answers and by
// the daemon's threads.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "corvanta/crypto/crypto.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The bytes of a frame that is a PtyOutput event, read from its text as it
// comes (a test that takes tens of megabytes reads them faster so).
std::optional<std::string> output_of(const std::optional<std::string>& frame) {
  if (!frame || frame->find(R"("kind":"PtyOutput")") == std::string::npos) return std::nullopt;
  const std::string key = R"("data":")";
  const auto at = frame->rfind(key);
  if (at == std::string::npos) return std::nullopt;
  const auto end = frame->find('"', at + key.size());
  return crypto::base64_decode(std::string_view(*frame).substr(at + key.size(), end - at - key.size()));
}

// The shell's pid as `echo PID=$$<end>` printed it (not as the echoed
// command line shows it).
std::optional<int> printed_pid(const std::string& text, const std::string& end) {
  for (auto at = text.find("PID="); at != std::string::npos; at = text.find("PID=", at + 1)) {
    std::size_t digits = at + 4;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > at + 4 && text.compare(digits, end.size(), end) == 0)
      return std::stoi(text.substr(at + 4, digits - at - 4));
  }
  return std::nullopt;
}

bool process_exists(int pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

// A process as /proc/<pid>/stat tells it.
struct Proc {
  int pid = 0;
  std::string name;
  char state = '?';
  int ppid = 0, pgrp = 0, session = 0;
};

std::vector<Proc> processes() {
  std::vector<Proc> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = std::stoi(pid);
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp >> p.session;
    if (rest) all.push_back(p);
  }
  return all;
}

// The live processes (zombies left out) of session `sid`, as "name pid".
std::vector<std::string> live_in_session(int sid) {
  std::vector<std::string> out;
  for (const auto& p : processes()) {
    if (p.session == sid && p.state != 'Z') out.push_back(p.name + " " + std::to_string(p.pid));
  }
  return out;
}

// The daemon's children that have ended and were not taken back.
std::vector<std::string> zombie_children(int daemon) {
  std::vector<std::string> out;
  for (const auto& p : processes()) {
    if (p.ppid == daemon && p.state == 'Z') out.push_back(p.name + " " + std::to_string(p.pid));
  }
  return out;
}

// The daemon's threads that sit in a wait for a child.
std::vector<std::string> threads_waiting_for_children(int daemon) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task", ec)) {
    std::ifstream in(task.path() / "wchan");
    std::string wchan;
    std::getline(in, wchan);
    if (wchan == "do_wait") out.push_back(task.path().filename().string());
  }
  return out;
}

// Waits until session `sid` has a live `sleep` (a job started, or an exec
// done); false when none comes within the daemon's wait. A process's exec
// tells nobody, so this looks again until it is seen.
bool sleep_runs_in(int sid) {
  const auto until = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : processes()) {
      if (p.session == sid && p.name == "sleep" && p.state != 'Z') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends what a failed test left of terminal sessions, so that no sleep of
// them outlives the test.
class SessionsEnded {
 public:
  void add(int sid) { sessions_.insert(sid); }
  ~SessionsEnded() {
    for (const auto& p : processes()) {
      if (sessions_.contains(p.session)) ::kill(p.pid, SIGKILL);
    }
  }

 private:
  std::set<int> sessions_;
};

// A client that reads all it is sent and acknowledges each copy of a
// terminal's output `late` after it came, until `go_on` says no more: the
// answers to its acknowledgements are read past.
void acknowledge_late(testkit::WsClient& ws, const std::string& terminal, std::chrono::milliseconds late,
                      const std::function<bool()>& go_on) {
  std::deque<std::chrono::steady_clock::time_point> came;
  int acks = 0;
  while (go_on()) {
    if (auto frame = ws.receive_stamped(std::chrono::milliseconds(5))) {
      if (frame->text.find(R"("kind":"PtyOutput")") != std::string::npos) came.push_back(frame->at);
    }
    std::size_t due = 0;
    while (!came.empty() && std::chrono::steady_clock::now() - came.front() >= late) {
      came.pop_front();
      ++due;
    }
    if (due != 0) {
      ws.send_text(testkit::ws_request("a" + std::to_string(++acks), "AckPtyOutput",
                                       fmt::format(R"({{"terminal_id":{},"count":{}}})", quoted(terminal), due)));
    }
  }
}

class TerminalsDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    testkit::Daemon::Options options;
    // a model tool's marker that no shell of the user's may inherit
    options.env["CLAUDECODE"] = "1";
    use(std::make_unique<testkit::Daemon>(options));
  }

  // `ws` is the fixture's client when null, here and in read_until.
  void subscribe(const std::string& id, testkit::WsClient* ws = nullptr) {
    d_->request(ws ? *ws : *ws_, "sub-" + id, "Subscribe",
                fmt::format(R"({{"channels":[{{"channel":"Pty","id":{}}}]}})", quoted(id)));
  }

  protocol::WsResponse create(const std::string& id, const std::string& shell, const std::string& cwd, int cols = 80,
                              int rows = 24) {
    return call("CreatePtySession", fmt::format(R"({{"terminal_id":{},"shell":{},"cwd":{},"cols":{},"rows":{}}})",
                                                quoted(id), quoted(shell), quoted(cwd), cols, rows));
  }

  std::string input(const std::string& id, const std::string& bytes) {
    return answer(call(
        "PtyInput", fmt::format(R"({{"terminal_id":{},"data":{}}})", quoted(id), quoted(crypto::base64_encode(bytes)))));
  }

  // Reads the terminal's output events until `done` holds for everything
  // read so far (or the output ends); returns what was read.
  struct Output {
    std::string text;
    std::vector<std::size_t> chunks;
    bool exited = false;
    int exit_code = -1;
  };
  Output read_until(const std::string& id, const std::function<bool(const std::string&)>& done,
                    testkit::WsClient* ws = nullptr) {
    Output out;
    while (!done(out.text)) {
      auto m = d_->next_event(ws ? *ws : *ws_);
      if (!m) break;
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* o = protocol::record_of<EventKind::PtyOutput>(e)) {
        EXPECT_EQ(o->terminal_id, id);
        auto bytes = crypto::base64_decode(o->data);
        EXPECT_TRUE(bytes) << o->data;
        out.chunks.push_back(bytes->size());
        out.text += *bytes;
      } else if (const auto* x = protocol::record_of<EventKind::PtyExited>(e)) {
        EXPECT_EQ(x->terminal_id, id);
        out.exited = true;
        out.exit_code = x->exit_code;
        break;
      }
    }
    return out;
  }
  Output read_until_text(const std::string& id, const std::string& marker, testkit::WsClient* ws = nullptr) {
    return read_until(
        id, [&](const std::string& t) { return t.find(marker) != std::string::npos; }, ws);
  }
};

TEST_F(TerminalsDaemon, AShellSeesItsTerminalAndItsOutputStreamsBack) {
  testkit::TempDir folder("corvanta-pty-cwd");
  subscribe("t1");
  ASSERT_EQ(answer(create("t1", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("t1", "stty size; echo $TERM $COLORTERM; env | grep -c CLAUDECODE; pwd; echo PID=$$ END1\n"), "Ok ok");
  auto out = read_until("t1", [](const std::string& t) { return printed_pid(t, " END1\r\n").has_value(); });
  EXPECT_NE(out.text.find("24 80\r\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\r\nxterm-256color truecolor\r\n0\r\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\r\n" + folder.path().string() + "\r\n"), std::string::npos) << out.text;
  ASSERT_TRUE(printed_pid(out.text, " END1"));
  const int shell = *printed_pid(out.text, " END1");

  // a new size is what the next program sees (the quotes keep the typed
  // line, which the terminal echoes, from holding the marker)
  ASSERT_EQ(answer(call("ResizePty", R"({"terminal_id":"t1","cols":120,"rows":40})")), "Ok ok");
  ASSERT_EQ(input("t1", "stty size; echo EN''D2\n"), "Ok ok");
  out = read_until_text("t1", "END2\r\n");
  EXPECT_NE(out.text.find("40 120\r\n"), std::string::npos) << out.text;

  // 10,000 bytes come in events of at most 4,096
  ASSERT_EQ(input("t1", "head -c 10000 /dev/zero | tr '\\0' x; echo; echo EN''D3\n"), "Ok ok");
  out = read_until_text("t1", "END3\r\n");
  EXPECT_NE(out.text.find(std::string(10000, 'x') + "\r\n"), std::string::npos);
  EXPECT_GE(out.chunks.size(), 3U);
  for (const std::size_t n : out.chunks) {
    EXPECT_GE(n, 1U);
    EXPECT_LE(n, 4096U);
  }

  // the shell's own status is not the terminal's: PtyExited says 0, and
  // the shell has been reaped by then
  ASSERT_EQ(input("t1", "exit 3\n"), "Ok ok");
  out = read_until("t1", [](const std::string&) { return false; });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(process_exists(shell)) << "shell " << shell << " left behind";

  // the ended terminal gave up its id: opening it again starts a new shell
  // (not the dead one's registration, whose input reaches no one)
  ASSERT_EQ(answer(create("t1", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("t1", "echo PID=$$ END4\n"), "Ok ok");
  out = read_until("t1", [](const std::string& t) { return printed_pid(t, " END4\r\n").has_value(); });
  ASSERT_TRUE(printed_pid(out.text, " END4\r\n")) << out.text;
  EXPECT_NE(*printed_pid(out.text, " END4\r\n"), shell);
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"t1"})")), "PtySessionClosed");
}

// Output that waits on the terminal when the daemon reads it goes out as
// full events: the daemon is stopped while a program prints, so that all of
// it waits.
TEST_F(TerminalsDaemon, OutputThatWaitsGoesOutAsTheFewestEventsTheLimitAllows) {
  SessionsEnded cleanup;
  testkit::TempDir folder("corvanta-pty-burst");
  const fs::path go = folder.path() / "go";
  const fs::path done = folder.path() / "done";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // printed in one write, well within what a terminal holds for its reader
  testkit::write_file(folder.path() / "out.txt", std::string(6000, 'x') + "END\n");
  subscribe("burst");
  ASSERT_EQ(answer(create("burst", "/bin/bash", folder.path().string())), "PtySessionCreated");
  // nothing follows the output (no prompt: the shell becomes a sleep)
  ASSERT_EQ(input("burst",
                  "echo PID=$$ END; stty -echo; echo RE''ADY; read x < go; cat out.txt; : > done; "
                  "exec sleep 30\n"),
            "Ok ok");
  auto out = read_until_text("burst", "READY\r\n");
  ASSERT_TRUE(printed_pid(out.text, " END\r\n")) << out.text;
  cleanup.add(*printed_pid(out.text, " END\r\n"));

  const int daemon = d_->program().pid();
  struct Resumed {
    int pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  };
  {
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    const Resumed resume{daemon};
    {
      std::ofstream(go) << "\n";  // opens once the shell waits to read it
    }
    const auto until = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(done));
  }
  out = read_until_text("burst", "END\r\n");
  EXPECT_EQ(out.text, std::string(6000, 'x') + "END\r\n");
  // 6,005 bytes: one full event and the rest
  EXPECT_EQ(out.chunks, (std::vector<std::size_t>{4096, 1909}));
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"burst"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("burst", [](const std::string&) { return false; }).exited);
}

// The read system calls the daemon has made so far, as /proc/<pid>/io counts them.
std::uint64_t read_calls(int pid) {
  std::ifstream io(fs::path("/proc") / std::to_string(pid) / "io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  ADD_FAILURE() << "no syscr in /proc/" << pid << "/io";
  return 0;
}

// A program that prints line by line, which the terminal hands on a line
// or two at a time, is read in large reads all the same, and its output
// arrives whole and in order, in events of at most 4,096 bytes (full ones
// but for a few: the read of each line as it came sent one event a burst
// that was not full).
TEST_F(TerminalsDaemon, AProgramThatPrintsLineByLineIsReadInLargeReads) {
  subscribe("lines");
  ASSERT_EQ(answer(create("lines", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("lines", "stty -echo; echo RE''ADY\n"), "Ok ok");
  read_until_text("lines", "READY\r\n");
  // lines of one letter, the terminal's slowest case, then numbered ones
  std::string want;
  for (int i = 0; i < 500000; ++i) want += "y\r\n";
  for (int i = 1; i <= 20000; ++i) want += std::to_string(i) + "\r\n";
  want += "END\r\n";
  const int daemon = d_->program().pid();
  const std::uint64_t reads_before = read_calls(daemon);
  ASSERT_EQ(input("lines", "yes | head -n 500000; seq 1 20000; echo EN''D\n"), "Ok ok");
  auto out = read_until_text("lines", "END\r\n");
  const std::uint64_t reads = read_calls(daemon) - reads_before;
  // the shell's prompts come before and after
  const auto first = out.text.find("y\r\ny\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_GE(out.text.size() - first, want.size());
  EXPECT_TRUE(out.text.compare(first, want.size(), want) == 0) << "the output differs from seq's";
  for (const std::size_t n : out.chunks) EXPECT_LE(n, 4096U);
  // reads that chase the lines as they come take a few hundred bytes or less;
  // large ones average well above a kibibyte even on a loaded machine, where
  // the daemon is woken more often with less to read (the count is the whole
  // daemon's read calls, its wake-ups' included)
  EXPECT_GE(want.size() / std::max<std::uint64_t>(reads, 1), 1024U) << reads << " reads for " << want.size() << " bytes";
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"lines"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("lines", [](const std::string&) { return false; }).exited);
}

TEST_F(TerminalsDaemon, ClosingALiveShellEndsItAndAMissingFolderMeansHome) {
  subscribe("t2");
  ASSERT_EQ(answer(create("t2", "/bin/bash", "/no/such/folder")), "PtySessionCreated");
  ASSERT_EQ(input("t2", "pwd; echo PID=$$ END\n"), "Ok ok");
  auto out = read_until("t2", [](const std::string& t) { return printed_pid(t, " END\r\n").has_value(); });
  EXPECT_NE(out.text.find(d_->home().path().string() + "\r\n"), std::string::npos) << out.text;
  ASSERT_TRUE(printed_pid(out.text, " END"));
  const int shell = *printed_pid(out.text, " END");

  // the same id again: the running shell is kept, nothing new starts
  ASSERT_EQ(answer(create("t2", "/nonexistent", "", 10, 10)), "PtySessionCreated");
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"t2"})")), "PtySessionClosed");
  out = read_until("t2", [](const std::string&) { return false; });
  EXPECT_TRUE(out.exited);
  EXPECT_FALSE(process_exists(shell));
  // the id is free again
  EXPECT_EQ(answer(call("PtyInput", R"({"terminal_id":"t2","data":"aGk="})")), "404 PTY session 't2' not found");
}

TEST_F(TerminalsDaemon, TheShellHoldsNoDescriptorOfTheDaemon) {
  subscribe("t3");
  // cat opens nothing of its own: whatever it holds above 2 came from us
  ASSERT_EQ(answer(create("t3", "/bin/cat", "/")), "PtySessionCreated");
  ASSERT_EQ(input("t3", "ping\n"), "Ok ok");
  read_until_text("t3", "ping\r\nping\r\n");  // the echo, then cat's copy
  int cat = -1;
  for (const auto& p : processes()) {
    if (p.name == "cat" && p.ppid == d_->program().pid()) cat = p.pid;
  }
  ASSERT_GT(cat, 0);
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(cat) / "fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"t3"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("t3", [](const std::string&) { return false; }).exited);
  EXPECT_FALSE(process_exists(cat));
}

TEST_F(TerminalsDaemon, AProgramThatDoesNotReadHoldsUpNeitherTheConnectionNorAnotherTerminal) {
  SessionsEnded cleanup;
  subscribe("stuck");
  ASSERT_EQ(answer(create("stuck", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("stuck", "echo PID=$$ END; stty raw -echo; echo RE''ADY; sleep 30\n"), "Ok ok");
  auto out = read_until_text("stuck", "READY");
  ASSERT_TRUE(printed_pid(out.text, " END\r\n")) << out.text;
  const int shell = *printed_pid(out.text, " END\r\n");
  cleanup.add(shell);

  // more than the terminal takes in: queued, answered at once, and the
  // connection goes on
  EXPECT_EQ(input("stuck", std::string(64 * 1024, 'x')), "Ok ok");
  EXPECT_EQ(answer(call("Ping")), "Pong");
  // the queue has a bound, and past it a clear refusal
  std::string refused;
  for (int i = 0; i < 40 && refused.empty(); ++i) {
    if (auto a = input("stuck", std::string(256 * 1024, 'y')); a != "Ok ok") refused = a;
  }
  EXPECT_EQ(refused.substr(0, refused.find(':')), "503 PTY input for 'stuck' refused") << refused;
  EXPECT_NE(refused.find(" bytes still wait for the program to read them (at most 4194304 may wait)"), std::string::npos)
      << refused;

  // another terminal on the same connection is served meanwhile
  subscribe("free");
  ASSERT_EQ(answer(create("free", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("free", "echo PID=$$ FR''EE\n"), "Ok ok");
  out = read_until("free", [](const std::string& t) { return printed_pid(t, " FREE\r\n").has_value(); });
  ASSERT_TRUE(printed_pid(out.text, " FREE\r\n")) << out.text;
  cleanup.add(*printed_pid(out.text, " FREE\r\n"));
  EXPECT_EQ(input("free", std::string(5 * 1024 * 1024, 'z')),
            "503 PTY input for 'free' refused: 5242880 bytes are more than a terminal's input queue holds (4194304)");
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"free"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("free", [](const std::string&) { return false; }).exited);

  // closing the stuck one drops what it never read and ends its program
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"stuck"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("stuck", [](const std::string&) { return false; }).exited);
  EXPECT_EQ(live_in_session(shell), std::vector<std::string>{});
  EXPECT_EQ(answer(call("Ping")), "Pong");
}

// A screen that falls behind a program that prints gets its output whole:
// the program waits for the screen, as it would for a slow terminal,
// rather than the screen's copy losing what it had not taken yet.
TEST_F(TerminalsDaemon, AScreenThatFallsBehindGetsTheWholeOutputAndHoldsUpTheProgram) {
  SessionsEnded cleanup;
  testkit::TempDir folder("corvanta-pty-behind");
  const fs::path done = folder.path() / "done";
  auto screen = d_->authenticated();
  subscribe("flood", screen.get());
  ASSERT_EQ(answer(create("flood", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("flood", "stty -echo; echo PID=$$ RE''ADY\n"), "Ok ok");
  auto out = read_until(
      "flood", [](const std::string& t) { return printed_pid(t, " READY\r\n").has_value(); }, screen.get());
  ASSERT_TRUE(printed_pid(out.text, " READY\r\n")) << out.text;
  cleanup.add(*printed_pid(out.text, " READY\r\n"));

  // far more than the screen's queue and both sockets hold
  constexpr int kLines = 3'000'000;
  screen->pause_reading();
  ASSERT_EQ(input("flood", fmt::format("seq 1 {}; : > done; echo EN''D\n", kLines)), "Ok ok");
  // the program is held up while its screen takes nothing
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(done)) << "the program printed it all to a screen that took nothing";
  screen->resume_reading();

  out = read_until_text("flood", "END\r\n", screen.get());
  std::string expected;
  expected.reserve(30'000'000);
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  expected += "END\r\n";
  // after the prompt, the program's output whole
  const std::size_t start = out.text.find("1\r\n2\r\n");
  ASSERT_NE(start, std::string::npos);
  // (the prompt may follow in the last event)
  ASSERT_GE(out.text.size() - start, expected.size()) << "output lost on the way to the screen";
  EXPECT_TRUE(out.text.compare(start, expected.size(), expected) == 0) << "output lost on the way to the screen";
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"flood"})")), "PtySessionClosed");
}

// A client that says what it has taken in (a browser's page, whose socket
// takes whatever comes however far behind the page is) holds the program up
// by what it acknowledges, not by its socket.
TEST_F(TerminalsDaemon, AClientThatAcknowledgesItsOutputHoldsUpTheProgramUntilItDoes) {
  SessionsEnded cleanup;
  testkit::TempDir folder("corvanta-pty-acks");
  const fs::path done = folder.path() / "done";
  auto screen = d_->authenticated();
  auto ack = [&](const std::string& id, std::size_t count) {
    const auto m = d_->request(*screen, "ack", "AckPtyOutput",
                               fmt::format(R"({{"terminal_id":{},"count":{}}})", quoted(id), count));
    return answer(std::get<protocol::WsResponse>(m.payload));
  };
  EXPECT_EQ(ack("acks", 0), "400 AckPtyOutput: not subscribed to terminal 'acks'");
  subscribe("acks", screen.get());
  ASSERT_EQ(ack("acks", 0), "Ok Acknowledged");
  ASSERT_EQ(answer(create("acks", "/bin/bash", folder.path().string())), "PtySessionCreated");
  // reads what comes within `for`, acknowledging every `every` events
  // (0: none; else first what was read and not acknowledged before), until
  // `marker` is in it
  std::string text;
  std::size_t unacked = 0;
  auto take = [&](std::chrono::milliseconds for_, std::size_t every, const std::string& marker) {
    const auto until = std::chrono::steady_clock::now() + for_;
    if (every != 0 && unacked != 0) {
      EXPECT_EQ(ack("acks", unacked), "Ok Acknowledged");
      unacked = 0;
    }
    while (std::chrono::steady_clock::now() < until && text.find(marker) == std::string::npos) {
      auto m = d_->next_event(*screen, std::chrono::milliseconds(100));
      if (!m) continue;
      const auto* o = protocol::record_of<EventKind::PtyOutput>(std::get<protocol::WsEvent>(m->payload));
      if (o == nullptr) continue;
      text += *crypto::base64_decode(o->data);
      if (++unacked == every) {
        EXPECT_EQ(ack("acks", unacked), "Ok Acknowledged");
        unacked = 0;
      }
    }
    if (every != 0 && unacked != 0) {
      EXPECT_EQ(ack("acks", unacked), "Ok Acknowledged");
      unacked = 0;
    }
  };
  ASSERT_EQ(input("acks", "stty -echo; echo PID=$$ RE''ADY\n"), "Ok ok");
  take(testkit::Daemon::kWait, 1, " READY\r\n");
  ASSERT_TRUE(printed_pid(text, " READY\r\n")) << text;
  cleanup.add(*printed_pid(text, " READY\r\n"));

  // read at once and not acknowledged: the program is held up all the same
  constexpr int kLines = 1'000'000;
  text.clear();
  ASSERT_EQ(input("acks", fmt::format("seq 1 {}; : > done; echo EN''D\n", kLines)), "Ok ok");
  take(std::chrono::seconds(3), 0, "END\r\n");
  EXPECT_FALSE(fs::exists(done)) << "the program printed it all to a client that acknowledged nothing";
  EXPECT_LT(text.size(), 7168U * 1024U) << "far more was sent than the daemon holds for a client";
  // seven megabytes of events (their Base64 and envelope, about 5 MB of
  // output) are let wait: a page is handed two parts of 2 MiB and gathers
  // the next meanwhile
  EXPECT_GT(text.size(), 4608U * 1024U) << "the program was held up before seven megabytes of its output waited";

  // acknowledged as it comes: the whole output
  take(testkit::Daemon::kWait * 4, 8, "END\r\n");
  std::string expected;
  expected.reserve(30'000'000);
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  expected += "END\r\n";
  const std::size_t start = text.find("1\r\n2\r\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_GE(text.size() - start, expected.size()) << "output lost on the way to the client";
  EXPECT_TRUE(text.compare(start, expected.size(), expected) == 0) << "output lost on the way to the client";
  EXPECT_TRUE(fs::exists(done));

  // a client that stops following the terminal holds it up no more
  text.clear();
  ASSERT_EQ(input("acks", fmt::format("seq 1 {}; echo EN''D2\n", kLines)), "Ok ok");
  take(std::chrono::milliseconds(500), 0, "END2\r\n");
  d_->request(*screen, "unsub", "Unsubscribe", R"({"channels":[{"channel":"Pty","id":"acks"}]})");
  auto watcher = d_->authenticated();
  subscribe("acks", watcher.get());
  EXPECT_NE(read_until_text("acks", "END2\r\n", watcher.get()).text.find("END2\r\n"), std::string::npos);
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"acks"})")), "PtySessionClosed");
}

// A page that stops acknowledging (its script stuck) holds its terminal
// no longer than a client that stops reading holds it: the write stall's time.
TEST_F(TerminalsDaemon, AClientThatStopsAcknowledgingHoldsTheProgramOnlyForTheStallTime) {
  testkit::Daemon::Options options;
  options.env["CORVANTA_WS_WRITE_STALL_SECS"] = "1";
  use(std::make_unique<testkit::Daemon>(options));
  testkit::TempDir folder("corvanta-pty-silent");
  const fs::path done = folder.path() / "done";
  auto screen = d_->authenticated();
  subscribe("silent", screen.get());
  const auto acked = d_->request(*screen, "ack", "AckPtyOutput", R"({"terminal_id":"silent","count":0})");
  ASSERT_EQ(answer(std::get<protocol::WsResponse>(acked.payload)), "Ok Acknowledged");
  ASSERT_EQ(answer(create("silent", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("silent", "seq 1 1000000; : > done\n"), "Ok ok");
  // read at once and never acknowledged: held a while, then let go
  const auto until = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
  while (!fs::exists(done) && std::chrono::steady_clock::now() < until)
    (void)d_->next_event(*screen, std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(done)) << "a client that acknowledges nothing held the program for good";
  EXPECT_TRUE(d_->program().wait_for_line("Acknowledged none of terminal \"silent\"'s output for 1000 ms",
                                          std::chrono::seconds(1)))
      << d_->program().output();
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"silent"})")), "PtySessionClosed");
}

// A client whose page takes nothing in and says so over and over
// (acknowledging 0), or one that acknowledges once and goes silent, holds
// the terminal the window follows no longer than the write stall; the
// window's own acknowledgements keep it. A count that is no number is
// refused by name.
TEST_F(TerminalsDaemon, NoClientHoldsTheWindowsTerminalLongerThanTheStall) {
  testkit::Daemon::Options options;
  options.env["CORVANTA_WS_WRITE_STALL_SECS"] = "1";
  use(std::make_unique<testkit::Daemon>(options));
  constexpr auto kStall = std::chrono::seconds(1);
  SessionsEnded cleanup;
  testkit::TempDir folder("corvanta-pty-hold");
  auto ack = [&](testkit::WsClient& ws, const std::string& count) {
    const auto m = d_->request(ws, "ack", "AckPtyOutput", fmt::format(R"({{"terminal_id":"win","count":{}}})", count));
    return answer(std::get<protocol::WsResponse>(m.payload));
  };
  auto window = d_->authenticated();
  subscribe("win", window.get());
  ASSERT_EQ(ack(*window, "0"), "Ok Acknowledged");
  EXPECT_EQ(ack(*window, R"("none")"),
            R"(400 Invalid AckPtyOutput: `count`: invalid type: string "none", expected u32)");
  EXPECT_EQ(ack(*window, "-1"), "400 Invalid AckPtyOutput: `count`: invalid value: integer `-1`, expected u32");
  ASSERT_EQ(answer(create("win", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("win", "stty -echo; echo PID=$$ RE''ADY\n"), "Ok ok");
  const auto ready = read_until_text("win", " READY\r\n", window.get());
  ASSERT_TRUE(printed_pid(ready.text, " READY\r\n")) << ready.text;
  cleanup.add(*printed_pid(ready.text, " READY\r\n"));

  // How long the window takes about 2 MB of output, acknowledging every 8
  // events as it reads, while `meanwhile` runs between its reads.
  int runs = 0;
  auto window_takes = [&](const std::function<void()>& meanwhile) {
    const std::string marker = "END" + std::to_string(++runs) + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(input("win", fmt::format("seq 1 300000; echo EN''D{}\n", runs)), "Ok ok");
    std::string text;
    std::size_t unacked = 0;
    const auto until = start + std::chrono::seconds(10);
    while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      meanwhile();
      auto m = d_->next_event(*window, std::chrono::milliseconds(20));
      if (!m) continue;
      const auto* o = protocol::record_of<EventKind::PtyOutput>(std::get<protocol::WsEvent>(m->payload));
      if (o == nullptr) continue;
      text += *crypto::base64_decode(o->data);
      if (++unacked == 8) {
        EXPECT_EQ(ack(*window, "8"), "Ok Acknowledged");
        unacked = 0;
      }
    }
    if (unacked != 0) {
      EXPECT_EQ(ack(*window, std::to_string(unacked)), "Ok Acknowledged");
    }
    return std::chrono::steady_clock::now() - start;
  };
  const auto alone = window_takes([] {});

  {
    // reads all it is sent, as a browser's socket does, and acknowledges 0
    // every half second
    auto holder = d_->authenticated();
    subscribe("win", holder.get());
    ASSERT_EQ(ack(*holder, "0"), "Ok Acknowledged");
    auto last = std::chrono::steady_clock::now();
    const auto took = window_takes([&] {
      while (d_->next_event(*holder, std::chrono::milliseconds(1))) {
      }
      if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(500)) return;
      EXPECT_EQ(ack(*holder, "0"), "Ok Acknowledged");
      last = std::chrono::steady_clock::now();
    });
    EXPECT_LE(took, alone + kStall + std::chrono::milliseconds(500))
        << "alone " << std::chrono::duration<double>(alone).count()
        << " s, beside a client acknowledging 0: " << std::chrono::duration<double>(took).count() << " s";
  }
  {
    // acknowledges once, just after its connection's stall watch has
    // looked (it looks every stall's time from the start), then never again
    auto holder = d_->authenticated();
    const auto joined = std::chrono::steady_clock::now();
    subscribe("win", holder.get());
    std::this_thread::sleep_until(joined + kStall + std::chrono::milliseconds(100));
    ASSERT_EQ(ack(*holder, "0"), "Ok Acknowledged");
    const auto took = window_takes([&] {
      while (d_->next_event(*holder, std::chrono::milliseconds(1))) {
      }
    });
    EXPECT_LE(took, alone + kStall + std::chrono::milliseconds(500))
        << "alone " << std::chrono::duration<double>(alone).count()
        << " s, beside a silent client: " << std::chrono::duration<double>(took).count() << " s";
  }
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"win"})")), "PtySessionClosed");
}

// A client that acknowledges every copy, each a little before the stall
// would let go of it, holds the terminal back no longer than the stall's
// time within a minute: then it is let go of (said once in the log), and
// the window's copy goes on at its own pace, whole.
TEST_F(TerminalsDaemon, AClientThatAcknowledgesEachCopyLateHoldsTheTerminalBackOnlyForTheStallTime) {
  testkit::Daemon::Options options;
  options.env["CORVANTA_WS_WRITE_STALL_SECS"] = "3";
  use(std::make_unique<testkit::Daemon>(options));
  constexpr auto kStall = std::chrono::seconds(3);
  // as it reads them: the daemon wrote them a little earlier
  constexpr auto kLate = std::chrono::seconds(2);
  SessionsEnded cleanup;
  testkit::TempDir folder("corvanta-pty-drip");
  subscribe("drip");
  ASSERT_EQ(answer(create("drip", "/bin/bash", folder.path().string())), "PtySessionCreated");
  ASSERT_EQ(input("drip", "stty -echo; PS1=; echo PID=$$ RE''ADY\n"), "Ok ok");
  const auto ready = read_until_text("drip", " READY\r\n");
  ASSERT_TRUE(printed_pid(ready.text, " READY\r\n")) << ready.text;
  cleanup.add(*printed_pid(ready.text, " READY\r\n"));

  // How long the window (reading all, acknowledging nothing) takes about
  // 53 MB of output, and that it takes it whole.
  constexpr int kLines = 6'000'000;
  std::string expected;
  expected.reserve(54'000'000);
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  int runs = 0;
  // types for it: the window's own frames are all read as they come
  auto typist = d_->authenticated();
  auto window_takes = [&] {
    const std::string marker = "END" + std::to_string(++runs) + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    const auto typed = fmt::format("seq 1 {}; echo EN''D{}\n", kLines, runs);
    EXPECT_EQ(answer(call("PtyInput",
                          fmt::format(R"({{"terminal_id":"drip","data":{}}})", quoted(crypto::base64_encode(typed))),
                          typist.get())),
              "Ok ok");
    std::string text;
    bool ended = false;
    const auto until = start + std::chrono::seconds(90);
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (auto bytes = output_of(ws_->receive(std::chrono::milliseconds(20)))) {
        // looked for in what came last only
        const std::size_t from = text.size() < marker.size() ? 0 : text.size() - marker.size();
        text += *bytes;
        ended = text.find(marker, from) != std::string::npos;
      }
    }
    // after what the shell writes around a command line (bracketed paste)
    const std::string whole = expected + marker;
    const std::size_t from = text.find("1\r\n2\r\n");
    EXPECT_TRUE(from != std::string::npos && text.compare(from, whole.size(), whole) == 0)
        << "output lost on the way to the window (" << text.size() << " bytes)";
    return std::chrono::steady_clock::now() - start;
  };
  const auto alone = window_takes();

  // beside it, a client that reads all it is sent, on a thread of its own,
  // and acknowledges each copy kLate after it came
  auto drip = d_->authenticated();
  subscribe("drip", drip.get());
  const auto acked = d_->request(*drip, "ack", "AckPtyOutput", R"({"terminal_id":"drip","count":0})");
  ASSERT_EQ(answer(std::get<protocol::WsResponse>(acked.payload)), "Ok Acknowledged");
  std::atomic<bool> stop{false};
  std::thread dripping([&] { acknowledge_late(*drip, "drip", kLate, [&] { return !stop; }); });
  const auto took = window_takes();
  stop = true;
  dripping.join();
  const std::string said =
      "Held terminal \"drip\"'s output back for more than 3000 ms within a minute — no longer waiting for it";
  EXPECT_TRUE(d_->program().wait_for_line(said, std::chrono::seconds(1))) << d_->program().output();
  // alone again, the slow client gone: a busy machine's pace changes over
  // the minute, and the slower of the two runs alone is the one to beat
  drip.reset();
  const auto alone_after = window_takes();
  // held back for the stall's time, in pauses each of which takes a while
  // to gather speed again after: at most as long again
  EXPECT_LE(took, std::max(alone, alone_after) + 2 * kStall)
      << "alone " << std::chrono::duration<double>(alone).count() << " s and "
      << std::chrono::duration<double>(alone_after).count()
      << " s, beside a client acknowledging each copy late: " << std::chrono::duration<double>(took).count() << " s";
  const std::string log = d_->program().output();
  std::size_t times = 0;
  for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1U);
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"drip"})")), "PtySessionClosed");
}

// Many connections of one sign-in hold a terminal back no longer than one
// does: the time they held it back within the minute and the let-go are
// the sign-in's. Connections of one token take turns on a flooding
// terminal, each acknowledging every copy a while after it came, never as
// late as the stall, and leaving before it has held the terminal back for
// the stall's time itself; together they pass that time, and are let go of
// once, for all of them, however many turns that takes.
TEST_F(TerminalsDaemon, ManyConnectionsOfOneSignInHoldATerminalBackNoLongerThanOne) {
  testkit::Daemon::Options options;
  options.env["CORVANTA_WS_WRITE_STALL_SECS"] = "2";
  use(std::make_unique<testkit::Daemon>(options));
  constexpr auto kLate = std::chrono::milliseconds(1200);
  // a connection alone holds it back for about half of its turn, or less
  constexpr auto kTurn = std::chrono::seconds(3);
  SessionsEnded cleanup;
  const auto token = d_->scoped_tokens(R"(["terminals"])")[0];
  auto typist = d_->authenticated(token);
  auto type = [&](const std::string& bytes) {
    return answer(call("PtyInput",
                       fmt::format(R"({{"terminal_id":"turns","data":{}}})", quoted(crypto::base64_encode(bytes))),
                       typist.get()));
  };
  // the window follows it too, reading all and acknowledging nothing
  subscribe("turns");
  ASSERT_EQ(answer(call("CreatePtySession",
                        R"({"terminal_id":"turns","shell":"/bin/bash","cwd":"","cols":80,"rows":24})", typist.get())),
            "PtySessionCreated");
  ASSERT_EQ(type("stty -echo; echo PID=$$ RE''ADY\n"), "Ok ok");
  const auto ready = read_until_text("turns", " READY\r\n");
  ASSERT_TRUE(printed_pid(ready.text, " READY\r\n")) << ready.text;
  cleanup.add(*printed_pid(ready.text, " READY\r\n"));
  ASSERT_EQ(type("yes 0123456789abcdefghijklmnopqrstuvwxyz\n"), "Ok ok");

  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done) (void)ws_->receive(std::chrono::milliseconds(20));
  });
  // turns until the sign-in is let go of: how many it takes depends on how
  // fast the build moves the flood, but no connection alone gets there, so
  // a count kept per connection never lets go
  const std::string said = "output back for more than 2000 ms within a minute — no longer waiting for it";
  constexpr int kMostTurns = 10;
  bool let_go = false;
  for (int turn = 1; turn <= kMostTurns && !let_go; ++turn) {
    SCOPED_TRACE(turn);
    auto ws = d_->authenticated(token);
    subscribe("turns", ws.get());
    const auto acked = d_->request(*ws, "ack", "AckPtyOutput", R"({"terminal_id":"turns","count":0})");
    ASSERT_EQ(answer(std::get<protocol::WsResponse>(acked.payload)), "Ok Acknowledged");
    const auto until = std::chrono::steady_clock::now() + kTurn;
    acknowledge_late(*ws, "turns", kLate, [&] { return std::chrono::steady_clock::now() < until; });
    let_go = d_->program().output().find(said) != std::string::npos;
  }
  // the last turn's let-go may still be on its way to the log
  if (!let_go) let_go = d_->program().wait_for_line(said, std::chrono::seconds(2)).has_value();
  EXPECT_TRUE(let_go) << kMostTurns << " turns of one sign-in held the terminal back and were never let go of";
  const std::string log = d_->program().output();
  std::size_t times = 0;
  for (auto at = log.find("no longer waiting for it"); at != std::string::npos;
       at = log.find("no longer waiting for it", at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1U) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  done = true;
  window.join();
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"turns"})", typist.get())), "PtySessionClosed");
}

// A terminal belongs to the sign-in that started it: a token without `*`
// finds another's terminal as it finds an absent one, whatever it asks, and
// the terminal goes on as before; its own terminals it reaches fully, again
// when the same token signs in anew; the full token reaches them all.
TEST_F(TerminalsDaemon, ANarrowTokenReachesOnlyTheTerminalsItsOwnSignInStarted) {
  SessionsEnded cleanup;
  const auto tokens = d_->scoped_tokens(R"(["terminals"])");
  // another token of the same scopes (tokens of the same claims are one token)
  const auto others = d_->scoped_tokens(R"(["terminals"])", 900);
  auto narrow = d_->authenticated(tokens[0]);
  auto stranger = d_->authenticated(others[0]);
  auto ask = [&](testkit::WsClient& ws, const std::string& kind, const std::string& data) {
    return answer(call(kind, data, &ws));
  };
  auto read_marker = [&](const std::string& id, const std::string& marker, testkit::WsClient* ws) {
    return read_until_text(id, marker, ws).text.find(marker) != std::string::npos;
  };

  // the window's terminal, started with the full token
  auto window = d_->authenticated();
  subscribe("win", window.get());
  ASSERT_EQ(answer(create("win", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("win", "stty -echo; echo PID=$$ RE''ADY\n"), "Ok ok");
  const auto ready = read_until_text("win", " READY\r\n", window.get());
  ASSERT_TRUE(printed_pid(ready.text, " READY\r\n")) << ready.text;
  cleanup.add(*printed_pid(ready.text, " READY\r\n"));

  // to the narrow token the window's terminal is as absent as one never made
  struct Case {
    std::string kind, data;
  };
  const std::vector<Case> cases = {
      {"Subscribe", R"({"channels":[{"channel":"Pty","id":"ID"}]})"},
      {"PtyInput",
       fmt::format(R"({{"terminal_id":"ID","data":{}}})", quoted(crypto::base64_encode("echo OTHER-WAS-HERE; cd /\n")))},
      {"ResizePty", R"({"terminal_id":"ID","cols":1,"rows":1})"},
      {"ClosePtySession", R"({"terminal_id":"ID"})"},
  };
  for (const auto& c : cases) {
    auto with = [&c](const std::string& id) {
      std::string data = c.data;
      data.replace(data.find("\"ID\""), 4, quoted(id));
      return data;
    };
    EXPECT_EQ(ask(*narrow, c.kind, with("win")), "404 PTY session 'win' not found") << c.kind;
    if (c.kind != "Subscribe") {
      EXPECT_EQ(ask(*narrow, c.kind, with("none")), "404 PTY session 'none' not found") << c.kind;
    }
  }
  // a token that may not follow terminals learns nothing of one
  auto chat = d_->authenticated(d_->scoped_tokens(R"(["chat"])")[0]);
  EXPECT_EQ(ask(*chat, "Subscribe", R"({"channels":[{"channel":"Pty","id":"win"}]})"),
            "403 Scope does not admit the Pty channel");
  EXPECT_EQ(answer(call("CreatePtySession", R"({"terminal_id":"win","shell":"/bin/sh","cwd":"","cols":1,"rows":1})",
                        narrow.get())),
            "409 PTY create failed: the id 'win' is in use");
  // nothing of it reached the terminal, which is still the window's
  ASSERT_EQ(input("win", "stty size; echo PWD=$PWD; echo A''FTER\n"), "Ok ok");
  const auto after = read_until_text("win", "AFTER\r\n", window.get());
  EXPECT_NE(after.text.find("24 80\r\n"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("OTHER-WAS-HERE"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("PWD=/\r\n"), std::string::npos) << after.text;
  EXPECT_FALSE(after.exited);

  // its own terminal, followed before it was started, it reaches fully
  subscribe("mine", narrow.get());
  subscribe("mine", stranger.get());  // an id no terminal has yet may be followed
  ASSERT_EQ(answer(call("CreatePtySession",
                        R"({"terminal_id":"mine","shell":"/bin/bash","cwd":"","cols":80,"rows":24})", narrow.get())),
            "PtySessionCreated");
  ASSERT_EQ(ask(*narrow, "ResizePty", R"({"terminal_id":"mine","cols":100,"rows":30})"), "Ok ok");
  ASSERT_EQ(ask(*narrow, "PtyInput",
                fmt::format(R"({{"terminal_id":"mine","data":{}}})",
                            quoted(crypto::base64_encode("stty -echo; echo PID=$$; stty size; echo MI''NE\n")))),
            "Ok ok");
  const auto mine = read_until_text("mine", "MINE\r\n", narrow.get());
  EXPECT_NE(mine.text.find("30 100\r\n"), std::string::npos) << mine.text;
  ASSERT_TRUE(printed_pid(mine.text, "\r\n")) << mine.text;
  cleanup.add(*printed_pid(mine.text, "\r\n"));

  // another narrow token finds it absent, and its early subscription gets
  // none of its output: its own terminal's marker, typed after the other
  // terminal's output was read, is the first output it sees
  EXPECT_EQ(ask(*stranger, "PtyInput", R"({"terminal_id":"mine","data":"aGk="})"), "404 PTY session 'mine' not found");
  subscribe("theirs", stranger.get());
  ASSERT_EQ(answer(call("CreatePtySession",
                        R"({"terminal_id":"theirs","shell":"/bin/bash","cwd":"","cols":80,"rows":24})", stranger.get())),
            "PtySessionCreated");
  ASSERT_EQ(ask(*stranger, "PtyInput",
                fmt::format(R"({{"terminal_id":"theirs","data":{}}})",
                            quoted(crypto::base64_encode("stty -echo; echo PID=$$; echo THE''IRS\n")))),
            "Ok ok");
  for (;;) {
    auto m = d_->next_event(*stranger);
    ASSERT_TRUE(m) << "the stranger's own terminal said nothing";
    const auto* o = protocol::record_of<EventKind::PtyOutput>(std::get<protocol::WsEvent>(m->payload));
    if (o == nullptr) continue;
    ASSERT_EQ(o->terminal_id, "theirs") << "another sign-in's terminal reached an early subscription";
    const auto text = *crypto::base64_decode(o->data);
    if (const auto pid = printed_pid(text, "\r\n")) cleanup.add(*pid);
    if (text.find("THEIRS") != std::string::npos) break;
  }
  EXPECT_EQ(ask(*stranger, "ClosePtySession", R"({"terminal_id":"theirs"})"), "PtySessionClosed");
  // an id another sign-in's terminal had a moment ago stays its own: that
  // terminal's last output and its replay go by the id
  EXPECT_EQ(answer(call("CreatePtySession", R"({"terminal_id":"theirs","shell":"/bin/sh","cwd":"","cols":1,"rows":1})",
                        narrow.get())),
            "409 PTY create failed: the id 'theirs' is in use");

  // the same token signing in again is the same sign-in
  narrow.reset();
  auto again = d_->authenticated(tokens[0]);
  subscribe("mine", again.get());
  ASSERT_EQ(ask(*again, "PtyInput",
                fmt::format(R"({{"terminal_id":"mine","data":{}}})", quoted(crypto::base64_encode("echo AG''AIN\n")))),
            "Ok ok");
  EXPECT_TRUE(read_marker("mine", "AGAIN\r\n", again.get()));

  // the full token reaches it too, and closes it
  subscribe("mine");
  ASSERT_EQ(input("mine", "echo FU''LL\n"), "Ok ok");
  EXPECT_TRUE(read_marker("mine", "FULL\r\n", nullptr));
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"mine"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until(
                  "mine", [](const std::string&) { return false; }, again.get())
                  .exited);
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"win"})")), "PtySessionClosed");
}

TEST_F(TerminalsDaemon, AShellThatEndsWhileAJobHoldsItsTerminalIsTakenBack) {
  SessionsEnded cleanup;
  subscribe("j");
  ASSERT_EQ(answer(create("j", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("j", "sleep 300 & echo PID=$$ END\n"), "Ok ok");
  auto out = read_until("j", [](const std::string& t) { return printed_pid(t, " END\r\n").has_value(); });
  ASSERT_TRUE(printed_pid(out.text, " END\r\n")) << out.text;
  const int shell = *printed_pid(out.text, " END\r\n");
  cleanup.add(shell);
  ASSERT_TRUE(sleep_runs_in(shell));

  // the job keeps the terminal open, yet the shell's end ends the terminal
  ASSERT_EQ(input("j", "exit 3\n"), "Ok ok");
  out = read_until("j", [](const std::string&) { return false; });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(process_exists(shell)) << "shell " << shell << " not taken back";
  EXPECT_EQ(zombie_children(d_->program().pid()), std::vector<std::string>{});
  EXPECT_EQ(live_in_session(shell), std::vector<std::string>{});

  // the id went with it: input finds no terminal, and the id opens a new one
  EXPECT_EQ(input("j", "echo lost\n"), "404 PTY session 'j' not found");
  ASSERT_EQ(answer(create("j", "/bin/bash", "")), "PtySessionCreated");
  ASSERT_EQ(input("j", "echo PID=$$ AGAIN\n"), "Ok ok");
  out = read_until("j", [](const std::string& t) { return printed_pid(t, " AGAIN\r\n").has_value(); });
  ASSERT_TRUE(printed_pid(out.text, " AGAIN\r\n")) << out.text;
  cleanup.add(*printed_pid(out.text, " AGAIN\r\n"));
  EXPECT_NE(*printed_pid(out.text, " AGAIN\r\n"), shell);
  EXPECT_EQ(answer(call("ClosePtySession", R"({"terminal_id":"j"})")), "PtySessionClosed");
  EXPECT_TRUE(read_until("j", [](const std::string&) { return false; }).exited);
}

TEST_F(TerminalsDaemon, ClosingEndsTheTerminalsWholeSession) {
  struct Case {
    std::string what, typed;
  };
  // each line prints the shell's pid, then leaves a sleep on the terminal
  const std::vector<Case> cases = {
      {"a background job", "sleep 1005 & echo PID=$$ END\n"},
      {"a program that ignores the hang-up", "trap '' HUP; echo PID=$$ END; exec sleep 1004\n"},
      {"one that ignores SIGTERM too", "trap '' HUP TERM; echo PID=$$ END; exec sleep 1004\n"},
  };
  // each step of the ending is what is checked, not the length of the wait
  // before it (two seconds by default)
  testkit::Daemon::Options options;
  options.env["CLAUDECODE"] = "1";
  options.env["CORVANTA_PTY_CLOSE_GRACE_MS"] = "300";
  use(std::make_unique<testkit::Daemon>(options));
  SessionsEnded cleanup;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "close" + std::to_string(++n);
    subscribe(id);
    ASSERT_EQ(answer(create(id, "/bin/bash", "")), "PtySessionCreated");
    ASSERT_EQ(input(id, c.typed), "Ok ok");
    auto out = read_until(id, [](const std::string& t) { return printed_pid(t, " END\r\n").has_value(); });
    ASSERT_TRUE(printed_pid(out.text, " END\r\n")) << out.text;
    const int shell = *printed_pid(out.text, " END\r\n");
    cleanup.add(shell);
    ASSERT_TRUE(sleep_runs_in(shell));

    EXPECT_EQ(answer(call("ClosePtySession", fmt::format(R"({{"terminal_id":"{}"}})", id))), "PtySessionClosed");
    EXPECT_TRUE(read_until(id, [](const std::string&) { return false; }).exited);
    EXPECT_EQ(live_in_session(shell), std::vector<std::string>{});
    EXPECT_FALSE(process_exists(shell));
    EXPECT_EQ(threads_waiting_for_children(d_->program().pid()), std::vector<std::string>{});
  }
}

TEST_F(TerminalsDaemon, TheDaemonsStopEndsEveryTerminalsSession) {
  SessionsEnded cleanup;
  const std::vector<std::string> typed = {"sleep 1006 & echo PID=$$ END\n",
                                          "trap '' HUP TERM; echo PID=$$ END; exec sleep 1007\n"};
  std::vector<int> shells;
  // a client of each terminal: the first one's prompt comes while the second is read
  std::vector<std::unique_ptr<testkit::WsClient>> clients;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const std::string id = "stop" + std::to_string(i);
    clients.push_back(d_->authenticated());
    subscribe(id, clients.back().get());
    ASSERT_EQ(answer(create(id, "/bin/bash", "")), "PtySessionCreated");
    ASSERT_EQ(input(id, typed[i]), "Ok ok");
    auto out = read_until(
        id, [](const std::string& t) { return printed_pid(t, " END\r\n").has_value(); }, clients.back().get());
    ASSERT_TRUE(printed_pid(out.text, " END\r\n")) << out.text;
    shells.push_back(*printed_pid(out.text, " END\r\n"));
    cleanup.add(shells.back());
    ASSERT_TRUE(sleep_runs_in(shells.back()));
  }
  const auto stopped = d_->program().stop();
  EXPECT_EQ(stopped.code, 0);
  for (const int shell : shells) EXPECT_EQ(live_in_session(shell), std::vector<std::string>{}) << shell;
}

TEST_F(TerminalsDaemon, RefusalsAndAnswersForUnknownTerminals) {
  struct Case {
    std::string kind, data, want;
  };
  const std::vector<Case> cases = {
      {"CreatePtySession", R"({"terminal_id":"x","shell":"/nonexistent/shell","cwd":"","cols":80,"rows":24})",
       "500 PTY create failed: spawn failed: program not found: /nonexistent/shell"},
      {"CreatePtySession", R"({"terminal_id":"x","shell":"/etc","cwd":"","cols":80,"rows":24})",
       "500 PTY create failed: spawn failed: Permission denied"},
      {"PtyInput", R"({"terminal_id":"x","data":"aGk="})", "404 PTY session 'x' not found"},
      {"PtyInput", R"({"terminal_id":"x","data":"aGk"})",
       "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"PtyInput", R"({"terminal_id":"x","data":"aGl="})",
       "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"PtyInput", R"({"terminal_id":"x","data":"aG\nk="})",
       "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"ResizePty", R"({"terminal_id":"x","cols":65535,"rows":0})", "Ok ok"},
      {"ClosePtySession", R"({"terminal_id":"x"})", "PtySessionClosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(call(c.kind, c.data)), c.want) << c.data;
  const auto closed = call("ClosePtySession", R"({"terminal_id":"never:made"})");
  EXPECT_EQ(closed.get_if<protocol::TerminalIdData>()->terminal_id, "never:made");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
