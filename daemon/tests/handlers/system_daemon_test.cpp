// Nodes and system information through the real daemon, over real
// WebSocket clients, and the processor-load arithmetic on sample texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"
#include "handlers/system/system.h"

#include "daemon_fixture.h"

namespace {

namespace persistence = corvanta::persistence;
namespace protocol = corvanta::protocol;
namespace sys = corvanta::daemon::handlers::system;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::daemon::handlers::testing::response;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::read_ws_frame;
using corvanta::testkit::TempDir;
using corvanta::testkit::ws_request;
using corvanta::testkit::WsClient;

// The first number after `key` in /proc/meminfo.
std::uint64_t meminfo_kib(const std::string& key) {
  std::istringstream in(read_file("/proc/meminfo"));
  std::string name;
  std::uint64_t value = 0;
  std::string unit;
  // Each round takes a name with its colon and a number; getline then drops the rest of the line,
  // also where there is no unit. For "MemTotal: 16777216 kB" that is "MemTotal:", 16777216 and "
  // kB". The key is passed without the colon, and 0 means it was not found.
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return 0;
}

// Tests here work on three levels: typed answers through call(), the raw text of frames through
// raw_call() where the wording itself matters, and further clients of their own where requests
// must overlap.
class SystemDaemon : public DaemonTest {
 protected:
  TempDir config_{"corvanta-config"};

  void SetUp() override {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = config_.path().string();
    use(std::make_unique<Daemon>(options));
  }

  // Sends one request frame and returns the text of its answer's frame.
  std::string raw_call(WsClient& ws, const std::string& id, const std::string& kind, const std::string& data) {
    // The answer is recognised by its id, so use a different id for each request on a connection.
    // Frames with another id are dropped, and the wait applies to each frame and not to the whole
    // call. No frame in time throws, since a function returning a string cannot use ASSERT.
    ws.send_text(ws_request(id, kind, data));
    for (;;) {
      auto frame = ws.receive(Daemon::kWait);
      if (!frame) throw std::runtime_error("no answer to " + kind);
      if (read_ws_frame(frame).id == id) return *frame;
    }
  }

  std::vector<protocol::NodeInfo> nodes() {
    const auto r = call("ListNodes");
    const auto* found = r.get_if<protocol::NodeListData>();
    EXPECT_NE(found, nullptr) << answer(r);
    return found ? found->nodes : std::vector<protocol::NodeInfo>{};
  }
};

TEST_F(SystemDaemon, ThisDaemonIsANodeOnItsRealPortAndNoneOfTheRegistered) {
  // Asked twice on purpose: the two answers must carry different ids, so a node's id from
  // GetNodeInfo is made for the answer and cannot serve as a lasting name.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto r = call("GetNodeInfo");
    const auto* info = r.get_if<protocol::NodeInfoResultData>();
    ASSERT_NE(info, nullptr) << answer(r);
    EXPECT_EQ(info->node.address, "localhost:" + std::to_string(d_->port()));
    EXPECT_EQ(info->node.version, CORVANTA_VERSION);
    EXPECT_EQ(info->node.platform, "linux");
    EXPECT_EQ(info->node.status, "online");
    EXPECT_EQ(info->node.capabilities, (std::vector<std::string>{"sessions", "agents", "builds", "autopilot"}));
    EXPECT_FALSE(info->node.name.empty());
    ids.insert(info->node.id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // Describing itself does not enter the daemon in the directory, which holds registered nodes
  // only.
  EXPECT_TRUE(nodes().empty());
}

TEST_F(SystemDaemon, RegisteredNodesAreListedAndTheirTokenIsNeitherAnsweredNorLogged) {
  const std::string token = "node-token-5f3a9c";
  // a node that answers: this daemon's own port
  const std::string here = "127.0.0.1:" + std::to_string(d_->port());
  const std::string with_token = raw_call(
      *ws_, "n1", "RegisterNode", R"({"name":"build box","address":")" + here + R"(","token":")" + token + R"("})");
  const std::string with_null =
      raw_call(*ws_, "n2", "RegisterNode", R"({"name":"build box","address":")" + here + R"(","token":null})");
  const std::string without =
      raw_call(*ws_, "n3", "RegisterNode", R"({"name":"","address":"ws://)" + here + R"(","extra":1})");
  std::set<std::string> ids;
  for (const std::string* frame : {&with_token, &with_null, &without}) {
    const auto r = response(read_ws_frame(*frame));
    const auto* registered = r.get_if<protocol::NodeRegisteredData>();
    ASSERT_NE(registered, nullptr) << *frame;
    EXPECT_EQ(registered->node_id.size(), 36u);
    ids.insert(registered->node_id);
  }
  // The first two share name and address and still become two nodes, so registering does not look
  // for duplicates.
  EXPECT_EQ(ids.size(), 3u);

  // a token of the wrong type is refused by the reader, whose text would quote it
  const std::string numeric = raw_call(*ws_, "n4", "RegisterNode", R"({"name":"a","address":"b","token":73914625})");
  EXPECT_EQ(answer(response(read_ws_frame(numeric))), "501 Unknown request kind: RegisterNode");

  // Fetched as raw text besides the typed call below, because a typed record would not show a
  // token sent in a member it does not know.
  const std::string listed = raw_call(*ws_, "l", "ListNodes", "");
  const auto all = nodes();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& node : all) {
    SCOPED_TRACE(node.id);
    EXPECT_TRUE(ids.contains(node.id));
    EXPECT_EQ(node.version, CORVANTA_VERSION);
    EXPECT_EQ(node.platform, "linux");
    EXPECT_EQ(node.status, "Online");
    EXPECT_EQ(node.capabilities, (std::vector<std::string>{"sessions", "agents", "builds"}));
  }
  // Looks for both tokens in every frame received above and in the daemon's output, so a leak in
  // an answer, an error, the listing or the log fails the test.
  for (const std::string& text : {with_token, with_null, without, numeric, listed, d_->program().output()}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find("73914625"), std::string::npos) << text;
  }
}

TEST_F(SystemDaemon, TheDirectoryStopsAtAThousandNodes) {
  // One and the same request fills the directory, which works because equal nodes are not merged.
  const std::string node = R"({"name":"n","address":"127.0.0.1:)" + std::to_string(d_->port()) + R"("})";
  for (int i = 0; i < 1000; ++i) {
    const auto r = call("RegisterNode", node);
    // ASSERT stops at the first refusal, and the index in the message tells how far the directory
    // was filled.
    ASSERT_NE(r.get_if<protocol::NodeRegisteredData>(), nullptr) << i << ": " << answer(r);
  }
  EXPECT_EQ(answer(call("RegisterNode", node)), "400 Node registry is full (1000 nodes)");
  EXPECT_EQ(nodes().size(), 1000u);
}

TEST_F(SystemDaemon, SystemInformationReadsTheMachineAndTheActiveSessions) {
  // The test opens the daemon's own database file below XDG_CONFIG_HOME and writes the sessions
  // there directly, so the daemon has to count them from the database. Running and paused sessions
  // are active, the completed one is not, hence the 2 expected below.
  persistence::OrchestrationDbConfig config;
  config.db_path = config_.path() / "corvanta" / "orchestration.db";
  config.max_connections = 1;
  const auto db = persistence::open_orchestration_db(config);
  for (const auto& [id, state] : {std::pair{"running", persistence::SessionState::Running},
                                  std::pair{"paused", persistence::SessionState::Paused},
                                  std::pair{"done", persistence::SessionState::Completed}}) {
    persistence::Session session;
    session.id = id;
    session.config = persistence::fallback_session_config("/p");
    session.state = state;
    persistence::save_orch_session(db, session);
  }

  // eight clients at once, each with one request in flight
  std::vector<std::unique_ptr<WsClient>> clients;
  // All clients are connected first and all requests sent before any answer is read, so the
  // requests really overlap. They can share the id "si" because each has a connection of its own.
  for (int i = 0; i < 8; ++i) clients.push_back(d_->authenticated());
  for (auto& ws : clients) ws->send_text(ws_request("si", "GetSystemInfo"));
  double uptime = 0;
  std::istringstream(read_file("/proc/uptime")) >> uptime;
  for (auto& ws : clients) {
    std::optional<protocol::WsMessage> answered;
    while (!answered) {
      auto m = read_ws_frame(ws->receive(Daemon::kWait));
      if (m.id == "si") answered = std::move(m);
    }
    const auto r = response(*answered);
    const auto* info = r.get_if<protocol::SystemInfoResultData>();
    ASSERT_NE(info, nullptr) << answer(r);
    EXPECT_EQ(info->info.version, CORVANTA_VERSION);
    EXPECT_EQ(info->info.platform, "linux");
    // The load of the machine cannot be foretold, so only its range is checked here; the exact
    // arithmetic is covered by the CpuUsage test.
    EXPECT_GE(info->info.cpu_usage, 0.0f);
    EXPECT_LE(info->info.cpu_usage, 100.0f);
    // Both sides must round alike: the KiB are divided by 1024 as whole numbers, dropping the
    // remainder.
    EXPECT_EQ(info->info.memory_total_mb, meminfo_kib("MemTotal") / 1024);
    EXPECT_GT(info->info.memory_used_mb, 0u);
    EXPECT_LT(info->info.memory_used_mb, info->info.memory_total_mb);
    // the machine's uptime, not the daemon's
    EXPECT_NEAR(static_cast<double>(info->info.uptime_secs), uptime, 60.0);
    EXPECT_EQ(info->info.active_sessions, 2u);
    EXPECT_EQ(info->info.active_agents, 0u);
  }
}

TEST(CpuUsage, IsTheMeanBusyShareOfTheProcessorsBetweenTwoSamples) {
  // user nice system idle iowait irq softirq steal
  const std::string before =
      "cpu  10 0 10 100 0 0 0 0\n"
      "cpu0 0 0 0 0 0 0 0 0\n"
      "cpu1 0 0 0 0 0 0 0 0\n"
      "intr 5 1 2\nbtime 1700000000\n";
  struct Case {
    const char* name;
    std::string after;
    float usage;
  };
  // Both processors start at zero, so the later counts are the differences. First case: cpu0 has
  // 50 busy ticks of 50, cpu1 has 40 idle and 10 iowait, and waiting counts as idle, so the mean
  // of 100 and 0 is 50. Second: cpu0 is busy for 50 of 100, cpu1 for 25 of 100, which gives 37.5.
  // No ticks, or a different number of processors, gives 0; missing columns count as zero.
  const Case cases[] = {
      {"one busy, one idle", "cpu0 30 10 10 0 0 0 0 0\ncpu1 0 0 0 40 10 0 0 0\n", 50.0f},
      {"interrupts and stolen time are busy", "cpu0 0 0 0 50 0 10 20 20\ncpu1 25 0 0 75 0 0 0 0\n", 37.5f},
      {"no ticks in between", "cpu0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\n", 0.0f},
      {"a processor went away", "cpu0 100 0 0 0 0 0 0 0\n", 0.0f},
      {"old kernels with four columns", "cpu0 100 0 0 0\ncpu1 0 0 0 100\n", 50.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(sys::cpu_usage(sys::parse_cpu_ticks(before), sys::parse_cpu_ticks(c.after)), c.usage);
  }
  EXPECT_EQ(sys::parse_boot_time(before), 1700000000);
  // Used memory is the total less MemAvailable: (16777216 - 4194304) / 1024 = 12288. The tiny
  // MemFree is there to show that it is not used; with it the result would be 16383.
  const auto memory = sys::parse_meminfo("MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:   4194304 kB\n");
  EXPECT_EQ(memory.total_mb, 16384u);
  EXPECT_EQ(memory.used_mb, 12288u);
}

}  // namespace
