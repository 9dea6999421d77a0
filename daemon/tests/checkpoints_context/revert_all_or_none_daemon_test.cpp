// A restore that cannot put back every file puts back none, through the
// real daemon, a real WebSocket client, a real project folder and a local
// stand-in of the Messages API: a turn writes three files, one of them is
// then kept from being written (its folder made read-only, or the file
// itself made immutable), and RevertCheckpoint answers an error that names
// it and says nothing was changed; the bytes on disk are the turn's, all
// three.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "../handlers/daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The three writes of the turn, one per answer, then the end.
void three_writes(const HttpRequest& r, HttpStream& out) {
  std::string id, path;
  if (r.body.find("\"tu-3\"") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  if (r.body.find("\"tu-2\"") != std::string::npos) {
    id = "tu-3", path = "c.txt";
  } else if (r.body.find("\"tu-1\"") != std::string::npos) {
    id = "tu-2", path = "locked/b.txt";
  } else {
    id = "tu-1", path = "a.txt";
  }
  out.send(R"({"id":"msg_)" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":")" +
           id + R"(","name":"write_file","input":{"file_path":")" + path + R"(","content":"the model's )" + path +
           R"(\n"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

// A file or folder kept from being written while it lives: immutable (which
// holds for root too), or, where that is not allowed, a folder without
// write bits (which holds for everyone else; a file's own bits do not keep
// a rename over it).
class Unwritable {
 public:
  explicit Unwritable(fs::path p) : path_(std::move(p)) {
    immutable_ = set_immutable(true);
    if (!immutable_ && ::geteuid() != 0 && fs::is_directory(path_)) {
      saved_ = fs::status(path_).permissions();
      fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      chmodded_ = true;
    }
  }
  ~Unwritable() {
    if (immutable_) set_immutable(false);
    if (chmodded_) fs::permissions(path_, saved_);
  }
  bool holds() const { return immutable_ || chmodded_; }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool immutable_ = false;
  bool chmodded_ = false;
  fs::perms saved_{};
};

TEST(RevertAllOrNoneDaemon, ARestoreThatCannotWriteOneFileChangesNone) {
  struct Case {
    const char* name;
    const char* kept;  // relative to the project: the folder or file made unwritable
    const char* error;
  };
  const std::vector<Case> cases = {
      // found before anything is written
      {"a folder made read-only", "locked",
       R"(500 Rollback failed: Failed to restore "locked/b.txt": Operation not permitted; nothing was changed)"},
      // found at the last write: the two written before it are put back
      {"the last file made immutable", "a.txt",
       R"(500 Rollback failed: Failed to restore "a.txt": Operation not permitted; nothing was changed )"
       R"(("locked/b.txt", "c.txt" put back as before))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir project;
    fs::create_directories(project / "locked");
    const std::map<std::string, std::string> before = {
        {"a.txt", "first a\n"}, {"locked/b.txt", "first b\n"}, {"c.txt", "first c\n"}};
    for (const auto& [name, text] : before) std::ofstream(project / name, std::ios::binary) << text;
    testkit::HttpServer api;
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, three_writes);
    auto d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                     Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    auto ws = d->authenticated();
    int next = 0;
    auto call = [&](const std::string& kind, const std::string& data) {
      return std::get<protocol::WsResponse>(d->request(*ws, "r" + std::to_string(++next), kind, data).payload);
    };
    ASSERT_EQ(answer(call("CreateProject", R"({"name":"p","path":")" + project.path().string() + R"("})")),
              "ProjectCreated");
    ASSERT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
    call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
    ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"write all three","role":"user"})")),
              "Ok Message received");
    while (auto m = d->next_event(*ws))
      if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::ChatMessageComplete) break;
    std::map<std::string, std::string> turned;
    for (const auto& [name, text] : before) turned[name] = "the model's " + name + "\n";
    for (const auto& [name, text] : turned) ASSERT_EQ(bytes_of(project / name), text) << d->program().output();

    {
      Unwritable kept(project / c.kept);
      if (!kept.holds()) {
        std::cerr << "skipped: " << c.name << ": nothing here keeps a root process from writing\n";
        continue;
      }
      EXPECT_EQ(answer(call("RevertCheckpoint", R"({"checkpoint_id":"cp-s1-tu-1"})")), c.error);
      // every file as the turn left it, none half put back
      for (const auto& [name, text] : turned) EXPECT_EQ(bytes_of(project / name), text) << name;
    }
    // once the file can be written again, the same restore puts back all three
    EXPECT_EQ(answer(call("RevertCheckpoint", R"({"checkpoint_id":"cp-s1-tu-1"})")),
              "Ok Checkpoint cp-s1-tu-1 reverted");
    for (const auto& [name, text] : before) EXPECT_EQ(bytes_of(project / name), text) << name;
  }
}

}  // namespace
