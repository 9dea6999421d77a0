// The daemon's start-up, the real program: from the moment it is started
// to the first `/health` answer 200, on an empty HOME (first run: every
// file and database is made) and on the HOME that a first run left (warm
// start). First and warm starts alternate, so a change in the machine's
// load meets both alike; compare the ratio of one run, not figures of
// different runs. Counters: p50 of each in ms, their ratio, and the
// resident memory 1 s after a warm start (MiB). After the run each
// start-up step's share is printed from the daemon's own log: the time
// between a log line and the one before it goes to the later line, which
// names what was just done.
// STARTUP_BENCH_RUNS (default 15) pairs of starts.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

int runs() {
  const char* n = std::getenv("STARTUP_BENCH_RUNS");
  return n ? std::max(1, std::atoi(n)) : 15;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// One GET /health on a fresh connection; true on a 200 answer.
bool health_ok(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[64] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, head + got, sizeof head - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = std::string_view(head, got).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

double resident_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// A log line's time ("2026-01-02T03:04:05.123456Z ..."), if it has one.
std::optional<Wall::time_point> line_time(const std::string& line) {
  if (line.size() < 27 || line[4] != '-' || line[10] != 'T' || line[26] != 'Z') return std::nullopt;
  std::tm tm{};
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const long micros = std::atol(line.c_str() + 20);
  return Wall::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// The message of a log line with its numbers blanked, so that ports and
// counts do not split one step into many.
std::string step_name(const std::string& line) {
  std::size_t at = line.find(' ', 28);  // past the level
  while (at < line.size() && line[at] == ' ') ++at;
  at = line.find(' ', at);  // past the target
  std::string text = at == std::string::npos ? line : line.substr(at + 1);
  std::string out;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += ch;
    }
  }
  return out.size() > 70 ? out.substr(0, 70) : out;
}

struct Start {
  double ms = 0;  // started → /health 200
  double rss_mib = 0;
  // each step's time in ms, in the order the log shows them
  std::vector<std::pair<std::string, double>> steps;
};

Start start_once(const fs::path& home) {
  const std::uint16_t port = testkit::free_port();
  std::uint16_t health = 0;
  while (health == 0 || health == port) health = testkit::free_port();
  Start s;
  const Wall::time_point wall0 = Wall::now();
  const Clock::time_point t0 = Clock::now();
  testkit::Program daemon(testkit::Program::daemon_path(),
                          {"--port", std::to_string(port), "--health-port", std::to_string(health)},
                          {{"HOME", home.string()}, {"NO_COLOR", "1"}});
  while (!health_ok(health)) {
    if (Clock::now() - t0 > std::chrono::seconds(30) || !daemon.running()) {
      throw std::runtime_error("the daemon did not answer /health:\n" + daemon.output());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const Clock::time_point t1 = Clock::now();
  const Wall::time_point wall1 = wall0 + (t1 - t0);
  s.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s.rss_mib = resident_mib(daemon.pid());
  daemon.stop();

  std::vector<std::pair<Wall::time_point, std::string>> lines;
  for (const auto& stream : {daemon.stdout_lines(), daemon.stderr_lines()}) {
    for (const std::string& line : stream) {
      if (auto at = line_time(line); at && *at <= wall1) lines.emplace_back(*at, line);
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // a line says what was just done ("State database initialized"): the
  // time up to it is that step's
  Wall::time_point before = wall0;
  bool first_line = true;
  for (const auto& [at, line] : lines) {
    s.steps.emplace_back((first_line ? "(process start) → " : "→ ") + step_name(line),
                         std::chrono::duration<double, std::milli>(at - before).count());
    before = at;
    first_line = false;
  }
  s.steps.emplace_back("→ /health 200", std::chrono::duration<double, std::milli>(wall1 - before).count());
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each step's median time and share of the median start, in log order.
void print_steps(const char* title, const std::vector<Start>& starts) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> times;
  for (const Start& s : starts) {
    for (const auto& [name, ms] : s.steps) {
      if (times.find(name) == times.end()) order.push_back(name);
      times[name].push_back(ms);
    }
  }
  std::vector<double> totals;
  for (const Start& s : starts) totals.push_back(s.ms);
  const double total = median(totals);
  std::fprintf(stderr, "\n%s: median %.1f ms over %zu starts; each step's median (ms, share):\n", title, total,
               starts.size());
  for (const std::string& name : order) {
    const double ms = median(times[name]);
    if (ms < 0.05) continue;
    std::fprintf(stderr, "  %8.2f  %5.1f%%  %s\n", ms, total > 0 ? 100.0 * ms / total : 0.0, name.c_str());
  }
}

void BM_Startup(benchmark::State& state) {
  std::fprintf(stderr, "load before: %s\n", loadavg().c_str());
  std::vector<Start> first, warm;
  for (auto _ : state) {
    for (int i = 0; i < runs(); ++i) {
      testkit::TempDir home;
      first.push_back(start_once(home.path()));
      warm.push_back(start_once(home.path()));
    }
  }
  std::fprintf(stderr, "load after: %s\n", loadavg().c_str());
  std::vector<double> f, w, rss;
  for (const Start& s : first) f.push_back(s.ms);
  for (const Start& s : warm) {
    w.push_back(s.ms);
    rss.push_back(s.rss_mib);
  }
  state.counters["first_p50_ms"] = median(f);
  state.counters["warm_p50_ms"] = median(w);
  state.counters["first_over_warm"] = median(w) > 0 ? median(f) / median(w) : 0;
  state.counters["idle_rss_mib"] = median(rss);
  print_steps("first start", first);
  print_steps("warm start", warm);
}

}  // namespace

BENCHMARK(BM_Startup)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
