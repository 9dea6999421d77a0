// The WebSocket server in this process on loopback: request round trips on
// one connection, and one event fanned out to 50 subscribed connections.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/ws_client.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"
#include "ws_server/ws_server.h"

using namespace std::chrono_literals;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::DaemonState;
using corvanta::testkit::WsClient;

namespace {

const std::string kToken = "bench-token";

boost::asio::awaitable<protocol::WsResponse> pong_router(protocol::WsRequest, std::shared_ptr<DaemonState>) {
  protocol::WsResponse r;
  r.kind = protocol::ResponseKind::Pong;
  r.data = protocol::PongData{0};
  co_return r;
}

struct Server {
  Server() {
    rt.start();
    server = std::make_unique<corvanta::daemon::ws_server::WsServer>(rt.context(), "127.0.0.1", 0, auth, state, pong_router);
    server->start();
  }
  ~Server() {
    server->stop();
    server->wait_stopped(10s);
    rt.stop();
    rt.join();
  }
  std::unique_ptr<WsClient> client(bool subscribe) {
    auto ws = std::make_unique<WsClient>(server->port());
    ws->send_text(fmt::format(R"({{"id":"a","payload":{{"type":"Request","kind":"Authenticate","data":{{"token":"{}"}}}}}})", kToken));
    ws->receive(10s);
    ws->receive(10s);
    if (subscribe) {
      ws->send_text(R"({"id":"s","payload":{"type":"Request","kind":"Subscribe","data":{"channels":[{"channel":"Project","id":"bench"}]}}})");
      ws->receive(10s);
    }
    return ws;
  }
  corvanta::runtime::Runtime rt{2};
  std::shared_ptr<const corvanta::daemon::auth::AuthConfig> auth =
      std::make_shared<const corvanta::daemon::auth::AuthConfig>(corvanta::daemon::auth::AuthConfig{kToken, std::nullopt});
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<corvanta::daemon::ws_server::WsServer> server;
};

void BM_PingRoundTrip(benchmark::State& st) {
  Server s;
  auto ws = s.client(false);
  const std::string ping = R"({"id":"p","payload":{"type":"Request","kind":"Ping"}})";
  for (auto _ : st) {
    ws->send_text(ping);
    if (!ws->receive(10s)) st.SkipWithError("no answer");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

void BM_EventFanOutTo50(benchmark::State& st) {
  Server s;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(s.client(true));
  protocol::WsEvent event;
  event.kind = protocol::EventKind::WebhookReceived;
  event.data = protocol::WebhookReceivedData{"t", "p", "bench", "bench"};
  for (auto _ : st) {
    (void)s.state->event_sender->send(event);
    for (auto& c : clients) {
      if (!c->receive(10s)) st.SkipWithError("event not delivered");
    }
  }
  // events delivered to clients per second
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_EventFanOutTo50)->UseRealTime();

}  // namespace
