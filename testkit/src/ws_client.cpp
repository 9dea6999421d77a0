#include "corvanta/testkit/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvanta::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // permessage-deflate is never offered nor accepted here: a stream built without it instantiates none of its compression code
  websocket::stream<beast::tcp_stream, false> ws{io};
  beast::flat_buffer buffer;
  websocket::response_type answer;
  asio::steady_timer gate{io};
  // keeps the I/O thread running after the server closed, until we go away
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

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
      gate.expires_at(asio::steady_timer::time_point::max());
      gate.async_wait([self = shared_from_this()](boost::system::error_code) { self->read_next(); });
      return;
    }
    ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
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
        self->frames.push_back(WsClient::Stamped{beast::buffers_to_string(self->buffer.data()), at});
        self->cv.notify_all();
      }
      self->buffer.clear();
      self->read_next();
    });
  }

  // Runs fn on the I/O thread and waits for the error it reports.
  boost::system::error_code run(std::function<void(std::function<void(boost::system::error_code)>)> fn) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto result = done->get_future();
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
  auto& stream = beast::get_lowest_layer(impl.ws);
  stream.expires_after(std::chrono::seconds(20));
  boost::system::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("WebSocket connect failed: " + ec.message());
  stream.socket().set_option(tcp::no_delay(true), ec);
  auto headers = options.headers;
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  impl.ws.handshake(impl.answer, "127.0.0.1:" + std::to_string(port), options.target, ec);
  if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
  stream.expires_never();
  impl.ws.read_message_max(128 * 1024 * 1024);  // above anything the daemon sends
  impl.ws.auto_fragment(options.fragment_bytes != 0);
  if (options.fragment_bytes != 0) impl.ws.write_buffer_bytes(options.fragment_bytes);
  impl.ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(impl.mutex);
    ++impl.pongs;
    impl.cv.notify_all();
  });
  impl.read_next();
  impl.thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    impl->stopping = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl->ws).close();
    impl->gate.cancel();
    impl->work.reset();
  });
  impl->thread.join();
}

std::optional<std::string> WsClient::handshake_header(const std::string& name) const {
  auto it = impl_->answer.find(name);
  if (it == impl_->answer.end()) return std::nullopt;
  return std::string(it->value());
}

void WsClient::send_text(const std::string& text) {
  auto impl = impl_;
  auto ec = impl->run([impl, text](auto done) {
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
    before = impl_->pongs;
  }
  auto impl = impl_;
  auto ec = impl->run([impl, payload](auto done) {
    impl->ws.async_ping(websocket::ping_data(payload.c_str()), [done](boost::system::error_code ec) { done(ec); });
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
  impl->run([impl](auto done) {
    impl->ws.async_close(websocket::close_code::normal, [done](boost::system::error_code ec) { done(ec); });
  });
  wait_closed(std::chrono::seconds(5));
}

}  // namespace corvanta::testkit
