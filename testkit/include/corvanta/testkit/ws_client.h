#pragma once
// A WebSocket client for tests: connects to 127.0.0.1:port, completes the
// handshake, and reads text frames on a thread of its own into a queue that
// the test takes from with time limits.
//
//   WsClient ws(port);
//   ws.send_text(R"({"id":"1","payload":{"type":"Request","kind":"Ping"}})");
//   auto frame = ws.receive(5s);  // nullopt: nothing within 5 s, or closed
//
// Beast stays in ws_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::testkit {

class WsClient {
 public:
  struct Options {
    std::string target = "/";
    // Extra headers of the upgrade request, such as Origin.
    std::vector<std::pair<std::string, std::string>> headers;
    // Start with reading paused (see pause_reading).
    bool paused = false;
    // 0: each message goes out as one frame; otherwise in frames of at
    // most this many bytes.
    std::size_t fragment_bytes = 0;
  };

  // Throws std::runtime_error when the connection or the handshake fails.
  explicit WsClient(std::uint16_t port, Options options);
  explicit WsClient(std::uint16_t port) : WsClient(port, Options{}) {}
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // A header of the server's 101 answer, or nullopt.
  std::optional<std::string> handshake_header(const std::string& name) const;

  // Sends one text (or binary) frame; throws std::runtime_error on failure.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Sends a ping frame and waits for its pong; false when none came within
  // the time-out or before the connection ended.
  bool ping(const std::string& payload, std::chrono::milliseconds timeout);

  // The next text frame received; nullopt when none arrives in time or the
  // connection is closed and nothing is left.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // The same with the moment the reading thread took the frame off the
  // socket: a latency measured to it leaves out the test's own wake-up.
  struct Stamped {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Stamped> receive_stamped(std::chrono::milliseconds timeout);
  // Waits until the server closed the connection (queued frames stay readable).
  bool wait_closed(std::chrono::milliseconds timeout);

  // Stops reading from the socket, so that the server's writes back up;
  // resume_reading() goes on.
  void pause_reading();
  void resume_reading();

  // Sends a close frame and waits (briefly) for the server's answer.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvanta::testkit
