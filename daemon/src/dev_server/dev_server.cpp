#include "dev_server/dev_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "corvanta/log/log.h"
#include "corvanta/process/child.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::dev_server {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::dev_server"); }

constexpr int kPortTests = 100;
constexpr auto kConnectTimeout = std::chrono::milliseconds(150);
// a killed group is reaped at once; this only bounds a wait on a runtime
// that has stopped turning
constexpr auto kStopWait = std::chrono::seconds(10);

std::string local_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

// One connect attempt with a deadline; true once the connection is made.
bool connects(const sockaddr* addr, socklen_t len, int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t err_len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// A port the system hands out on 127.0.0.1, or nullopt.
std::optional<std::uint16_t> system_assigned_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  std::optional<std::uint16_t> port;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::uint16_t free_port_from(std::uint16_t start) {
  std::uint16_t port = start;
  for (int i = 0; i < kPortTests; ++i) {
    if (!is_port_in_use(port)) return port;
    if (port < 65535) ++port;
  }
  return system_assigned_port().value_or(start);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

std::optional<std::string> read_text(const fs::path& p) {
  try {
    return text::read_utf8_file(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view DevServerState::status_text() const {
  switch (kind) {
    case Kind::stopped: return "stopped";
    case Kind::starting: return "starting";
    case Kind::running: return "running";
    case Kind::error: return "error";
  }
  return "stopped";
}

// The end of a server's process, told by the runtime; read under its own
// mutex so that an exit never waits for the manager's.
struct ExitWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<process::ExitStatus> status;
};

struct DevServerManager::Entry {
  DevServerConfig config;
  DevServerState state;
  std::unique_ptr<process::Child> child;
  std::shared_ptr<ExitWatch> exit;

  // A running server whose process has ended reads as an error.
  DevServerState current_state() const {
    if (state.kind == DevServerState::Kind::running && exit) {
      std::lock_guard lock(exit->mutex);
      if (exit->status) return {DevServerState::Kind::error, "Dev server exited: " + exit->status->describe()};
    }
    return state;
  }
};

DevServerManager::DevServerManager(boost::asio::io_context& io) : io_(io) {}

DevServerManager::~DevServerManager() { stop_all(); }

void DevServerManager::stop_all() {
  std::lock_guard lock(mutex_);
  std::vector<Key> keys;
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  for (const auto& [project_id, name] : keys) {
    try {
      stop_locked(project_id, name);
    } catch (const std::exception&) {
    }
  }
}

bool is_port_in_use(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connects(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET)) return true;
  // a server bound to "localhost" may listen on the IPv6 loopback only
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return connects(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6);
}

std::uint16_t DevServerManager::start_server(const std::string& project_id, DevServerConfig config) {
  std::lock_guard lock(mutex_);
  return start_locked(project_id, std::move(config));
}

std::uint16_t DevServerManager::start_locked(const std::string& project_id, DevServerConfig config) {
  if (config.port == 0) throw DevServerError("Port 0 names no port to serve on");
  const Key key{project_id, config.name};
  if (entries_.contains(key)) stop_locked(project_id, config.name);

  const std::uint16_t port = free_port_from(config.port);
  if (port != config.port) {
    lg().info("Port {} in use, using {} instead for '{}' (project {})", config.port, port, config.name, project_id);
    config.port = port;
    config.url = local_url(port);
  }
  lg().info("Starting dev server '{}' for project {}: {} (port {})", config.name, project_id, config.command, port);

  const auto words = text::split_unicode_whitespace(config.command);
  if (words.empty()) throw DevServerError("Empty command");

  process::Command command(std::string(words.front()));
  for (std::size_t i = 1; i < words.size(); ++i) command.args.emplace_back(words[i]);
  command.cwd = config.working_dir;
  command.env.set("PORT", std::to_string(port));
  // read for the server's life and dropped: a full pipe would stall it
  command.capture_limit = 0;

  auto entry = std::make_unique<Entry>();
  entry->config = config;
  try {
    entry->child = std::make_unique<process::Child>(io_.get_executor(), command, process::Output::capture);
  } catch (const process::Error& e) {
    std::string message = fmt::format("Failed to start dev server: {}", e.what());
    lg().warn("{}", message);
    entry->state = {DevServerState::Kind::error, message};
    entries_[key] = std::move(entry);
    // the cause alone: every caller says what failed in its own words
    throw DevServerError(e.what());
  }
  entry->exit = std::make_shared<ExitWatch>();
  entry->child->on_exit([watch = entry->exit](process::Result r) {
    {
      std::lock_guard lock(watch->mutex);
      watch->status = r.status;
    }
    watch->changed.notify_all();
  });
  entry->state = {DevServerState::Kind::running, config.url};
  lg().info("Dev server started for project {} (pid {}, port {})", project_id, entry->child->pid(), port);
  entries_[key] = std::move(entry);
  return port;
}

void DevServerManager::stop_server(const std::string& project_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  stop_locked(project_id, name);
}

void DevServerManager::stop_locked(const std::string& project_id, const std::string& name) {
  const auto it = entries_.find(Key{project_id, name});
  if (it == entries_.end())
    throw DevServerError(fmt::format("No dev server '{}' found for project {}", name, project_id));
  std::unique_ptr<Entry> entry = std::move(it->second);
  entries_.erase(it);
  if (!entry->child) return;
  lg().info("Stopping dev server '{}' for project {}", name, project_id);
  // the whole group: `npm run dev` leaves node and vite behind otherwise,
  // holding the port
  entry->child->kill();
  std::unique_lock wait_lock(entry->exit->mutex);
  if (!entry->exit->changed.wait_for(wait_lock, kStopWait, [&] { return entry->exit->status.has_value(); })) {
    lg().warn("Dev server '{}' of project {} did not end within {} s", name, project_id, kStopWait.count());
  }
}

std::uint16_t DevServerManager::restart_server(const std::string& project_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{project_id, name});
  if (it == entries_.end())
    throw DevServerError(fmt::format("No dev server '{}' found for project {}", name, project_id));
  DevServerConfig config = it->second->config;
  stop_locked(project_id, name);
  return start_locked(project_id, std::move(config));
}

std::optional<std::uint16_t> DevServerManager::change_port(const std::string& project_id, const std::string& name,
                                                           std::uint16_t new_port, const PortRewrite& rewrite) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{project_id, name});
  if (it == entries_.end()) return std::nullopt;
  DevServerConfig config = it->second->config;
  stop_locked(project_id, name);
  std::function<void()> undo = rewrite ? rewrite(config) : std::function<void()>();
  config.port = new_port;
  config.url = local_url(new_port);
  try {
    return start_locked(project_id, std::move(config));
  } catch (...) {
    if (undo) undo();
    throw;
  }
}

ServerInfo DevServerManager::info_of(const Entry& entry, const std::string& project_id) const {
  const DevServerState state = entry.current_state();
  ServerInfo info;
  info.name = entry.config.name;
  info.command = entry.config.command;
  info.port = entry.config.port;
  info.url = state.kind == DevServerState::Kind::running ? state.detail : entry.config.url;
  info.status = std::string(state.status_text());
  info.project_id = project_id;
  if (state.kind == DevServerState::Kind::error) info.error = state.detail;
  return info;
}

std::vector<ServerInfo> DevServerManager::list_project_servers(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  std::vector<ServerInfo> out;
  // the pairs of one project sit together, from (project_id, "") on
  for (auto it = entries_.lower_bound(Key{project_id, ""}); it != entries_.end() && it->first.first == project_id; ++it) {
    out.push_back(info_of(*it->second, project_id));
  }
  return out;
}

std::vector<ServerInfo> DevServerManager::list_all_servers() {
  std::lock_guard lock(mutex_);
  std::vector<ServerInfo> out;
  for (const auto& [key, entry] : entries_) out.push_back(info_of(*entry, key.first));
  return out;
}

DevServerState DevServerManager::state_of(const std::string& project_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{project_id, name});
  if (it == entries_.end()) return {};
  return it->second->current_state();
}

std::optional<DevServerConfig> detect_dev_server(const fs::path& folder) {
  const auto make = [&](std::string command, std::uint16_t port, std::string framework) {
    return DevServerConfig{"default", std::move(command), local_url(port), std::move(framework), folder.string(), port};
  };
  if (path_exists(folder / "package.json")) {
    if (const auto text = read_text(folder / "package.json")) {
      if (text->find("\"vite\"") != std::string::npos) return make("npm run dev", 5173, "vite");
      if (text->find("\"next\"") != std::string::npos) return make("npm run dev", 3000, "nextjs");
      if (text->find("\"react-scripts\"") != std::string::npos) return make("npm start", 3000, "create-react-app");
    }
  }
  if (path_exists(folder / "Cargo.toml")) return make("cargo run", 8080, "rust");
  if (path_exists(folder / "manage.py")) return make("python manage.py runserver", 8000, "django");
  if (path_exists(folder / "app.py")) {
    const auto text = read_text(folder / "app.py");
    if (text && (text->find("flask") != std::string::npos || text->find("Flask") != std::string::npos)) {
      return make("flask run", 5000, "flask");
    }
  }
  if (path_exists(folder / "go.mod")) return make("go run .", 8080, "go");
  if (path_exists(folder / "index.html")) return make("python -m http.server", 8000, "static");
  return std::nullopt;
}

std::string rewrite_command_port(std::string_view text, std::uint16_t old_port, std::uint16_t new_port) {
  static constexpr std::string_view kNotations[] = {"--port ", "-p ", "PORT=", "localhost:", "0.0.0.0:", "127.0.0.1:"};
  std::string out(text);
  if (old_port == new_port) return out;
  for (const std::string_view notation : kNotations) {
    const std::string from = std::string(notation) + std::to_string(old_port);
    const std::string to = std::string(notation) + std::to_string(new_port);
    std::string next;
    std::size_t at = 0;
    for (;;) {
      const std::size_t hit = out.find(from, at);
      if (hit == std::string::npos) break;
      const std::size_t end = hit + from.size();
      next.append(out, at, hit - at);
      if (end < out.size() && out[end] >= '0' && out[end] <= '9') {
        next.append(from);  // a longer number, not this port
      } else {
        next.append(to);
      }
      at = end;
    }
    next.append(out, at, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace corvanta::daemon::dev_server
