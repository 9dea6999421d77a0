#include "corvanta/testkit/ws_peer.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvanta::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection; every member is used on the io thread. Its
// stream has no permessage-deflate, which is never offered nor accepted
// here: a stream built without it instantiates none of its compression code.
struct Connection {
  virtual ~Connection() = default;
  virtual void send(std::string data, bool binary) = 0;
  virtual void ping() = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual void close_frame_only() = 0;
};

}  // namespace

// Coroutines and posted work refer to the Impl by plain pointer: the io
// thread is joined, and what is still queued is destroyed, before it goes.
struct WsPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Options options;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::string> requests;
  std::vector<bool> ended;
  std::deque<std::string> frames;
  std::vector<std::shared_ptr<Connection>> connections;  // io thread only

  template <class Ws>
  struct Conn : Connection, std::enable_shared_from_this<Conn<Ws>> {
    Ws ws;
    std::deque<std::pair<std::string, bool>> outgoing;
    bool writing = false;
    Impl* owner = nullptr;
    std::size_t index = 0;  // its place in requests and ended
    std::array<char, 4096> discarded{};
    template <class... A>
    explicit Conn(A&&... a) : ws(std::forward<A>(a)...) {}

    void send(std::string data, bool binary) override {
      outgoing.emplace_back(std::move(data), binary);
      if (!writing) write_next();
    }
    void write_next() {
      if (outgoing.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.binary(outgoing.front().second);
      ws.async_write(asio::buffer(outgoing.front().first),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->outgoing.pop_front();
                       if (ec) {
                         self->outgoing.clear();
                         self->writing = false;
                         return;
                       }
                       self->write_next();
                     });
    }
    void ping() override {
      ws.async_ping({}, [self = this->shared_from_this()](boost::system::error_code) {});
    }
    void close() override {
      ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](boost::system::error_code) {});
    }
    void drop() override {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }
    void close_frame_only() override {
      // FIN and opcode 8, an unmasked payload of two bytes: status 1000
      static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xe8};
      asio::async_write(ws.next_layer(), asio::buffer(kClose),
                        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (!ec) self->discard_until_end();
                        });
    }
    // Reads what the other side sends (its Close answer) below the
    // WebSocket layer, answering nothing, until it ends the connection.
    void discard_until_end() {
      ws.next_layer().async_read_some(asio::buffer(discarded),
                                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                        if (ec) {
                                          self->owner->mark_ended(self->index);
                                          return;
                                        }
                                        self->discard_until_end();
                                      });
    }
  };

  void mark_ended(std::size_t index) {
    std::lock_guard lock(mutex);
    ended[index] = true;
    cv.notify_all();
  }

  template <class Ws, class Raw>
  asio::awaitable<void> serve(std::shared_ptr<Conn<Ws>> conn, Raw& raw_stream) {
    // the opening request as it came, then handed to the WebSocket accept
    asio::streambuf head;
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(raw_stream, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string raw(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
    http::request_parser<http::empty_body> parser;
    parser.put(asio::buffer(raw), ec);
    if (ec || !parser.is_header_done()) co_return;
    co_await conn->ws.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      requests.push_back(raw);
      ended.push_back(false);
      index = requests.size() - 1;
      conn->owner = this;
      conn->index = index;
      connections.push_back(conn);
      cv.notify_all();
    }
    if (!options.reading) co_return;  // the connection stays open, unread
    beast::flat_buffer buffer;
    for (;;) {
      co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (conn->ws.got_text()) {
        std::lock_guard lock(mutex);
        frames.push_back(beast::buffers_to_string(buffer.data()));
        cv.notify_all();
      }
      buffer.clear();
    }
    mark_ended(index);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;
        auto conn = std::make_shared<Conn<Ws>>(beast::tcp_stream(std::move(socket)), *tls);
        asio::co_spawn(
            io,
            [self = this, conn]() -> asio::awaitable<void> {
              boost::system::error_code ec;
              co_await conn->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                             asio::redirect_error(asio::use_awaitable, ec));
              if (ec) co_return;
              co_await self->serve(conn, conn->ws.next_layer());
            },
            asio::detached);
      } else {
        using Ws = websocket::stream<beast::tcp_stream, false>;
        auto conn = std::make_shared<Conn<Ws>>(std::move(socket));
        asio::co_spawn(
            io,
            [self = this, conn]() -> asio::awaitable<void> {
              co_await self->serve(conn, beast::get_lowest_layer(conn->ws));
            },
            asio::detached);
      }
    }
  }

  // Runs fn with the latest connection on the io thread.
  void on_latest(std::function<void(Connection&)> fn) {
    asio::post(io, [self = this, fn = std::move(fn)] {
      if (!self->connections.empty()) fn(*self->connections.back());
    });
  }
};

WsPeer::WsPeer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_pem.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

WsPeer::~WsPeer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& c : impl->connections) c->drop();
    impl->connections.clear();
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t WsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsPeer::url(std::string_view target) const {
  return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) + std::string(target);
}

std::vector<std::string> WsPeer::upgrade_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool WsPeer::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

std::optional<std::string> WsPeer::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

void WsPeer::send_text(std::string text) {
  impl_->on_latest([text = std::move(text)](Connection& c) mutable { c.send(std::move(text), false); });
}
void WsPeer::send_binary(std::string bytes) {
  impl_->on_latest([bytes = std::move(bytes)](Connection& c) mutable { c.send(std::move(bytes), true); });
}
void WsPeer::ping() {
  impl_->on_latest([](Connection& c) { c.ping(); });
}
void WsPeer::close() {
  impl_->on_latest([](Connection& c) { c.close(); });
}
void WsPeer::drop() {
  impl_->on_latest([](Connection& c) { c.drop(); });
}
void WsPeer::close_frame_only() {
  if (impl_->options.reading) throw std::logic_error("close_frame_only needs a peer that does not read");
  impl_->on_latest([](Connection& c) { c.close_frame_only(); });
}

bool WsPeer::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return !impl_->ended.empty() && impl_->ended.back(); });
}

bool WsPeer::wait_ended(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return index < impl_->ended.size() && impl_->ended[index]; });
}

}  // namespace corvanta::testkit
