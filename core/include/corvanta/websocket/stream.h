#pragma once
// A WebSocket over TCP, plain or with TLS under it, for either side of a
// connection, with Beast's stream and its operations compiled once, in
// stream.cpp: every client and server of the program (the cloud relay, the
// testkit's peers and clients, the benchmarks) shares that one copy instead
// of instantiating the library's templates in each of its own files. This
// header includes no Beast; the operations take any completion token
// (a callback, use_awaitable, as_tuple, redirect_error).
//
//   corvanta::websocket::Stream ws(executor);
//   co_await ws.async_connect(endpoints, use_awaitable);
//   co_await ws.async_handshake("example.com:443", "/relay", use_awaitable);
//   std::string message;
//   co_await ws.async_read(message, use_awaitable);
//
// permessage-deflate is never offered nor accepted: the stream is built
// without it, so none of its compression code is compiled.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace corvanta::websocket {

using ErrorCode = boost::system::error_code;
// What an operation without a byte count completes with.
using Done = boost::asio::any_completion_handler<void(ErrorCode)>;
// What a read or a write completes with: the error and the bytes moved.
using DoneBytes = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;

// The control frames a control callback is told of.
enum class Control { close, ping, pong };

// The errors of the stream's operations that callers tell apart: the
// WebSocket was closed (after the closing handshake), a time limit passed,
// a message was longer than read_message_max.
bool is_closed(const ErrorCode& ec);
bool is_timeout(const ErrorCode& ec);
bool is_message_too_big(const ErrorCode& ec);

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;

  // The server's side of an accepted connection; with a TLS context, TLS
  // under the WebSocket (its handshake is async_tls_handshake).
  explicit Stream(Socket socket, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // A client's side, not yet connected, its operations run on `executor`.
  explicit Stream(executor_type executor, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() const;
  bool is_tls() const;
  // The TCP socket under everything, for its options, shutdown and cancel.
  Socket& socket();
  // Closes the TCP socket and cancels the transport's time limit.
  void close_transport();
  // A time limit on the transport's operations (the connect, the TLS
  // handshake, reads and writes below the WebSocket); past it they end
  // with beast's timeout error.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // Options of the WebSocket layer, as Beast's stream has them.
  // The opening handshake (and the closing one) may take at most `limit`;
  // no idle limit, no keep-alive pings.
  void handshake_timeout(std::chrono::steady_clock::duration limit);
  void read_message_max(std::size_t bytes);
  void auto_fragment(bool on);
  void write_buffer_bytes(std::size_t bytes);
  void text(bool on);
  void binary(bool on);
  // Whether the message last read was a text message.
  bool got_text() const;
  bool is_open() const;
  // Called on each control frame a read takes in; an empty function
  // removes the callback. It runs inside the read, on its executor.
  void control_callback(std::function<void(Control, std::string_view)> callback = {});

  // The client's opening request: with `only_required`, exactly Host,
  // Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key in this
  // order (no user agent, origin or extension offer); then `extra` added.
  void request_headers(bool only_required, std::vector<std::pair<std::string, std::string>> extra = {});
  // TLS client: the server name sent (SNI) and the host name its
  // certificate must verify for; false when the name cannot be set.
  bool tls_host_name(const std::string& host);
  // After a client's handshake: a header of the server's answer, or nullopt.
  std::optional<std::string> response_header(std::string_view name) const;

  // A client's blocking handshake over a socket already connected.
  void handshake(const std::string& host, const std::string& target, ErrorCode& ec);

  // The operations; each takes any completion token.
  template <class Token>
  auto async_connect(const Endpoints& endpoints, Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token), [this, &endpoints](Done h, executor_type ex) {
      start_connect(endpoints, std::move(h), std::move(ex));
    });
  }
  // The TLS handshake, as server or as client; only on a TLS stream.
  template <class Token>
  auto async_tls_handshake(bool as_server, Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token), [this, as_server](Done h, executor_type ex) {
      start_tls_handshake(as_server, std::move(h), std::move(ex));
    });
  }
  template <class Token>
  auto async_handshake(const std::string& host, const std::string& target, Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token), [this, &host, &target](Done h, executor_type ex) {
      start_handshake(host, target, std::move(h), std::move(ex));
    });
  }
  // Reads the opening request below the WebSocket, up to its empty line,
  // keeps its raw bytes in `head`, and accepts it.
  template <class Token>
  auto async_accept_keeping_request(std::string& head, Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token), [this, &head](Done h, executor_type ex) {
      start_accept_keeping(head, std::move(h), std::move(ex));
    });
  }
  // One whole message into `message` (replacing what it held).
  template <class Token>
  auto async_read(std::string& message, Token&& token) {
    return initiate<void(ErrorCode, std::size_t)>(
        std::forward<Token>(token),
        [this, &message](DoneBytes h, executor_type ex) { start_read(message, std::move(h), std::move(ex)); });
  }
  // One message of the bytes in `data`, which stay valid until it completes.
  template <class Token>
  auto async_write(boost::asio::const_buffer data, Token&& token) {
    return initiate<void(ErrorCode, std::size_t)>(
        std::forward<Token>(token),
        [this, data](DoneBytes h, executor_type ex) { start_write(data, std::move(h), std::move(ex)); });
  }
  // A ping frame with a payload of at most 125 bytes (longer throws
  // std::length_error).
  template <class Token>
  auto async_ping(std::string_view payload, Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token), [this, payload](Done h, executor_type ex) {
      start_ping(payload, std::move(h), std::move(ex));
    });
  }
  // The closing handshake with status 1000.
  template <class Token>
  auto async_close(Token&& token) {
    return initiate<void(ErrorCode)>(std::forward<Token>(token),
                                     [this](Done h, executor_type ex) { start_close(std::move(h), std::move(ex)); });
  }
  // Below the WebSocket layer (on TLS, through it): all of `data` written,
  // or some bytes read.
  template <class Token>
  auto async_write_raw(boost::asio::const_buffer data, Token&& token) {
    return initiate<void(ErrorCode, std::size_t)>(
        std::forward<Token>(token),
        [this, data](DoneBytes h, executor_type ex) { start_write_raw(data, std::move(h), std::move(ex)); });
  }
  template <class Token>
  auto async_read_some_raw(boost::asio::mutable_buffer data, Token&& token) {
    return initiate<void(ErrorCode, std::size_t)>(
        std::forward<Token>(token),
        [this, data](DoneBytes h, executor_type ex) { start_read_some_raw(data, std::move(h), std::move(ex)); });
  }

  struct Impl;

 private:
  // The handler goes to stream.cpp type-erased, with the executor it is
  // to complete on (its own, else the stream's).
  template <class Signature, class Token, class Start>
  auto initiate(Token&& token, Start start) {
    return boost::asio::async_initiate<Token, Signature>(
        [start = std::move(start), fallback = get_executor()](auto handler) mutable {
          executor_type ex = boost::asio::get_associated_executor(handler, fallback);
          start(std::move(handler), std::move(ex));
        },
        token);
  }

  void start_connect(const Endpoints& endpoints, Done handler, executor_type ex);
  void start_tls_handshake(bool as_server, Done handler, executor_type ex);
  void start_handshake(const std::string& host, const std::string& target, Done handler, executor_type ex);
  void start_accept_keeping(std::string& head, Done handler, executor_type ex);
  void start_read(std::string& message, DoneBytes handler, executor_type ex);
  void start_write(boost::asio::const_buffer data, DoneBytes handler, executor_type ex);
  void start_ping(std::string_view payload, Done handler, executor_type ex);
  void start_close(Done handler, executor_type ex);
  void start_write_raw(boost::asio::const_buffer data, DoneBytes handler, executor_type ex);
  void start_read_some_raw(boost::asio::mutable_buffer data, DoneBytes handler, executor_type ex);

  // the TLS context, which must outlive the stream built on it
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::websocket
