// start_local_daemon: reuse a healthy daemon of this user, or start one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/launcher.h"
#include "corvanta/files/files.h"
#include "corvanta/http/client.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/detached.h"
#include "corvanta/process/pidfd.h"
#include "corvanta/text/utf8.h"

extern char** environ;

namespace corvanta::desktop::app {
namespace {

auto& logger() { return log::logger("corvanta_desktop::app"); }

// Whether the loopback port may have a listener: false only when the
// connection is refused at once. The probes of a start with no daemon
// running end here, without the HTTP client, whose first request loads
// libcurl and the libraries it brings: milliseconds of a core, taken from
// the page loading beside it. Never waits: a connection not made at once
// is left to the HTTP probe and its time limit.
bool may_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return !refused;
}

bool healthy(std::uint16_t port) {
  if (!may_listen(port)) return false;
  try {
    auto r = http::Client().get(fmt::format("http://127.0.0.1:{}/health", port)).timeout(kRequestLimit).send();
    return r.status >= 200 && r.status <= 299;
  } catch (const http::Error&) {
    return false;
  }
}

// The first probe port (port + 1, + 11, + 21, wrapping) with a healthy daemon of this user.
std::optional<std::uint16_t> find_healthy(std::uint16_t port) {
  for (std::uint16_t step : {1, 11, 21}) {
    auto probe = static_cast<std::uint16_t>(port + step);
    if (healthy(probe) && port_of_current_user(probe)) return probe;
  }
  return std::nullopt;
}

std::string token_or_empty() {
  try {
    return read_daemon_token();
  } catch (const std::exception&) {
    return {};
  }
}

std::filesystem::path find_daemon_program(const std::filesystem::path& program_dir) {
  std::error_code ec;
  if (!program_dir.empty()) {
    auto beside = program_dir / "corvanta-daemon";
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  process::Command which{"which", {"corvanta-daemon"}};
  which.time_limit = std::chrono::seconds(10);
  try {
    auto r = process::run(which);
    if (r.status.success()) {
      std::string out = text::utf8_lossy(r.out);
      std::string_view first(out);
      first = first.substr(0, first.find('\n'));
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      first = text::trim_unicode_whitespace(first);
      if (!first.empty()) return std::filesystem::path(std::string(first));
    }
  } catch (const process::Error&) {
  }
  throw std::runtime_error(
      "corvanta-daemon binary not found. Build the daemon first (cmake --build build/release --target corvanta-daemon) "
      "and keep it beside corvanta-desktop or on PATH.");
}

// The daemon gets the desktop's whole environment: the model providers'
// keys and tokens it serves are in there, and inherited() would drop them.
process::Environment daemon_environment() {
  process::Environment env = process::Environment::inherited();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    env.pass(entry.substr(0, entry.find('=')));
  }
  if (!env.get("CORVANTA_GATEWAY_TOKEN")) {
    if (const char* fallback = std::getenv(kDefaultGatewayTokenVariable); fallback != nullptr && *fallback != '\0')
      env.set("CORVANTA_GATEWAY_TOKEN", fallback);
  }
  return env;
}

// "exit status: 3", or the signal's number and name.
std::string exit_text(const process::ExitStatus& st) {
  if (st.signal == 0) return fmt::format("exit status: {}", st.code);
  return fmt::format("signal: {} ({})", st.signal, sigabbrev_np(st.signal) ? sigabbrev_np(st.signal) : "?");
}

std::mutex& start_lock() {
  static std::mutex mu;
  return mu;
}

// The state the tray shows and the daemon this process started. Never
// destroyed: the thread that watches the started daemon may outlive main.
struct Launcher {
  std::mutex mu;
  std::condition_variable changed;
  LauncherState state;
  std::function<void(const LauncherState&)> watcher;
  std::uint16_t health_port = 0;  // of the started daemon
  std::optional<int> unreaped;    // the started daemon, until stop reaps it
};
Launcher& launcher() {
  static auto* l = new Launcher;
  return *l;
}

// With the launcher's lock held.
void set_state(Launcher& l, LauncherState s) {
  l.state = std::move(s);
  l.changed.notify_all();
  if (l.watcher) l.watcher(l.state);
}

// Sees the started daemon end (its pidfd turns readable) without reaping
// it: whoever waits for it keeps its status. The pid cannot be another
// process's meanwhile, as it is not reaped.
void watch_exit(int pid) {
  const int fd = process::open_pidfd(pid);
  if (fd < 0) {
    logger().warn("cannot watch the daemon's end: {}", std::strerror(errno));
    return;
  }
  std::thread([fd, pid] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    auto& l = launcher();
    std::lock_guard lock(l.mu);
    if (l.state.phase == DaemonPhase::started && l.state.pid == pid) {
      logger().info("Daemon (pid {}) has ended", pid);
      set_state(l, {DaemonPhase::stopped, l.state.port, pid});
    }
  }).detach();
}

LocalDaemonInfo start_or_reuse(const std::filesystem::path& program_dir);

// start_or_reuse, with a failure shown as the launcher's state.
LocalDaemonInfo start_or_say_failed(const std::filesystem::path& program_dir) {
  try {
    return start_or_reuse(program_dir);
  } catch (...) {
    auto& l = launcher();
    std::lock_guard lock(l.mu);
    set_state(l, {DaemonPhase::failed, 0, std::nullopt});
    throw;
  }
}

}  // namespace

bool port_of_current_user(std::uint16_t port) {
  const unsigned uid = ::getuid();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits;
      unsigned owner = 0;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
      if (state != "0A") continue;  // listening
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      const std::string addr = local.substr(0, colon);
      const bool reaches_loopback = addr == "0100007F" || addr == "00000000" ||
                                    addr == "00000000000000000000000000000000" ||
                                    addr == "0000000000000000FFFF00000100007F";
      if (reaches_loopback) return owner == uid;
    }
  }
  return false;
}

std::chrono::seconds health_limit() {
  const auto setting = text::env_whole_number(kHealthLimitVariable, 1, 3600);
  if (setting.rejected)
    logger().warn("Ignoring {}='{}': expected whole seconds from 1 to 3600", kHealthLimitVariable, *setting.rejected);
  return setting.value ? std::chrono::seconds(*setting.value) : kDefaultHealthLimit;
}

std::string local_daemon_info_json(const LocalDaemonInfo& info) {
  json::Object o;
  o.push_back({"address", info.address});
  o.push_back({"token", info.token});
  o.push_back({"pid", info.pid ? json::Value(*info.pid) : json::Value()});
  return json::to_string(json::Value(std::move(o)));
}

std::filesystem::path own_program_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

LocalDaemonInfo start_local_daemon(const std::filesystem::path& program_dir) {
  // two overlapping starts would both find no daemon and spawn two
  std::lock_guard one_at_a_time(start_lock());
  auto& l = launcher();
  {
    std::lock_guard lock(l.mu);
    // a page loaded again asks again: the daemon it started stays its own
    if (l.state.phase != DaemonPhase::started) set_state(l, {DaemonPhase::starting, 0, std::nullopt});
  }
  return start_or_say_failed(program_dir);
}

LauncherState launcher_state() {
  auto& l = launcher();
  std::lock_guard lock(l.mu);
  return l.state;
}

void watch_launcher(std::function<void(const LauncherState&)> watcher) {
  auto& l = launcher();
  std::lock_guard lock(l.mu);
  l.watcher = std::move(watcher);
}

void stop_started_daemon(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  // a start under way (the program's own, or the page's) ends first: the
  // daemon it brings up is this process's to stop
  std::lock_guard one_at_a_time(start_lock());
  auto& l = launcher();
  std::unique_lock lock(l.mu);
  if (!l.unreaped) return;
  const int pid = *l.unreaped;
  auto ended = [&] { return l.state.phase != DaemonPhase::started || l.state.pid != pid; };
  if (!ended()) {
    const std::uint16_t health_port = l.health_port;
    lock.unlock();
    logger().info("Stopping the daemon this desktop started (pid {})", pid);
    request_shutdown(health_port, token_or_empty());
    lock.lock();
  }
  // asked to stop, then told, then made to
  for (int signal : {0, SIGTERM, SIGKILL}) {
    if (signal != 0 && !ended()) {
      logger().warn("Daemon (pid {}) still runs: sending {}", pid, sigabbrev_np(signal));
      ::kill(-pid, signal);
      if (signal == SIGTERM) ::kill(-pid, SIGCONT);
    }
    if (l.changed.wait_for(lock, signal == 0 ? limit : grace, ended)) break;
  }
  l.unreaped.reset();
  if (!ended()) set_state(l, {DaemonPhase::stopped, l.state.port, pid});
  lock.unlock();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

LocalDaemonInfo restart_local_daemon(const std::filesystem::path& program_dir, std::chrono::milliseconds limit) {
  std::lock_guard one_at_a_time(start_lock());
  auto& l = launcher();
  LauncherState found;
  {
    std::lock_guard lock(l.mu);
    found = l.state;
  }
  if (found.phase != DaemonPhase::reused) throw std::runtime_error("No daemon found running to replace");
  const auto health_port = static_cast<std::uint16_t>(found.port + 1);
  logger().info("Stopping the daemon on port {} that this desktop did not start, to start its own", found.port);
  // it may have ended since it was found, and its port be another user's
  // now: the token goes to this user's listener alone
  if (port_of_current_user(health_port)) request_shutdown(health_port, token_or_empty());
  // not this process's child: its end shows as its ports closing
  const auto until = std::chrono::steady_clock::now() + limit;
  while (port_of_current_user(found.port) || port_of_current_user(health_port)) {
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error(fmt::format("The daemon on port {} did not stop within {}s; it still serves", found.port,
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    std::this_thread::sleep_for(kPollInterval);
  }
  {
    std::lock_guard lock(l.mu);
    set_state(l, {DaemonPhase::starting, 0, std::nullopt});
  }
  return start_or_say_failed(program_dir);
}

namespace {

LocalDaemonInfo start_or_reuse(const std::filesystem::path& program_dir) {
  auto& l = launcher();
  logger().info("Starting local daemon...");
  const std::uint16_t port = daemon_port();
  logger().info("Daemon address: ws://127.0.0.1:{}", port);

  if (healthy(kLegacyDaemonPort) && port_of_current_user(kLegacyDaemonPort)) {
    logger().info("Found legacy daemon on port {}, shutting it down", kLegacyDaemonPort);
    std::string token = token_or_empty();
    http::Client client;
    try {
      client.post(fmt::format("http://127.0.0.1:{}/shutdown", kLegacyDaemonPort))
          .timeout(kRequestLimit)
          .header("Authorization", "Bearer " + token)
          .send();
    } catch (const http::Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  if (auto probe = find_healthy(port)) {
    {
      std::lock_guard lock(l.mu);
      if (l.state.phase != DaemonPhase::started || l.health_port != *probe) {
        logger().info("Daemon already healthy on port {}, reusing", *probe);
        set_state(l, {DaemonPhase::reused, static_cast<std::uint16_t>(*probe - 1), std::nullopt});
      } else {
        logger().info("The daemon this desktop started answers on port {}", *probe);
      }
    }
    // the daemon found is the one answered: its WebSocket port is below its health port
    return {fmt::format("ws://127.0.0.1:{}", static_cast<std::uint16_t>(*probe - 1)), token_or_empty(), std::nullopt};
  }

  const auto program = find_daemon_program(program_dir);
  logger().info("Spawning daemon from: {}", program.string());

  std::filesystem::path base;
  try {
    base = files::app_data_dir();
  } catch (const std::exception&) {
    base = ".";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // The daemon keeps its log lines in daemon.log itself, within a bound and
  // with the previous run's beside it; what it writes outside them (an
  // error that ends its start) goes to daemon.out, new at each start.
  const auto log_path = base / "daemon.log";
  const auto output_path = base / "daemon.out";
  int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error(
        fmt::format("Cannot create daemon output at {}: {}", output_path.string(), std::strerror(errno)));
  logger().info("Daemon log: {}", log_path.string());
  auto output_tail = [&] {
    const std::string lines = log_tail(log_path);
    const std::string output = log_tail(output_path);
    return lines.empty() ? output : output.empty() ? lines : lines + "\n" + output;
  };

  process::Command cmd{program.string(), {"--port", std::to_string(port)}};
  cmd.env = daemon_environment();
  cmd.env.set(log::kFileVariable, log_path.string());
  std::optional<process::Detached> child;
  try {
    child.emplace(cmd, fd);
  } catch (const process::Error& e) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Failed to spawn daemon at {}: {}", program.string(), e.what()));
  }
  ::close(fd);

  // asked at once and then often: it answers within tens of milliseconds
  const auto limit = health_limit();
  const auto spawned = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    if (auto st = child->try_wait())
      throw std::runtime_error(fmt::format("Daemon exited with status {}:\n{}", exit_text(*st), output_tail()));
    for (std::uint16_t step : {1, 11, 21}) {
      auto probe = static_cast<std::uint16_t>(port + step);
      if (!healthy(probe)) continue;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
      logger().info("Daemon healthy on port {} after {} attempts ({}ms)", probe, attempt, waited.count());
      int pid = child->pid();
      watch_exit(pid);
      child->release();
      {
        std::lock_guard lock(l.mu);
        l.health_port = probe;
        // one that ended before this start: its status is of no use now
        if (l.unreaped) ::waitpid(*l.unreaped, nullptr, WNOHANG);
        l.unreaped = pid;
        set_state(l, {DaemonPhase::started, port, pid});
      }
      return {fmt::format("ws://127.0.0.1:{}", port), token_or_empty(), pid};
    }
    if (std::chrono::steady_clock::now() - spawned >= limit) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  child->kill();
  throw std::runtime_error(fmt::format("Daemon failed to become healthy within {}s (bin: {}, port: {})\nLog ({}):\n{}",
                                       limit.count(), program.string(), port, log_path.string(), output_tail()));
}

}  // namespace

}  // namespace corvanta::desktop::app
