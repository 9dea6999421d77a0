// Soak run of the real daemon's WebSocket server, outside the test suite
// (`make soak`): 10,000 connect/authenticate/close cycles, then 50
// connections sending 10,000 pings each, one at a time. Prints the
// daemon's open descriptors and resident memory before, between and after,
// once the connections are gone; exits 1 when a cycle or ping failed or
// descriptors were left open.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "corvanta/testkit/daemon.h"

using namespace std::chrono_literals;
using corvanta::testkit::Daemon;
using corvanta::testkit::WsClient;

namespace {

constexpr int kCycles = 10'000;
constexpr int kConnections = 50;
constexpr int kPings = 10'000;

struct Figures {
  std::size_t descriptors;
  std::size_t resident_kib;
};

// Waits until the daemon's descriptors stop falling (closed connections
// are given back a moment after the client sees the close).
Figures settle(Daemon& d) {
  std::size_t last = d.open_descriptors();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = d.open_descriptors();
    if (now == last) break;
    last = now;
  }
  return {d.open_descriptors(), d.resident_kib()};
}

void print(const char* when, const Figures& f) {
  fmt::print("{:<28} descriptors {:>4}   resident {:>7} KiB\n", when, f.descriptors, f.resident_kib);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // the per-request lines would be a million: keep the server's warnings only
  Daemon d({.args = {}, .env = {{"CORVANTA_LOG", "corvanta_daemon=info,corvanta_daemon::ws_server=warn"}}});
  const Figures start = settle(d);
  print("after start", start);

  int failures = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCycles; ++i) {
    try {
      auto ws = d.authenticated();
      ws->close();
    } catch (const std::exception& e) {
      if (++failures <= 5) fmt::print(stderr, "cycle {}: {}\n", i, e.what());
    }
  }
  const double cycle_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Figures after_cycles = settle(d);
  print("after 10,000 cycles", after_cycles);
  fmt::print("  {:.1f} s, {:.0f} cycles/s, {} failed\n", cycle_secs, kCycles / cycle_secs, failures);

  std::atomic<int> ping_failures{0};
  const auto t1 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&d, &ping_failures] {
        try {
          auto ws = d.authenticated();
          for (int i = 0; i < kPings; ++i) {
            ws->send_text(corvanta::testkit::ws_request(std::to_string(i), "Ping"));
            auto m = corvanta::testkit::read_ws_frame(ws->receive(Daemon::kWait));
            if (m.id != std::to_string(i)) ++ping_failures;
          }
          ws->close();
        } catch (const std::exception& e) {
          ++ping_failures;
          fmt::print(stderr, "ping client: {}\n", e.what());
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  const double ping_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const Figures after_pings = settle(d);
  print("after 50 x 10,000 pings", after_pings);
  fmt::print("  {:.1f} s, {:.0f} pings/s, {} failed\n", ping_secs, kConnections * kPings / ping_secs,
             ping_failures.load());

  const bool leaked = after_pings.descriptors > start.descriptors;
  if (leaked) fmt::print("descriptors left open: {}\n", after_pings.descriptors - start.descriptors);
  return failures == 0 && ping_failures == 0 && !leaked ? 0 : 1;
}
