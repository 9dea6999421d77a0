#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

// Why nothing answers at a node's address; none when something did.
std::optional<std::string> node_unreachable(const std::string& address, std::chrono::milliseconds wait) {
  try {
    node_probe(address, wait).stream([](std::string_view) { return false; });
  } catch (const http::Error& e) {
    if (nothing_answered(e))
      return fmt::format("Node at {} is unreachable: {}", text::cut_outside_text(address), e.what());
  }
  return std::nullopt;
}

// One node of a listing asked; the last one to end lets the loop go.
boost::asio::awaitable<void> ask_node(http::Request probe, char* online, std::size_t* left,
                                      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* work) {
  try {
    co_await http::send_async(std::move(probe));
    *online = 1;
  } catch (const http::Error& e) {
    *online = nothing_answered(e) ? 0 : 1;
  } catch (const std::exception&) {
    *online = 0;
  }
  if (--*left == 0) work->reset();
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
  // registered is listed "Offline", never "Online" from memory. All of them
  // at once through the one driver of transfers, on a loop of this thread:
  // the list takes one probe's time, whatever the number of nodes.
  const std::vector<RegisteredNode> nodes = registry.list();
  std::vector<char> online(nodes.size(), 0);
  if (!nodes.empty()) {
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::size_t left = nodes.size();
    for (std::size_t i = 0; i < nodes.size(); ++i)
      boost::asio::co_spawn(loop, ask_node(node_probe(nodes[i].address, kListWait), &online[i], &left, &work),
                            boost::asio::detached);
    loop.run();
  }
  protocol::NodeListData data;
  for (std::size_t i = 0; i < nodes.size(); ++i) data.nodes.push_back(info_of(nodes[i], online[i] != 0));
  return WsResponse{{ResponseKind::NodeList, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::system
