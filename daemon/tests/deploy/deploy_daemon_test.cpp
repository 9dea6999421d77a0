// Deploys over the real daemon: a stand-in Vercel API on 127.0.0.1
// (CORVANTA_VERCEL_API_URL) polled every 100 ms, a real project folder, and
// a real WebSocket client that follows the deploy through its events.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/hostile_tree.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::deploy {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;
using testkit::HttpRequest;
using testkit::HttpResponse;

// Fixture for one running daemon and one client of it. A test adds its routes to api_, calls
// start(), begins a deploy with deploy() and reads its events with follow(); further requests go
// through call(). The daemon asks api_ over HTTP and reads the project under dir_, so both have to
// outlive it.
class DeployOverTheDaemon : public ::testing::Test {
 protected:
  DeployOverTheDaemon() {
    // One publishable file and a create call that succeeds are the defaults. The status check has
    // no default answer, so a test whose deploy gets as far as polling sets its own GET route.
    fs::create_directories(project_ / "dist");
    testkit::write_file(project_ / "dist" / "index.html", "<h1>hi</h1>");
    api_.route("POST", "/v13/deployments", HttpResponse::json(200, R"({"id":"dpl_1","url":"site.vercel.app"})"));
  }
  ~DeployOverTheDaemon() override {
    // The client goes first, then the daemon, while api_ and dir_ still exist: a destructor's body
    // runs before the members are destroyed.
    ws_.reset();
    d_.reset();
  }

  // The settings reach the daemon through its environment, so they are fixed for its lifetime.
  // polls times poll_interval_ms is roughly how long an unfinished deploy is followed: start(50)
  // allows 50 checks 100 ms apart, about five seconds. A failed ASSERT in connect() ends connect()
  // alone; the test goes on.
  void start(int polls, int poll_interval_ms = 100) {
    testkit::Daemon::Options o;
    o.env = {{"CORVANTA_VERCEL_API_URL", api_.url()},
             {"CORVANTA_DEPLOY_POLL_INTERVAL_MS", std::to_string(poll_interval_ms)},
             {"CORVANTA_DEPLOY_POLL_COUNT", std::to_string(polls)}};
    d_ = std::make_unique<testkit::Daemon>(std::move(o));
    connect();
  }
  // Subscribes before a deploy is started, so that follow() sees its events from "queued 0" on. A
  // restarted daemon needs this again, because the subscription was made on a connection that is
  // gone.
  void connect() {
    ws_ = d_->authenticated();
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  }

  // Sends one request and waits for its answer. The ids "r1", "r2" and so on come from one counter
  // for both clients, so no two requests of a test share an id. std::get throws when the answer is
  // not a response, which fails the test.
  WsResponse call(const std::string& kind, const std::string& data = "", testkit::WsClient* ws = nullptr) {
    return std::get<WsResponse>(d_->request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  // Turns an answer into text that a test can compare, such as "404 Deploy nope not found". An
  // answer that is no error gives the name of its kind, so a failed comparison shows what came
  // instead.
  static std::string error_of(const WsResponse& r) {
    const auto* e = r.get_if<protocol::ErrorData>();
    if (!e) return std::string(protocol::response_variant_name(r.kind));
    EXPECT_TRUE(e->recoverable);
    return std::to_string(e->code) + " " + e->message;
  }

  // The history of project p1 as a daemon started after kill -9 lists it.
  std::vector<protocol::DeployJob> history_after_a_kill() {
    // The client is dropped before the process it talks to is killed, and connect() makes a new
    // one for the restarted daemon. A kill leaves no time for saving at shutdown, so whatever is
    // listed afterwards was already on disk when the deploy ended.
    ws_.reset();
    d_->program().kill();
    d_->restart();
    connect();
    const WsResponse history = call("ListDeployHistory", R"({"project_id":"p1"})");
    EXPECT_EQ(history.kind, ResponseKind::DeployHistoryResult) << error_of(history);
    const auto* data = history.get_if<protocol::DeployHistoryResultData>();
    // An answer of another kind gives an empty list, so the caller's size check fails instead of a
    // null pointer being read.
    return data ? data->deploys : std::vector<protocol::DeployJob>{};
  }

  // Starts a deploy of the project; returns its id.
  std::string deploy(const std::string& platform = "Vercel") {
    // The JSON is put together as plain text, so the project path must not hold characters that
    // JSON escapes.
    const WsResponse r =
        call("DeployProject", R"({"project_id":"p1","platform":")" + platform + R"(","config":{"project_path":")" +
                                  project_.string() + R"(","token":"tok","project_name":"site"}})");
    const auto* started = r.get_if<protocol::DeployStartedData>();
    EXPECT_NE(started, nullptr) << error_of(r);
    if (!started) return {};
    // The answer repeats the platform as the client wrote it, for example "VERCEL", while the
    // progress events carry the lower-case name that follow() checks.
    EXPECT_EQ(started->platform, platform);
    return started->deploy_id;
  }

  // The deploy events of `id` until the final one (or none for `quiet`):
  // "stage pct", "complete url", "failed error".
  std::vector<std::string> follow(const std::string& id, std::chrono::milliseconds quiet = testkit::Daemon::kWait) {
    // With the default wait, reading stops at the final event. With any other wait it goes on past
    // the final event until nothing has come for that long, which is how a test shows that nothing
    // follows. A timeout ends the loop in both cases, so a missing final event shows up as a
    // shorter list.
    std::vector<std::string> out;
    while (auto m = d_->next_event(*ws_, quiet)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* p = e.get_if<protocol::DeployProgressData>()) {
        if (p->deploy_id != id) continue;
        EXPECT_EQ(p->platform, "vercel");
        out.push_back(p->stage + " " + std::to_string(*p->progress_pct));
      } else if (const auto* c = e.get_if<protocol::DeployCompleteData>()) {
        if (c->deploy_id != id) continue;
        out.push_back("complete " + c->url);
        if (quiet == testkit::Daemon::kWait) break;
      } else if (const auto* f = e.get_if<protocol::DeployFailedData>()) {
        if (f->deploy_id != id) continue;
        out.push_back("failed " + f->error);
        if (quiet == testkit::Daemon::kWait) break;
      }
    }
    return out;
  }

  testkit::HttpServer api_;
  testkit::TempDir dir_;
  // Built from dir_, so it must stay declared after it. A test may point it at another folder
  // before it calls deploy().
  fs::path project_ = dir_ / "site";
  std::unique_ptr<testkit::Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

TEST_F(DeployOverTheDaemon, AReadyDeployCompletesAndIsInTheHistoryAfterARestart) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"READY"})"));
  start(5);
  const std::string id = deploy();
  EXPECT_EQ(follow(id), (std::vector<std::string>{"queued 0", "building 10", "deploying 60", "ready 100",
                                                  "complete https://site.vercel.app"}));
  const WsResponse status = call("GetDeployStatus", R"({"deploy_id":")" + id + R"("})");
  ASSERT_EQ(status.kind, ResponseKind::DeployStatusResult) << error_of(status);
  EXPECT_EQ(*status.get_if<protocol::DeployStatusResultData>(),
            (protocol::DeployStatusResultData{id, "vercel", "ready", "https://site.vercel.app"}));
  // A finished job is still known to the daemon that ran it, but a cancel of it is refused and
  // names the state it ended in.
  EXPECT_EQ(error_of(call("CancelDeploy", R"({"deploy_id":")" + id + R"("})")),
            "500 Cancel failed: Deploy " + id + " is already in terminal state: ready");

  const std::vector<protocol::DeployJob> deploys = history_after_a_kill();
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].id, id);
  EXPECT_EQ(deploys[0].platform_deploy_id, "dpl_1");
  EXPECT_EQ(deploys[0].status, protocol::DeployStatus::Ready);
  EXPECT_TRUE(deploys[0].finished_at);
  // the jobs of the last run are history now, not jobs of this one
  EXPECT_EQ(error_of(call("GetDeployStatus", R"({"deploy_id":")" + id + R"("})")), "404 Deploy " + id + " not found");
}

// A platform's huge error body reaches no event, answer or history whole:
// past the client's body limit it is refused, below it cut with a mark;
// the history of several such failures reads back after a restart.
TEST_F(DeployOverTheDaemon, AHugeErrorBodyIsCutBeforeItTravels) {
  // Atomic because the route's handler runs on the server's side while the test waits. The size
  // goes by the number of POSTs so far, so the expected order below holds only while each deploy
  // sends exactly one.
  std::atomic<int> posts{0};
  api_.route("POST", "/v13/deployments", [&](const HttpRequest&) {
    // 5 MiB for the first two deploys, 3 MiB for the next two
    const std::size_t size = posts++ < 2 ? 5u << 20 : 3u << 20;
    return HttpResponse::json(500, R"({"error":{"message":")" + std::string(size, 'e') + R"("}})");
  });
  start(1);
  // 5 MiB is 5242880 bytes, above the 4194304 the client accepts, so no part of that body is
  // quoted. 3 MiB is 3145728 and is read in full before it is cut.
  const std::string refused = "failed Failed to create Vercel deployment: response body larger than 4194304 bytes";
  // The JSON around the message takes 24 bytes: 21 before the run of e's and 3 after it. The full
  // body is therefore 3145728 + 24 = 3145752 bytes.
  const std::string three_mib = std::to_string((3u << 20) + 24);
  // The cut keeps the first 4096 bytes of the body: the 21 bytes of JSON in front and 4075 e's.
  // The mark then gives the size before the cut.
  const std::string cut = "failed Vercel deploy failed (HTTP 500): {\"error\":{\"message\":\"" +
                          std::string(4096 - 21, 'e') + "\u2026 (cut, " + three_mib + " bytes)";
  std::vector<std::string> ids;
  for (const std::string& expected : {refused, refused, cut, cut}) {
    ids.push_back(deploy());
    EXPECT_EQ(follow(ids.back()), (std::vector<std::string>{"queued 0", "building 10", expected}));
  }

  const std::vector<protocol::DeployJob> deploys = history_after_a_kill();
  ASSERT_EQ(deploys.size(), 4u);
  for (const auto& d : deploys) {
    EXPECT_EQ(d.status, protocol::DeployStatus::Failed);
    // The cut message has 33 bytes of prefix, 4096 of body and 24 of mark, 4153 together, so 4200
    // leaves a little room.
    EXPECT_LT(d.error.value_or("").size(), 4200u);
  }
  EXPECT_LT(fs::file_size(d_->home().path() / ".corvanta" / "deploy_history.json"), 64u * 1024);
}

// A project whose dist is a link out of it and whose build folder holds a
// hard link to the daemon's token: the deploy uploads build/ and nothing of
// what lies outside or of the token.
TEST_F(DeployOverTheDaemon, AProjectsLinksOutAndTheDaemonsTokenAreNeverUploaded) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"READY"})"));
  testkit::TempDir base;
  testkit::HostileTree tree(base.path());
  start(5);
  // The token file is there once the daemon has started, so the link is made after start(). A hard
  // link looks like any regular file, so a check for symbolic links does not catch it.
  tree.link_hard(d_->home().path() / ".corvanta" / "daemon.token", "build/token.txt");
  project_ = tree.project();
  const std::string id = deploy();
  const std::vector<std::string> events = follow(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "complete https://site.vercel.app");
  // every request as sent, with the files' Base64 contents decoded
  std::string uploaded;
  std::set<std::string> names;
  for (const HttpRequest& r : api_.requests()) {
    // The raw body is kept as well as the decoded files: a leak outside the file contents would
    // show in the first, and one inside them is hidden by Base64 until decoded.
    uploaded += r.body;
    auto doc = json::parse(r.body);
    // Status checks are among the requests too; they carry no file list and are passed over.
    if (!doc.ok() || !doc->is_object() || !doc->find_last("files")) continue;
    for (const json::Value& f : doc->find_last("files")->as_array()) {
      names.insert(f.find_last("file")->as_string());
      uploaded += crypto::base64_decode(f.find_last("data")->as_string()).value_or("(not Base64)");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"index.html"}));
  // Without this check the two below would also pass for a deploy that uploaded nothing.
  EXPECT_NE(uploaded.find("inside needle"), std::string::npos) << "build/index.html was not uploaded";
  EXPECT_EQ(uploaded.find(testkit::HostileTree::kOutsideCanary), std::string::npos);
  EXPECT_EQ(uploaded.find(d_->token()), std::string::npos);
}

TEST_F(DeployOverTheDaemon, AQueuedDeployEndsWithAFailureAfterItsLastPoll) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"QUEUED"})"));
  // enough checks for the progress to reach its cap, each soon after the last
  start(43, 20);
  const std::string id = deploy();
  std::vector<std::string> expected = {"queued 0", "building 10", "deploying 60"};
  // The percentage starts at 50 and grows by one per check: the 41st check gives 50 + 40 = 90, and
  // the last two stay at 90.
  for (int i = 0; i < 43; ++i) expected.push_back("queued " + std::to_string(std::min(50 + i, 90)));
  expected.push_back("failed Deployment still queued after 43 status checks");
  EXPECT_EQ(follow(id), expected);
  // The client is told of a failure, but the job's status is "unknown": the daemon stopped asking
  // without having learned how the deployment ended.
  EXPECT_EQ(
      call("GetDeployStatus", R"({"deploy_id":")" + id + R"("})").get_if<protocol::DeployStatusResultData>()->status,
      "unknown");
}

TEST_F(DeployOverTheDaemon, PollsThatAllFailEndTheDeployWithAFailure) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(500, "down"));
  start(3);
  const std::string id = deploy("VERCEL");
  // A failed check publishes no progress and does not end the deploy. The status named at the end
  // is the last one known, here the queued state taken from a create answer without readyState.
  EXPECT_EQ(follow(id), (std::vector<std::string>{"queued 0", "building 10", "deploying 60",
                                                  "failed Deployment still queued after 3 status checks"}));
  // One POST and three GETs: a failed check uses up one of the three and is not repeated on the
  // side.
  EXPECT_EQ(api_.request_count(), 4u);
}

TEST_F(DeployOverTheDaemon, AFailedDeployCarriesItsLastLogLine) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"ERROR"})"));
  api_.route("GET", "/v13/deployments/dpl_1/events",
             HttpResponse::json(200, R"([{"text":"npm ERR!"},{"text":"Build failed"}])"));
  start(5);
  const std::string id = deploy();
  EXPECT_EQ(follow(id),
            (std::vector<std::string>{"queued 0", "building 10", "deploying 60", "failed 100", "failed Build failed"}));
  const WsResponse logs = call("GetDeployLogs", R"({"deploy_id":")" + id + R"("})");
  ASSERT_EQ(logs.kind, ResponseKind::DeployLogsResult) << error_of(logs);
  EXPECT_EQ(logs.get_if<protocol::DeployLogsResultData>()->logs, (std::vector<std::string>{"npm ERR!", "Build failed"}));
  // An unknown deploy is a 500 here, while GetDeployStatus answers 404 for one.
  EXPECT_EQ(error_of(call("GetDeployLogs", R"({"deploy_id":"nope"})")),
            "500 Failed to get logs: Deploy job not found: nope");
  EXPECT_EQ(error_of(call("DeployProject", R"({"project_id":"p","platform":"MYCLOUD","config":["/","t","n"]})")),
            "500 Deploy failed: Unknown platform: mycloud");
}

TEST_F(DeployOverTheDaemon, ACancelStopsThePollingAndNothingFollows) {
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"BUILDING"})"));
  start(50);
  const std::string id = deploy();
  std::vector<std::string> seen;
  // follow() would wait for a final event, which does not come before the cancel. Reading up to
  // the fourth progress event instead proves that polling has begun.
  while (seen.size() < 4) {
    auto m = d_->next_event(*ws_);
    ASSERT_TRUE(m);
    if (const auto* p = std::get<protocol::WsEvent>(m->payload).get_if<protocol::DeployProgressData>())
      seen.push_back(p->stage + " " + std::to_string(*p->progress_pct));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"queued 0", "building 10", "deploying 60", "building 40"}));
  EXPECT_EQ(call("CancelDeploy", R"({"deploy_id":")" + id + R"("})").kind, ResponseKind::DeployCancelled);
  const std::size_t asked = api_.request_count();
  // five poll intervals: a task still running would have polled and reported
  std::vector<std::string> after = follow(id, std::chrono::milliseconds(500));
  while (!after.empty() && after.front() == "building 40") after.erase(after.begin());  // sent before the cancel
  // The wait above differs from the default, so follow() kept reading after the failure; a late
  // progress or a second final event would be in this list.
  EXPECT_EQ(after, (std::vector<std::string>{"failed Cancelled by user"}));
  // One check may already have been under way when the cancel was answered, so one more request is
  // allowed.
  EXPECT_LE(api_.request_count(), asked + 1);
  EXPECT_EQ(
      call("GetDeployStatus", R"({"deploy_id":")" + id + R"("})").get_if<protocol::DeployStatusResultData>()->status,
      "cancelled");
  EXPECT_EQ(error_of(call("CancelDeploy", R"({"deploy_id":")" + id + R"("})")),
            "500 Cancel failed: Deploy " + id + " is already in terminal state: cancelled");
}

TEST_F(DeployOverTheDaemon, APlatformThatNeverAnswersATokenCheckHoldsUpNoOtherDeployRequest) {
  // held until released, also when an assertion ends the test early: the
  // stand-in's thread must be free to stop
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void release() {
      {
        // The flag changes under the mutex, so a handler that has just found it false cannot miss
        // the notification before it starts to wait.
        std::lock_guard lock(m);
        released = true;
      }
      cv.notify_all();
    }
    ~Gate() { release(); }
  };
  auto gate = std::make_shared<Gate>();
  api_.route("GET", "/v2/user", [gate](const HttpRequest&) {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->released; });
    return HttpResponse::json(200, "{}");
  });
  // The route holds its own reference to the gate, so the gate's destructor would not run when the
  // test body ends. This guard opens the gate at that point, before the fixture takes down the
  // daemon and the server.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release_at_end{gate};
  api_.route("GET", "/v13/deployments/dpl_1", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"READY"})"));
  start(5);
  auto other = d_->authenticated();
  // Sent without waiting, since call() would block until the held answer came.
  ws_->send_text(testkit::ws_request("hung", "ValidateDeployToken", R"({"platform":"vercel","token":"t"})"));
  // The daemon is now known to be waiting for the platform; without this the requests below might
  // be answered before the token check had begun.
  ASSERT_TRUE(api_.wait_for_requests(1));
  EXPECT_EQ(error_of(call("GetDeployStatus", R"({"deploy_id":"nope"})", other.get())), "404 Deploy nope not found");
  EXPECT_EQ(call("ListDeployHistory", "{}", other.get()).kind, ResponseKind::DeployHistoryResult);
  gate->release();
  // Events on the same connection may come before the answer, so frames with another id are
  // skipped.
  for (;;) {
    const auto frame = testkit::read_ws_frame(ws_->receive(testkit::Daemon::kWait));
    if (frame.id != "hung") continue;
    const WsResponse r = std::get<WsResponse>(frame.payload);
    ASSERT_EQ(r.kind, ResponseKind::DeployTokenValid) << error_of(r);
    EXPECT_EQ(*r.get_if<protocol::DeployTokenValidData>(), (protocol::DeployTokenValidData{"vercel", true}));
    break;
  }
}

}  // namespace
}  // namespace corvanta::daemon::deploy
