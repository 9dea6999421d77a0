// The sidekick engine: the injection scan of a 10 KB tool argument (baseline:
// one std::count pass over the same text), and the time from a provider's
// streamed delta leaving the socket to its TextDelta reaching the reader of
// the model client (baseline: the same delta read as a raw body chunk).
// Latencies are reported as p50 and p99 over 10,000 deltas.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/http/body_stream.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/sidekick/injection_scan.h"
#include "corvanta/sidekick/llm_client.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace asio = boost::asio;
namespace sk = corvanta::sidekick;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Appends whole copies of the part until the size is reached, then cuts to exactly that many
// bytes. The cut counts bytes, not characters, so for some sizes it would fall inside one of the
// accented letters, which take two bytes in UTF-8.
std::string command_text(std::size_t bytes) {
  static const std::string kPart = "cargo test --workspace --all-features -- --nocapture Ünïcödé && echo done ";
  std::string out;
  while (out.size() < bytes) out += kPart;
  out.resize(bytes);
  return out;
}

void BM_SidekickScan10K(benchmark::State& state) {
  const corvanta::json::Value input = corvanta::json::Object{{"command", command_text(10 * 1024)}};
  sk::injection_scan::scan_tool_arguments("execute_command", input);  // the sets are built once, not measured
  for (auto _ : state) benchmark::DoNotOptimize(sk::injection_scan::scan_tool_arguments("execute_command", input));
  // Counts the command text alone, without the JSON object around it, so the rate compares
  // directly with the baseline's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024);
}
BENCHMARK(BM_SidekickScan10K);

void BM_BaselineOnePass10K(benchmark::State& state) {
  const std::string text = command_text(10 * 1024);
  // The text holds no newline, so the count is zero, but std::count still has to visit all 10,240
  // bytes to find that out.
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024);
}
BENCHMARK(BM_BaselineOnePass10K);

constexpr int kDeltas = 10'000;
// The blank line ends a server-sent event, and without it the client would keep waiting for more
// of the same event. It sits in an ordinary literal because a raw string would send the
// backslashes as they stand.
const std::string kDelta = R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"tok"}})"
                           "\n\n";

// Sends one delta at a time and waits for the reader to take it, so that each
// latency is one delta's own trip.
struct Pacer {
  // Guards the count and both vectors, which the server's handler and the reading coroutine share.
  std::mutex mutex;
  std::condition_variable cv;
  int taken = 0;
  // Entry i here and entry i of the read times belong to the same delta, because delta i + 1 is
  // not sent until delta i has been taken.
  std::vector<Clock::time_point> written;
  std::vector<Clock::time_point> read;

  void serve(corvanta::testkit::HttpStream& out) {
    for (int i = 0; i < kDeltas; ++i) {
      // A failed send ends the stream early. The vectors may then be short, and report() works
      // with the pairs it has.
      if (!out.send(kDelta)) return;
      {
        // The reader can call took() before this line runs, so the read time may be stored before
        // the write time. The pairing still holds, as it goes by index and not by order of
        // arrival. The lock is released again before the wait below.
        std::lock_guard lock(mutex);
        written.push_back(out.last_written_at());
      }
      std::unique_lock lock(mutex);
      // For i = 0 this waits until one delta has been taken. If the reader was quicker, the
      // condition is already true and the wait returns at once, so a notification sent earlier is
      // not missed.
      cv.wait(lock, [&] { return taken > i; });
    }
  }
  // Called by the reader once per delta. Raising the count is what lets serve() send the next one,
  // so a reader that skipped a delta would leave the server waiting.
  void took() {
    std::lock_guard lock(mutex);
    read.push_back(Clock::now());
    ++taken;
    cv.notify_all();
  }
};

void report(benchmark::State& state, Pacer& pacer) {
  std::vector<double> us;
  // Stops at the shorter vector, so a write without a matching read is left out.
  for (std::size_t i = 0; i < std::min(pacer.written.size(), pacer.read.size()); ++i)
    us.push_back(std::chrono::duration<double, std::micro>(pacer.read[i] - pacer.written[i]).count());
  std::sort(us.begin(), us.end());
  // Keeps the indexing below from reading an empty vector; the counters are then simply not set.
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  // With 10,000 samples p50 is entry 5,000 and p99 entry 9,900 of the sorted times. The integer
  // division keeps the index below the size, down to a single sample, where both are entry 0.
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_SidekickDeltaLatency(benchmark::State& state) {
  for (auto _ : state) {
    corvanta::testkit::HttpServer server;
    Pacer pacer;
    server.route_stream(
        "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
        [&](const corvanta::testkit::HttpRequest&, corvanta::testkit::HttpStream& out) { pacer.serve(out); });
    sk::llm_client::LlmClient client;
    client.base_url = server.url();
    client.model = "bench";
    corvanta::runtime::Runtime rt(2);
    rt.start();
    // The lambda is called on the spot, and its closure lives until the end of this full
    // expression. The coroutine uses the captured references throughout, so block_on must finish
    // within the same statement.
    corvanta::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
      // Pacing keeps one text delta under way at a time, so the deltas alone do not fill the 128
      // places and the queue's limit does not shape the latency.
      auto [tx, rx] = corvanta::runtime::make_bounded_queue<sk::llm_client::LlmStreamEvent>(128);
      const std::vector<sk::llm_client::LlmMessage> messages{{sk::llm_client::Role::User, std::string("hi")}};
      const std::vector<sk::llm_client::LlmToolDef> tools;
      // The sender is moved all the way into the client call and no copy is kept here, since
      // drain() goes on until recv() comes back empty.
      auto call = [&](sk::llm_client::StreamSender sender) -> asio::awaitable<void> {
        co_await client.stream_with_fallback(messages, tools, std::move(sender));
      };
      // Takes every event off the queue but reports the text deltas alone. Counting another kind
      // of event would release serve() too early and shift the read times against the write times.
      auto drain = [&]() -> asio::awaitable<void> {
        while (auto e = co_await rx.recv())
          if (std::holds_alternative<sk::llm_client::stream_event::TextDelta>(*e)) pacer.took();
      };
      // The && runs both coroutines together and finishes when both have. Run one after the other
      // they would hang: the server waits for took() after the first delta, and drain() is what
      // calls it.
      auto both = call(std::move(tx)) && drain();
      co_await std::move(both);
    }());
    report(state, pacer);
  }
}
// One iteration already sends 10,000 deltas and yields the percentiles. Further iterations would
// overwrite the counters, leaving those of the last.
BENCHMARK(BM_SidekickDeltaLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Uses the same pacing, bytes and report as the benchmark above, so the gap between the two is the
// cost of the model client and its queue. Every body chunk counts as one delta, which relies on
// the pacing to keep deltas from running together.
void BM_BaselineChunkLatency(benchmark::State& state) {
  for (auto _ : state) {
    corvanta::testkit::HttpServer server;
    Pacer pacer;
    server.route_stream(
        "POST", "/raw", {{"Content-Type", "text/event-stream"}},
        [&](const corvanta::testkit::HttpRequest&, corvanta::testkit::HttpStream& out) { pacer.serve(out); });
    corvanta::runtime::Runtime rt(2);
    rt.start();
    corvanta::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
      corvanta::http::Client client;
      corvanta::runtime::CancellationToken cancel;
      auto body = corvanta::http::open_stream(client.post(server.url() + "/raw").json("{}"), cancel);
      co_await body.head();
      while (auto chunk = co_await body.next()) pacer.took();
    }());
    report(state, pacer);
  }
}
BENCHMARK(BM_BaselineChunkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
