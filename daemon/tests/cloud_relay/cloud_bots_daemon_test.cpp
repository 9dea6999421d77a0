// The cloud-bot requests through the real daemon, with the sandbox service
// at a local HTTP server, the sandbox's relay at a local WebSocket peer and
// the real cost ledger in the daemon's data folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/gate.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/ws_peer.h"
#include "corvanta/testkit/pattern.h"

namespace corvanta::daemon::cloud_relay {
namespace {

using namespace std::chrono_literals;
using testkit::Daemon;
using testkit::HttpResponse;
using testkit::WsPeer;

// Whole seconds since 1970 as bare digits, so that entry() can paste them as a JSON number. A row
// with this stamp counts as booked now.
std::string now_secs() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One ledger row as JSON text. The stamp goes in without quotes and so must be a numeric literal;
// passing it as text lets a test write a number too big for a 64-bit signed integer. Nothing is
// escaped, so id and model must be free of quotes and backslashes. std::to_string writes six
// decimals: 1.0 becomes 1.000000.
std::string entry(const std::string& id, const std::string& stamp, const std::string& model, double cost, int minutes) {
  return R"({"id":")" + id + R"(","timestamp":)" + stamp + R"(,"provider":"cloud","model":")" + model +
         R"(","project_id":")" + id + R"(","session_id":")" + id +
         R"(","input_tokens":0,"output_tokens":0,"cached_tokens":0,"cost_usd":)" + std::to_string(cost) +
         R"(,"compute_minutes":)" + std::to_string(minutes) + "}";
}

// The daemon with the parts it talks to. Members are destroyed in reverse order, so the client and
// the daemon go before the peer, the service and the data folder that they use. Keep that order
// when adding a member.
struct Fixture {
  testkit::TempDir data;
  testkit::HttpServer service;
  WsPeer peer;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<testkit::WsClient> ws;

  explicit Fixture(const std::string& cost_log = "") : Fixture(WsPeer::Options{}, cost_log) {}
  explicit Fixture(WsPeer::Options peer_options, const std::string& cost_log = "") : peer(std::move(peer_options)) {
    // The ledger has to be on disk before the daemon starts below. The stream is a temporary, so
    // it is flushed and closed at the end of this statement. With an empty cost_log no file is
    // written.
    if (!cost_log.empty()) std::ofstream(data.path() / "cost_entries.json") << cost_log;
    // The default answer to a create request: the sandbox is sb-1 and its relay URL leads back to
    // the local peer, so a successful start makes the daemon connect there. The query ?k=v lets a
    // test check that it survives the trip.
    service.route(
        "POST", "/api/cloud/sandbox/create",
        HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb-1","relayUrl":")" +
                                    peer.url("/relay/sb-1?k=v") + R"(","vpsId":"vps-9","status":"creating"}})"));
    // The sandbox service is given by the environment, so the requests land on the local server.
    // admin-key is the gateway token, which the daemon falls back on when a request has no
    // clerk_jwt field.
    daemon = std::make_unique<Daemon>(Daemon::Options{{"--data-dir", data.path().string()},
                                                      {{"CORVANTA_CLOUD_SANDBOX_URL", service.url()},
                                                       {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:1"},
                                                       {"CORVANTA_GATEWAY_TOKEN", "admin-key"}}});
    ws = daemon->authenticated();
    // Done before any bot request, so that the events these cause reach this client. The
    // constructor cannot use ASSERT, which returns from the function, so a failure here is
    // recorded and the test goes on.
    EXPECT_EQ(answer("Subscribe", R"({"channels":[{"channel":"System"}]})"), R"({"message":"Subscribed"})");
  }

  // The answer's kind and data as one text: "Kind {data}".
  std::string ask(const std::string& kind, const std::string& data = "") {
    // Static, so that the ids r1, r2 and so on keep counting across all fixtures of the process
    // and none is used twice.
    static int n = 0;
    auto m = daemon->request(*ws, "r" + std::to_string(++n), kind, data);
    std::string out;
    // std::get throws when the message is not a response, which ends the test as a failure.
    protocol::write_ws_response(out, std::get<protocol::WsResponse>(m.payload));
    return out;
  }
  // Only the data of the answer.
  std::string answer(const std::string& kind, const std::string& data = "") {
    const std::string whole = ask(kind, data);
    const auto at = whole.find(R"("data":)");
    // Skips the seven characters of "data": and drops the brace that closes the whole answer,
    // hence 8. With {"kind":"X","data":{"a":1}} at is 12 and the size 27, so 7 characters from
    // position 19 remain: {"a":1}. This needs data to be the last field. An answer without data
    // gives "".
    return at == std::string::npos ? "" : whole.substr(at + 7, whole.size() - at - 8);
  }
  // The next event of one of the kinds, as its wire text; "" when none.
  std::string next_event(std::string_view kind, std::chrono::milliseconds limit = Daemon::kWait) {
    // One deadline for the whole search: events of other kinds use up the time instead of starting
    // the wait anew.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      auto m = daemon->next_event(*ws, left);
      if (!m) return "";
      std::string out;
      protocol::write_ws_event(out, std::get<protocol::WsEvent>(m->payload));
      // The quotes on both sides make this a match of the whole kind, not of a part. An event that
      // does not match is dropped for good, so a test must ask for events in the order they
      // arrive.
      if (out.find(R"("kind":")" + std::string(kind) + "\"") != std::string::npos) return out;
    }
  }
  // The token parameter is a complete JSON member rather than a value, so a test can send an empty
  // clerk_jwt. The bot has two ids here: my-bot names the request, and lb is the local bot whose
  // status changes.
  std::string start(const std::string& token = R"("clerk_jwt":"jwt-1")") {
    return answer("CloudBotStart",
                  R"({"bot_id":"my-bot","bot_config":{"vm_size":"large","mode":"sidekick","local_bot_id":"lb"},)"
                  R"("repo_url":"https://git.example/r.git",)" +
                      token + "}");
  }
  // Waits for both ends: the peer sees the connection first, and the daemon's log line shows that
  // its own side is ready too. An ASSERT that fails in here leaves only this function; the test
  // itself continues.
  void wait_relay() {
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(daemon->program().wait_for_line("cloud relay connected bot_id=my-bot sandbox_id=sb-1", Daemon::kWait))
        << daemon->program().output();
  }
};

// One bot through its whole life on a single relay connection. The steps build on each other:
// later requests name the bot by its sandbox id sb-1, which the start handed out.
TEST(CloudBotsDaemon, StartInputHeartbeatPauseAndPeerClose) {
  Fixture f;
  EXPECT_EQ(f.start(), R"({"data":{"botId":"my-bot","relayUrl":")" + f.peer.url("/relay/sb-1?k=v") +
                           R"(","sandboxId":"sb-1","status":"creating","type":"CloudBotStarted","vpsId":"vps-9"}})");
  const auto created = f.service.requests().at(0);
  // The branch main is filled in, since the start names none. Of the bot's config only vm_size
  // goes to the service; mode and local_bot_id stay in the daemon.
  EXPECT_EQ(created.body,
            R"({"projectName":"my-bot","repoUrl":"https://git.example/r.git","branch":"main","vmSize":"large"})");
  EXPECT_EQ(created.header("Authorization"), "Bearer jwt-1");
  // The event carries the local bot's id lb, not my-bot or sb-1, so a client can update the bot it
  // already shows.
  EXPECT_EQ(
      f.next_event("BotStatusChanged"),
      R"({"type":"Event","kind":"BotStatusChanged","data":{"bot_id":"lb","project_id":"","old_status":"Stopped","new_status":"CloudRunning"}})");
  f.wait_relay();
  EXPECT_TRUE(f.peer.upgrade_requests()[0].starts_with("GET /relay/sb-1?k=v HTTP/1.1\r\n"));

  // The message holds quotes, to show that it is escaped again when it is wrapped for the sandbox.
  EXPECT_EQ(f.answer("CloudBotInput", R"({"bot_id":"sb-1","message":"hi \"there\""})"), R"({"message":"Message sent"})");
  const auto sent = f.peer.receive(Daemon::kWait);
  ASSERT_TRUE(sent);
  // A pattern, because the call id differs on every run. It has the form of a random version 4
  // UUID: the third group starts with 4, the fourth with 8, 9, a or b. In the pattern \\" stands
  // for the backslash and quote of the escaped message.
  EXPECT_TRUE(testkit::full_match(
      *sent,
      std::string(
          R"(\{"call_id":"chat-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","params":\{"message":"hi \\"there\\""\},"tool":"chat","type":"execute_tool"\})")))
      << *sent;

  // compute_minutes is sent as 2 and comes out as 2.0: the daemon reads it as a floating-point
  // number and writes it anew, and does not pass the guest's text through.
  f.peer.send_text(R"({"type":"heartbeat","tokens_used":120,"cost_usd":0.25,"compute_minutes":2})");
  EXPECT_EQ(
      f.next_event("CloudBotCostUpdate"),
      R"({"type":"Event","kind":"CloudBotCostUpdate","data":{"bot_id":"sb-1","tokens_used":120,"cost_usd":0.25,"compute_minutes":2.0}})");

  f.service.route("POST", "/api/cloud/sandbox/sb-1/pause",
                  HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb-1","status":"paused"}})"));
  // without a clerk_jwt the gateway client's token is used
  EXPECT_EQ(f.answer("CloudBotPause", R"({"bot_id":"sb-1"})"),
            R"({"data":{"botId":"sb-1","status":"paused","type":"CloudBotPaused"}})");
  // back() is the pause, the latest request to the service; the create at index 0 carried jwt-1
  // instead.
  EXPECT_EQ(f.service.requests().back().header("Authorization"), "Bearer admin-key");
  // Here the peer ends the connection without a stop request, and that is what the reason
  // relay_disconnected tells the clients.
  f.peer.close();
  EXPECT_EQ(f.next_event("CloudBotStopped"),
            R"({"type":"Event","kind":"CloudBotStopped","data":{"bot_id":"sb-1","reason":"relay_disconnected"}})");
}

TEST(CloudBotsDaemon, APeerThatSendsACloseFrameAndKeepsTheConnectionEndsTheRelay) {
  // The peer will not read, so it cannot take part in a close handshake. The daemon has to end the
  // relay by itself.
  WsPeer::Options silent;
  silent.reading = false;
  Fixture f(silent);
  f.start();
  f.wait_relay();
  EXPECT_EQ(f.answer("CloudBotInput", R"({"bot_id":"sb-1","message":"before"})"), R"({"message":"Message sent"})");
  // a Close frame, and then the peer answers nothing and keeps the TCP
  // connection open
  f.peer.close_frame_only();
  // The TCP connection is still open here, so the Close frame alone has to bring this event about.
  EXPECT_EQ(f.next_event("CloudBotStopped"),
            R"({"type":"Event","kind":"CloudBotStopped","data":{"bot_id":"sb-1","reason":"relay_disconnected"}})");
  // Sent right after the event, without a wait: the relay's entry must be gone by the time a
  // client hears of the stop.
  EXPECT_EQ(
      f.answer("CloudBotInput", R"({"bot_id":"sb-1","message":"after"})"),
      R"({"code":503,"message":"Cloud bot sb-1 — relay not connected: No relay connection for sandbox sb-1","recoverable":true})");
  // the close handshake is bounded: the daemon lets go of the socket
  EXPECT_TRUE(f.peer.wait_ended(Daemon::kWait));
  EXPECT_EQ(f.next_event("CloudBotStopped", 1s), "") << "the end was announced twice";
}

// A stop the client asked for is told by its answer alone. CloudBotStopped stands for an end that
// nobody requested.
TEST(CloudBotsDaemon, StopClosesTheRelayWithoutAStoppedEvent) {
  Fixture f;
  f.start();
  f.wait_relay();
  f.service.route("DELETE", "/api/cloud/sandbox/sb-1",
                  HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":"sb-1","status":"stopped"}})"));
  EXPECT_EQ(f.answer("CloudBotStop", R"({"bot_id":"sb-1","clerk_jwt":"jwt-1"})"),
            R"({"data":{"botId":"sb-1","status":"stopped","type":"CloudBotStopped"}})");
  EXPECT_TRUE(f.peer.wait_ended());
  // A full second without the event, counted after the peer saw its connection end.
  EXPECT_EQ(f.next_event("CloudBotStopped", 1s), "");
  EXPECT_EQ(
      f.answer("CloudBotInput", R"({"bot_id":"sb-1","message":"x"})"),
      R"({"code":503,"message":"Cloud bot sb-1 — relay not connected: No relay connection for sandbox sb-1","recoverable":true})");
}

// The threads of the process, from /proc.
std::size_t thread_count(int pid) {
  std::size_t n = 0;
  // Linux has one directory here for each thread, the main one included. The iterator leaves out .
  // and .., so the count needs no correction.
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    (void)entry;
    ++n;
  }
  return n;
}

// One start is held inside the service and 40 more wait behind it. The test compares the daemon's
// thread count before and after the 40, then lets them all run.
TEST(CloudBotsDaemon, StartsQueuedBehindASlowOneHoldNoThreadAndEachRuns) {
  testkit::Gate gate(false);  // outlives the service, whose handler waits on it
  Fixture f;
  // opened before the service goes, also when an assertion ends the test
  const struct Opener {
    testkit::Gate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};
  // Takes the place of the fixture's create route. Each sandbox is named after its bot, so the 41
  // starts give 41 different sandboxes.
  f.service.route("POST", "/api/cloud/sandbox/create", [&](const testkit::HttpRequest& r) {
    // Holds the service's answer back until the gate opens, and with it the first start in the
    // daemon.
    gate.pass();
    const auto name = json::parse(r.body).value().find("projectName")->as_string();
    return HttpResponse::json(200, R"({"success":true,"data":{"sandboxId":")" + name + R"(","relayUrl":")" +
                                       f.peer.url("/relay") + R"(","vpsId":"v","status":"creating"}})");
  });
  // Sends a start and returns once the daemon has logged it, without waiting for the answer;
  // Fixture::ask would wait for an answer that cannot come while the gate is shut.
  const auto start = [&](testkit::WsClient& ws, int n) {
    ws.send_text(testkit::ws_request(
        fmt::format("st-{}", n), "CloudBotStart",
        fmt::format(R"({{"bot_id":"bot-{}","bot_config":{{}},"repo_url":"https://git.example/r.git","clerk_jwt":"j"}})",
                    n)));
    return f.daemon->program().wait_for_line(fmt::format("req id=st-{} kind=CloudBotStart", n), Daemon::kWait).has_value();
  };
  // Reads past events and other answers until the one for st-n. When no frame comes in time it
  // gives a text without CloudBotStarted, so the check below fails and shows it.
  const auto answer_to = [&](testkit::WsClient& ws, int n) -> std::string {
    for (;;) {
      auto frame = ws.receive(Daemon::kWait);
      if (!frame) return "no answer";
      auto m = testkit::read_ws_frame(frame);
      if (m.id != fmt::format("st-{}", n) || !std::holds_alternative<protocol::WsResponse>(m.payload)) continue;
      std::string out;
      protocol::write_ws_response(out, std::get<protocol::WsResponse>(m.payload));
      return out;
    }
  };
  constexpr int kQueued = 40;
  std::vector<std::unique_ptr<testkit::WsClient>> clients;
  // Each queued start has a client of its own. They connect before the first thread count, so what
  // the connections cost is not mistaken for the cost of the starts.
  for (int i = 0; i < kQueued; ++i) clients.push_back(f.daemon->authenticated());

  // the first start holds the start lock while the service keeps it waiting
  ASSERT_TRUE(start(*f.ws, 0));
  // The request has reached the service, so bot-0 is the one in front before any other start is
  // sent. The last check of this test rests on this.
  ASSERT_TRUE(f.service.wait_for_requests(1));
  const int pid = f.daemon->program().pid();
  const std::size_t before = thread_count(pid);
  for (int i = 1; i <= kQueued; ++i) ASSERT_TRUE(start(*clients[i - 1], i));
  const std::size_t waiting = thread_count(pid);
  // The limit is 40 / 4 = 10 threads above the first count. With 20 before, anything below 30
  // passes, while a thread for each queued start would give about 60. The margin allows for a few
  // threads that have other causes.
  EXPECT_LT(waiting, before + kQueued / 4) << "the queued starts hold threads: " << before << ", then " << waiting;
  gate.open();

  // each is answered, the service asked once for each; the order is not
  // the test's to see: a start is logged when it arrives, but takes its
  // place at the lock a moment later, and on a loaded machine a start
  // that came after can get there first
  for (int i = 0; i <= kQueued; ++i) {
    const std::string got = answer_to(i == 0 ? *f.ws : *clients[i - 1], i);
    EXPECT_NE(got.find(R"("type":"CloudBotStarted")"), std::string::npos) << got;
  }
  const auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kQueued + 1));
  std::set<std::string> asked;
  for (const auto& r : requests) asked.insert(json::parse(r.body).value().find("projectName")->as_string());
  // 41 requests with 41 different names: no start was lost and none was sent twice.
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(kQueued + 1));
  EXPECT_EQ(json::parse(requests[0].body).value().find("projectName")->as_string(), "bot-0");
}

// Each refusal with its code and text. The order matters for the count at the end: of the requests
// here only three get as far as the service.
TEST(CloudBotsDaemon, Refusals) {
  Fixture f;
  struct Case {
    const char* kind;
    const char* data;
    std::string answer;
  };
  // A failure without an error text, which the daemon reports as "unknown error".
  f.service.route("DELETE", "/api/cloud/sandbox/gone", HttpResponse::json(500, R"({"success":false})"));
  // Status 200, but the body is not JSON. The resume has to fail on the body, not on the status.
  f.service.route("POST", "/api/cloud/sandbox/gone/resume", HttpResponse::text(200, "<html></html>"));
  // The first two differ only in clerk_jwt. An empty one counts as signed out and gives 401
  // without a request; a missing one falls back on the gateway token, reaches the service and
  // gives 502 for its failure.
  const Case cases[] = {
      {"CloudBotStop", R"({"bot_id":"gone","clerk_jwt":""})",
       R"({"code":401,"message":"Cloud bot gone — no auth token; please sign in first","recoverable":true})"},
      {"CloudBotStop", R"({"bot_id":"gone"})",
       R"({"code":502,"message":"Cloud bot gone — failed to stop sandbox: API error: unknown error","recoverable":true})"},
      {"CloudBotInput", R"({"bot_id":"nope","message":"x"})",
       R"({"code":503,"message":"Cloud bot nope — relay not connected: No relay connection for sandbox nope","recoverable":true})"},
      {"ListCloudBots", "", R"({"bots":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.answer(c.kind, c.data), c.answer) << c.kind << " " << c.data;
  }
  const std::string resumed = f.answer("CloudBotResume", R"({"bot_id":"gone"})");
  EXPECT_TRUE(
      resumed.starts_with(R"({"code":502,"message":"Cloud bot gone — failed to resume sandbox: HTTP request failed: )"))
      << resumed;
  // No route answers this path. Only the start of the message is compared, as the rest depends on
  // how the fetch failed.
  const std::string status = f.answer("GetCloudBotStatus", R"({"bot_id":"gone"})");
  EXPECT_TRUE(status.starts_with(R"({"code":404,"message":"Cloud bot gone — status fetch failed: )")) << status;

  // the spend check comes first: over the budget and signed out gives 402
  EXPECT_EQ(
      f.answer(
          "SetBudgetConfig",
          R"({"config":"{\"monthly_budget_usd\":0,\"project_budgets\":{},\"provider_budgets\":{},\"warning_threshold\":0.8}"})"),
      R"({"message":"Budget config updated"})");
  // Two reasons to refuse at once: a budget of 0 and an empty token. Getting 402 rather than 401
  // shows which is checked first.
  EXPECT_EQ(f.start(R"("clerk_jwt":"")"),
            R"({"code":402,"message":"Monthly cloud spend limit of $0.00 reached","recoverable":false})");
  // The three are the stop without a clerk_jwt, the resume and the status. The start over budget
  // added none.
  EXPECT_EQ(f.service.request_count(), 3u) << "nothing was sent to the service";
}

// A kid account's cloud bot: its sandbox runs its own tools for every
// message, so the account's limits refuse it by its row, before the service
// is asked anything: no sandbox is made, resumed or sent to. Stopping one
// stays open to the account.
TEST(CloudBotsDaemon, AKidAccountStartsResumesAndMessagesNoCloudBot) {
  Fixture f;
  EXPECT_EQ(f.answer("SetAccountProfile", R"({"profile":{"account_type":"kid"}})"), R"({"account_type":"kid"})");
  const std::string refused =
      R"({"code":403,"message":"BLOCKED: The tool 'chat' is not available on this account.","recoverable":false})";
  // The start carries a token, so the refusal cannot come from being signed out.
  EXPECT_EQ(f.start(), refused);
  EXPECT_EQ(f.answer("CloudBotResume", R"({"bot_id":"sb-1"})"), refused);
  // sb-1 has no relay in this test. The answer is still 403 and not the 503 for a missing relay,
  // so the account is checked before the relay is looked up.
  EXPECT_EQ(f.answer("CloudBotInput", R"({"bot_id":"sb-1","message":"run id"})"), refused);
  EXPECT_EQ(f.service.request_count(), 0u) << "nothing was sent to the service";
  f.service.route("DELETE", "/api/cloud/sandbox/sb-1", HttpResponse::json(500, R"({"success":false})"));
  // The 502 comes from the service's 500, which shows that the stop got past the account check.
  EXPECT_TRUE(f.answer("CloudBotStop", R"({"bot_id":"sb-1"})").starts_with(R"({"code":502,)"));
}

TEST(CloudBotsDaemon, StatusBooksOneLedgerEntryAndUsageReportsIt) {
  // The costs 1, 2, 4 and 8 are powers of two, so a sum tells which rows went into it. The rows
  // cover a stamp long past, one in the future, one just above the signed 64-bit range, and a
  // current row of another model, which cloud usage must leave out.
  Fixture f("[" + entry("old", "0", "cloud-compute", 1.0, 1) + "," +
            entry("future", "4102444800", "cloud-compute", 2.0, 2) + "," +
            entry("huge", "9223372036854775808", "cloud-compute", 4.0, 4) + "," +
            entry("chat", now_secs(), "gpt-4o", 8.0, 0) + "]");
  // The first status reports 1.25 for 5 minutes, later ones 3 for 9 minutes and no createdAt. The
  // daemon has to replace the first booking, not add to it.
  int call = 0;
  f.service.route("GET", "/api/cloud/sandbox/sb-2/status", [&call](const testkit::HttpRequest&) {
    return ++call == 1
               ? HttpResponse::json(
                     200,
                     R"({"success":true,"data":{"sandboxId":"sb-2","status":"running","costUsd":1.25,"computeMinutes":5,"createdAt":"2026-12-01T10:00:00Z"}})")
               : HttpResponse::json(
                     200,
                     R"({"success":true,"data":{"sandboxId":"sb-2","status":"running","costUsd":3,"computeMinutes":9}})");
  });
  EXPECT_EQ(
      f.answer("GetCloudBotStatus", R"({"bot_id":"sb-2","clerk_jwt":"jwt-1"})"),
      R"({"bot_id":"sb-2","status":"running","region":"cloud","cpu_percent":0.0,"memory_mb":0,"last_heartbeat":"2026-12-01T10:00:00Z"})");
  // Without createdAt the last_heartbeat is null; the value of the earlier answer is not
  // remembered.
  EXPECT_EQ(
      f.answer("GetCloudBotStatus", R"({"bot_id":"sb-2","clerk_jwt":"jwt-1"})"),
      R"({"bot_id":"sb-2","status":"running","region":"cloud","cpu_percent":0.0,"memory_mb":0,"last_heartbeat":null})");

  const std::string all = f.answer("GetCloudUsage", R"({"period":"all"})");
  // The lifetime sum is 1 + 2 + 4 + 3 = 10, without the 8 of the chat row and the replaced 1.25.
  // The month leaves out old and gives 9, so future stamps count towards it. The stamp out of
  // range is shown as its digits. Only sb-2 needs a pattern, since it is booked at the time of the
  // run.
  const std::string all_shape(
      R"(\{"current_month_usd":9\.0,"lifetime_usd":10\.0,"sessions":\[)"
      R"(\{"sandbox_id":"old","started_at":"1970-01-01T00:00:00\+00:00","duration_minutes":1,"cost_usd":1\.0,"status":"stopped"\},)"
      R"(\{"sandbox_id":"future","started_at":"2100-01-01T00:00:00\+00:00","duration_minutes":2,"cost_usd":2\.0,"status":"stopped"\},)"
      R"(\{"sandbox_id":"huge","started_at":"9223372036854775808","duration_minutes":4,"cost_usd":4\.0,"status":"stopped"\},)"
      R"(\{"sandbox_id":"sb-2","started_at":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00","duration_minutes":9,"cost_usd":3\.0,"status":"stopped"\}\],)"
      R"("monthly_limit_usd":null\})");
  EXPECT_TRUE(testkit::full_match(all, all_shape)) << all;
  // The period is compared with case: "ALL" is not "all", and the list then starts at future,
  // without old. Both sums stay the same, as the period only selects sessions.
  const std::string month = f.answer("GetCloudUsage", R"({"period":"ALL"})");
  EXPECT_TRUE(month.starts_with(R"({"current_month_usd":9.0,"lifetime_usd":10.0,"sessions":[{"sandbox_id":"future")"))
      << month;
}

}  // namespace
}  // namespace corvanta::daemon::cloud_relay
