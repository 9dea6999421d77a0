// The real daemon program with a temporary HOME and free ports, driven over
// real WebSocket connections (our Beast client and Python's websockets).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <string>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

using namespace std::chrono_literals;
using corvanta::testkit::Daemon;
using corvanta::testkit::Program;
using corvanta::testkit::TempDir;
using corvanta::testkit::WsClient;
namespace protocol = corvanta::protocol;

namespace {

constexpr auto kWait = Daemon::kWait;

using corvanta::testkit::read_ws_frame;
using corvanta::testkit::ws_request;

}  // namespace

TEST(WsDaemon, AuthenticatesPingsAndDeliversWebhookEvents) {
  Daemon d;
  // a request before authenticating: 401 and the connection closes
  {
    WsClient early(d.port());
    early.send_text(ws_request("x", "Ping"));
    auto m = read_ws_frame(early.receive(kWait));
    EXPECT_EQ(std::get<protocol::WsResponse>(m.payload).get_if<protocol::ErrorData>()->code, 401u);
    EXPECT_TRUE(early.wait_closed(kWait));
  }
  auto ws = d.authenticated();
  ws->send_text(ws_request("p", "Ping"));
  auto pong = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(pong.id, "p");
  EXPECT_EQ(std::get<protocol::WsResponse>(pong.payload).kind, protocol::ResponseKind::Pong);

  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"Project","id":"proj-1"}]})"));
  read_ws_frame(ws->receive(kWait));
  ASSERT_EQ(d.webhook("proj-2"), 200);  // another project's: not delivered
  ASSERT_EQ(d.webhook("proj-1"), 200);
  auto m = read_ws_frame(ws->receive(kWait));
  const auto& e = std::get<protocol::WsEvent>(m.payload);
  EXPECT_EQ(e.kind, protocol::EventKind::WebhookReceived);
  const auto* webhook = protocol::record_of<protocol::EventKind::WebhookReceived>(e);
  ASSERT_NE(webhook, nullptr);
  EXPECT_EQ(webhook->project_id, "proj-1");
  EXPECT_EQ(webhook->prompt, "build it");
  EXPECT_TRUE(d.program().wait_for_line("Client 127.0.0.1:", kWait));
}

// A port of 0 is refused with the reason; text that is not JSON gets no
// answer and the next request is served.
TEST(WsDaemon, APortOutOfRangeIsABadRequestThatNamesThePort) {
  Daemon d;
  auto ws = d.authenticated();
  ws->send_text("not json {");
  const std::pair<std::string, std::string> cases[] = {
      {"ChangeServerPort", R"({"project_id":"p","name":"web","new_port":0})"},
      {"StartDevServer", R"({"project_id":"p","command":"npm run dev","port":0})"},
  };
  for (const auto& [kind, data] : cases) {
    SCOPED_TRACE(kind);
    const auto m = d.request(*ws, kind, kind, data);
    const auto* err = std::get<protocol::WsResponse>(m.payload).get_if<protocol::ErrorData>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 400u);
    EXPECT_EQ(err->message, "Invalid " + kind + ": invalid value: integer `0`, expected a port from 1 to 65535");
    EXPECT_TRUE(err->recoverable);
  }
  EXPECT_TRUE(d.program().wait_for_line("Parse error (malformed JSON)", kWait));
}

TEST(WsDaemon, WebhookEventsAreNumberedAndReplayed) {
  Daemon d;
  ASSERT_EQ(d.webhook("proj-1"), 200);
  // a client that connects afterwards asks for everything since 0
  auto ws = d.authenticated();
  ws->send_text(ws_request("s", "Subscribe", R"({"channels":[{"channel":"Project","id":"proj-1"}]})"));
  read_ws_frame(ws->receive(kWait));
  ws->send_text(ws_request("r", "ResumeEvents", R"({"session_id":"x","last_seq":0})"));
  auto m = read_ws_frame(ws->receive(kWait));
  const auto* e = std::get_if<protocol::WsEvent>(&m.payload);
  ASSERT_NE(e, nullptr) << m.id;
  ASSERT_TRUE(m.seq.has_value());
  EXPECT_GE(*m.seq, 1u);
  const auto* webhook = protocol::record_of<protocol::EventKind::WebhookReceived>(*e);
  ASSERT_NE(webhook, nullptr);
  EXPECT_EQ(webhook->project_id, "proj-1");
  EXPECT_EQ(webhook->source, "test");
  EXPECT_EQ(webhook->trigger_id.size(), 36u);
}

TEST(WsDaemon, FiftyConnectionsAtMostAndSilentOnesAreClosed) {
  Daemon d;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<WsClient>> held;
  for (int i = 0; i < 50; ++i) held.push_back(d.authenticated());
  ASSERT_TRUE(d.program().wait_for_line("(50/50)", kWait));

  // the 51st is closed at once, before any handshake
  boost::asio::ip::tcp::socket extra(io);
  extra.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  char byte;
  boost::system::error_code ec;
  extra.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(d.program().wait_for_line("limit reached (50/50)", kWait));

  // one closes: the next is admitted again
  held.back()->close();
  held.pop_back();
  ASSERT_TRUE(d.program().wait_for_line("Client 127.0.0.1:", kWait));
  std::unique_ptr<WsClient> again;
  for (auto until = std::chrono::steady_clock::now() + kWait; !again && std::chrono::steady_clock::now() < until;) {
    try {
      again = d.authenticated();  // the slot is given back as the task ends, a moment after the close
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(again);
  held.clear();
  again.reset();

  // silence after the handshake: closed after 5 s without a message
  WsClient silent(d.port());
  EXPECT_TRUE(silent.wait_closed(15s));
  EXPECT_FALSE(silent.receive(0ms));
  EXPECT_TRUE(d.program().wait_for_line("Auth timeout from 127.0.0.1:", kWait));
}

TEST(WsDaemon, PythonWebsocketsClientSeesItsProjectEvent) {
  Daemon d;
  TempDir dir;
  corvanta::testkit::write_file(dir / "client.py", R"PY(
import asyncio, json, sys
import websockets

async def main(port, token):
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await ws.send(json.dumps({"id": "a", "payload": {"type": "Request", "kind": "Authenticate", "data": {"token": token}}}))
        auth = json.loads(await ws.recv())
        print("AUTH", auth["payload"]["kind"], auth["payload"]["data"]["node_id"], flush=True)
        await ws.recv()  # status event
        await ws.send(json.dumps({"id": "s", "payload": {"type": "Request", "kind": "Subscribe",
                                  "data": {"channels": [{"channel": "Project", "id": "py-proj"}]}}}))
        print("SUBSCRIBED", json.loads(await ws.recv())["payload"]["data"]["message"], flush=True)
        event = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("EVENT", event["payload"]["kind"], event["payload"]["data"]["project_id"], "seq" in event, flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY");
  Program py("/usr/bin/python3", {(dir / "client.py").string(), std::to_string(d.port()), d.token()});
  ASSERT_TRUE(py.wait_for_line("SUBSCRIBED Subscribed", kWait)) << py.output();
  EXPECT_TRUE(py.wait_for_line("AUTH Authenticated local", 0ms)) << py.output();
  ASSERT_EQ(d.webhook("py-proj"), 200);
  EXPECT_TRUE(py.wait_for_line("EVENT WebhookReceived py-proj True", kWait)) << py.output();
  const auto status = py.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << py.output();
}

namespace {

constexpr char kMask[4] = {0x11, 0x22, 0x33, 0x44};

// A client frame's header: FIN, the opcode, the length, the mask key.
std::string masked_header(unsigned char opcode, std::uint64_t length) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    f.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  f.append(kMask, 4);
  return f;
}

// A whole client frame, masked as clients must.
std::string masked_frame(unsigned char opcode, const std::string& payload) {
  std::string f = masked_header(opcode, payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return f;
}

// The server's close frame with code 1009 (message too big).
const std::string kCloseTooBig("\x88\x02\x03\xf1", 4);

// Everything a raw connection receives until `text` shows up, the peer
// closes, or the time runs out.
std::string read_until(boost::asio::ip::tcp::socket& socket, const std::string& text, std::chrono::seconds limit) {
  std::string got;
  timeval tv{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (auto until = std::chrono::steady_clock::now() + limit;
       got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    char buf[4096];
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string upgrade_request(std::uint16_t port, const std::string& extra_headers = "") {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      port, extra_headers);
}

const protocol::ErrorData* error_of(const protocol::WsMessage& m) {
  return std::get<protocol::WsResponse>(m.payload).get_if<protocol::ErrorData>();
}

std::string prompt_of(const protocol::WsMessage& m) {
  const auto* webhook =
      protocol::record_of<protocol::EventKind::WebhookReceived>(std::get<protocol::WsEvent>(m.payload));
  return webhook ? webhook->prompt : "(not a webhook)";
}

}  // namespace

TEST(WsDaemon, AnAuthenticateInTheUpgradeWriteIsAnsweredAndRefusedUpgradesAreQuiet) {
  Daemon d({.args = {}, .env = {{"CORVANTA_LOG", "corvanta_daemon=debug"}}});
  boost::asio::io_context io;
  {
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    const std::string auth = ws_request("one-write", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token()));
    boost::asio::write(raw, boost::asio::buffer(upgrade_request(d.port(), "Origin: http://localhost:5173\r\n") +
                                                masked_frame(0x1, auth)));
    const std::string got = read_until(raw, "KokoroStatusChanged", kWait);
    EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: http://localhost:5173"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("id":"one-write")"), std::string::npos) << got;
    EXPECT_NE(got.find("Authenticated"), std::string::npos) << got;
  }
  EXPECT_TRUE(d.program().wait_for_line("WebSocket handshake from /", kWait));
  // a plain GET is refused: no CORS header, and no handshake in the log
  {
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    boost::asio::write(raw, boost::asio::buffer(fmt::format(
                                "GET /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n\r\n")));
    const std::string got = read_until(raw, "\r\n\r\n", kWait);
    EXPECT_EQ(got.rfind("HTTP/1.1 4", 0), 0u) << got;
    EXPECT_EQ(got.find("Access-Control-Allow-Origin"), std::string::npos) << got;
  }
  EXPECT_TRUE(d.program().wait_for_line("WebSocket handshake failed", kWait));
  EXPECT_EQ(d.program().output().find("WebSocket handshake from /refused"), std::string::npos);
}

TEST(WsDaemon, NothingSentBehindARefusedAuthenticateIsHandled) {
  Daemon d({.args = {}, .env = {{"CORVANTA_LOG", "corvanta_daemon=debug"}}});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket raw(io);
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  // in one write: a refused sign-in, a request, a good sign-in and a request
  const std::string good = ws_request("good", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token()));
  boost::asio::write(raw, boost::asio::buffer(upgrade_request(d.port()) +
                                              masked_frame(0x1, ws_request("bad", "Authenticate", R"({"token":"no"})")) +
                                              masked_frame(0x1, ws_request("p1", "Ping")) + masked_frame(0x1, good) +
                                              masked_frame(0x1, ws_request("p2", "Ping"))));
  // everything until the daemon closes the connection
  const std::string got = read_until(raw, "\x01never\x01", kWait);
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  EXPECT_NE(got.find(R"("id":"bad")"), std::string::npos) << got;
  EXPECT_NE(got.find("Authentication failed"), std::string::npos) << got;
  for (const char* never : {"Pong", "Authenticated", R"("id":"p1")", R"("id":"good")", R"("id":"p2")"})
    EXPECT_EQ(got.find(never), std::string::npos) << never << " in " << got;
  EXPECT_EQ(d.program().output().find("kind=Ping"), std::string::npos);
}

TEST(WsDaemon, BeforeAuthenticationOnlyASmallTextFrameIsRead) {
  Daemon d;
  const std::size_t before = d.resident_kib();
  // a 60 MiB first frame is refused at its header, never buffered; its
  // bytes go out raw (a masking client takes longer than the 5-s
  // authentication limit to prepare 60 MiB on a loaded machine)
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    boost::asio::write(raw, boost::asio::buffer(upgrade_request(d.port()) + masked_header(0x1, 60 * 1024 * 1024)));
    const std::string chunk(1024 * 1024, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 60 && !ec; ++i) {
      boost::asio::write(raw, boost::asio::buffer(chunk), ec);  // the daemon may close before the end
    }
    read_until(raw, kCloseTooBig, kWait);
  }
  EXPECT_LT(d.resident_kib(), before + 32 * 1024) << "the frame was held";
  EXPECT_TRUE(d.program().wait_for_line("The WebSocket message exceeded the locally configured limit", kWait));
  // the header alone is enough to be refused with 1009
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    boost::asio::write(raw, boost::asio::buffer(upgrade_request(d.port()) + masked_header(0x1, 60 * 1024 * 1024)));
    const std::string got = read_until(raw, kCloseTooBig, kWait);
    EXPECT_NE(got.find(kCloseTooBig), std::string::npos) << got;
  }
  // a ping before Authenticate ends the connection, unanswered
  {
    WsClient pinger(d.port());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(pinger.ping("early", kWait));
    // the connection's end is the answer, not the ping's time limit
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kWait / 2);
    EXPECT_TRUE(pinger.wait_closed(kWait));
  }
  // an Authenticate just under the limit is still read
  auto ws = std::make_unique<WsClient>(d.port());
  ws->send_text(
      fmt::format(R"({{"id":"{}","payload":{{"type":"Request","kind":"Authenticate","data":{{"token":"{}"}}}}}})",
                  std::string(60 * 1024, 'i'), d.token()));
  auto m = read_ws_frame(ws->receive(kWait));
  EXPECT_EQ(std::get<protocol::WsResponse>(m.payload).kind, protocol::ResponseKind::Authenticated);
}

TEST(WsDaemon, FramesAbove16MiBAreRefusedMessagesUpTo64MiBAreNot) {
  Daemon d;
  // 20 MiB in 1 MiB frames: read, and answered in full
  {
    WsClient::Options fragmented;
    fragmented.fragment_bytes = 1024 * 1024;
    WsClient ws(d.port(), fragmented);
    ws.send_text(ws_request("auth", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token())));
    read_ws_frame(ws.receive(kWait));
    read_ws_frame(ws.receive(kWait));
    const std::string id(20 * 1024 * 1024, 'f');
    ws.send_text(ws_request(id, "Ping"));
    // 20 MiB each way through a debug build on a loaded machine
    auto pong = read_ws_frame(ws.receive(60s));
    EXPECT_EQ(pong.id, id);
  }
  // one 17 MiB frame: closed
  auto ws = d.authenticated();
  try {
    ws->send_text(ws_request(std::string(17 * 1024 * 1024, 'g'), "Ping"));
  } catch (const std::exception&) {
    // the daemon may close before the whole frame went out
  }
  ASSERT_TRUE(ws->wait_closed(kWait));
  EXPECT_FALSE(ws->receive(0ms));
  EXPECT_TRUE(d.program().wait_for_line("sent a frame or message over the limit", kWait));
  // with 1009, as soon as the header says 17 MiB
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    const std::string auth = ws_request("a", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token()));
    boost::asio::write(raw, boost::asio::buffer(upgrade_request(d.port()) + masked_frame(0x1, auth)));
    read_until(raw, "KokoroStatusChanged", kWait);
    boost::asio::write(raw, boost::asio::buffer(masked_header(0x1, 17 * 1024 * 1024)));
    const std::string got = read_until(raw, kCloseTooBig, kWait);
    EXPECT_NE(got.find(kCloseTooBig), std::string::npos);
  }
  auto again = d.authenticated();
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*again, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);
}

// AddressSanitizer holds every freed block back before reusing it (a
// quarantine of 256 MiB by default) and keeps a shadow byte for every eight
// bytes of heap. Under it the daemon of the memory test runs with a small
// quarantine, so that what it holds is what it keeps, and the bound grows by
// the quarantine and the shadow.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kQuarantineMib = 16;
#endif

TEST(WsDaemon, AStalledReaderHoldsBoundedMemoryAndIsClosedAfterTheStallTime) {
  std::map<std::string, std::string> env{{"CORVANTA_WS_WRITE_STALL_SECS", "3"}};
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                        "quarantine_size_mb=" + std::to_string(kQuarantineMib);
#endif
  Daemon d({.args = {}, .env = env});
  auto ws = d.authenticated();
  d.request(*ws, "s", "Subscribe", R"({"channels":[{"channel":"Project","id":"flood"}]})");
  ws->pause_reading();
  const std::size_t before = d.resident_kib();
  std::size_t peak = before;
  const std::size_t prompt_kib = 900;
  const std::string prompt(prompt_kib * 1024, 'p');
  std::size_t sent = 0;
  for (; sent < 150 && !d.program().wait_for_line("took no byte", 0ms); ++sent) {
    ASSERT_EQ(d.webhook("flood", prompt), 200);
    peak = std::max(peak, d.resident_kib());
  }
  // The replay log keeps every event sent (up to its 1,000 entries) for
  // clients that resume; what the stalled connection adds on top must stay
  // near its 8 MiB bound. Held whole as frames the events would double it.
  const std::size_t replay_kib = sent * prompt_kib;
  std::size_t bound = before + replay_kib + 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  bound += (replay_kib + 64 * 1024) / 8 + kQuarantineMib * 1024;
#endif
  EXPECT_LT(peak, bound) << "peak " << peak << " KiB from " << before << " KiB after " << sent << " events";
  EXPECT_TRUE(d.program().wait_for_line("took no byte for 3000 ms", kWait));
  // a reader that is still there when the socket gives up sees it closed
  ws->resume_reading();
  EXPECT_TRUE(ws->wait_closed(kWait));
  auto other = d.authenticated();
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*other, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);
}

TEST(WsDaemon, ScopesAdmitTheirFamiliesOnly) {
  Daemon d;
  const auto tokens = d.scoped_tokens(R"([], ["projects"], ["*"])");
  ASSERT_EQ(tokens.size(), 3u);

  // no scope: Ping and Handshake only; Shutdown is refused and the daemon stays
  auto none = d.authenticated(tokens[0]);
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*none, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);
  const auto handshake = d.request(*none, "h", "Handshake", R"({"client_version":"1.0.0"})");
  EXPECT_FALSE(error_of(handshake)) << error_of(handshake)->message;
  auto refused = d.request(*none, "stop", "Shutdown");
  ASSERT_NE(error_of(refused), nullptr);
  EXPECT_EQ(error_of(refused)->code, 403u);
  EXPECT_EQ(error_of(refused)->message, "Scope does not admit Shutdown");
  EXPECT_TRUE(error_of(refused)->recoverable);
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*none, "p2", "Ping").payload).kind, protocol::ResponseKind::Pong);
  EXPECT_TRUE(d.program().running());

  // a family's name admits that family: projects yes, server (Shutdown) no
  auto projects = d.authenticated(tokens[1]);
  EXPECT_EQ(error_of(d.request(*projects, "stop", "Shutdown"))->code, 403u);
  const auto listed = d.request(*projects, "l", "ListProjects", "{}");
  EXPECT_TRUE(!error_of(listed) || error_of(listed)->code != 403u);
  // nor can it hold up a terminal by what it acknowledges
  const auto acked = d.request(*projects, "a", "AckPtyOutput", R"({"terminal_id":"t","count":0})");
  ASSERT_NE(error_of(acked), nullptr);
  EXPECT_EQ(error_of(acked)->message, "Scope does not admit AckPtyOutput");

  // `*` admits everything, Shutdown included
  auto all = d.authenticated(tokens[2]);
  EXPECT_FALSE(error_of(d.request(*all, "stop", "Shutdown")));
  EXPECT_TRUE(d.program().wait_exit(kWait));
}

// A token subscribes only to the channels its scopes admit (a session's
// channel needs the scope of chat requests), and through System it gets only
// the events of its own families.
TEST(WsDaemon, EventsReachOnlyTheChannelsATokensScopesAdmit) {
  Daemon d;
  const auto tokens = d.scoped_tokens(R"(["server"], ["server", "projects"], ["server", "chat"])");
  ASSERT_EQ(tokens.size(), 3u);
  auto subscribe = [&d](WsClient& ws, const std::string& id, const std::string& channels) {
    return d.request(ws, id, "Subscribe", fmt::format(R"({{"channels":[{}]}})", channels));
  };
  const std::string session = R"({"channel":"Session","id":"s-1"})";

  // a server token: the session's channel is refused, with the rest of the
  // list; System alone is not
  auto server = d.authenticated(tokens[0]);
  const auto refused = subscribe(*server, "s1", R"({"channel":"System"},)" + session);
  ASSERT_NE(error_of(refused), nullptr);
  EXPECT_EQ(error_of(refused)->code, 403u);
  EXPECT_EQ(error_of(refused)->message, "Scope does not admit the Session channel");
  EXPECT_TRUE(error_of(refused)->recoverable);
  EXPECT_FALSE(error_of(subscribe(*server, "s2", R"({"channel":"System"})")));

  auto projects = d.authenticated(tokens[1]);
  EXPECT_EQ(error_of(subscribe(*projects, "s1", session))->code, 403u);
  EXPECT_FALSE(error_of(subscribe(*projects, "s2", R"({"channel":"System"},{"channel":"Project","id":"p-1"})")));
  auto chat = d.authenticated(tokens[2]);
  EXPECT_FALSE(error_of(subscribe(*chat, "s1", session)));

  // the window joins the session (Session events) and replays it (a System
  // event of the messaging family)
  auto window = d.authenticated();
  EXPECT_FALSE(error_of(subscribe(*window, "s", session)));
  EXPECT_FALSE(error_of(d.request(*window, "j", "JoinSession", R"({"session_id":"s-1","client_id":"c-1"})")));
  EXPECT_FALSE(error_of(d.request(*window, "r", "ReplaySession", R"({"session_id":"s-1"})")));
  for (WsClient* ws : {window.get(), chat.get()}) {
    auto joined = d.next_event(*ws);
    ASSERT_TRUE(joined);
    EXPECT_EQ(std::get<protocol::WsEvent>(joined->payload).kind, protocol::EventKind::ClientJoined);
  }
  // events leave in the order sent: had either come through, it would be
  // ahead of the project's event
  ASSERT_EQ(d.webhook("p-1", "for projects"), 200);
  auto next = d.next_event(*projects);
  ASSERT_TRUE(next);
  EXPECT_EQ(prompt_of(*next), "for projects")
      << protocol::event_variant_name(std::get<protocol::WsEvent>(next->payload).kind);
}

// Live events carry their number, so a client that was away for a moment
// resumes from the last one it saw, however many came before.
TEST(WsDaemon, AReconnectAfterManyEventsReplaysWhatItMissed) {
  Daemon d;
  const std::string project = R"({"channels":[{"channel":"Project","id":"p-1"}]})";
  auto first = d.authenticated();
  ASSERT_FALSE(error_of(d.request(*first, "s", "Subscribe", project)));
  // more events than the log keeps
  std::uint64_t last = 0;
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(d.webhook("p-1", fmt::format("live {}", i)), 200);
    auto m = d.next_event(*first);
    ASSERT_TRUE(m);
    ASSERT_EQ(prompt_of(*m), fmt::format("live {}", i));
    ASSERT_TRUE(m->seq) << "live event " << i << " came without its number";
    ASSERT_GT(*m->seq, last);
    last = *m->seq;
  }
  first->close();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(d.webhook("p-1", fmt::format("missed {}", i)), 200);

  auto again = d.authenticated();
  ASSERT_FALSE(error_of(d.request(*again, "s", "Subscribe", project)));
  again->send_text(ws_request("r", "ResumeEvents", fmt::format(R"({{"session_id":"","last_seq":{}}})", last)));
  std::vector<std::string> replayed;
  std::uint64_t mark = last;
  for (;;) {
    auto m = read_ws_frame(again->receive(kWait));
    if (const auto* answer = std::get_if<protocol::WsResponse>(&m.payload)) {
      ASSERT_EQ(m.id, "r");
      EXPECT_EQ(answer->get_if<protocol::MessageData>()->message, fmt::format("Replayed up to seq={}", mark + 1));
      break;
    }
    ASSERT_TRUE(m.seq);
    EXPECT_GT(*m.seq, mark);
    mark = *m.seq;
    replayed.push_back(prompt_of(m));
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"missed 0", "missed 1", "missed 2"}));
}

// A gap beyond the log is told to the client that asked, and to no one
// else: the event is neither sent to System's subscribers nor kept.
TEST(WsDaemon, AGapBeyondTheLogIsToldOnlyToTheClientThatAsked) {
  Daemon d;
  for (int i = 0; i < 1002; ++i) ASSERT_EQ(d.webhook("p-1", fmt::format("before {}", i)), 200);
  auto other = d.authenticated();
  ASSERT_FALSE(error_of(
      d.request(*other, "s", "Subscribe", R"({"channels":[{"channel":"System"},{"channel":"Project","id":"p-1"}]})")));
  // the asker holds no System subscription, and gets it all the same
  auto asker = d.authenticated();
  asker->send_text(ws_request("r", "ResumeEvents", R"({"session_id":"","last_seq":0})"));
  auto told = read_ws_frame(asker->receive(kWait));
  ASSERT_TRUE(std::holds_alternative<protocol::WsEvent>(told.payload)) << told.id;
  const auto* gap =
      protocol::record_of<protocol::EventKind::EventGapTooLarge>(std::get<protocol::WsEvent>(told.payload));
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->last_seq, 0u);
  EXPECT_GE(gap->current_seq, 1003u);
  EXPECT_FALSE(told.seq);
  auto answer = read_ws_frame(asker->receive(kWait));
  EXPECT_EQ(answer.id, "r");
  EXPECT_EQ(std::get<protocol::WsResponse>(answer.payload).get_if<protocol::MessageData>()->message, "EventGapTooLarge");

  ASSERT_EQ(d.webhook("p-1", "after the gap"), 200);
  auto next = d.next_event(*other);
  ASSERT_TRUE(next);
  EXPECT_EQ(prompt_of(*next), "after the gap")
      << protocol::event_variant_name(std::get<protocol::WsEvent>(next->payload).kind);
  // nor did the gap enter the log: a replay from just before it holds none
  other->send_text(
      ws_request("r2", "ResumeEvents", fmt::format(R"({{"session_id":"","last_seq":{}}})", gap->current_seq - 1)));
  for (;;) {
    auto m = read_ws_frame(other->receive(kWait));
    if (std::holds_alternative<protocol::WsResponse>(m.payload)) break;
    EXPECT_NE(std::get<protocol::WsEvent>(m.payload).kind, protocol::EventKind::EventGapTooLarge);
  }
}

TEST(WsDaemon, AClientThatClosesAndLeavesAtOnceIsLoggedAsDisconnected) {
  Daemon d;
  boost::asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    boost::asio::write(
        raw, boost::asio::buffer(
                 upgrade_request(d.port()) +
                 masked_frame(0x1, ws_request("a", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token())))));
    read_until(raw, "KokoroStatusChanged", kWait);
    // a close frame, then the socket goes at once, unread data and all
    boost::asio::write(raw, boost::asio::buffer(masked_frame(0x8, std::string("\x03\xe8", 2))));
    linger hard{1, 0};
    ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    raw.close();
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.program().wait_for_line("disconnected", kWait));
  const std::string out = d.program().output();
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// Watching is every signed-in connection's (the channel table decides what
// it may watch); stopping the daemon is the server scope's.
TEST(WsDaemon, ATerminalsTokenWatchesItsTerminalsAndCannotStopTheDaemon) {
  Daemon d;
  const auto tokens = d.scoped_tokens(R"(["terminals"], ["chat"])");
  ASSERT_EQ(tokens.size(), 2u);
  auto terminals = d.authenticated(tokens[0]);
  const auto subscribed =
      d.request(*terminals, "s", "Subscribe", R"({"channels":[{"channel":"Pty","id":"t-1"},{"channel":"System"}]})");
  EXPECT_FALSE(error_of(subscribed)) << error_of(subscribed)->message;
  const auto resumed = d.request(*terminals, "r", "ResumeEvents", R"({"session_id":"t-1","last_seq":0})");
  EXPECT_FALSE(error_of(resumed)) << error_of(resumed)->message;
  EXPECT_FALSE(error_of(d.request(*terminals, "u", "Unsubscribe", R"({"channels":[{"channel":"System"}]})")));
  // another family's channel is still refused
  const auto session = d.request(*terminals, "s2", "Subscribe", R"({"channels":[{"channel":"Session","id":"s-1"}]})");
  ASSERT_NE(error_of(session), nullptr);
  EXPECT_EQ(error_of(session)->message, "Scope does not admit the Session channel");
  const auto stop = d.request(*terminals, "stop", "Shutdown");
  ASSERT_NE(error_of(stop), nullptr);
  EXPECT_EQ(error_of(stop)->code, 403u);
  EXPECT_EQ(error_of(stop)->message, "Scope does not admit Shutdown");
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*terminals, "p", "Ping").payload).kind,
            protocol::ResponseKind::Pong);
  EXPECT_TRUE(d.program().running());

  // the chat scope, which shows ApprovalRequired, answers it; the model
  // tools' settings are the full token's alone
  auto chat = d.authenticated(tokens[1]);
  for (const char* kind : {"ApproveAction", "DenyAction"}) {
    const auto answered = d.request(*chat, kind, kind, R"({"action_id":"a-1"})");
    EXPECT_TRUE(!error_of(answered) || error_of(answered)->code != 403u) << kind;
  }
  auto mcp = d.request(*chat, "m", "McpUninstallServer", R"({"instance_id":"i-1"})");
  ASSERT_NE(error_of(mcp), nullptr);
  EXPECT_EQ(error_of(mcp)->code, 403u);
}

// Pointing the daemon at an address a request names (a node to register, a
// remote MCP server, a provider's endpoint, where its key then goes) is
// the full token's alone: a token of the request's own family is refused
// before anything is asked of the address, and the providers file is left
// as it was. The window's full token still registers the node.
TEST(WsDaemon, ANarrowTokenCannotPointTheDaemonAtAnAddress) {
  corvanta::testkit::HttpServer listener;
  Daemon d;
  const auto tokens = d.scoped_tokens(R"(["projects"], ["comms"])");
  ASSERT_EQ(tokens.size(), 2u);
  const auto providers = d.home().path() / ".corvanta" / "providers.json";
  const bool had_providers = std::filesystem::exists(providers);
  const std::string providers_before = had_providers ? corvanta::testkit::read_file(providers) : "";
  struct Case {
    std::size_t token;
    const char* kind;
    std::string data;
  };
  const Case cases[] = {
      {0, "RegisterNode", R"({"name":"build box","address":")" + listener.url() + R"("})"},
      {0, "UpdateProvider",
       R"({"provider_id":"mm","config":{"provider_type":"minimax","name":"MiniMax","api_key":"sk-mm","base_url":")" +
           listener.url() + R"(","active":true}})"},
      {1, "ConnectRemoteMcp", R"({"name":"docs","url":")" + listener.url() + R"(/sse","transport":"sse"})"},
  };
  for (const auto& c : cases) {
    auto narrow = d.authenticated(tokens[c.token]);
    const auto r = d.request(*narrow, "x", c.kind, c.data);
    ASSERT_NE(error_of(r), nullptr) << c.kind;
    EXPECT_EQ(error_of(r)->code, 403u) << c.kind;
    EXPECT_EQ(error_of(r)->message, std::string("Scope does not admit ") + c.kind);
  }
  EXPECT_EQ(listener.request_count(), 0u);
  EXPECT_EQ(std::filesystem::exists(providers), had_providers);
  if (had_providers) {
    EXPECT_EQ(corvanta::testkit::read_file(providers), providers_before);
  }

  auto full = d.authenticated();
  const auto registered = d.request(*full, "n", "RegisterNode", cases[0].data);
  EXPECT_FALSE(error_of(registered)) << error_of(registered)->message;
  EXPECT_GE(listener.request_count(), 1u);
}

// A JSON Web Token holds its connection until exp plus the leeway (one
// second here, CORVANTA_JWT_LEEWAY_SECS); one issued further ahead than the
// leeway does not sign in.
TEST(WsDaemon, AJwtConnectionEndsWithItsToken) {
  Daemon d({.args = {}, .env = {{"CORVANTA_JWT_LEEWAY_SECS", "1"}}});
  const auto tokens = d.scoped_tokens(R"(["projects"])", 1);
  ASSERT_EQ(tokens.size(), 1u);
  const auto signed_in = std::chrono::steady_clock::now();
  auto ws = d.authenticated(tokens[0]);
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*ws, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);
  // exp (1 s) plus the leeway (1 s) pass within a few seconds
  EXPECT_TRUE(ws->wait_closed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - signed_in, 1s);
  EXPECT_TRUE(d.program().wait_for_line("expired — closing the connection", kWait));
  // the local token has no end
  auto window = d.authenticated();
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*window, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);

  const auto ahead = d.scoped_tokens(R"(["projects"], ["projects"])", 600, 120);
  EXPECT_THROW(d.authenticated(ahead[0]), std::runtime_error);
  EXPECT_TRUE(d.program().wait_for_line("Invalid JWT token", kWait));
}

// A web page in the user's browser can open WebSockets to the daemon: one
// whose Origin is not admitted is refused at its upgrade and never takes a
// place among the connections waiting to sign in, and sockets that send no
// upgrade wait in a pool of their own, so the window still signs in at once,
// even the connection it opened before them all.
TEST(WsDaemon, ForeignOriginsAndSilentConnectionsLeaveTheWindowsSignInQuick) {
  Daemon d;
  WsClient waiting(d.port(), {.headers = {{"Origin", "corvanta://localhost"}}});
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> foreign, silent;
  for (int i = 0; i < 50; ++i) {
    silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    silent.back()->connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    foreign.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    foreign.back()->connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
    boost::asio::write(*foreign.back(),
                       boost::asio::buffer(upgrade_request(d.port(), "Origin: http://evil.example\r\n")));
  }
  for (auto& s : foreign) {
    const std::string got = read_until(*s, "\r\n\r\n", kWait);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("Access-Control-Allow-Origin"), std::string::npos) << got;
  }
  EXPECT_TRUE(d.program().wait_for_line("the origin \"http://evil.example\" is not admitted", kWait));
  ASSERT_NO_THROW(waiting.send_text(ws_request("w", "Authenticate", fmt::format(R"({{"token":"{}"}})", d.token()))))
      << "the window's waiting connection was closed";
  const auto signed_in = waiting.receive(kWait);
  ASSERT_TRUE(signed_in) << "the window's waiting connection was closed";
  EXPECT_EQ(std::get<protocol::WsResponse>(read_ws_frame(*signed_in).payload).kind,
            protocol::ResponseKind::Authenticated);
  // the silent ones wait in the upgrade pool; a new connection of the window signs in beside them
  const auto start = std::chrono::steady_clock::now();
  auto window = d.authenticated();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(std::get<protocol::WsResponse>(d.request(*window, "p", "Ping").payload).kind, protocol::ResponseKind::Pong);
  // and again while more silent ones keep coming
  for (int i = 0; i < 50; ++i) {
    silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    silent.back()->connect({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  }
  const auto again = std::chrono::steady_clock::now();
  auto second = d.authenticated();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}
