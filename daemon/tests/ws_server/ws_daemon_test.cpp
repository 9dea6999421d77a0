// The real daemon program with a temporary HOME and free ports, driven over
// real WebSocket connections (our Beast client and Python's websockets).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/testkit/daemon.h"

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
  EXPECT_TRUE(d.program().wait_for_line("limit reached (50/50)", kWait)) << d.program().output();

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

  // silence after the handshake: closed after 10 s without a message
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
  EXPECT_TRUE(py.wait_for_line("EVENT WebhookReceived py-proj False", kWait)) << py.output();
  const auto status = py.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << py.output();
}
