#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <algorithm>
#include <climits>
#include <optional>
#include <vector>
#include <utility>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/async.h"
#include "corvanta/http/client.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/text/utf8.h"
#include "handlers/system/nodes.h"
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
// once, each for a second: a node on this machine or its network takes a
// connection at once.
constexpr std::chrono::milliseconds kRegisterWait{3000};
constexpr std::chrono::milliseconds kListWait{1000};
// what is read of an answer: only that there is one counts
constexpr std::size_t kAnswerBytes = 4096;

// The question put to the node at `address` ("host:port", or a URL).
http::Request node_probe(const std::string& address, std::chrono::milliseconds wait) {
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
  settings.max_body_bytes = kAnswerBytes;
  // the node itself is asked: a proxy's answer would stand for a node that is not there
  settings.proxy = "";
  return http::Client(settings).get(std::move(url));
}

// Whether the failure of a probe means that nothing answered. Any answer
// counts, an HTTP error, a long body or a closed connection included: the
// node's WebSocket port speaks no plain HTTP.
bool nothing_answered(const http::Error& e) {
  switch (e.kind()) {
    case http::ErrorKind::invalid_request:
    case http::ErrorKind::resolve:
    case http::ErrorKind::connect:
    case http::ErrorKind::timeout: return true;
    default: return false;
  }
}

// Why nothing answers at a node's address; none when something did. The
// wait is the runtime's: no thread is held while the node is asked.
boost::asio::awaitable<std::optional<std::string>> node_unreachable(std::string address, std::chrono::milliseconds wait) {
  try {
    co_await http::send_async(node_probe(address, wait));
  } catch (const http::Error& e) {
    if (nothing_answered(e))
      co_return fmt::format("Node at {} is unreachable: {}", text::cut_outside_text(address), e.what());
  }
  co_return std::nullopt;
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

boost::asio::awaitable<WsResponse> handle_register_node(NodeRegistry& registry, std::string name, std::string address) {
  // listed "Online" only when it was there to answer
  if (auto why = co_await node_unreachable(address, kRegisterWait))
    co_return protocol::error_response(502, std::move(*why), true);
  RegisteredNode node{crypto::new_uuid(),
                      name,
                      address,
                      CORVANTA_VERSION,
                      std::string(platform_name()),
                      {"sessions", "agents", "builds"},
                      now()};
  const std::string id = node.id;
  if (!registry.add(std::move(node))) {
    co_return protocol::error_response(400, fmt::format("Node registry is full ({} nodes)", NodeRegistry::kMaxNodes),
                                       true);
  }
  // the name and the address are the client's text: cut before they are logged
  lg().info("Registered node: {} at {}", text::cut_outside_text(name, 200), text::cut_outside_text(address, 200));
  co_return WsResponse{{ResponseKind::NodeRegistered, protocol::NodeRegisteredData{id}}};
}

boost::asio::awaitable<WsResponse> handle_list_nodes(const NodeRegistry& registry) {
  // each node is asked now: one that stopped answering since it was
  // registered is listed "Offline", never "Online" from memory. All of them
  // at once, on the runtime: the list takes one probe's time, whatever the
  // number of nodes, and holds no thread while it waits.
  const std::vector<RegisteredNode> nodes = registry.list();
  std::vector<bool> online(nodes.size(), false);
  if (!nodes.empty()) {
    const auto ex = co_await boost::asio::this_coro::executor;
    using Probe = decltype(boost::asio::co_spawn(ex, node_unreachable(std::string(), kListWait), boost::asio::deferred));
    std::vector<Probe> probes;
    probes.reserve(nodes.size());
    for (const auto& node : nodes)
      probes.push_back(boost::asio::co_spawn(ex, node_unreachable(node.address, kListWait), boost::asio::deferred));
    auto [order, failures, unreachable] =
        co_await boost::asio::experimental::make_parallel_group(std::move(probes))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    // a probe that threw for another reason is a node that did not answer
    for (std::size_t i = 0; i < nodes.size(); ++i) online[i] = !failures[i] && !unreachable[i];
  }
  protocol::NodeListData data;
  for (std::size_t i = 0; i < nodes.size(); ++i) data.nodes.push_back(info_of(nodes[i], online[i]));
  co_return WsResponse{{ResponseKind::NodeList, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::system
