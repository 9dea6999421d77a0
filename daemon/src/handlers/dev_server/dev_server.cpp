#include "handlers/dev_server/dev_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>

#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "dev_server/dev_server.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::dev_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace servers = corvanta::daemon::dev_server;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::dev_server"); }

constexpr std::uint16_t kDefaultPort = 3000;
constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr int kProbeAttempts = 60;
constexpr auto kProbeConnectTimeout = std::chrono::milliseconds(150);

std::string local_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

servers::DevServerManager& manager_of(DaemonState& state) {
  if (!state.dev_servers) throw std::runtime_error("dev servers are not available");
  return *state.dev_servers;
}

// A registered project's folder; else the id itself names the folder.
std::optional<std::string> registered_folder(DaemonState& state, const std::string& project_id) {
  if (!state.project_registry) return std::nullopt;
  const auto registry = state.project_registry->read();
  for (const auto& [id, project] : registry->projects) {
    if (id == project_id) return text::utf8_lossy(project.path);
  }
  return std::nullopt;
}

std::string folder_of(DaemonState& state, const std::string& project_id) {
  return registered_folder(state, project_id).value_or(project_id);
}

WsResponse error(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

WsResponse status(const std::string& project_id, std::string status, std::optional<std::string> url) {
  return WsResponse{
      {ResponseKind::DevServerStatus, protocol::DevServerStatusData{project_id, std::move(status), std::move(url)}}};
}

std::vector<protocol::ServerInfo> wire(const std::vector<servers::ServerInfo>& list) {
  std::vector<protocol::ServerInfo> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back({s.name, s.command, s.port, s.url, s.status, s.project_id, s.error});
  return out;
}

WsResponse servers_response(ResponseKind kind, const std::vector<servers::ServerInfo>& list) {
  return WsResponse{{kind, protocol::ServersData{wire(list)}}};
}

// A client's command under a name: the port asked for, else the detected
// one, else 3000.
servers::DevServerConfig custom_config(const std::string& folder, std::string name, std::string command,
                                       std::optional<std::uint16_t> port) {
  const std::uint16_t chosen = port ? *port : [&] {
    const auto detected = servers::detect_dev_server(folder);
    return detected ? detected->port : kDefaultPort;
  }();
  return {std::move(name), std::move(command), local_url(chosen), "custom", folder, chosen};
}

void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

// Whether the port accepts a connection on 127.0.0.1 or [::1] within the
// connect time limit each.
asio::awaitable<bool> port_answers(std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& address :
       {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v6::loopback())}) {
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer limit(executor, kProbeConnectTimeout);
    auto done = co_await (socket.async_connect({address, port}, asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 0 && !std::get<0>(std::get<0>(done))) co_return true;
  }
  co_return false;
}

// Tells once whether the started server answers: DevServerReady, or
// DevServerError after the last attempt. It never looks at the manager.
asio::awaitable<void> wait_for_dev_server(std::shared_ptr<DaemonState> state, std::string project_id, std::string url,
                                          std::uint16_t port) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    timer.expires_after(kProbeInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await port_answers(port)) {
      publish(*state,
              protocol::WsEvent{{protocol::EventKind::DevServerReady, protocol::DevServerReadyData{project_id, url}}});
      co_return;
    }
  }
  publish(*state,
          protocol::WsEvent{{protocol::EventKind::DevServerError,
                             protocol::DevServerErrorData{
                                 project_id, fmt::format("Dev server did not respond on port {} within 30s", port)}}});
}

}  // namespace

WsResponse handle_start_dev_server(DaemonState& state, const protocol::StartDevServerData& request) {
  const std::string folder = folder_of(state, request.project_id);
  servers::DevServerConfig config;
  if (!request.command) {
    auto detected = servers::detect_dev_server(folder);
    if (!detected) return error(400, fmt::format("Cannot detect dev server type for project {}", request.project_id));
    config = std::move(*detected);
  } else {
    config = custom_config(folder, "default", *request.command, request.port);
  }
  lg().info("Start dev server for project {}: {} (port {})", request.project_id, config.command, config.port);
  try {
    const auto port = manager_of(state).start_server(request.project_id, std::move(config));
    return status(request.project_id, "running", local_url(port));
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to start dev server: {}", e.what()));
  }
}

WsResponse handle_start_named_dev_server(DaemonState& state, const protocol::StartNamedDevServerData& request) {
  auto config = custom_config(folder_of(state, request.project_id), request.name, request.command, request.port);
  try {
    const auto port = manager_of(state).start_server(request.project_id, std::move(config));
    return status(request.project_id, "running", local_url(port));
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to start server '{}': {}", request.name, e.what()));
  }
}

WsResponse handle_stop_dev_server(DaemonState& state, const std::string& project_id) {
  try {
    manager_of(state).stop_server(project_id, "default");
    return status(project_id, "stopped", std::nullopt);
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to stop dev server: {}", e.what()));
  }
}

WsResponse handle_stop_named_dev_server(DaemonState& state, const protocol::ProjectIdNameData& request) {
  try {
    manager_of(state).stop_server(request.project_id, request.name);
    return status(request.project_id, "stopped", std::nullopt);
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to stop server '{}': {}", request.name, e.what()));
  }
}

WsResponse handle_restart_dev_server(DaemonState& state, const std::string& project_id) {
  try {
    const auto port = manager_of(state).restart_server(project_id, "default");
    return status(project_id, "running", local_url(port));
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to restart dev server: {}", e.what()));
  }
}

WsResponse handle_restart_named_dev_server(DaemonState& state, const protocol::ProjectIdNameData& request) {
  try {
    const auto port = manager_of(state).restart_server(request.project_id, request.name);
    return status(request.project_id, "running", local_url(port));
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to restart server '{}': {}", request.name, e.what()));
  }
}

WsResponse handle_get_dev_server_status(DaemonState& state, const std::string& project_id) {
  const auto current = manager_of(state).state_of(project_id, "default");
  std::optional<std::string> url;
  if (current.kind == servers::DevServerState::Kind::running) url = current.detail;
  return status(project_id, std::string(current.status_text()), std::move(url));
}

WsResponse handle_list_project_servers(DaemonState& state, const std::string& project_id) {
  return servers_response(ResponseKind::ProjectServerList, manager_of(state).list_project_servers(project_id));
}

WsResponse handle_list_all_servers(DaemonState& state) {
  return servers_response(ResponseKind::AllServerList, manager_of(state).list_all_servers());
}

WsResponse handle_auto_start_dev_server(DaemonState& state, const protocol::AutoStartDevServerData& request) {
  auto& manager = manager_of(state);
  std::vector<servers::ServerInfo> running;
  for (auto& s : manager.list_project_servers(request.project_id)) {
    if (s.status == "running") running.push_back(std::move(s));
  }
  if (!running.empty()) return servers_response(ResponseKind::DevServerAutoStarted, running);

  auto detected = servers::detect_dev_server(request.project_path);
  if (!detected) return servers_response(ResponseKind::DevServerAutoStarted, {});
  std::uint16_t port = 0;
  try {
    port = manager.start_server(request.project_id, std::move(*detected));
  } catch (const servers::DevServerError& e) {
    return error(500, fmt::format("Failed to auto-start dev server: {}", e.what()));
  }
  const std::string url = local_url(port);
  publish(state, protocol::WsEvent{{protocol::EventKind::DevServerStarted,
                                    protocol::DevServerStartedData{request.project_id, url, port, port, url}}});
  if (state.turn_context != nullptr) {
    asio::co_spawn(*state.turn_context, wait_for_dev_server(state.shared_from_this(), request.project_id, url, port),
                   asio::detached);
  }
  return servers_response(ResponseKind::DevServerAutoStarted, manager.list_project_servers(request.project_id));
}

}  // namespace corvanta::daemon::handlers::dev_server
