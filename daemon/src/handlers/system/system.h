#pragma once
// Nodes and system information: this daemon described as a node, the
// directory of nodes that clients registered (state/node_registry.h), and a
// snapshot of the machine's load, memory and uptime read from procfs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::handlers::system {

// The operating system this daemon was built for, in lower case.
std::string_view platform_name();

// NodeInfo for this daemon: a new id on every call, the host name ("unknown"
// when it cannot be read), "localhost:{ws_port}" with the port the
// WebSocket server listens on, status "online".
protocol::WsResponse handle_get_node_info(std::uint16_t ws_port);

// Cumulative ticks of one processor since boot.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
};
// The per-processor "cpuN" lines of /proc/stat, in order.
std::vector<CpuTicks> parse_cpu_ticks(std::string_view proc_stat);
// The mean of each processor's busy share between the two samples, in
// percent (0 to 100); a processor without ticks in between counts 0, and so
// does a pair of samples that do not match (a processor went offline).
float cpu_usage(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after);

// Memory in whole MiB from /proc/meminfo: MemTotal, and MemTotal minus
// MemAvailable as in use; 0 for a figure that is missing.
struct MemoryFigures {
  std::uint64_t used_mb = 0;
  std::uint64_t total_mb = 0;
};
MemoryFigures parse_meminfo(std::string_view meminfo);
// The "btime" of /proc/stat: boot time in seconds since the epoch.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);

}  // namespace corvanta::daemon::handlers::system
