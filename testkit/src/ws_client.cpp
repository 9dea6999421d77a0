#include "corvanta/testkit/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvanta/websocket/stream.h"

namespace corvanta::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  websocket::Stream ws{io.get_executor()};
  std::string message;
  asio::steady_timer gate{io};
  // keeps the I/O thread running after the server closed, until we go away
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  // Guards frames, closed and pongs, which both threads use. paused needs no lock: after the
  // constructor only the I/O thread touches it.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<WsClient::Stamped> frames;
  bool closed = false;
  bool paused = false;
  std::size_t pongs = 0;

  bool stopping = false;  // on the I/O thread only

  void read_next() {
    if (stopping) return;
    if (paused) {
      // The wait has no end of its own; a cancel from resume_reading or the destructor wakes it,
      // so the error code is ignored and read_next looks at the flags again.
      gate.expires_at(asio::steady_timer::time_point::max());
      gate.async_wait([self = shared_from_this()](boost::system::error_code) { self->read_next(); });
      return;
    }
    ws.async_read(message, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex);
        self->closed = true;
        self->cv.notify_all();
        return;
      }
      if (self->ws.got_text()) {
        // taken here, on the reading thread, before the hand-over to the test
        const auto at = std::chrono::steady_clock::now();
        std::lock_guard lock(self->mutex);
        self->frames.push_back(WsClient::Stamped{std::move(self->message), at});
        self->cv.notify_all();
      }
      self->read_next();
    });
  }

  // Runs fn on the I/O thread and waits for the error it reports.
  boost::system::error_code run(std::function<void(std::function<void(boost::system::error_code)>)> fn) {
    // Shared with the callback, so that a completion after the timeout still has a promise to set.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto result = done->get_future();
    // fn runs on the I/O thread, so calling run from that thread would block the very thread it
    // waits for.
    asio::post(io, [fn = std::move(fn), done] { fn([done](boost::system::error_code ec) { done->set_value(ec); }); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return asio::error::timed_out;
    }
    return result.get();
  }
};

WsClient::WsClient(std::uint16_t port, Options options) : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  impl.paused = options.paused;
  impl.ws.expires_after(std::chrono::seconds(20));
  boost::system::error_code ec;
  // Until the thread starts nothing else touches impl, so this setup needs no lock, and a failure
  // can throw with no thread to join.
  impl.ws.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("WebSocket connect failed: " + ec.message());
  impl.ws.socket().set_option(tcp::no_delay(true), ec);
  impl.ws.request_headers(false, options.headers);
  impl.ws.handshake("127.0.0.1:" + std::to_string(port), options.target, ec);
  if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
  impl.ws.expires_never();
  impl.ws.read_message_max(128 * 1024 * 1024);  // above anything the daemon sends
  impl.ws.auto_fragment(options.fragment_bytes != 0);
  if (options.fragment_bytes != 0) impl.ws.write_buffer_bytes(options.fragment_bytes);
  // Captures a plain reference: ws is part of Impl, and a shared_ptr stored inside it would keep
  // Impl alive for ever.
  impl.ws.control_callback([&impl](websocket::Control kind, std::string_view) {
    if (kind != websocket::Control::pong) return;
    std::lock_guard lock(impl.mutex);
    ++impl.pongs;
    impl.cv.notify_all();
  });
  impl.read_next();
  impl.thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() {
  auto impl = impl_;
  // Posted because the socket is in use on the I/O thread. stopping is set first so that the
  // reader woken by gate.cancel() returns, and dropping work lets run() end once the last handler
  // is done, which join waits for.
  asio::post(impl->io, [impl] {
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->ws.socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl->ws.close_transport();
    impl->gate.cancel();
    impl->work.reset();
  });
  impl->thread.join();
}

std::optional<std::string> WsClient::handshake_header(const std::string& name) const {
  return impl_->ws.response_header(name);
}

void WsClient::send_text(const std::string& text) {
  auto impl = impl_;
  auto ec = impl->run([impl, text](auto done) {
    // asio::buffer does not copy, so the write handler holds the string until the write is over.
    auto owned = std::make_shared<std::string>(text);
    impl->ws.text(true);
    impl->ws.async_write(asio::buffer(*owned), [owned, done](boost::system::error_code ec, std::size_t) { done(ec); });
  });
  if (ec) throw std::runtime_error("WebSocket write failed: " + ec.message());
}

void WsClient::send_binary(const std::string& bytes) {
  auto impl = impl_;
  auto ec = impl->run([impl, bytes](auto done) {
    auto owned = std::make_shared<std::string>(bytes);
    impl->ws.binary(true);
    impl->ws.async_write(asio::buffer(*owned), [impl, owned, done](boost::system::error_code ec, std::size_t) {
      impl->ws.text(true);
      done(ec);
    });
  });
  if (ec) throw std::runtime_error("WebSocket write failed: " + ec.message());
}

bool WsClient::ping(const std::string& payload, std::chrono::milliseconds timeout) {
  std::size_t before = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // Read before the ping goes out, so a pong that arrives before the wait below starts still
    // counts.
    before = impl_->pongs;
  }
  auto impl = impl_;
  auto ec = impl->run([impl, payload](auto done) {
    impl->ws.async_ping(std::string_view(payload), [done](boost::system::error_code ec) { done(ec); });
  });
  if (ec) return false;
  std::unique_lock lock(impl_->mutex);
  // a connection that ends answers no ping: no use waiting out the limit
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs > before || impl_->closed; });
  return impl_->pongs > before;
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  auto f = receive_stamped(timeout);
  if (!f) return std::nullopt;
  return std::move(f->text);
}

std::optional<WsClient::Stamped> WsClient::receive_stamped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; });
  // Frames queued before the connection ended are still handed out; nullopt comes back only when
  // the queue is empty.
  if (impl_->frames.empty()) return std::nullopt;
  Stamped f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

void WsClient::pause_reading() {
  auto impl = impl_;
  // A read already under way still delivers its message; the pause holds from the next read_next.
  // No close is noticed while paused, as closed is set by a read.
  asio::post(impl->io, [impl] { impl->paused = true; });
}

void WsClient::resume_reading() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    impl->paused = false;
    impl->gate.cancel();
  });
}

void WsClient::close() {
  auto impl = impl_;
  // The error is ignored; the wait that follows gives the reading loop up to 5 seconds to see the
  // connection end.
  impl->run([impl](auto done) { impl->ws.async_close([done](boost::system::error_code ec) { done(ec); }); });
  wait_closed(std::chrono::seconds(5));
}

}  // namespace corvanta::testkit
