// Agent runs: 1,000 dispatch-unregister cycles of the registry (against
// 1,000 makings of the channels a run gets, the baseline), and the delay
// from a run's report to its event at a WebSocket client through the real
// supervisor (against an event published on the bus directly).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "agent_dispatcher/agent_dispatcher.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/ws_client.h"
#include "events/event_bus.h"
#include "handlers/agents/agents.h"
#include "state/daemon_state.h"
#include "ws_server/ws_server.h"
#include "auth/auth.h"

using namespace std::chrono_literals;
namespace protocol = corvanta::protocol;
namespace ad = corvanta::daemon::agent_dispatcher;
namespace runtime = corvanta::runtime;
using corvanta::daemon::DaemonState;
using corvanta::testkit::WsClient;

namespace {

const std::string kToken = "bench-token";

// A run that sends one progress report at once and then waits to be stopped.
ad::RunAgent reporting_body() {
  return [](ad::AgentRunRequest r, std::shared_ptr<ad::AgentWorkerDeps>, runtime::CancellationToken cancel,
            runtime::WatchReceiver<ad::AgentRunState>, ad::ReportSender out) -> boost::asio::awaitable<void> {
    co_await ad::send_report(out, ad::AgentReport::progress(r.task_id, "tick", 1.0f));
    co_await cancel.cancelled();
  };
}

std::shared_ptr<ad::AgentDispatcher> dispatcher_with(runtime::Runtime& rt, ad::RunAgent body) {
  auto deps = std::make_shared<ad::AgentWorkerDeps>();
  deps->run = std::move(body);
  return std::make_shared<ad::AgentDispatcher>(rt.context(), deps);
}

void BM_ChannelsOfOneRun_Baseline(benchmark::State& st) {
  for (auto _ : st) {
    for (int i = 0; i < 1000; ++i) {
      runtime::CancellationToken cancel;
      auto watch = runtime::make_watch(ad::AgentRunState::running());
      auto queue = runtime::make_bounded_queue<ad::AgentReport>(ad::kReportQueueCapacity);
      benchmark::DoNotOptimize(watch);
      benchmark::DoNotOptimize(queue);
      cancel.cancel();
    }
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_ChannelsOfOneRun_Baseline)->Unit(benchmark::kMillisecond);

void BM_ThousandDispatchUnregisterCycles(benchmark::State& st) {
  runtime::Runtime rt(2);
  rt.start();
  auto d = dispatcher_with(rt,
                           [](ad::AgentRunRequest, std::shared_ptr<ad::AgentWorkerDeps>,
                              runtime::CancellationToken cancel, runtime::WatchReceiver<ad::AgentRunState>,
                              ad::ReportSender) -> boost::asio::awaitable<void> { co_await cancel.cancelled(); });
  ad::AgentRunRequest r;
  r.task_id = "t";
  for (auto _ : st) {
    for (int i = 0; i < 1000; ++i) {
      r.agent_id = fmt::format("a-{}", i);
      d->dispatch_task(r);
      d->unregister_agent(r.agent_id);
    }
  }
  if (!d->agent_ids().empty()) st.SkipWithError("agents left registered");
  st.SetItemsProcessed(st.iterations() * 1000);
  rt.stop();
  rt.join();
}
BENCHMARK(BM_ThousandDispatchUnregisterCycles)->Unit(benchmark::kMillisecond);

struct Server {
  Server() {
    rt.start();
    server = std::make_unique<corvanta::daemon::ws_server::WsServer>(rt.context(), "127.0.0.1", 0, auth, state,
                                                                     corvanta::daemon::ws_server::Router{});
    server->start();
  }
  ~Server() {
    server->stop();
    server->wait_stopped(10s);
    rt.stop();
    rt.join();
  }
  std::unique_ptr<WsClient> client() {
    auto ws = std::make_unique<WsClient>(server->port());
    ws->send_text(fmt::format(
        R"({{"id":"a","payload":{{"type":"Request","kind":"Authenticate","data":{{"token":"{}"}}}}}})", kToken));
    ws->receive(10s);
    ws->receive(10s);
    ws->send_text(
        R"({"id":"s","payload":{"type":"Request","kind":"Subscribe","data":{"channels":[{"channel":"System"}]}}})");
    ws->receive(10s);
    return ws;
  }
  runtime::Runtime rt{2};
  std::shared_ptr<const corvanta::daemon::auth::AuthConfig> auth =
      std::make_shared<const corvanta::daemon::auth::AuthConfig>(
          corvanta::daemon::auth::AuthConfig{kToken, std::nullopt});
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<corvanta::daemon::ws_server::WsServer> server;
};

// Waits for the next frame that names the event kind.
bool receive_event(WsClient& ws, const char* kind) {
  for (;;) {
    auto frame = ws.receive(10s);
    if (!frame) return false;
    if (frame->find(kind) != std::string::npos) return true;
  }
}

void BM_EventPublishedDirectly_Baseline(benchmark::State& st) {
  Server s;
  auto ws = s.client();
  for (auto _ : st) {
    s.state->event_bus->publish(protocol::WsEvent{
        {protocol::EventKind::AgentReportProgress, protocol::AgentReportProgressData{"a", "t", "tick", 1.0f}}});
    if (!receive_event(*ws, "AgentReportProgress")) st.SkipWithError("event not delivered");
  }
}
BENCHMARK(BM_EventPublishedDirectly_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the run's report to the event at the client, through the supervisor
// that drains every 250 ms: half a period on average, a full one at most.
void BM_ReportToEventAtClient(benchmark::State& st) {
  Server s;
  auto d = dispatcher_with(s.rt, reporting_body());
  s.state->agent_dispatcher = d;
  auto ws = s.client();
  int n = 0;
  ad::AgentRunRequest r;
  r.task_id = "t";
  for (auto _ : st) {
    corvanta::daemon::handlers::agents::Supervision sup{d, {}, s.state->event_bus};
    r.agent_id = fmt::format("a-{}", n++);
    corvanta::daemon::handlers::agents::start_supervisor(sup, r);
    if (!receive_event(*ws, "AgentReportProgress")) st.SkipWithError("event not delivered");
    d->unregister_agent(r.agent_id);
  }
}
BENCHMARK(BM_ReportToEventAtClient)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
