#pragma once
// The local daemon as the desktop sees it: its port, its token, its health
// and its shutdown. Every request has a 2-second limit: a port held by
// something that never answers must not hang a command.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::desktop::app {

inline constexpr std::uint16_t kDefaultDaemonPort = 63210;
inline constexpr std::uint16_t kHighestDaemonPort = 65534;
inline constexpr std::chrono::seconds kRequestLimit{2};
inline constexpr std::size_t kLogTailLines = 20;

// CORVANTA_DAEMON_PORT: "+"? digits, at most 65535, else 63210; then at most 65534.
std::uint16_t daemon_port();
// The token file's text trimmed of Unicode white space; throws
// std::runtime_error "No daemon token found at {}" when it is missing or
// blank, or the read error's text.
std::string read_daemon_token();
// The last kLogTailLines lines of the file joined by "\n", carriage returns
// before line feeds dropped; empty when it cannot be read or is not UTF-8.
std::string log_tail(const std::filesystem::path& log);

struct DaemonStatus {
  bool alive = false;
  bool ready = false;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptime_secs;
};
// GET /health on the health port (daemon port + 1). Nothing answering is
// the all-false status; throws std::runtime_error "Daemon unhealthy: HTTP
// {}" for a status outside 2xx and "Failed to parse health response: {}".
DaemonStatus daemon_status(std::uint16_t health_port);
std::string daemon_status_json(const DaemonStatus& s);

// POST /shutdown to the health port, with "Bearer <token>" when the token
// is not empty; the answer and any failure are ignored.
void request_shutdown(std::uint16_t health_port, const std::string& token,
                      std::chrono::milliseconds limit = kRequestLimit);

}  // namespace corvanta::desktop::app
