/*
 * Runs a scripted WebSocket peer on loopback, plain or with TLS, for tests to connect to. One io
 * thread accepts connections, records their opening requests and queues the text messages it
 * reads, while the test's thread waits for these on a condition variable. Commands go the other
 * way: they are posted to the io thread and act on the latest connection, so a test should see
 * wait_connections succeed before it sends. Requests, end marks and text frames are shared under
 * one mutex; the connections themselves belong to the io thread.
 */
#include "corvanta/testkit/ws_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvanta/websocket/stream.h"

namespace corvanta::testkit {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Coroutines and posted work refer to the Impl by plain pointer: the io
// thread is joined, and what is still queued is destroyed, before it goes.
struct WsPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<ssl::context> tls;
  Options options;
  std::thread thread;

  // Guards requests, ended and frames. The waiters share cv though they wait for different things,
  // so changes are told with notify_all.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::string> requests;
  // Has one entry per request, at the same index; both lists only grow, so an index stays good.
  std::vector<bool> ended;
  std::deque<std::string> frames;
  // One accepted connection; every member is used on the io thread.
  struct Conn : std::enable_shared_from_this<Conn> {
    websocket::Stream ws;
    std::deque<std::pair<std::string, bool>> outgoing;
    bool writing = false;
    Impl* owner = nullptr;
    std::size_t index = 0;  // its place in requests and ended
    std::array<char, 4096> discarded{};
    Conn(tcp::socket socket, std::shared_ptr<ssl::context> tls) : ws(std::move(socket), std::move(tls)) {}

    void send(std::string data, bool binary) {
      outgoing.emplace_back(std::move(data), binary);
      if (!writing) write_next();
    }
    // Writes the queue one message at a time: each completion pops the front and starts the next.
    // With two quick sends, the first starts a write and the second only joins the queue, since
    // writing is already true.
    void write_next() {
      if (outgoing.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.binary(outgoing.front().second);
      // The buffer points into the front of the queue, which must stay until the handler pops it;
      // emplace_back on a deque leaves it in place. The handler's shared pointer keeps the Conn
      // alive meanwhile.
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
    void ping() {
      ws.async_ping("", [self = this->shared_from_this()](boost::system::error_code) {});
    }
    void close() {
      ws.async_close([self = this->shared_from_this()](boost::system::error_code) {});
    }
    void drop() {
      boost::system::error_code ignored;
      ws.socket().shutdown(tcp::socket::shutdown_both, ignored);
      ws.socket().close(ignored);
    }
    void close_frame_only() {
      // FIN and opcode 8, an unmasked payload of two bytes: status 1000
      static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xe8};
      ws.async_write_raw(asio::buffer(kClose),
                         [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                           if (!ec) self->discard_until_end();
                         });
    }
    // Reads what the other side sends (its Close answer) below the
    // WebSocket layer, answering nothing, until it ends the connection.
    void discard_until_end() {
      ws.async_read_some_raw(asio::buffer(discarded),
                             [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                               if (ec) {
                                 self->owner->mark_ended(self->index);
                                 return;
                               }
                               self->discard_until_end();
                             });
    }
  };
  std::vector<std::shared_ptr<Conn>> connections;  // io thread only

  void mark_ended(std::size_t index) {
    std::lock_guard lock(mutex);
    ended[index] = true;
    cv.notify_all();
  }

  // A connection is counted only after the WebSocket accept, so one whose handshake fails ends
  // here and wait_connections never sees it.
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    boost::system::error_code ec;
    // with TLS, its handshake comes first
    if (conn->ws.is_tls()) {
      co_await conn->ws.async_tls_handshake(true, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // the opening request as it came, then handed to the WebSocket accept
    std::string raw;
    co_await conn->ws.async_accept_keeping_request(raw, asio::redirect_error(asio::use_awaitable, ec));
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
    // Its end mark then stays false unless close_frame_only starts the raw reads that notice the
    // end.
    if (!options.reading) co_return;  // the connection stays open, unread
    std::string message;
    for (;;) {
      co_await conn->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (conn->ws.got_text()) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(message));
        cv.notify_all();
      }
    }
    mark_ended(index);
  }

  // Gives each connection its own coroutine, so a slow handshake does not hold up the next accept.
  // Closing the acceptor makes the pending accept fail, which ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(std::move(socket), tls);
      asio::co_spawn(io, serve(std::move(conn)), asio::detached);
    }
  }

  // Runs fn with the latest connection on the io thread.
  void on_latest(std::function<void(Conn&)> fn) {
    // Returns before fn has run. The latest connection is picked when the task runs, and with none
    // yet the task does nothing.
    asio::post(io, [self = this, fn = std::move(fn)] {
      if (!self->connections.empty()) fn(*self->connections.back());
    });
  }
};

WsPeer::WsPeer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_pem.empty()) {
    impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  // The socket is bound and listening before the thread starts: clients can connect once the
  // constructor returns, and a port already taken throws here.
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before run(), which would return at once if it had no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

WsPeer::~WsPeer() {
  // Closing is done on the io thread, which owns the connections; stop() then makes run() return
  // even with work pending, so the join can finish.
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

// Takes the oldest text message, whichever connection it came on; binary ones are read but not
// queued.
std::optional<std::string> WsPeer::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

void WsPeer::send_text(std::string text) {
  impl_->on_latest([text = std::move(text)](Impl::Conn& c) mutable { c.send(std::move(text), false); });
}
void WsPeer::send_binary(std::string bytes) {
  impl_->on_latest([bytes = std::move(bytes)](Impl::Conn& c) mutable { c.send(std::move(bytes), true); });
}
void WsPeer::ping() {
  impl_->on_latest([](Impl::Conn& c) { c.ping(); });
}
void WsPeer::close() {
  impl_->on_latest([](Impl::Conn& c) { c.close(); });
}
void WsPeer::drop() {
  impl_->on_latest([](Impl::Conn& c) { c.drop(); });
}
void WsPeer::close_frame_only() {
  // The read loop in serve and discard_until_end would otherwise both take bytes from the same
  // socket.
  if (impl_->options.reading) throw std::logic_error("close_frame_only needs a peer that does not read");
  impl_->on_latest([](Impl::Conn& c) { c.close_frame_only(); });
}

bool WsPeer::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Looks at the last entry on each wake-up, so a connection accepted during the wait takes the
  // place of the one before it.
  return impl_->cv.wait_for(lock, limit, [&] { return !impl_->ended.empty() && impl_->ended.back(); });
}

bool WsPeer::wait_ended(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // An index with no connection yet is waited for, not refused.
  return impl_->cv.wait_for(lock, limit, [&] { return index < impl_->ended.size() && impl_->ended[index]; });
}

}  // namespace corvanta::testkit
