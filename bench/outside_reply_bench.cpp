// The daemon's peak memory while one outside reply of 1 GiB is refused: a
// Telegram stand-in on 127.0.0.1 answers getMe with 1 GiB of valid JSON
// (OUTSIDE_REPLY_BENCH_MB sets the size) to ConfigureNotificationBridge,
// against a baseline of the same daemon checking a bridge whose getMe
// answers a few bytes. Reported: the daemon's peak resident memory
// (VmHWM) after the baseline and after the refusal, their ratio, and how
// much of the reply the stand-in could hand to the socket before the
// daemon stopped reading.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/messaging.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace testkit = corvanta::testkit;

std::uint64_t reply_mib() {
  const char* n = std::getenv("OUTSIDE_REPLY_BENCH_MB");
  return n ? static_cast<std::uint64_t>(std::max(1L, std::atol(n))) : 1024;
}

std::string configure(const std::string& token) {
  return R"({"platform":"telegram","config":{"bot_token":")" + token + R"(","chat_id":42,"events":[]}})";
}

void BM_OneGibibyteReplyRefused(benchmark::State& state) {
  testkit::HttpServer telegram;
  telegram.route("GET", "/bot1:small/getMe", testkit::HttpResponse::json(200, R"({"ok":true,"result":{"id":1}})"));
  std::atomic<std::uint64_t> sent{0};
  const std::uint64_t mib_count = reply_mib();
  telegram.route_stream("GET", "/bot1:huge/getMe", {{"Content-Type", "application/json"}},
                        [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
                          if (!s.send(R"({"ok":true,"result":{"id":1,"pad":")")) return;
                          const std::string mib(1 << 20, 'x');
                          for (std::uint64_t i = 0; i < mib_count && s.send(mib); ++i) sent += mib.size();
                          s.send(R"("}})");
                        });
  double baseline_kib = 0, refused_kib = 0, sent_mib = 0;
  bool refused = true;
  for (auto _ : state) {
    state.PauseTiming();
    testkit::Daemon::Options options;
    options.env["CORVANTA_TELEGRAM_API_URL"] = telegram.url();
    options.env["CORVANTA_NOTIFICATION_TIMEOUT_SECS"] = "300";
    testkit::Daemon d(options);
    auto ws = d.authenticated();
    d.request(*ws, "b", "ConfigureNotificationBridge", configure("1:small"));
    baseline_kib = static_cast<double>(d.memory_kib("VmHWM"));
    sent = 0;
    state.ResumeTiming();

    const auto m = d.request(*ws, "h", "ConfigureNotificationBridge", configure("1:huge"));
    state.PauseTiming();
    const auto& r = std::get<corvanta::protocol::WsResponse>(m.payload);
    const auto* answer = r.get_if<corvanta::protocol::NotificationBridgeConfiguredData>();
    refused = refused && answer != nullptr && !answer->success;
    refused_kib = static_cast<double>(d.memory_kib("VmHWM"));
    sent_mib = static_cast<double>(sent.load()) / (1 << 20);
    state.ResumeTiming();
  }
  if (!refused) state.SkipWithError("the 1 GiB reply was not refused");
  state.counters["reply_mib"] = static_cast<double>(mib_count);
  state.counters["peak_kib_baseline"] = baseline_kib;
  state.counters["peak_kib_refused"] = refused_kib;
  state.counters["peak_ratio"] = baseline_kib > 0 ? refused_kib / baseline_kib : 0;
  state.counters["mib_sent_before_refusal"] = sent_mib;
}
BENCHMARK(BM_OneGibibyteReplyRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
