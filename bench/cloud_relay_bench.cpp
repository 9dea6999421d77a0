// Messages per second from CloudBotInput to a local relay peer: the router's
// handler builds the message and queues it on the relay, whose writer sends
// it as one text frame; the peer counts what arrives. The yardstick
// (BM_BareClientToPeer) is the test kit's WebSocket client writing the same
// frames to the same peer.

#include <benchmark/benchmark.h>

#include "cloud_relay/relay.h"
#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/ws_client.h"
#include "corvanta/testkit/ws_peer.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

using namespace std::chrono_literals;
namespace protocol = corvanta::protocol;
using corvanta::testkit::WsPeer;

namespace {

constexpr const char* kMessage = "please summarise the last build's failures and suggest a fix";

// Takes n frames from the peer; false when one does not come.
bool drain(WsPeer& peer, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!peer.receive(30s)) return false;
  }
  return true;
}

void BM_CloudBotInputToPeer(benchmark::State& bench) {
  corvanta::runtime::Runtime rt(2);
  rt.start();
  WsPeer peer;
  auto state = std::make_shared<corvanta::daemon::DaemonState>();
  state->turn_context = &rt.context();
  state->cloud_relay = corvanta::daemon::cloud_relay::CloudRelay::create(rt.context(), state->event_bus);
  corvanta::runtime::block_on(rt, state->cloud_relay->connect_sandbox("sb", peer.url()));
  protocol::WsRequest request{{protocol::RequestKind::CloudBotInput, protocol::CloudBotInputData{"sb", kMessage, {}}}};
  std::int64_t sent = 0;
  for (auto _ : bench) {
    const auto r = corvanta::daemon::routing::handle_cloud_bots(request, *state);
    if (r.kind != protocol::ResponseKind::Ok) {
      bench.SkipWithError("CloudBotInput was refused");
      break;
    }
    ++sent;
  }
  if (!drain(peer, sent)) bench.SkipWithError("the peer did not receive every message");
  bench.SetItemsProcessed(sent);
  state->cloud_relay->disconnect_sandbox("sb");
  rt.stop();
  rt.join();
}
BENCHMARK(BM_CloudBotInputToPeer)->UseRealTime();

void BM_BareClientToPeer(benchmark::State& bench) {
  WsPeer peer;
  corvanta::testkit::WsClient client(peer.port());
  const std::string frame =
      std::string(R"({"call_id":"chat-00000000-0000-4000-8000-000000000000","params":{"message":")") + kMessage +
      R"("},"tool":"chat","type":"execute_tool"})";
  std::int64_t sent = 0;
  for (auto _ : bench) {
    client.send_text(frame);
    ++sent;
  }
  if (!drain(peer, sent)) bench.SkipWithError("the peer did not receive every message");
  bench.SetItemsProcessed(sent);
}
BENCHMARK(BM_BareClientToPeer)->UseRealTime();

}  // namespace
