// Terminals against the real daemon over a real WebSocket: real shells on
// pseudo-terminals, their output decoded from the events of a subscribed
// client, resizing, large output, the shell's end, closing, and the
// refusals.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "corvanta/crypto/crypto.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The shell's pid as `echo PID=$$<end>` printed it (not as the echoed
// command line shows it).
std::optional<int> printed_pid(const std::string& text, const std::string& end) {
  for (auto at = text.find("PID="); at != std::string::npos; at = text.find("PID=", at + 1)) {
    std::size_t digits = at + 4;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > at + 4 && text.compare(digits, end.size(), end) == 0) return std::stoi(text.substr(at + 4, digits - at - 4));
  }
  return std::nullopt;
}

bool process_exists(int pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

class TerminalsDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    testkit::Daemon::Options options;
    // a model tool's marker that no shell of the user's may inherit
    options.env["CLAUDECODE"] = "1";
    use(std::make_unique<testkit::Daemon>(options));
  }

  void subscribe(const std::string& id) {
    d_->request(*ws_, "sub-" + id, "Subscribe", fmt::format(R"({{"channels":[{{"channel":"Pty","id":{}}}]}})", quoted(id)));
  }

  protocol::WsResponse create(const std::string& id, const std::string& shell, const std::string& cwd,
                              int cols = 80, int rows = 24) {
    return call("CreatePtySession", fmt::format(R"({{"terminal_id":{},"shell":{},"cwd":{},"cols":{},"rows":{}}})",
                                                quoted(id), quoted(shell), quoted(cwd), cols, rows));
  }

  std::string input(const std::string& id, const std::string& bytes) {
    return answer(call("PtyInput", fmt::format(R"({{"terminal_id":{},"data":{}}})", quoted(id),
                                               quoted(crypto::base64_encode(bytes)))));
  }

  // Reads the terminal's output events until `done` holds for everything
  // read so far (or the output ends); returns what was read.
  struct Output {
    std::string text;
    std::vector<std::size_t> chunks;
    bool exited = false;
    int exit_code = -1;
  };
  Output read_until(const std::string& id, const std::function<bool(const std::string&)>& done) {
    Output out;
    while (!done(out.text)) {
      auto m = d_->next_event(*ws_);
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
  Output read_until_text(const std::string& id, const std::string& marker) {
    return read_until(id, [&](const std::string& t) { return t.find(marker) != std::string::npos; });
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

  // 10,000 bytes come in reads of at most 4,096, one event each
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
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(cat)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == d_->program().pid()) cat = std::stoi(entry.path().filename().string());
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
      {"PtyInput", R"({"terminal_id":"x","data":"aGk"})", "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"PtyInput", R"({"terminal_id":"x","data":"aGl="})", "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"PtyInput", R"({"terminal_id":"x","data":"aG\nk="})", "400 PtyInput base64 decode error: not canonical padded Base64"},
      {"ResizePty", R"({"terminal_id":"x","cols":65535,"rows":0})", "Ok ok"},
      {"ClosePtySession", R"({"terminal_id":"x"})", "PtySessionClosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(call(c.kind, c.data)), c.want) << c.data;
  const auto closed = call("ClosePtySession", R"({"terminal_id":"never:made"})");
  EXPECT_EQ(closed.get_if<protocol::TerminalIdData>()->terminal_id, "never:made");
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
