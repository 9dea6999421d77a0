#pragma once
// The local daemon as the desktop sees it: its port, its token, its health
// and its shutdown. Every request has a 2-second limit: a port held by
// something that never answers must not hang a command.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  std::optional<std::string> started_at;  // RFC 3339, UTC, when the daemon says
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

namespace corvanta::desktop::app {

inline constexpr std::uint16_t kLegacyDaemonPort = 52701;
// A started daemon is asked for its health at once and then every
// kPollInterval (it answers within tens of milliseconds of its start; a
// longer wait is only the window's delay), for up to health_limit():
// CORVANTA_DAEMON_HEALTH_LIMIT_SECS when it is whole seconds from 1 to
// 3600, else kDefaultHealthLimit.
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::chrono::seconds kDefaultHealthLimit{10};
inline constexpr const char* kHealthLimitVariable = "CORVANTA_DAEMON_HEALTH_LIMIT_SECS";
std::chrono::seconds health_limit();
// The gateway token a started daemon gets when the desktop's environment
// has no CORVANTA_GATEWAY_TOKEN; no value is built in.
inline constexpr const char* kDefaultGatewayTokenVariable = "CORVANTA_DEFAULT_GATEWAY_TOKEN";

// Whether a socket listening on 127.0.0.1 (or any address) at this port
// belongs to this process's user, by the uid column of /proc/net/tcp and
// tcp6: a daemon of another user is neither reused nor sent our token.
bool port_of_current_user(std::uint16_t port);

struct LocalDaemonInfo {
  std::string address;  // ws://127.0.0.1:<port>
  std::string token;    // empty when the token file could not be read
  std::optional<int> pid;
};
std::string local_daemon_info_json(const LocalDaemonInfo& info);
// The folder of this program; empty when unknown.
std::filesystem::path own_program_dir();

// Makes sure a daemon of this user answers: reuses a healthy one on the
// daemon port + 1, + 11 or + 21, else starts corvanta-daemon (beside this
// program, else from PATH) with "--port", its log lines in daemon.log of
// the application-data folder (the previous run's in daemon.log.1) and its
// other output in daemon.out there, and polls its health (kPollInterval
// apart, up to health_limit()); a failure quotes the end of both.
// One start at a time: a second call waits for the first and then reuses
// its daemon. Throws std::runtime_error with the failure's text.
// program_dir is where corvanta-daemon is looked for before PATH.
LocalDaemonInfo start_local_daemon(const std::filesystem::path& program_dir = own_program_dir());

// What the launcher knows of the local daemon (the tray's status line).
enum class DaemonPhase {
  checking,  // nothing asked for the daemon yet
  starting,  // start_local_daemon is looking for one or starting it
  started,   // this process started it and it runs
  reused,    // it answered already: another process started it
  failed,    // the last start failed
  stopped,   // the daemon this process started has ended
};
struct LauncherState {
  DaemonPhase phase = DaemonPhase::checking;
  std::uint16_t port = 0;  // its WebSocket port, once started or reused
  std::optional<int> pid;  // the daemon this process started
};
LauncherState launcher_state();
// The WebSocket port of the daemon started or reused, else the configured one.
std::uint16_t port_in_use(const LauncherState& s);
// The page's view of the state (its event "local-daemon"):
// {"phase": "checking" | "starting" | "started" | "reused" | "failed" |
// "stopped", "port": the WebSocket port or null, "pid": of the daemon this
// process started, or null}.
std::string launcher_state_json(const LauncherState& s);
// get_daemon_status: the health answer's fields, then "port" (of the daemon
// in use, else the configured one) and "started_by_window" (true for the
// daemon this process started, false for one it found running, null while
// neither is in use).
std::string daemon_in_use_json(const DaemonStatus& s, const LauncherState& launcher);
// Called with every change of the state, at once, on the thread that made
// it (a start's, or the one that sees the started daemon end), one call at
// a time; it must not call back into the launcher. One watcher: a new one
// replaces the last, an empty one removes it.
void watch_launcher(std::function<void(const LauncherState&)> watcher);

// Stops the daemon that start_local_daemon started in this process, as the
// main window's close does: POST /shutdown with the token, up to `limit` for
// it to end, then SIGTERM to its process group and SIGKILL after `grace`;
// then reaps it. A reused daemon, or none, is left running. Blocks.
// A start in progress is waited for first, so that a daemon it is bringing
// up is stopped too.
void stop_started_daemon(std::chrono::milliseconds limit = std::chrono::seconds(10),
                         std::chrono::milliseconds grace = std::chrono::seconds(5));

// Replaces a daemon found running with this process's own, as the user
// asked: POST /shutdown to it with the token, up to `limit` for its ports to
// close, then start_local_daemon's start. Throws std::runtime_error when the
// daemon in use is this process's own or none ("No daemon found running to
// replace"), when the one found does not stop in time ("The daemon on port
// {} did not stop within {}s; it still serves"), or with the start's error.
LocalDaemonInfo restart_local_daemon(const std::filesystem::path& program_dir = own_program_dir(),
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvanta::desktop::app
