#pragma once
// A WebSocket server for tests that stands in for an outside WebSocket peer
// (a cloud sandbox's relay): it accepts on 127.0.0.1, keeps the raw bytes of
// every opening request, records the text frames it receives, and sends or
// closes on the test's command. With a certificate it speaks wss.
//
//   WsPeer peer;
//   connect_something_to(peer.url("/relay?x=1"));
//   ASSERT_TRUE(peer.wait_connections(1));
//   peer.send_text(R"({"type":"heartbeat"})");
//   auto frame = peer.receive(5s);
//
// Beast stays in ws_peer.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testkit {

class WsPeer {
 public:
  struct Options {
    // PEM certificate chain and private key: the peer speaks TLS (wss).
    std::string cert_pem;
    std::string key_pem;
    // False: the peer never reads after the handshake, so what is sent to
    // it backs up in the socket.
    bool reading = true;
    // The port to listen on; 0 picks a free one.
    std::uint16_t port = 0;
  };

  // Binds 127.0.0.1 on a free port and serves on a thread of its own;
  // throws when the port is taken.
  WsPeer() : WsPeer(Options{}) {}
  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" (wss with a certificate) followed by `target`.
  std::string url(std::string_view target = "/") const;

  // The raw opening requests (request line and headers, up to the empty
  // line), one per accepted connection, in order.
  std::vector<std::string> upgrade_requests() const;
  // Waits until n connections completed their handshake.
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The next text frame received on any connection, in arrival order.
  std::optional<std::string> receive(std::chrono::milliseconds limit);

  // On the latest connection: one text or binary frame, a ping, a close
  // frame (code 1000), or the TCP connection dropped without a close frame.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void ping();
  void close();
  void drop();
  // On the latest connection: a Close frame (code 1000) written straight to
  // the socket, and then nothing: no answer to the other side's Close, the
  // TCP connection held open until the other side ends it (wait_ended tells
  // when). Only for a peer made with `reading` false, which nothing else
  // reads for.
  void close_frame_only();
  // Waits until the latest connection (or the one at `index`) has ended.
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_ended(std::size_t index, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvanta::testkit
