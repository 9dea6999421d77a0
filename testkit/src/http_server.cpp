#include "corvanta/testkit/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <variant>

#include "corvanta/http_wire/write.h"

namespace corvanta::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string path_of(std::string_view target) {
  // a request through a proxy carries the whole URL
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// ---- HttpStream ----

bool HttpStream::send(std::string_view chunk) {
  std::unique_lock lock(mutex_);
  if (broken_ || closing_) return false;
  // an empty chunk would read as the end of the body
  if (chunk.empty()) return true;
  queue_.push_back(Item{std::string(chunk), false});
  const std::uint64_t mine = ++queued_;
  if (wake_) wake_();
  cv_.wait(lock, [&] { return written_ >= mine || broken_; });
  return written_ >= mine;
}

void HttpStream::close() {
  std::unique_lock lock(mutex_);
  if (broken_ || closing_) return;
  closing_ = true;
  queue_.push_back(Item{{}, true});
  const std::uint64_t mine = ++queued_;
  if (!opened_) return;  // written once a request attaches
  if (wake_) wake_();
  cv_.wait(lock, [&] { return written_ >= mine || broken_; });
}

bool HttpStream::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return opened_ || broken_; }) && opened_;
}

bool HttpStream::closed() const {
  std::lock_guard lock(mutex_);
  return broken_ || (closing_ && written_ == queued_);
}

std::optional<HttpStream::Item> HttpStream::next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || broken_) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::chrono::steady_clock::time_point HttpStream::last_written_at() const {
  std::lock_guard lock(mutex_);
  return last_written_at_;
}

void HttpStream::written() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  last_written_at_ = now;
  ++written_;
  cv_.notify_all();
}

void HttpStream::fail() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    broken_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
    cv_.notify_all();
  }
  if (wake) wake();
}

bool HttpStream::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void HttpStream::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  opened_ = true;
  wake_ = std::move(wake);
  cv_.notify_all();
}

// ---- HttpServer ----

struct HttpServer::Impl {
  struct StreamRoute {
    HttpHeaders headers;
    StreamHandler handler;                 // runs on a thread of its own, or
    std::shared_ptr<HttpStream> one_shot;  // the test drives this one
  };
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    std::variant<Handler, StreamRoute> action;
  };

  // declared first so that it goes last: pending connections are destroyed
  // with it and hold only their own sockets and streams
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread io_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<HttpRequest> recorded;
  std::vector<std::weak_ptr<HttpStream>> streams;
  std::vector<std::thread> stream_threads;
  bool stopping = false;
  std::uint64_t connections = 0;  // accepted so far; touched by the io thread only

  void add_route(Route r) {
    std::lock_guard lock(mutex);
    std::erase_if(routes,
                  [&](const Route& o) { return o.method == r.method && o.path == r.path && o.prefix == r.prefix; });
    routes.push_back(std::move(r));
  }

  // Takes the route for this request; a one-shot stream route is used up.
  std::optional<Route> find(const HttpRequest& req) {
    std::lock_guard lock(mutex);
    auto matches_method = [&](const Route& r) { return r.method.empty() || r.method == req.method; };
    auto best = routes.end();
    for (auto it = routes.begin(); it != routes.end(); ++it) {
      if (!matches_method(*it)) continue;
      if (!it->prefix && it->path == req.path) {
        best = it;
        break;
      }
      if (it->prefix && req.path.compare(0, it->path.size(), it->path) == 0 &&
          (best == routes.end() || (best->prefix && best->path.size() < it->path.size()))) {
        best = it;
      }
    }
    if (best == routes.end()) return std::nullopt;
    Route found = *best;
    if (auto* s = std::get_if<StreamRoute>(&best->action); s != nullptr && s->one_shot) routes.erase(best);
    return found;
  }

  void record(const HttpRequest& req) {
    std::lock_guard lock(mutex);
    recorded.push_back(req);
    arrived.notify_all();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      net::co_spawn(ioc, session(std::move(socket), ++connections), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket socket, std::uint64_t connection) {
    // a provider's server sends each piece of a streamed answer at once:
    // without this the piece after a small one waits for the client's
    // delayed ACK (some 40 ms), and a benchmark would measure the stand-in
    beast::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (ec) break;
      bhttp::request<bhttp::string_body> msg = parser.release();

      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.path = path_of(req.target);
      for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
      req.body = std::move(msg.body());
      req.connection = connection;
      record(req);

      const bool keep_alive = msg.keep_alive();
      std::optional<Route> route = find(req);
      bool ok = true;
      if (route && std::holds_alternative<StreamRoute>(route->action)) {
        ok = co_await serve_stream(stream, req, msg.version(), keep_alive, std::get<StreamRoute>(route->action));
      } else {
        HttpResponse out;
        if (!route) {
          out = HttpResponse::text(404, "no route for " + req.method + " " + req.path);
        } else {
          try {
            out = std::get<Handler>(route->action)(req);
          } catch (const std::exception& e) {
            out = HttpResponse::text(500, std::string("handler failed: ") + e.what());
          }
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), msg.version()};
        for (const auto& [k, v] : out.headers) res.insert(k, v);
        res.body() = std::move(out.body);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        if (msg.method() == bhttp::verb::head) {
          // the head names the body's length, but no body follows
          bhttp::response_serializer<bhttp::string_body> serializer{res};
          auto [wec, wn] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
          ok = !wec;
        } else {
          auto [wec, wn] = co_await http_wire::write_answer(stream, res);
          ok = !wec;
        }
      }
      if (!ok || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Sends the head, then whatever the stream is given, until it closes.
  // False when the connection broke.
  net::awaitable<bool> serve_stream(beast::tcp_stream& stream, const HttpRequest& req, unsigned version,
                                    bool keep_alive, const StreamRoute& route) {
    std::shared_ptr<HttpStream> s = route.one_shot ? route.one_shot : std::make_shared<HttpStream>();
    {
      std::lock_guard lock(mutex);
      if (stopping) co_return false;
      if (!route.one_shot) streams.push_back(s);
    }
    bhttp::response<bhttp::empty_body> res{bhttp::status::ok, version};
    for (const auto& [k, v] : route.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    if (hec) {
      s->fail();
      co_return false;
    }

    auto signal = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
    s->attach([this, signal] { net::post(ioc, [signal] { signal->cancel(); }); });
    if (route.handler) {
      std::lock_guard lock(mutex);
      // a server that is stopping has joined its handlers already: one
      // started now would outlive it, and the test state it reaches
      if (stopping) {
        s->fail();
        co_return false;
      }
      stream_threads.emplace_back([handler = route.handler, req, s] {
        try {
          handler(req, *s);
        } catch (...) {
          // a failing handler still ends its response
        }
        s->close();
      });
    }

    for (;;) {
      std::optional<HttpStream::Item> item = s->next();
      if (!item) {
        if (s->broken()) co_return false;
        // nothing between next() and this wait runs on the io thread, so a
        // wake posted after next() looked cannot be missed
        co_await signal->async_wait(use_tuple);
        continue;
      }
      if (item->last) {
        auto [ec, n] = co_await net::async_write(stream.socket(), bhttp::make_chunk_last(), use_tuple);
        if (ec) {
          s->fail();
          co_return false;
        }
        s->written();
        co_return true;
      }
      auto [ec, n] = co_await net::async_write(stream.socket(), bhttp::make_chunk(net::buffer(item->data)), use_tuple);
      if (ec) {
        s->fail();
        co_return false;
      }
      s->written();
    }
  }
};

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->io_thread = std::thread([this] { impl_->ioc.run(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  std::vector<std::weak_ptr<HttpStream>> streams;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    streams.swap(impl_->streams);
  }
  // break every stream first: their handlers return once send() fails
  for (auto& weak : streams) {
    if (auto s = weak.lock()) s->fail();
  }
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->stream_threads);
  }
  for (auto& t : threads) t.join();
  impl_->ioc.stop();
  impl_->io_thread.join();
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(std::string method, std::string path, HttpResponse response) {
  impl_->add_route({std::move(method), std::move(path), false,
                    Handler([response = std::move(response)](const HttpRequest&) { return response; })});
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  impl_->add_route({std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
  impl_->add_route({std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::route_stream(std::string method, std::string path, HttpHeaders headers, StreamHandler handler) {
  impl_->add_route(
      {std::move(method), std::move(path), false, Impl::StreamRoute{std::move(headers), std::move(handler), {}}});
}

std::shared_ptr<HttpStream> HttpServer::stream(std::string method, std::string path, HttpHeaders headers) {
  auto s = std::make_shared<HttpStream>();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->streams.push_back(s);
  }
  impl_->add_route({std::move(method), std::move(path), false, Impl::StreamRoute{std::move(headers), {}, s}});
  return s;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace corvanta::testkit
