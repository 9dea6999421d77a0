// The relay against a real WebSocket peer on 127.0.0.1: the opening request,
// the guest messages and the events they give, the connection's end, a peer
// that stops reading, and a connection replaced by a newer one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "cloud_relay/relay.h"
#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/ws_peer.h"
#include "corvanta/testkit/pattern.h"
#include "events/event_bus.h"

namespace corvanta::daemon::cloud_relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::WsPeer;

// Gives each test a running runtime, an event bus and one receiver on it. The helpers run the
// relay's coroutines there and block the test's thread until they finish, so the tests read as
// plain steps.
class Relay : public ::testing::Test {
 protected:
  // The receiver is subscribed before the runtime starts, so no event of a test can be published
  // ahead of it.
  Relay() : bus(std::make_shared<events::EventBus>(events::make_event_channel())), rx(bus->subscribe()) { rt.start(); }
  // The runtime is stopped and joined here, before the members are destroyed, so none of its
  // threads can still touch the bus or the receiver. The locals of a test are gone by then, since
  // the fixture outlives the test body.
  ~Relay() override {
    rt.stop();
    rt.join();
  }

  std::shared_ptr<CloudRelay> make(RelayOptions options = {}) {
    return CloudRelay::create(rt.context(), bus, std::move(options));
  }
  void connect(CloudRelay& relay, const std::string& id, const std::string& url) {
    // A RelayError thrown in the coroutine comes out of block_on; connect_error and send_error
    // turn it into text.
    runtime::block_on(rt, relay.connect_sandbox(id, url));
  }
  // The error text of a connect, "" when it connects.
  std::string connect_error(CloudRelay& relay, const std::string& url) {
    try {
      connect(relay, "s", url);
    } catch (const RelayError& e) {
      return e.what();
    }
    return "";
  }
  std::string send_error(CloudRelay& relay, const std::string& id, std::string message) {
    try {
      runtime::block_on(rt, relay.send_to_sandbox(id, std::move(message)));
    } catch (const RelayError& e) {
      return e.what();
    }
    return "";
  }
  // The next event as its wire text, or "" when none comes in time.
  std::string next_event(std::chrono::milliseconds limit = 10s) {
    using namespace asio::experimental::awaitable_operators;
    // The lambda must be a named local: its coroutine reaches limit and rx through the closure,
    // which therefore has to live until block_on returns.
    auto wait = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      // The first to finish wins and the other is cancelled, so no receive is left behind to
      // swallow the event of a later call.
      auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
      // Index 1 means that the timer won. A receive that finished without an event is treated
      // alike, so "" does not tell the two apart.
      if (r.index() != 0 || !std::get<0>(r).value) co_return "";
      std::string out;
      protocol::write_ws_event(out, *std::get<0>(r).value);
      co_return out;
    };
    return runtime::block_on(rt, wait());
  }

  // Declared first and so destroyed last, after the receiver and the bus.
  runtime::Runtime rt{2};
  std::shared_ptr<events::EventBus> bus;
  events::EventReceiver rx;
};

// Puts a backslash before each character with a meaning in a pattern, so that the text matches
// only itself: "GET /?q HTTP/1.1" becomes "GET /\?q HTTP/1\.1".
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(.^$|()[]{}*+?\)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

TEST_F(Relay, OpeningRequestCarriesExactlyItsHeaders) {
  WsPeer peer;
  auto relay = make();
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url;
    std::string request_line;
    std::string host;
  };
  // Percent escapes go out as they were written. User and password appear neither in the request
  // line nor in a header. A URL with a query but no path gets the path "/". A host name is sent as
  // a name, not as the address it resolves to.
  const Case cases[] = {
      {peer.url("/relay/a%20b?token=x&y=%2F"), "GET /relay/a%20b?token=x&y=%2F HTTP/1.1", "127.0.0.1:" + port},
      {"ws://user:secret@127.0.0.1:" + port, "GET / HTTP/1.1", "127.0.0.1:" + port},
      {"ws://localhost:" + port + "?q", "GET /?q HTTP/1.1", "localhost:" + port},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    connect(*relay, "s", c.url);
    // All cases use the id "s", so each connect replaces the one before. The peer's count still
    // grows by one each time, and back() is then the newest request.
    ASSERT_TRUE(peer.wait_connections(++n));
    const std::string raw = peer.upgrade_requests().back();
    // The whole request has to match, so an additional header or another order fails too. The key
    // is 16 bytes in base64, which is 22 characters and two equals signs.
    const std::string shape(escaped(c.request_line) + "\r\nHost: " + escaped(c.host) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
    EXPECT_TRUE(testkit::full_match(raw, shape)) << c.url << "\n" << raw;
  }
}

TEST_F(Relay, DefaultPortIs80) {
  // A pointer, so that the peer can be made inside the try and still be used after it.
  std::unique_ptr<WsPeer> peer;
  try {
    WsPeer::Options on_80;
    on_80.port = 80;
    peer = std::make_unique<WsPeer>(on_80);
  } catch (const std::exception& e) {
    // Binding port 80 can need special rights, or the port may be taken. Neither says anything
    // about the relay, so the test is skipped.
    GTEST_SKIP() << "port 80 cannot be bound here: " << e.what();
  }
  auto relay = make();
  connect(*relay, "s", "ws://127.0.0.1");
  ASSERT_TRUE(peer->wait_connections(1));
  // The Host header has no ":80", while the test above expects any other port to be named.
  EXPECT_TRUE(peer->upgrade_requests()[0].starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
}

TEST_F(Relay, UrlsThatDoNotConnect) {
  auto relay = make();
  struct Case {
    const char* url;
    const char* error;
  };
  // Compared by prefix. For the last one only "URL error: " is fixed and the rest of the text is
  // left open.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "URL error: unsupported scheme http"},
      {"ws:///path", "URL error: empty host"},
      {"not a url", "URL error: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(connect_error(*relay, c.url).starts_with(c.error)) << c.url << ": " << connect_error(*relay, c.url);
  }
  // A connect that failed leaves no entry behind.
  EXPECT_FALSE(relay->has_connection("s"));
}

// The same peer is refused by a relay that does not know its certificate and accepted by one that
// does, so the certificate is really checked.
TEST_F(Relay, WssIsVerifiedTls) {
  testkit::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  testkit::Program openssl("/usr/bin/openssl",
                           {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()});
  const auto made = openssl.wait_exit(60s);
  ASSERT_TRUE(made && made->success()) << openssl.output();
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  WsPeer::Options tls;
  tls.cert_pem = read(cert);
  tls.key_pem = read(key);
  WsPeer peer(tls);

  // No extra authority here: the self-signed certificate has to be refused, and that before an
  // entry is made.
  auto untrusting = make();
  const std::string refused = connect_error(*untrusting, peer.url("/r"));
  EXPECT_TRUE(refused.starts_with("TLS error: ")) << refused;
  EXPECT_FALSE(untrusting->has_connection("s"));

  RelayOptions trusting;
  trusting.extra_ca_file = cert;
  auto relay = make(trusting);
  connect(*relay, "s", peer.url("/r"));
  ASSERT_TRUE(peer.wait_connections(1));
  // One message each way, to show that the encrypted connection carries both directions.
  EXPECT_EQ(send_error(*relay, "s", "hello"), "");
  EXPECT_EQ(peer.receive(10s), "hello");
  peer.send_text(R"({"type":"tool_output","delta":"hi"})");
  EXPECT_EQ(next_event(),
            R"({"type":"Event","kind":"CloudBotOutput","data":{"bot_id":"s","delta":"hi","stream":"stdout"}})");
}

TEST_F(Relay, GuestMessagesBecomeEvents) {
  WsPeer peer;
  auto relay = make();
  connect(*relay, "sb", peer.url());
  ASSERT_TRUE(peer.wait_connections(1));
  struct Case {
    std::string frame;
    std::string event;  // "" for none
    std::string log;    // a line that must be logged, "" for none
  };
  const std::string out = R"({"type":"Event","kind":"CloudBotOutput","data":{"bot_id":"sb",)";
  const std::string err = R"({"type":"Event","kind":"CloudBotError","data":{"bot_id":"sb",)";
  const std::string cost = R"({"type":"Event","kind":"CloudBotCostUpdate","data":{"bot_id":"sb",)";
  // A delta that is missing or not a string gives "", and of two equal keys the last counts. A
  // heartbeat needs tokens_used and cost_usd; only compute_minutes may be missing and is then 0.0.
  // tokens_used must be written as an integer that fits 64 unsigned bits: 18446744073709551615
  // passes, while one more, -1, 10.0 and 1e1 drop the heartbeat without a log line checked here. A
  // message that is no object, or has no type, is logged with an empty msg_type.
  const Case cases[] = {
      {R"({"type":"tool_output","delta":"a\nb"})", out + R"("delta":"a\nb","stream":"stdout"}})", ""},
      {R"({"type":"tool_output"})", out + R"("delta":"","stream":"stdout"}})", ""},
      {R"({"type":"tool_output","delta":5})", out + R"("delta":"","stream":"stdout"}})", ""},
      {R"({"type":"tool_output","delta":"x","delta":"y"})", out + R"("delta":"y","stream":"stdout"}})", ""},
      {R"({"type":"error","message":"boom"})", err + R"("error":"boom"}})", ""},
      {R"({"type":"error","message":null})", err + R"("error":"unknown error"}})", ""},
      {R"({"type":"heartbeat","tokens_used":10,"cost_usd":0.5})",
       cost + R"("tokens_used":10,"cost_usd":0.5,"compute_minutes":0.0}})", ""},
      {R"({"type":"heartbeat","tokens_used":18446744073709551615,"cost_usd":1,"compute_minutes":3})",
       cost + R"("tokens_used":18446744073709551615,"cost_usd":1.0,"compute_minutes":3.0}})", ""},
      {R"({"type":"heartbeat","tokens_used":10.0,"cost_usd":0.5})", "", ""},
      {R"({"type":"heartbeat","tokens_used":-1,"cost_usd":0.5})", "", ""},
      {R"({"type":"heartbeat","tokens_used":1e1,"cost_usd":0.5})", "", ""},
      {R"({"type":"heartbeat","tokens_used":18446744073709551616,"cost_usd":0.5})", "", ""},
      {R"({"type":"heartbeat","tokens_used":10})", "", ""},
      {R"({"type":"Heartbeat"})", "", "relay: unhandled guest message type sandbox_id=sb msg_type=Heartbeat"},
      {R"({"kind":"heartbeat"})", "", "relay: unhandled guest message type sandbox_id=sb msg_type="},
      {R"([1,2])", "", "relay: unhandled guest message type sandbox_id=sb msg_type="},
      {R"("tool_output")", "", "relay: unhandled guest message type sandbox_id=sb msg_type="},
      {R"(not json)", "", "relay: failed to parse guest message as JSON sandbox_id=sb"},
      {R"({"type":"error"} {})", "", "relay: failed to parse guest message as JSON sandbox_id=sb"},
  };
  // Sent after every case. When the marker's event comes next, the frame before it gave none, and
  // that is known without waiting for a time limit.
  const std::string marker = R"({"type":"tool_output","delta":"marker"})";
  const std::string marker_event = out + R"("delta":"marker","stream":"stdout"}})";
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
    testkit::LogCapture logs;
    peer.send_text(c.frame);
    // The binary frame holds a valid message. If it were read, its event would arrive before the
    // marker and fail the check.
    peer.send_binary(R"({"type":"tool_output","delta":"binary frames are skipped"})");
    peer.ping();
    peer.send_text(marker);
    if (!c.event.empty()) {
      EXPECT_EQ(next_event(), c.event) << c.frame;
    }
    // The frames are handled in order, so once the marker is here the case's frame is done with
    // and its log line can be looked for.
    EXPECT_EQ(next_event(), marker_event) << c.frame;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.frame << "\n" << logs.text();
    }
  }
  // None of the malformed frames ended the connection.
  EXPECT_TRUE(relay->has_connection("sb"));
}

TEST_F(Relay, PeerCloseEndsTheConnection) {
  WsPeer peer;
  auto relay = make();
  connect(*relay, "sb", peer.url());
  ASSERT_TRUE(peer.wait_connections(1));
  testkit::LogCapture logs;
  peer.close();
  EXPECT_EQ(next_event(),
            R"({"type":"Event","kind":"CloudBotStopped","data":{"bot_id":"sb","reason":"relay_disconnected"}})");
  ASSERT_TRUE(peer.wait_ended());
  // the entry goes before the last line is written
  for (int i = 0; i < 2000 && !logs.contains("relay connection closed sandbox_id=sb"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string text = logs.text();
  const auto received = text.find("relay: WS close frame received sandbox_id=sb");
  const auto closed = text.find("relay connection closed sandbox_id=sb");
  ASSERT_NE(received, std::string::npos) << text;
  ASSERT_NE(closed, std::string::npos) << text;
  // The Close frame is logged before the end it leads to.
  EXPECT_LT(received, closed);
  EXPECT_EQ(send_error(*relay, "sb", "x"), "No relay connection for sandbox sb");
}

// A client that acts on CloudBotStopped finds the relay gone already,
// whether the peer closed or dropped the connection: the bus's redactor sees
// the event as it is published.
TEST_F(Relay, TheEntryIsGoneWhenTheStoppedEventIsPublished) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    WsPeer peer;
    auto relay = make();
    connect(*relay, "sb", peer.url());
    ASSERT_TRUE(peer.wait_connections(1));
    // -1 means that the redactor never saw the event, so the 0 expected below proves two things:
    // it was called, and the entry was gone by then.
    std::atomic<int> seen_with_entry{-1};
    // Weak, because the bus belongs to the fixture and keeps the redactor: a strong pointer in
    // there would hold the relay alive beyond this round.
    std::weak_ptr<CloudRelay> weak = relay;
    bus->set_redactor([&seen_with_entry, weak](protocol::WsEvent& event) {
      if (event.kind != protocol::EventKind::CloudBotStopped) return;
      if (auto r = weak.lock()) seen_with_entry = r->has_connection("sb") ? 1 : 0;
    });
    drop ? peer.drop() : peer.close();
    EXPECT_EQ(next_event(),
              R"({"type":"Event","kind":"CloudBotStopped","data":{"bot_id":"sb","reason":"relay_disconnected"}})");
    // The redactor refers to a local of this round, so it is taken off the bus before that local
    // goes out of scope.
    bus->set_redactor({});
    EXPECT_EQ(seen_with_entry.load(), 0);
  }
}

TEST_F(Relay, DisconnectSendsNoStoppedEvent) {
  WsPeer peer;
  auto relay = make();
  connect(*relay, "sb", peer.url());
  ASSERT_TRUE(peer.wait_connections(1));
  testkit::LogCapture logs;
  relay->disconnect_sandbox("sb");
  // An id without a connection is let pass without an error.
  relay->disconnect_sandbox("none");
  ASSERT_TRUE(peer.wait_ended());
  EXPECT_FALSE(relay->has_connection("sb"));
  EXPECT_EQ(send_error(*relay, "sb", "x"), "No relay connection for sandbox sb");
  // The peer has already seen its connection end, so a stop event would be due by now.
  EXPECT_EQ(next_event(300ms), "");
  EXPECT_EQ(logs.count("corvanta_daemon::cloud_relay", "relay"), 0u) << logs.text();
}

// A peer that reads nothing fills its socket and then the queue: a send
// waits for room without holding up the other sandboxes, and gives up after
// the send time limit.
TEST_F(Relay, StalledPeerHoldsUpOnlyItsOwnSends) {
  WsPeer::Options not_reading;
  not_reading.reading = false;
  WsPeer stalled(not_reading);
  WsPeer other;
  RelayOptions short_wait;
  // Every send that finds no room costs this long, and the test goes through two of them.
  short_wait.send_timeout = 2s;
  auto relay = make(short_wait);
  connect(*relay, "stalled", stalled.url());
  connect(*relay, "other", other.url());
  const std::string big(1 << 20, 'x');
  std::size_t queued = 0;
  std::string error;
  // Each send that is accepted adds 1 MiB. The loop ends at the first error; the limit of 1000
  // keeps it finite if the sends never start to fail.
  while (error.empty() && queued < 1000) {
    error = send_error(*relay, "stalled", big);
    if (error.empty()) ++queued;
  }
  EXPECT_EQ(error, "Failed to send to relay: timed out");
  // At least a full queue was accepted. What the socket buffers took comes on top and depends on
  // the system, so there is no exact number.
  EXPECT_GE(queued, kOutgoingCapacity);

  // On a thread of its own, as send_error blocks. The queue is still full, so this send waits out
  // its 2 seconds while the lines below use the same relay.
  auto waiting = std::async(std::launch::async, [&] { return send_error(*relay, "stalled", big); });
  relay->disconnect_sandbox("other");
  connect(*relay, "again", other.url());
  EXPECT_EQ(send_error(*relay, "again", "hello"), "");
  // all of that went by while the send above still waited for room
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(waiting.get(), "Failed to send to relay: timed out");
  EXPECT_EQ(other.receive(10s), "hello");
}

TEST_F(Relay, ReplacedConnection) {
  WsPeer first;
  WsPeer second;
  auto relay = make();
  connect(*relay, "sb", first.url());
  ASSERT_TRUE(first.wait_connections(1));
  // The same id again, while the first connection is still open.
  connect(*relay, "sb", second.url());
  ASSERT_TRUE(second.wait_connections(1));
  EXPECT_EQ(send_error(*relay, "sb", "to the second"), "");
  EXPECT_EQ(second.receive(10s), "to the second");

  // the replaced connection is ended without a word: its output would reach
  // the clients twice, and its end would announce a stop while the new one
  // runs; the new entry stays
  ASSERT_TRUE(first.wait_ended());
  // The end of the first connection must not remove the entry, which by now belongs to the second.
  EXPECT_TRUE(relay->has_connection("sb"));
  EXPECT_EQ(send_error(*relay, "sb", "still the second"), "");
  EXPECT_EQ(second.receive(10s), "still the second");
  second.send_text(R"({"type":"error","message":"new"})");
  // Events are taken in order, so a CloudBotStopped for the first connection would show up here in
  // place of the error.
  EXPECT_EQ(next_event(), R"({"type":"Event","kind":"CloudBotError","data":{"bot_id":"sb","error":"new"}})");
  // Neither of the two messages went to the replaced peer.
  EXPECT_EQ(first.receive(200ms), std::nullopt);
}

}  // namespace
}  // namespace corvanta::daemon::cloud_relay
