#pragma once
// CloudRelay: at most one live WebSocket connection per cloud sandbox, kept
// under the sandbox id. Each connection has a writer task that sends what
// send_to_sandbox queued (32 messages at most) and a reader task that turns
// the sandbox's guest messages into CloudBotOutput, CloudBotError and
// CloudBotCostUpdate events, and the connection's end into CloudBotStopped.
//
// The map sits behind one plain lock, taken for a lookup, an insert or a
// removal and never across a wait: a peer that stops reading holds up only
// the sends to its own sandbox, each for at most the send time limit.
//
// Every operation runs on the runtime; a handler on the blocking pool
// reaches it through runtime::block_on. Beast and OpenSSL stay in relay.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace boost::asio {
class io_context;
}

namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::cloud_relay {

// Messages a connection's outgoing queue holds before a send waits.
inline constexpr std::size_t kOutgoingCapacity = 32;
// How long a send may wait for room in a full queue.
inline constexpr std::chrono::seconds kDefaultSendTimeout{30};
// The setting that replaces kDefaultSendTimeout (whole seconds, above 0).
inline constexpr const char* kSendTimeoutVariable = "CORVANTA_CLOUD_RELAY_SEND_TIMEOUT_SECS";
// Incoming frames larger than this end the connection with a WS error.
inline constexpr std::size_t kMaxIncomingMessage = 4 * 1024 * 1024;

// What an operation fails with; what() is the text the callers show.
class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RelayOptions {
  std::chrono::milliseconds send_timeout = kDefaultSendTimeout;
  // Certificates a wss relay is checked against, besides the system's.
  std::optional<std::filesystem::path> extra_ca_file;
  // The options of start-up: the send time limit from its setting.
  static RelayOptions from_environment();
};

class CloudRelay : public std::enable_shared_from_this<CloudRelay> {
 public:
  // The connection tasks run on `io`; events go out through `events`.
  static std::shared_ptr<CloudRelay> create(boost::asio::io_context& io, std::shared_ptr<events::EventBus> events,
                                            RelayOptions options = {});
  ~CloudRelay();
  CloudRelay(const CloudRelay&) = delete;
  CloudRelay& operator=(const CloudRelay&) = delete;

  // Opens the WebSocket to `relay_url` (ws, or wss with verified
  // certificates) and keeps it under `sandbox_id`, replacing an entry there
  // (whose queue then closes while its reader runs on). Throws RelayError
  // with the connection's error; a failure leaves the map as it was.
  boost::asio::awaitable<void> connect_sandbox(std::string sandbox_id, std::string relay_url);

  // Queues one text frame for the sandbox's connection, waiting for room
  // while the queue is full. Throws RelayError "No relay connection for
  // sandbox {id}", "Failed to send to relay: channel closed" (its writer
  // ended) or "Failed to send to relay: timed out".
  boost::asio::awaitable<void> send_to_sandbox(std::string sandbox_id, std::string message);

  // Removes the sandbox's entry, cancels its reader (which then sends and
  // logs nothing) and closes its queue; no entry is no error.
  void disconnect_sandbox(const std::string& sandbox_id);

  // Whether a connection is kept under the sandbox id.
  bool has_connection(const std::string& sandbox_id) const;

  struct Connection;

 private:
  CloudRelay(boost::asio::io_context& io, std::shared_ptr<events::EventBus> events, RelayOptions options);
  friend struct RelayTasks;

  boost::asio::io_context& io_;
  std::shared_ptr<events::EventBus> events_;
  RelayOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::uint64_t next_connection_ = 1;
};

}  // namespace corvanta::daemon::cloud_relay
