// A terminal's output stream through the real daemon to one subscribed
// WebSocket client: `yes | head -c 100M` in a bash terminal (TERMINAL_BENCH_MB
// sets the size), reported as bytes and events a second at the client and
// the daemon's processor time for the run (user and system, from
// /proc/<pid>/stat).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "corvanta/crypto/crypto.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"

namespace {

namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;

long megabytes() {
  const char* n = std::getenv("TERMINAL_BENCH_MB");
  return n ? std::max(1L, std::atol(n)) : 100;
}

// User plus system time of the process so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // fields 14 and 15 (utime, stime); the first after the name is field 3
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_TerminalOutputToOneClient(benchmark::State& state) {
  testkit::Daemon d;
  auto ws = d.authenticated();
  d.request(*ws, "s", "Subscribe", R"({"channels":[{"channel":"Pty","id":"b"}]})");
  d.request(*ws, "c", "CreatePtySession", R"({"terminal_id":"b","shell":"/bin/bash","cwd":"","cols":80,"rows":24})");
  for (auto _ : state) {
    const double cpu_before = cpu_seconds(d.program().pid());
    const auto start = Clock::now();
    const std::string command = "yes | head -c " + std::to_string(megabytes()) + "M; exit\n";
    ws->send_text(testkit::ws_request("in", "PtyInput",
                                      R"({"terminal_id":"b","data":")" + corvanta::crypto::base64_encode(command) + R"("})"));
    std::size_t bytes = 0, events = 0;
    bool exited = false;
    while (!exited) {
      auto frame = ws->receive(std::chrono::seconds(30));
      if (!frame) break;
      // only the events' kind and data are looked at: the client's share
      // of the work stays small beside the daemon's
      if (frame->find("\"PtyOutput\"") != std::string::npos) {
        const auto at = frame->find("\"data\":\"", frame->find("\"terminal_id\"")) + 8;
        const auto end = frame->find('"', at);
        bytes += (end - at) / 4 * 3;
        ++events;
      } else if (frame->find("\"PtyExited\"") != std::string::npos) {
        exited = true;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!exited) state.SkipWithError("the terminal's output did not end");
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["daemon_cpu_s"] = cpu_seconds(d.program().pid()) - cpu_before;
    state.counters["wall_s"] = seconds;
  }
}
BENCHMARK(BM_TerminalOutputToOneClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
