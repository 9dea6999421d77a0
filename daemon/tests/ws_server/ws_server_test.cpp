// The WebSocket server in this process, on a loopback port, driven by a
// real WebSocket client; the router is a small stand-in so that the
// connection's own rules can be looked at alone.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/ws_client.h"
#include "ws_server/connection.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"
#include "ws_server/ws_server.h"

using namespace std::chrono_literals;
using corvanta::testkit::WsClient;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
namespace ws_server = corvanta::daemon::ws_server;
using corvanta::daemon::DaemonState;

namespace {

constexpr auto kWait = 10s;
const std::string kToken = "local-test-token";

// Ping answers Pong; Explode throws, as a broken handler would.
boost::asio::awaitable<protocol::WsResponse> stand_in_router(protocol::WsRequest req, std::shared_ptr<DaemonState>,
                                                             corvanta::daemon::routing::Caller) {
  if (req.kind != protocol::RequestKind::Ping) throw std::runtime_error("handler exploded");
  protocol::WsResponse r;
  r.kind = protocol::ResponseKind::Pong;
  r.data = protocol::PongData{42};
  co_return r;
}

using corvanta::testkit::LogCapture;
using corvanta::testkit::read_ws_frame;
using corvanta::testkit::ws_request;

const protocol::WsResponse& response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

protocol::WsEvent webhook(const std::string& project, std::string prompt) {
  protocol::WsEvent e;
  e.kind = protocol::EventKind::WebhookReceived;
  e.data = protocol::WebhookReceivedData{"t", std::move(prompt), project, "test"};
  return e;
}

std::string prompt_of(const protocol::WsMessage& m) {
  return protocol::record_of<protocol::EventKind::WebhookReceived>(std::get<protocol::WsEvent>(m.payload))->prompt;
}

class WsServerTest : public ::testing::Test {
 protected:
  void start(ws_server::ServerLimits limits = {}) {
    rt.start();
    state->auth_config = auth;
    server = std::make_unique<ws_server::WsServer>(rt.context(), "127.0.0.1", 0, auth, state, stand_in_router, limits);
    server->start();
  }
  void TearDown() override {
    if (server) {
      server->stop();
      EXPECT_TRUE(server->wait_stopped(kWait));
    }
    rt.stop();
    rt.join();
  }

  // Authenticates and takes the status event that follows.
  std::unique_ptr<WsClient> authenticated(WsClient::Options options = {}) {
    auto ws = std::make_unique<WsClient>(server->port(), options);
    ws->send_text(ws_request("auth-1", "Authenticate", fmt::format(R"({{"token":"{}"}})", kToken)));
    auto answer = read_ws_frame(ws->receive(kWait));
    EXPECT_EQ(answer.id, "auth-1");
    EXPECT_EQ(response(answer).kind, protocol::ResponseKind::Authenticated);
    auto status = read_ws_frame(ws->receive(kWait));
    EXPECT_EQ(std::get<protocol::WsEvent>(status.payload).kind, protocol::EventKind::KokoroStatusChanged);
    EXPECT_EQ(status.id.size(), 36u);
    return ws;
  }

  bool wait_active(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (server->active_connections() == n) return true;
      std::this_thread::yield();
    }
    return false;
  }

  corvanta::runtime::Runtime rt{2};
  std::shared_ptr<const corvanta::daemon::auth::AuthConfig> auth =
      std::make_shared<const corvanta::daemon::auth::AuthConfig>(
          corvanta::daemon::auth::AuthConfig{kToken, std::nullopt});
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<ws_server::WsServer> server;
};

}  // namespace

TEST_F(WsServerTest, FirstMessageRules) {
  start();
  struct Case {
    std::string frame;
    std::optional<std::string> error;  // the 401 message, or no answer at all
  };
  const Case cases[] = {
      {ws_request("a", "Ping"), "First message must be Authenticate"},
      {ws_request("b", "Authenticate", R"({"token":"wrong"})"),
       "Authentication failed: No valid authentication method matched"},
      {"not json", std::nullopt},
      {R"({"id":"c","payload":{"type":"Request","kind":"Nope"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    WsClient ws(server->port());
    ws.send_text(c.frame);
    if (c.error) {
      auto m = read_ws_frame(ws.receive(kWait));
      const auto* err = response(m).get_if<protocol::ErrorData>();
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, 401u);
      EXPECT_EQ(err->message, *c.error);
      EXPECT_FALSE(err->recoverable);
    }
    EXPECT_TRUE(ws.wait_closed(kWait));
    EXPECT_FALSE(ws.receive(0ms));
  }
  // a binary first frame: closed without an answer
  WsClient bin(server->port());
  bin.send_binary("\x01\x02");
  EXPECT_TRUE(bin.wait_closed(kWait));
  EXPECT_FALSE(bin.receive(0ms));
  EXPECT_TRUE(wait_active(0));
}

TEST_F(WsServerTest, RequestsSentBehindTheAuthenticateAreHandledAfterItInOrder) {
  start();
  // all sent before the first answer
  WsClient ws(server->port());
  ws.send_text(ws_request("auth", "Authenticate", fmt::format(R"({{"token":"{}"}})", kToken)));
  ws.send_text(ws_request("p1", "Ping"));
  ws.send_text(ws_request("boom", "ListAgents"));
  ws.send_text(ws_request("p2", "Ping"));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(read_ws_frame(ws.receive(kWait)).id);
  EXPECT_EQ(ids[0], "auth");
  EXPECT_EQ(ids[1].size(), 36u);  // the status event that follows the sign-in
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()), (std::vector<std::string>{"p1", "boom", "p2"}));
}

TEST_F(WsServerTest, RequestLoopAnswersUnknownKindsAndSurvivesFailingHandlers) {
  start();
  auto ws = authenticated();
  // text that is not JSON: no answer, the connection goes on
  ws->send_text("{{{ garbage");
  struct Case {
    std::string frame;
    std::string id;
    std::uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"id":"g1","payload":{"type":"Request","kind":"NoSuchKind"}})", "g1", 501, "Unknown request kind: NoSuchKind"},
      {R"({"id":"g2","payload":{"type":"Request","kind":"Subscribe","data":{}}})", "g2", 501,
       "Unknown request kind: Subscribe"},
      {R"({"payload":{"type":"Request","kind":"Ping"},"id":7})", "unknown", 501, "Unknown request kind: Ping"},
      {"[]", "unknown", 501, "Unknown request kind: ?"},
      // a known request with a value out of its field's range: 400 with the
      // reader's reason; a value of the wrong type stays a request that
      // does not read
      {ws_request("c0", "ChangeServerPort", R"({"project_id":"p","name":"web","new_port":0})"), "c0", 400,
       "Invalid ChangeServerPort: invalid value: integer `0`, expected a port from 1 to 65535"},
      {ws_request("s0", "StartDevServer", R"({"project_id":"p","port":0})"), "s0", 400,
       "Invalid StartDevServer: invalid value: integer `0`, expected a port from 1 to 65535"},
      {ws_request("s1", "StartDevServer", R"({"project_id":"p","port":65536})"), "s1", 400,
       "Invalid StartDevServer: invalid value: integer `65536`, expected a port from 1 to 65535"},
      {ws_request("s2", "StartDevServer", R"({"project_id":"p","port":"80"})"), "s2", 501,
       "Unknown request kind: StartDevServer"},
      {ws_request("boom", "ListAgents"), "boom", 500, "Internal error: handler exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ws->send_text(c.frame);
    auto m = read_ws_frame(ws->receive(kWait));
    EXPECT_EQ(m.id, c.id);
    const auto* err = response(m).get_if<protocol::ErrorData>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
  }
  // a client-sent event is not answered; the Ping after it is
  ws->send_text(
      R"({"id":"e","payload":{"type":"Event","kind":"EventGapTooLarge","data":{"last_seq":1,"current_seq":2}}})");
  ws->send_text(ws_request("p1", "Ping"));
  auto pong = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(pong.id, "p1");
  EXPECT_EQ(response(pong).kind, protocol::ResponseKind::Pong);
  EXPECT_FALSE(pong.seq);
  // WebSocket ping frames get their pong
  EXPECT_TRUE(ws->ping("hello", kWait));
}

TEST_F(WsServerTest, SubscriptionsSelectTheEventsDelivered) {
  start();
  auto ws = authenticated();
  ws->send_text(
      ws_request("s1", "Subscribe", R"({"channels":[{"channel":"Project","id":"mine"},{"channel":"System"}]})"));
  auto ok = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(ok.id, "s1");
  EXPECT_EQ(response(ok).get_if<protocol::MessageData>()->message, "Subscribed");

  (void)state->event_sender->send(webhook("other", "not for us"));
  (void)state->event_sender->send(webhook("mine", "first"));
  auto e1 = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(prompt_of(e1), "first");
  EXPECT_FALSE(e1.seq);
  EXPECT_EQ(e1.id.size(), 36u);

  ws->send_text(ws_request("u1", "Unsubscribe", R"({"channels":[{"channel":"Project","id":"mine"}]})"));
  EXPECT_EQ(response(read_ws_frame(ws->receive(kWait))).get_if<protocol::MessageData>()->message, "Unsubscribed");
  (void)state->event_sender->send(webhook("mine", "after unsubscribe"));
  protocol::WsEvent system_event;
  system_event.kind = protocol::EventKind::EventGapTooLarge;
  system_event.data = protocol::EventGapTooLargeData{1, 2};
  (void)state->event_sender->send(system_event);
  // the System event arrives, the unsubscribed project's does not
  auto e2 = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(std::get<protocol::WsEvent>(e2.payload).kind, protocol::EventKind::EventGapTooLarge);
  EXPECT_NE(e1.id, e2.id);

  // events of the replay log carry their number live, in small frames and in
  // one larger than a run
  ws->send_text(ws_request("s2", "Subscribe", R"({"channels":[{"channel":"Project","id":"mine"}]})"));
  read_ws_frame(ws->receive(kWait));
  const std::string large(300 * 1024, 'x');
  const std::uint64_t first = state->event_bus->next_seq();
  state->event_bus->publish(webhook("mine", "small"));
  state->event_bus->publish(webhook("mine", large));
  for (const auto& [prompt, seq] : {std::pair{std::string("small"), first}, std::pair{large, first + 1}}) {
    auto m = read_ws_frame(ws->receive(kWait));
    EXPECT_EQ(prompt_of(m), prompt);
    EXPECT_EQ(m.seq, seq);
  }
}

// The event channel has a receiver while some client is signed in and
// none once the last one left (the file watcher keeps a trigger file until
// someone could get it); a client that comes after that gets events again,
// each client those of its own subscriptions, in the order sent.
TEST_F(WsServerTest, EventsReachClientsAgainAfterTheLastOneLeft) {
  start();
  auto& sender = *state->event_sender;
  auto receivers_become = [&sender](bool some) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if ((sender.receiver_count() > 0) == some) return true;
      std::this_thread::yield();
    }
    return false;
  };
  auto subscribed = [this](const std::string& project) {
    auto ws = authenticated();
    ws->send_text(
        ws_request("s", "Subscribe", fmt::format(R"({{"channels":[{{"channel":"Project","id":"{}"}}]}})", project)));
    EXPECT_EQ(read_ws_frame(ws->receive(kWait)).id, "s");
    return ws;
  };
  EXPECT_EQ(sender.receiver_count(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto a = subscribed("a");
    auto b = subscribed("b");
    EXPECT_TRUE(receivers_become(true));
    for (int i = 0; i < 3; ++i) {
      (void)sender.send(webhook("a", fmt::format("a{}", i)));
      (void)sender.send(webhook("b", fmt::format("b{}", i)));
    }
    for (auto* ws : {a.get(), b.get()}) {
      const char project = ws == a.get() ? 'a' : 'b';
      // another project's event would come before the last of these
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(prompt_of(read_ws_frame(ws->receive(kWait))), fmt::format("{}{}", project, i));
    }
    a->close();
    b->close();
    EXPECT_TRUE(wait_active(0));
    EXPECT_TRUE(receivers_become(false));
  }
}

TEST_F(WsServerTest, ResumeEventsReplaysWithSeqOrReportsTheGap) {
  start();
  auto& bus = *state->event_bus;
  for (int i = 1; i <= 1200; ++i) {
    protocol::WsEvent e;
    e.kind = protocol::EventKind::EventGapTooLarge;
    e.data = protocol::EventGapTooLargeData{static_cast<std::uint64_t>(i), 0};
    bus.publish(e);
  }
  auto ws = authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"System"}]})"));
  read_ws_frame(ws->receive(kWait));

  // 1,000 replayed frames exceed the 256-frame queue: they must still all come
  ws->send_text(ws_request("r1", "ResumeEvents", R"({"session_id":"x","last_seq":201})"));
  std::uint64_t expect = 202;
  for (;;) {
    auto m = read_ws_frame(ws->receive(kWait));
    if (std::holds_alternative<protocol::WsResponse>(m.payload)) {
      EXPECT_EQ(m.id, "r1");
      EXPECT_EQ(response(m).get_if<protocol::MessageData>()->message, "Replayed up to seq=1201");
      break;
    }
    ASSERT_TRUE(m.seq);
    EXPECT_EQ(*m.seq, expect);
    EXPECT_EQ(std::get<protocol::WsEvent>(m.payload).get_if<protocol::EventGapTooLargeData>()->last_seq, expect);
    ++expect;
  }
  EXPECT_EQ(expect, 1201u);

  // too far back: EventGapTooLarge goes to this client alone, ahead of the
  // answer, and takes no number in the log
  auto bystander = authenticated();
  bystander->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"System"}]})"));
  read_ws_frame(bystander->receive(kWait));
  ws->send_text(ws_request("r2", "ResumeEvents", R"({"session_id":"x","last_seq":100})"));
  auto m = read_ws_frame(ws->receive(kWait));
  ASSERT_TRUE(std::holds_alternative<protocol::WsEvent>(m.payload));
  const auto* gap = std::get<protocol::WsEvent>(m.payload).get_if<protocol::EventGapTooLargeData>();
  EXPECT_EQ(gap->last_seq, 100u);
  EXPECT_EQ(gap->current_seq, 1201u);
  EXPECT_FALSE(m.seq);
  auto answer = read_ws_frame(ws->receive(kWait));
  ASSERT_TRUE(std::holds_alternative<protocol::WsResponse>(answer.payload));
  EXPECT_EQ(answer.id, "r2");
  EXPECT_EQ(response(answer).get_if<protocol::MessageData>()->message, "EventGapTooLarge");
  EXPECT_EQ(bus.next_seq(), 1201u);
  // the System subscriber's next event is the next one published
  protocol::WsEvent next;
  next.kind = protocol::EventKind::EventGapTooLarge;
  next.data = protocol::EventGapTooLargeData{4242, 0};
  bus.publish(next);
  auto seen = read_ws_frame(bystander->receive(kWait));
  EXPECT_EQ(std::get<protocol::WsEvent>(seen.payload).get_if<protocol::EventGapTooLargeData>()->last_seq, 4242u);
  EXPECT_EQ(seen.seq, 1201u);
}

// A client resumes while events keep coming (a terminal printing): what it
// gets from the ResumeEvents on is the replay whole, with nothing live in
// between, then the live events newer than the replay; every event once and
// in the order published, also for the live ones that the fan-out had not
// handed over yet when the replay was taken.
TEST_F(WsServerTest, ResumeWhilePublishingKeepsOrderAndSendsNothingTwice) {
  start();
  auto& bus = *state->event_bus;
  auto ws = authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"System"}]})"));
  read_ws_frame(ws->receive(kWait));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> last{0};
  // the publisher goes no further than this: first 200 ahead of what the
  // client read, so that the replay stays within the log
  std::atomic<std::uint64_t> limit{200};
  std::thread publisher([&] {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      while (!stop.load() && i > limit.load()) std::this_thread::yield();
      protocol::WsEvent e;
      e.kind = protocol::EventKind::EventGapTooLarge;
      e.data = protocol::EventGapTooLargeData{i, 0};
      bus.publish(std::move(e));
      last = i;
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  auto number = [](const protocol::WsMessage& m) {
    return std::get<protocol::WsEvent>(m.payload).get_if<protocol::EventGapTooLargeData>()->last_seq;
  };
  // live events up to 1,000 (some may be lost to the lag rule), each with its number
  std::uint64_t seen = 0;
  while (seen < 1000) {
    auto m = read_ws_frame(ws->receive(kWait));
    ASSERT_TRUE(m.seq);
    ASSERT_EQ(*m.seq, number(m));
    seen = number(m);
    limit = seen + 200;
  }
  // a replay of 500 entries and more: longer than the 256-frame queue, so
  // the fan-out hands over live events while it is queued
  const std::uint64_t from = seen - 500;
  // publishing goes on through the replay, within the log's 1,000 entries
  limit = from + 990;
  ws->send_text(ws_request("r", "ResumeEvents", fmt::format(R"({{"session_id":"x","last_seq":{}}})", from)));
  // live events that left before the ResumeEvents was read (all newer than
  // what was read, so than `from`, and older than the replay's end), then
  // the replay from `from` + 1
  std::vector<std::uint64_t> before;
  std::vector<std::uint64_t> replayed;
  std::vector<std::uint64_t> after;
  std::uint64_t mark = 0;
  for (;;) {
    auto m = read_ws_frame(ws->receive(kWait));
    if (std::holds_alternative<protocol::WsResponse>(m.payload)) {
      ASSERT_EQ(m.id, "r");
      const std::string message = response(m).get_if<protocol::MessageData>()->message;
      ASSERT_TRUE(message.starts_with("Replayed up to seq=")) << message;
      mark = std::stoull(message.substr(std::string_view("Replayed up to seq=").size()));
      break;
    }
    ASSERT_TRUE(m.seq);
    EXPECT_EQ(*m.seq, number(m));
    if (replayed.empty() && number(m) != from + 1) {
      ASSERT_GT(number(m), seen);
      before.push_back(number(m));
    } else {
      replayed.push_back(number(m));
    }
  }
  ASSERT_FALSE(replayed.empty());
  // the replay: every entry after `from`, in order, up to the mark; a live
  // event between two replayed ones would break the run
  EXPECT_EQ(replayed.front(), from + 1);
  for (std::size_t i = 1; i < replayed.size(); ++i) ASSERT_EQ(replayed[i], replayed[i - 1] + 1);
  EXPECT_EQ(mark, replayed.back() + 1);
  for (std::uint64_t n : before) EXPECT_LT(n, mark);

  // live events after the answer: newer than the replay, each once, in order
  limit = UINT64_MAX;
  while (after.size() < 300) {
    auto m = read_ws_frame(ws->receive(kWait));
    ASSERT_EQ(m.seq, number(m));
    after.push_back(number(m));
  }
  stop = true;
  publisher.join();
  while (after.back() != last.load()) {
    auto m = read_ws_frame(ws->receive(kWait));
    ASSERT_EQ(m.seq, number(m));
    after.push_back(number(m));
  }
  EXPECT_GE(after.front(), mark) << "a live copy of a replayed event came after the replay";
  for (std::size_t i = 1; i < after.size(); ++i) ASSERT_GT(after[i], after[i - 1]);
}

TEST_F(WsServerTest, FloodWhileTheClientDoesNotReadLosesEventsButNeverHangs) {
  LogCapture logs;
  start();
  auto ws = authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"Project","id":"flood"}]})"));
  read_ws_frame(ws->receive(kWait));
  ws->pause_reading();
  const std::string filler(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) (void)state->event_sender->send(webhook("flood", fmt::format("{:05}{}", i, filler)));
  // the client reads again only once the server has had to drop: how far
  // the fan-out has come by the time the Ping is read is the machine's
  // business, and a fast reader could otherwise keep up with it
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!logs.contains("Event channel lagged by ") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ws->send_text(ws_request("after", "Ping"));
  ws->resume_reading();

  int received = 0;
  int last = -1;
  for (;;) {
    auto m = read_ws_frame(ws->receive(kWait));
    if (std::holds_alternative<protocol::WsResponse>(m.payload)) {
      EXPECT_EQ(m.id, "after");
      break;
    }
    const int index = std::stoi(prompt_of(m).substr(0, 5));
    EXPECT_GT(index, last);  // in order, with a hole where the lag was
    last = index;
    ++received;
  }
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 2000);
  EXPECT_TRUE(logs.contains("Event channel lagged by ")) << "the loss is reported";
  EXPECT_TRUE(ws->ping("still alive", kWait));
}

// Events published at once from several threads, the runtime's own (where
// the fan-out runs on the publishing thread and an idle connection writes
// its frames there) and others, reach one client complete and each publisher's in the order it sent them,
// with answers to the client's requests in between. The bounds are wide so
// that no event may be dropped.
TEST_F(WsServerTest, EventsFromManyThreadsArriveWholeAndInEachPublishersOrder) {
  ws_server::ServerLimits wide;
  wide.outbound_frames = 100'000;
  wide.outbound_bytes = 256 * 1024 * 1024;
  start(wide);
  auto ws = authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"Project","id":"p"}]})"));
  EXPECT_EQ(read_ws_frame(ws->receive(kWait)).id, "s");

  constexpr int kPublishers = 4;  // two on the runtime, two threads of their own
  constexpr int kEach = 200;      // all of them fit the event channel's ring
  const auto& sender = *state->event_sender;
  auto text = [](int publisher, int i) {
    return fmt::format("{}:{:04}:{}", publisher, i, std::string(i % 7 * 100, 'x'));
  };
  // the runtime's publishers let the rest of the runtime run every few
  // events, as a turn does between the pieces of a reply
  auto on_runtime = [&](int publisher) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      (void)sender.send(webhook("p", text(publisher, i)));
      if (i % 5 == 4) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    if (p < 2) {
      boost::asio::co_spawn(rt.context(), on_runtime(p), boost::asio::detached);
    } else {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) (void)sender.send(webhook("p", text(p, i)));
      });
    }
  }
  ws->send_text(ws_request("between", "Ping"));

  std::vector<int> next(kPublishers, 0);
  bool answered = false;
  for (int got = 0; got < kPublishers * kEach;) {
    auto m = read_ws_frame(ws->receive(kWait));
    if (std::holds_alternative<protocol::WsResponse>(m.payload)) {
      EXPECT_EQ(m.id, "between");
      answered = true;
      continue;
    }
    const std::string prompt = prompt_of(m);
    const int publisher = prompt[0] - '0';
    ASSERT_TRUE(publisher >= 0 && publisher < kPublishers) << prompt;
    ASSERT_EQ(prompt, text(publisher, next[publisher])) << "publisher " << publisher << "'s events out of order or cut";
    ++next[publisher];
    ++got;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(next, std::vector<int>(kPublishers, kEach));
  if (!answered) {
    EXPECT_EQ(read_ws_frame(ws->receive(kWait)).id, "between");
  }
  EXPECT_TRUE(ws->ping("after", kWait));
}

// Events leave in runs of whole frames, several per write. A client that
// stops reading leaves a run half written; the pong it asks for meanwhile
// must wait for the end of that run, never land inside it, or the client's
// reader sees a broken frame and the connection fails.
TEST_F(WsServerTest, PongsComeBetweenFramesWhileEventsLeaveInRuns) {
  start();
  auto ws = authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"Project","id":"runs"}]})"));
  read_ws_frame(ws->receive(kWait));
  constexpr int kEvents = 400;  // about 11 MiB: more than the socket takes
  ws->pause_reading();
  for (int i = 0; i < kEvents; ++i) {
    (void)state->event_sender->send(webhook("runs", fmt::format("{:05}{}", i, std::string(i % 9 * 7000, 'x'))));
  }
  std::atomic<bool> ponged{false};
  std::thread pinger([&] { ponged = ws->ping("between runs", kWait); });
  // nothing tells when the ping has reached the server: give it the time
  std::this_thread::sleep_for(200ms);
  ws->resume_reading();
  pinger.join();
  EXPECT_TRUE(ponged);

  int last = -1;
  while (last < kEvents - 1) {
    auto text = ws->receive(kWait);
    ASSERT_TRUE(text) << "the connection failed after event " << last;
    const std::string prompt = prompt_of(read_ws_frame(text));
    const int index = std::stoi(prompt.substr(0, 5));
    EXPECT_GT(index, last);  // in order and whole; past the queue's bound some are dropped
    EXPECT_EQ(prompt.size(), 5u + static_cast<std::size_t>(index % 9) * 7000);
    last = index;
  }
  ws->send_text(ws_request("after", "Ping"));
  EXPECT_EQ(read_ws_frame(ws->receive(kWait)).id, "after");
}

TEST_F(WsServerTest, LimitsHandshakeAndAuthenticationTime) {
  ws_server::ServerLimits limits;
  limits.handshake_timeout = 300ms;
  limits.auth_timeout = 300ms;
  start(limits);
  // a TCP connection that never sends the upgrade request loses its slot
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  EXPECT_TRUE(wait_active(1));
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);  // returns when the server closes it
  EXPECT_TRUE(ec);
  EXPECT_TRUE(wait_active(0));
  // a WebSocket that never authenticates is closed without a message
  WsClient silent(server->port());
  EXPECT_TRUE(silent.wait_closed(kWait));
  EXPECT_FALSE(silent.receive(0ms));
  EXPECT_TRUE(wait_active(0));
}

// Connections not signed in wait in a pool of their own: a full pool makes
// room by closing the one that has waited longest, and a signed-in place is
// taken at sign-in, where a full house answers 503.
TEST_F(WsServerTest, ConnectionsNotSignedInWaitInAPoolOfTheirOwn) {
  ws_server::ServerLimits limits;
  limits.max_connections = 1;
  limits.max_pending = 2;
  start(limits);
  WsClient first(server->port());
  WsClient second(server->port());
  EXPECT_TRUE(wait_active(2));
  WsClient third(server->port());  // the pool is full: the first goes
  EXPECT_TRUE(first.wait_closed(kWait));
  // the third signs in and holds the one place; the second, asking after
  // it, is told the place is taken and closed: that answer shows that it
  // kept its own place in the pool
  third.send_text(ws_request("a3", "Authenticate", fmt::format(R"({{"token":"{}"}})", kToken)));
  EXPECT_EQ(response(read_ws_frame(third.receive(kWait))).kind, protocol::ResponseKind::Authenticated);
  EXPECT_EQ(server->signed_in_connections(), 1u);
  second.send_text(ws_request("a2", "Authenticate", fmt::format(R"({{"token":"{}"}})", kToken)));
  const auto refused = read_ws_frame(second.receive(kWait));
  const auto* error = response(refused).get_if<protocol::ErrorData>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 503u);
  EXPECT_EQ(error->message, "Connection limit reached");
  EXPECT_TRUE(second.wait_closed(kWait));
  EXPECT_EQ(server->signed_in_connections(), 1u);
}

// Only an upgrade with an admitted Origin (or none) takes a place among
// those waiting to sign in. A web page's refused upgrades and sockets that
// never send one wait in the upgrade pool, which makes room among its own:
// a connection already waiting for Authenticate keeps its place.
TEST_F(WsServerTest, RefusedUpgradesAndSilentSocketsNeverPushAWaitingConnectionOut) {
  ws_server::ServerLimits limits;
  limits.max_pending = 2;
  limits.max_upgrading = 4;
  start(limits);
  WsClient window(server->port());  // upgraded, waiting to sign in
  ASSERT_TRUE(wait_active(1));

  WsClient::Options foreign;
  foreign.headers = {{"Origin", "https://evil.example"}};
  for (int i = 0; i < 20; ++i) EXPECT_THROW(WsClient(server->port(), foreign), std::runtime_error);
  // a socket that never sends its upgrade request: the longest silent goes
  // as new ones come, down to the upgrade pool's bound
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    silent.back()->connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  }
  // the 16th silent one goes only when the 20th has come
  for (std::size_t i = 0; i + limits.max_upgrading < silent.size(); ++i) {
    char byte;
    boost::system::error_code ec;
    silent[i]->read_some(boost::asio::buffer(&byte, 1), ec);  // returns when the server closes it
    EXPECT_TRUE(ec) << i;
  }

  ASSERT_NO_THROW(window.send_text(ws_request("w", "Authenticate", fmt::format(R"({{"token":"{}"}})", kToken))))
      << "the waiting connection was closed";
  const auto answer = window.receive(kWait);
  ASSERT_TRUE(answer) << "the waiting connection was closed";
  EXPECT_EQ(response(read_ws_frame(*answer)).kind, protocol::ResponseKind::Authenticated);
  EXPECT_EQ(server->signed_in_connections(), 1u);
  // the window and the last silent ones, each in its own pool
  EXPECT_TRUE(wait_active(1 + limits.max_upgrading));
}

TEST_F(WsServerTest, OnlyAdmittedOriginsOrNoneConnectAndTheirOriginIsEchoed) {
  ws_server::ServerLimits limits;
  limits.more_origins = {"http://127.0.0.1:4000"};
  start(limits);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
    std::optional<std::string> allowed;
  };
  const Case cases[] = {
      {{{"Origin", "http://localhost:5173"}}, true, "http://localhost:5173"},
      {{{"Origin", "corvanta://localhost"}}, true, "corvanta://localhost"},
      {{{"Origin", "http://127.0.0.1:4000"}}, true, "http://127.0.0.1:4000"},  // admitted by the setting
      {{}, true, std::nullopt},                                                // the tools send none
      {{{"Origin", "HTTP://localhost:5173"}}, false, std::nullopt},
      {{{"Origin", "http://localhost:5173/"}}, false, std::nullopt},
      {{{"Origin", "https://evil.example"}}, false, std::nullopt},
      {{{"Origin", "null"}}, false, std::nullopt},
      {{{"Origin", "https://corvanta.localhost"}, {"Origin", "https://evil.example"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    WsClient::Options options;
    options.headers = c.headers;
    options.target = "/any/path?token=ignored";
    SCOPED_TRACE(c.headers.empty() ? std::string("no Origin") : c.headers.back().second);
    if (!c.admitted) {
      EXPECT_THROW(WsClient(server->port(), options), std::runtime_error);
      continue;
    }
    auto ws = authenticated(options);
    EXPECT_EQ(ws->handshake_header("Access-Control-Allow-Origin"), c.allowed);
  }
  EXPECT_FALSE(ws_server::origin_admitted("http://localhost:5173\x7f"));
  EXPECT_FALSE(ws_server::origin_admitted(""));
}

TEST(WsServerText, FirstCharsNeverCutsACharacter) {
  EXPECT_EQ(ws_server::first_chars("abc", 8), "abc");
  EXPECT_EQ(ws_server::first_chars("0123456789", 8), "01234567");
  EXPECT_EQ(ws_server::first_chars("ééééééééé", 8), "éééééééé");
}

// Live events that wait for a replay keep within the outbound byte bound,
// as the outbox does: a client that stops reading during a replay pins no
// more than the bound of them.
TEST(WsConnection, LiveEventsHeldForAReplayKeepWithinTheByteBound) {
  using corvanta::daemon::ws_server::Connection;
  using corvanta::daemon::ws_server::Frame;
  boost::asio::io_context io;
  corvanta::daemon::ws_server::ServerLimits limits;
  limits.outbound_frames = 256;
  limits.outbound_bytes = 4 * 1024 * 1024;
  Connection c(boost::asio::ip::tcp::socket(io), "test", limits);
  c.replaying = true;
  std::vector<Frame> frames(20);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].body = std::make_shared<const std::string>(1024 * 1024, static_cast<char>('a' + i));
    frames[i].seq = i + 1;
  }
  EXPECT_EQ(c.take_live(frames), 17u);
  std::size_t bytes = 0;
  for (const Frame& f : c.held) bytes += f.size();
  EXPECT_LE(bytes, limits.outbound_bytes);
  ASSERT_EQ(c.held.size(), 3u);
  EXPECT_EQ(c.held.back().seq, 20u);  // the newest are kept
}
