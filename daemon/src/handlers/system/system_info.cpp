#include "handlers/system/system_info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "corvanta/files/files.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/clock.h"
#include "handlers/system/system.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::system {
using protocol::WsResponse;

namespace {

constexpr std::chrono::milliseconds kSampleInterval{200};
// /proc/stat grows with the processors and interrupt lines; far below this
constexpr std::size_t kMaxProcBytes = 4 << 20;

// The lines of `text`, each without its line break.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The whitespace-separated unsigned numbers of `text`, up to the first
// word that is none.
std::vector<std::uint64_t> numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) break;
    std::uint64_t n = 0;
    const auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc{}) break;
    out.push_back(n);
    p = next;
  }
  return out;
}

std::string read_proc(const char* path) {
  try {
    return files::read_regular(path, kMaxProcBytes);
  } catch (const std::exception&) {
    return {};  // a figure that cannot be read counts 0
  }
}

struct Sample {
  std::vector<CpuTicks> cpus;
  MemoryFigures memory;
  std::optional<std::int64_t> boot_time;
  std::uint32_t active_sessions = 0;
};

}  // namespace

std::vector<CpuTicks> parse_cpu_ticks(std::string_view proc_stat) {
  std::vector<CpuTicks> out;
  for_each_line(proc_stat, [&](std::string_view line) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice";
    // the line "cpu " is the sum of them all
    if (line.size() < 4 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') return;
    const std::size_t name_end = line.find_first_of(" \t");
    if (name_end == std::string_view::npos) return;
    std::vector<std::uint64_t> n = numbers(line.substr(name_end));
    n.resize(std::max<std::size_t>(n.size(), 8), 0);
    // interrupt and stolen time kept the processor from idling too; guest
    // time is counted in user and nice already
    out.push_back(CpuTicks{n[0] + n[1] + n[2] + n[5] + n[6] + n[7], n[3] + n[4]});
  });
  return out;
}

float cpu_usage(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after) {
  if (before.empty() || before.size() != after.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::uint64_t busy = after[i].busy > before[i].busy ? after[i].busy - before[i].busy : 0;
    const std::uint64_t idle = after[i].idle > before[i].idle ? after[i].idle - before[i].idle : 0;
    if (busy + idle > 0) sum += static_cast<double>(busy) * 100.0 / static_cast<double>(busy + idle);
  }
  return static_cast<float>(std::clamp(sum / static_cast<double>(before.size()), 0.0, 100.0));
}

MemoryFigures parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total_kb;
  std::optional<std::uint64_t> available_kb;
  for_each_line(meminfo, [&](std::string_view line) {
    auto value = [&](std::string_view key) -> std::optional<std::uint64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      const auto n = numbers(line.substr(key.size()));
      return n.empty() ? std::nullopt : std::optional(n[0]);
    };
    if (auto v = value("MemTotal:")) total_kb = v;
    if (auto v = value("MemAvailable:")) available_kb = v;
  });
  MemoryFigures out;
  if (total_kb) {
    out.total_mb = *total_kb / 1024;
    if (available_kb && *available_kb <= *total_kb) out.used_mb = (*total_kb - *available_kb) / 1024;
  }
  return out;
}

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  std::optional<std::int64_t> out;
  for_each_line(proc_stat, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return;
    const auto n = numbers(line.substr(6));
    if (!n.empty()) out = static_cast<std::int64_t>(n[0]);
  });
  return out;
}

boost::asio::awaitable<WsResponse> handle_get_system_info(std::shared_ptr<DaemonState> state) {
  std::shared_ptr<persistence::SessionStore> sessions = state ? state->session_store : nullptr;
  // named before it is awaited: g++ 12 destroys a capturing lambda made
  // inside a co_await expression twice
  auto take_first = [sessions] {
    Sample s;
    const std::string stat = read_proc("/proc/stat");
    s.cpus = parse_cpu_ticks(stat);
    s.boot_time = parse_boot_time(stat);
    s.memory = parse_meminfo(read_proc("/proc/meminfo"));
    try {
      if (sessions) s.active_sessions = static_cast<std::uint32_t>(sessions->list_active().size());
    } catch (const std::exception&) {
      // no connection or a failed query: no session counted
    }
    return s;
  };
  Sample first = co_await runtime::spawn_blocking(std::move(take_first));
  runtime::SystemClock clock;
  co_await clock.sleep(kSampleInterval);
  std::vector<CpuTicks> second =
      co_await runtime::spawn_blocking([] { return parse_cpu_ticks(read_proc("/proc/stat")); });

  protocol::SystemInfo info;
  info.version = CORVANTA_VERSION;
  info.platform = std::string(platform_name());
  info.cpu_usage = cpu_usage(first.cpus, second);
  info.memory_used_mb = first.memory.used_mb;
  info.memory_total_mb = first.memory.total_mb;
  if (first.boot_time) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    info.uptime_secs = now > *first.boot_time ? static_cast<std::uint64_t>(now - *first.boot_time) : 0;
  }
  info.active_sessions = first.active_sessions;
  info.active_agents = 0;
  co_return WsResponse{{protocol::ResponseKind::SystemInfo, protocol::SystemInfoResultData{std::move(info)}}};
}

}  // namespace corvanta::daemon::handlers::system
