#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <future>
#include <optional>
#include <vector>
#include <utility>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/text/utf8.h"
#include "handlers/system/system.h"
#include "state/node_registry.h"

namespace corvanta::daemon::handlers::system {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::system"); }

std::chrono::sys_time<std::chrono::nanoseconds> now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return text::utf8_lossy(name);
}

protocol::NodeInfo info_of(const RegisteredNode& node, bool online) {
  return protocol::NodeInfo{node.id,
                            node.name,
                            node.address,
                            node.version,
                            node.platform,
                            node.capabilities,
                            online ? "Online" : "Offline",
                            node.last_seen};
}

// A registration waits a little for its node; a listing asks every node at
// once in groups, each for a second: a node on this machine or its network
// takes a connection at once.
constexpr std::chrono::milliseconds kRegisterWait{3000};
constexpr std::chrono::milliseconds kListWait{1000};
constexpr std::size_t kAskedAtOnce = 64;

// Why nothing answers at a node's address ("host:port", or a URL); none
// when something accepted the connection. Any answer counts, an HTTP error
// or a closed connection included: the node's WebSocket port speaks no
// plain HTTP.
std::optional<std::string> node_unreachable(const std::string& address, std::chrono::milliseconds wait) {
  std::string url = address;
  if (url.starts_with("ws://"))
    url.replace(0, 2, "http");
  else if (url.starts_with("wss://"))
    url.replace(0, 3, "https");
  else if (url.find("://") == std::string::npos)
    url = "http://" + url;
  http::Settings settings;
  settings.timeouts.connect = wait;
  settings.timeouts.total = wait + std::chrono::seconds(2);
  // the node itself is asked: a proxy's answer would stand for a node that is not there
  settings.proxy = "";
  try {
    http::Client(settings).get(url).stream([](std::string_view) { return false; });
  } catch (const http::Error& e) {
    switch (e.kind()) {
      case http::ErrorKind::invalid_request:
      case http::ErrorKind::resolve:
      case http::ErrorKind::connect:
      case http::ErrorKind::timeout:
        return fmt::format("Node at {} is unreachable: {}", text::cut_outside_text(address), e.what());
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

WsResponse handle_get_node_info(std::uint16_t ws_port) {
  protocol::NodeInfo node{crypto::new_uuid(),
                          host_name(),
                          fmt::format("localhost:{}", ws_port),
                          CORVANTA_VERSION,
                          std::string(platform_name()),
                          {"sessions", "agents", "builds", "autopilot"},
                          "online",
                          now()};
  return WsResponse{{ResponseKind::NodeInfo, protocol::NodeInfoResultData{std::move(node)}}};
}

WsResponse handle_register_node(NodeRegistry& registry, const std::string& name, const std::string& address) {
  // listed "Online" only when it was there to answer
  if (auto why = node_unreachable(address, kRegisterWait)) return protocol::error_response(502, std::move(*why), true);
  RegisteredNode node{crypto::new_uuid(),
                      name,
                      address,
                      CORVANTA_VERSION,
                      std::string(platform_name()),
                      {"sessions", "agents", "builds"},
                      now()};
  const std::string id = node.id;
  if (!registry.add(std::move(node))) {
    return protocol::error_response(400, fmt::format("Node registry is full ({} nodes)", NodeRegistry::kMaxNodes), true);
  }
  lg().info("Registered node: {} at {}", name, address);
  return WsResponse{{ResponseKind::NodeRegistered, protocol::NodeRegisteredData{id}}};
}

WsResponse handle_list_nodes(const NodeRegistry& registry) {
  // each node is asked now: one that stopped answering since it was
  // registered is listed "Offline", never "Online" from memory
  const std::vector<RegisteredNode> nodes = registry.list();
  std::vector<char> online(nodes.size(), 0);
  for (std::size_t from = 0; from < nodes.size(); from += kAskedAtOnce) {
    const std::size_t to = std::min(nodes.size(), from + kAskedAtOnce);
    std::vector<std::future<bool>> asked;
    asked.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      asked.push_back(std::async(std::launch::async, [&address = nodes[i].address] {
        return !node_unreachable(address, kListWait).has_value();
      }));
    }
    for (std::size_t i = from; i < to; ++i) online[i] = asked[i - from].get() ? 1 : 0;
  }
  protocol::NodeListData data;
  for (std::size_t i = 0; i < nodes.size(); ++i) data.nodes.push_back(info_of(nodes[i], online[i] != 0));
  return WsResponse{{ResponseKind::NodeList, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::system
