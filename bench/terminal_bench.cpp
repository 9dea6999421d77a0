// A terminal's output stream through the real daemon to one subscribed
// WebSocket client: `cat` of a file of TERMINAL_BENCH_MB megabytes (100 by
// default) of lines of TERMINAL_BENCH_LINE bytes (2 by default: `yes`
// output; 80 is a full row of an 80-column terminal) in a bash terminal,
// reported as bytes and events a second at the client and the daemon's
// processor time (user and system, from /proc/<pid>/stat) per megabyte. Beside it, in the same run, the
// ceiling: `cat` of the same file on a bare pseudo-terminal that this
// process reads in a loop of plain reads, with that loop's processor time
// per megabyte.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/process/pty.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/temp.h"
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

// Bytes a line, its newline included. The terminal turns each newline
// into two bytes, one system call of its own inside the kernel: short
// lines are what a terminal prints slowest.
std::size_t line_bytes() {
  const char* n = std::getenv("TERMINAL_BENCH_LINE");
  return n ? static_cast<std::size_t>(std::max(2L, std::atol(n))) : 2;
}

// The file both runs print: megabytes() MB of lines of line_bytes() bytes.
std::string yes_file(const testkit::TempDir& dir) {
  const std::string path = (dir.path() / "yes.txt").string();
  std::ofstream out(path, std::ios::binary);
  std::string line(line_bytes() - 1, 'y');
  line += '\n';
  std::string block;
  while (block.size() + line.size() <= 64 * 1024) block += line;
  const long long want = megabytes() * 1024LL * 1024LL;
  for (long long written = 0; written < want; written += static_cast<long long>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(want - written, block.size())));
  }
  return path;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Ceiling {
  double mb_per_s = 0;
  double cpu_s_per_mb = 0;
};

// `cat file` on a bare pseudo-terminal, read here until its end.
Ceiling bare_terminal(const std::string& file) {
  corvanta::process::Command cat("/bin/cat", {file});
  const corvanta::process::PtyChild child = corvanta::process::start_on_pty(cat, 80, 24);
  std::vector<char> buffer(64 * 1024);
  std::size_t bytes = 0;
  const double cpu_before = own_cpu_seconds();
  const auto start = Clock::now();
  for (;;) {
    const ssize_t n = ::read(child.master, buffer.data(), buffer.size());
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the program has ended and the terminal is drained
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = own_cpu_seconds() - cpu_before;
  ::close(child.master);
  ::waitpid(child.pid, nullptr, 0);
  corvanta::process::forget_pty_group(child.pid);
  const double mb = static_cast<double>(bytes) / 1e6;
  return Ceiling{mb / seconds, cpu / mb};
}

void BM_TerminalOutputToOneClient(benchmark::State& state) {
  testkit::TempDir dir;
  const std::string file = yes_file(dir);
  testkit::Daemon d;
  auto ws = d.authenticated();
  d.request(*ws, "s", "Subscribe", R"({"channels":[{"channel":"Pty","id":"b"}]})");
  d.request(*ws, "c", "CreatePtySession", R"({"terminal_id":"b","shell":"/bin/bash","cwd":"","cols":80,"rows":24})");
  for (auto _ : state) {
    const double cpu_before = cpu_seconds(d.program().pid());
    const auto start = Clock::now();
    const std::string command = "cat " + file + "; exit\n";
    ws->send_text(testkit::ws_request(
        "in", "PtyInput", R"({"terminal_id":"b","data":")" + corvanta::crypto::base64_encode(command) + R"("})"));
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
    const double cpu = cpu_seconds(d.program().pid()) - cpu_before;
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters["MB_per_s"] = mb / seconds;
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    state.counters["bytes_per_event"] = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["daemon_cpu_s"] = cpu;
    state.counters["daemon_cpu_s_per_MB"] = cpu / mb;
    state.counters["wall_s"] = seconds;
    // the ceiling right after, on the same machine under the same load
    const Ceiling bare = bare_terminal(file);
    state.counters["bare_MB_per_s"] = bare.mb_per_s;
    state.counters["bare_cpu_s_per_MB"] = bare.cpu_s_per_mb;
    state.counters["cpu_over_bare"] = bare.cpu_s_per_mb > 0 ? cpu / mb / bare.cpu_s_per_mb : 0;
  }
}
BENCHMARK(BM_TerminalOutputToOneClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
