#pragma once
// The directory of nodes as coroutines: registering a node and listing them
// ask each node's address, and the router awaits them on the runtime, so
// that no pool thread is held while another machine is waited for.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
class NodeRegistry;
}

namespace corvanta::daemon::handlers::system {

// NodeRegistered with the new node's id once something answered at its
// address (Error 502 naming why when nothing did); Error 400 "Node registry
// is full (1000 nodes)" once the directory holds its bound. The request's
// token is no argument: it is neither stored nor logged.
boost::asio::awaitable<protocol::WsResponse> handle_register_node(NodeRegistry& registry, std::string name,
                                                                  std::string address);
// NodeList: every registered node, "Online" when it answered now, else
// "Offline".
boost::asio::awaitable<protocol::WsResponse> handle_list_nodes(const NodeRegistry& registry);

}  // namespace corvanta::daemon::handlers::system
