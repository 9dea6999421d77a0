// The WebSocket server: accept loop with its connection limit, the
// handshake with its Origin rule, and per connection three coroutines on
// one strand: the connection loop (authentication, then one request at a
// time), the writer that alone drains the outbound queue onto the socket,
// and the forwarder that filters the event channel into that queue.
//
// The writer is what keeps a connection from waiting on itself: the loop
// queues its answers (a replay may queue a thousand) and the forwarder its
// events, and both only ever wait for the socket to take frames, never for
// the loop to come round and write them.

#include "ws_server/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "bridge/bridge.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/until_cancelled.h"
#include "state/daemon_state.h"
#include "events/event_bus.h"
#include "ws_server/subscriptions.h"

namespace corvanta::daemon::ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::ws_server"); }

// The library's limits, stated rather than inherited.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::size_t kWriteBufferBytes = 128 * 1024;

using WebSocket = websocket::stream<beast::tcp_stream>;
using OutboundSender = runtime::BoundedSender<std::string>;
using OutboundReceiver = runtime::QueueReceiver<std::string>;

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "<unknown>";
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// One connection's shared parts: the loop, the writer and the forwarder
// each hold it, so whichever ends last lets it go.
struct Connection {
  Connection(tcp::socket socket, std::string peer_) : ws(std::move(socket)), peer(std::move(peer_)) {}
  WebSocket ws;
  const std::string peer;
  // Cancelled when any of the three ends the connection.
  runtime::CancellationToken stop;

  // Cancels the other coroutines and closes the socket; on the strand.
  void close() {
    stop.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

// One text frame: a message serialized, or nothing when it cannot be.
std::optional<std::string> serialize(std::string id, protocol::WsPayload payload,
                                     std::optional<std::uint64_t> seq = std::nullopt) {
  protocol::WsMessage msg{std::move(id), std::move(payload), seq};
  auto text = protocol::write_ws_message(msg);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The writer: the only consumer of the outbound queue and, after
// authentication, the only writer of frames.
template <class Guard>
asio::awaitable<void> write_frames(std::shared_ptr<Connection> c, OutboundReceiver rx, std::shared_ptr<Guard> /*held while running*/) {
  for (;;) {
    auto recv_op = rx.recv();
    auto next = co_await runtime::until_cancelled(std::move(recv_op), c->stop);
    if (!next || !*next) break;
    const std::string& frame = **next;
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // the client is gone or stuck: the loop sees its socket close
      c->close();
      break;
    }
  }
}

// The forwarder: every event of the channel that passes the subscriptions,
// with a fresh id and no seq.
template <class Guard>
asio::awaitable<void> forward_events(std::shared_ptr<Connection> c, events::EventReceiver rx,
                                     std::shared_ptr<SubscriptionSet> subscriptions, OutboundSender out,
                                     std::shared_ptr<Guard> /*held while running*/) {
  for (;;) {
    auto recv_op = rx.recv();
    auto got = co_await runtime::until_cancelled(std::move(recv_op), c->stop);
    if (!got) co_return;
    auto& r = *got;
    if (r.status == runtime::RecvStatus::lagged) {
      lg().warn("[WS:{}] Event channel lagged by {} — some events dropped", c->peer, r.missed);
      continue;
    }
    if (r.status == runtime::RecvStatus::closed) co_return;
    if (!r.value) continue;
    const Subscriptions subs = subscriptions->snapshot();
    if (!event_matches_subscriptions(*r.value, subs)) continue;
    auto frame = serialize(crypto::new_uuid(), std::move(*r.value));
    if (!frame) continue;
    auto send_op = out.send(std::move(*frame));
    auto sent = co_await runtime::until_cancelled(std::move(send_op), c->stop);
    if (!sent || !*sent) co_return;
  }
}

bool visible_ascii(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool origin_admitted(std::string_view origin) {
  if (origin.empty() || !visible_ascii(origin)) return false;
  for (const char* admitted : kAdmittedOrigins) {
    if (origin == admitted) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

struct WsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io_, std::shared_ptr<const auth::AuthConfig> auth_, std::shared_ptr<DaemonState> state_,
       Router router_, ServerLimits limits_)
      : io(io_),
        auth(std::move(auth_)),
        state(std::move(state_)),
        router(router_ ? std::move(router_) : Router(&bridge::route_request)),
        limits(limits_),
        acceptor(asio::make_strand(io_)) {}

  asio::io_context& io;
  std::shared_ptr<const auth::AuthConfig> auth;
  std::shared_ptr<DaemonState> state;
  Router router;
  ServerLimits limits;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<std::size_t> active{0};
  std::atomic<bool> stopped{false};

  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // Coroutines of connections still running (loop, writer, forwarder).
  std::size_t tasks = 0;
  std::condition_variable tasks_done;

  // Counts one coroutine for wait_stopped() as long as it lives.
  struct TaskGuard {
    explicit TaskGuard(std::shared_ptr<Impl> impl_) : impl(std::move(impl_)) {
      std::lock_guard lock(impl->mutex);
      ++impl->tasks;
    }
    ~TaskGuard() {
      std::lock_guard lock(impl->mutex);
      if (--impl->tasks == 0) impl->tasks_done.notify_all();
    }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    std::shared_ptr<Impl> impl;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection_task(std::shared_ptr<Connection> c, std::uint64_t id);
  asio::awaitable<std::optional<std::string>> handle_connection(std::shared_ptr<Connection> c);
  asio::awaitable<bool> handshake(Connection& c);
  asio::awaitable<bool> handle_text(Connection& c, const std::string& text, SubscriptionSet& subscriptions,
                                    const OutboundSender& out);
};

asio::awaitable<void> WsServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto strand = asio::make_strand(io);
    auto [ec, accepted] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (stopped.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      lg().error("Accept error: {}", ec.message());
      continue;
    }
    tcp::socket socket(std::move(accepted));  // keeps its strand as executor
    std::string peer = peer_text(socket);
    // only this loop adds, so the count cannot pass the limit between the
    // read and the addition
    const std::size_t n = active.load();
    if (n >= limits.max_connections) {
      lg().warn("Rejecting connection from {} — limit reached ({}/{})", peer, n, limits.max_connections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    lg().info("New connection from {} ({}/{})", peer, n + 1, limits.max_connections);
    active.fetch_add(1);
    auto c = std::make_shared<Connection>(std::move(socket), std::move(peer));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      connections.emplace(id, c);
    }
    auto ex = c->ws.get_executor();
    asio::co_spawn(ex, run_connection_task(c, id), asio::detached);
  }
}

asio::awaitable<void> WsServer::Impl::run_connection_task(std::shared_ptr<Connection> c, std::uint64_t id) {
  TaskGuard guard(shared_from_this());
  // the slot goes back on every way out, exceptions included
  struct Release {
    Impl& impl;
    std::uint64_t id;
    ~Release() {
      {
        std::lock_guard lock(impl.mutex);
        impl.connections.erase(id);
      }
      impl.active.fetch_sub(1);
    }
  } release{*this, id};

  std::optional<std::string> error;
  try {
    auto connection_op = handle_connection(c);
    error = co_await std::move(connection_op);
  } catch (const std::exception& e) {
    error = e.what();
  }
  c->close();
  if (error) lg().error("Connection error from {}: {}", c->peer, *error);
}

// The upgrade request, read here so that its Origin can be looked at; the
// library then checks it and writes the 101 answer. False when the
// handshake failed (error logged by the caller through the exception).
asio::awaitable<bool> WsServer::Impl::handshake(Connection& c) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(beast::get_lowest_layer(c.ws), buffer, parser, tuple);
  if (rec) throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", rec.message()));
  const auto& req = parser.get();

  std::optional<std::string> allow;
  if (auto it = req.find(http::field::origin); it != req.end() && origin_admitted(it->value())) {
    allow = std::string(it->value());
  }
  auto decorate = [allow](websocket::response_type& res) {
    if (allow) res.set(http::field::access_control_allow_origin, *allow);
  };
  c.ws.set_option(websocket::stream_base::decorator(decorate));
  lg().debug("WebSocket handshake from {}: {}", std::string_view(req.target()), std::string_view(req.method_string()));

  auto [aec] = co_await c.ws.async_accept(req, tuple);
  if (aec) throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", aec.message()));
  co_return true;
}

asio::awaitable<std::optional<std::string>> WsServer::Impl::handle_connection(std::shared_ptr<Connection> cp) {
  Connection& c = *cp;
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto& stream = beast::get_lowest_layer(c.ws);

  // Phase 1: the handshake, bounded so that idle sockets cannot sit on slots.
  stream.expires_after(limits.handshake_timeout);
  try {
    co_await handshake(c);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  stream.expires_never();
  c.ws.read_message_max(kMaxMessageBytes);
  c.ws.write_buffer_bytes(kWriteBufferBytes);
  c.ws.text(true);

  // Phase 2: Authenticate first, within the time limit.
  beast::flat_buffer buffer;
  stream.expires_after(limits.auth_timeout);
  auto [rec, rn] = co_await c.ws.async_read(buffer, tuple);
  stream.expires_never();
  if (rec == beast::error::timeout) {
    lg().warn("Auth timeout from {}", c.peer);
    co_return std::nullopt;
  }
  if (rec == websocket::error::closed || rec == asio::error::eof || rec == asio::error::connection_reset) {
    co_return std::nullopt;
  }
  if (rec) co_return rec.message();
  if (!c.ws.got_text()) co_return std::nullopt;

  const std::string first = beast::buffers_to_string(buffer.data());
  auto msg = protocol::read_ws_message(first);
  if (!msg) co_return msg.error().to_string();

  auto write_direct = [&c](const std::string& frame) -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };

  const auto* request = std::get_if<protocol::WsRequest>(&msg->payload);
  const auto* token = request && request->kind == protocol::RequestKind::Authenticate
                          ? request->get_if<protocol::TokenData>()
                          : nullptr;
  if (!token) {
    auto frame = serialize(msg->id, protocol::error_response(401, "First message must be Authenticate", false));
    if (frame) {
      auto ec = co_await write_direct(*frame);
      if (ec) co_return ec.message();
    }
    co_return std::nullopt;
  }

  std::optional<auth::AuthResult> identity;
  std::string reason;
  try {
    identity = auth::authenticate(*auth, token->token);
  } catch (const auth::AuthError& e) {
    reason = e.what();
  }
  if (!identity) {
    auto frame = serialize(msg->id, protocol::error_response(401, fmt::format("Authentication failed: {}", reason), false));
    if (frame) {
      auto ec = co_await write_direct(*frame);
      if (ec) co_return ec.message();
    }
    lg().warn("Auth failed from {}: {}", c.peer, reason);
    co_return std::nullopt;
  }
  {
    auto frame = serialize(msg->id, protocol::authenticated_response(identity->node_id, identity->scopes));
    if (frame) {
      auto ec = co_await write_direct(*frame);
      if (ec) co_return ec.message();
    }
  }
  lg().info("Client {} authenticated", c.peer);

  // Phase 3: the status event, then the subscription to the event channel,
  // the outbound queue with its writer, and the forwarder.
  {
    // the text-to-speech engine slot joins the state with its subsystem;
    // until then no engine is loaded
    json::Object status;
    status.push_back(json::Member{"available", json::Value(false)});
    status.push_back(json::Member{"port", json::Value(nullptr)});
    protocol::WsEvent event;
    event.kind = protocol::EventKind::KokoroStatusChanged;
    event.data = json::Value(std::move(status));
    auto frame = serialize(crypto::new_uuid(), std::move(event));
    if (frame) (void)co_await write_direct(*frame);  // a failed status write is not fatal
  }
  events::EventReceiver event_rx = state->event_bus->subscribe();
  auto [out, out_rx] = runtime::make_bounded_queue<std::string>(kOutboundQueueCapacity);
  auto subscriptions = std::make_shared<SubscriptionSet>();
  auto ex = co_await asio::this_coro::executor;
  auto writer_guard = std::make_shared<TaskGuard>(shared_from_this());
  auto forwarder_guard = std::make_shared<TaskGuard>(shared_from_this());
  asio::co_spawn(ex, write_frames(cp, std::move(out_rx), std::move(writer_guard)), asio::detached);
  asio::co_spawn(ex, forward_events(cp, std::move(event_rx), subscriptions, out, std::move(forwarder_guard)),
                 asio::detached);

  // Phase 4: one request at a time, in arrival order.
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await c.ws.async_read(buffer, tuple);
    if (ec) {
      if (c.stop.is_cancelled()) break;  // the writer failed, or the server stops
      if (ec == websocket::error::closed || ec == asio::error::eof) {
        lg().info("Client {} disconnected", c.peer);
      } else {
        lg().error("WebSocket error from {}: {}", c.peer, ec.message());
      }
      break;
    }
    if (!c.ws.got_text()) continue;  // binary frames carry nothing for us
    const std::string text = beast::buffers_to_string(buffer.data());
    if (!co_await handle_text(c, text, *subscriptions, out)) break;
  }
  co_return std::nullopt;
}

// Handles one text frame; false once the connection's writer is gone.
asio::awaitable<bool> WsServer::Impl::handle_text(Connection& c, const std::string& text,
                                                  SubscriptionSet& subscriptions, const OutboundSender& out) {
  auto queue = [&c, &out](std::string& frame) -> asio::awaitable<bool> {
    auto send_op = out.send(std::move(frame));
    auto sent = co_await runtime::until_cancelled(std::move(send_op), c.stop);
    co_return sent && *sent;
  };

  auto msg = protocol::read_ws_message(text);
  if (!msg) {
    auto tree = json::parse(text);
    if (!tree) {
      lg().error("Parse error (malformed JSON): {}", msg.error().to_string());
      co_return true;
    }
    std::string id = "unknown";
    std::string kind = "?";
    if (tree->is_object()) {
      if (const json::Value* v = tree->find("id"); v && v->is_string()) id = v->as_string();
      if (const json::Value* p = tree->find("payload"); p && p->is_object()) {
        if (const json::Value* k = p->find("kind"); k && k->is_string()) kind = k->as_string();
      }
    }
    lg().info("[WS:{}] ⚠ Unknown request kind '{}': {}", c.peer, kind, msg.error().to_string());
    auto frame = serialize(id, protocol::error_response(501, fmt::format("Unknown request kind: {}", kind), true));
    if (!frame) co_return true;
    co_return co_await queue(*frame);
  }

  auto* request = std::get_if<protocol::WsRequest>(&msg->payload);
  if (!request) {
    lg().warn("Unexpected payload type from client");
    co_return true;
  }
  const std::string id = msg->id;
  const std::string_view short_id = first_chars(id, 8);
  lg().info("[WS:{}] ← req id={} kind={}", c.peer, short_id, protocol::request_variant_name(request->kind));

  switch (request->kind) {
    case protocol::RequestKind::Subscribe:
    case protocol::RequestKind::Unsubscribe: {
      const bool add = request->kind == protocol::RequestKind::Subscribe;
      if (const auto* data = request->get_if<protocol::ChannelsData>()) {
        if (add) {
          subscriptions.subscribe(data->channels);
        } else {
          subscriptions.unsubscribe(data->channels);
        }
      }
      auto frame = serialize(id, protocol::ok_response(add ? "Subscribed" : "Unsubscribed"));
      if (!frame) co_return true;
      lg().info("[WS:{}] → resp id={} kind=Ok ({})", c.peer, short_id, add ? "Subscribe" : "Unsubscribe");
      co_return co_await queue(*frame);
    }
    case protocol::RequestKind::ResumeEvents: {
      const auto* data = request->get_if<protocol::ResumeEventsData>();
      if (!data) co_return true;
      lg().info("[WS:{}] ResumeEvents session={} last_seq={}", c.peer, data->session_id, data->last_seq);
      events::EventBus& bus = *state->event_bus;
      auto since = bus.events_since(data->last_seq);
      std::string message;
      if (auto* entries = std::get_if<std::vector<events::EventBus::Entry>>(&since)) {
        lg().debug("[WS:{}] Replaying {} missed events", c.peer, entries->size());
        const Subscriptions subs = subscriptions.snapshot();
        for (auto& entry : *entries) {
          if (!event_matches_subscriptions(entry.event, subs)) continue;
          auto frame = serialize(crypto::new_uuid(), std::move(entry.event), entry.seq);
          if (!frame) continue;
          // the writer drains meanwhile, so a long replay only waits for the socket
          if (!co_await queue(*frame)) co_return false;
        }
        message = fmt::format("Replayed up to seq={}", bus.next_seq());
      } else {
        const auto gap = std::get<events::EventBus::Gap>(since);
        lg().warn("[WS:{}] EventGapTooLarge: last_seq={} current_seq={}", c.peer, gap.last_seq, gap.current_seq);
        protocol::WsEvent event;
        event.kind = protocol::EventKind::EventGapTooLarge;
        event.data = protocol::EventGapTooLargeData{gap.last_seq, gap.current_seq};
        bus.publish(std::move(event));
        message = "EventGapTooLarge";
      }
      auto frame = serialize(id, protocol::ok_response(std::move(message)));
      if (!frame) co_return true;
      lg().info("[WS:{}] → resp id={} kind=Ok", c.peer, short_id);
      co_return co_await queue(*frame);
    }
    default:
      break;
  }

  protocol::WsResponse response;
  const auto kind_name = protocol::request_variant_name(request->kind);
  try {
    auto route_op = router(std::move(*request), state);
    response = co_await std::move(route_op);
  } catch (const std::exception& e) {
    // a failing handler costs its request, not the connection
    lg().error("[WS:{}] {} failed: {}", c.peer, kind_name, e.what());
    response = protocol::error_response(500, fmt::format("Internal error: {}", e.what()), true);
  }
  const auto response_kind = protocol::response_variant_name(response.kind);
  auto frame = serialize(id, std::move(response));
  if (!frame) co_return true;
  lg().info("[WS:{}] → resp id={} kind={}", c.peer, short_id, response_kind);
  co_return co_await queue(*frame);
}

WsServer::WsServer(asio::io_context& io, const std::string& ip, std::uint16_t port,
                   std::shared_ptr<const auth::AuthConfig> auth, std::shared_ptr<DaemonState> state, Router router,
                   ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(auth), std::move(state), std::move(router), limits)) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) throw std::invalid_argument(fmt::format("not an IP address: {}", ip));
  const tcp::endpoint ep(address, port);
  auto& acceptor = impl_->acceptor;
  try {
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    throw std::system_error(e.code().value(), std::system_category(), e.code().message());
  }
  impl_->port = acceptor.local_endpoint().port();
}

WsServer::~WsServer() { stop(); }

std::uint16_t WsServer::port() const { return impl_->port; }

void WsServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

void WsServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl->mutex);
    for (auto& [id, weak] : impl->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    c->stop.cancel();  // safe from any thread: wakes the writer and the forwarder
    auto ex = c->ws.get_executor();
    asio::post(ex, [c] { c->close(); });
  }
}

bool WsServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->tasks_done.wait_for(lock, timeout, [this] { return impl_->tasks == 0; });
}

std::size_t WsServer::active_connections() const { return impl_->active.load(); }

}  // namespace corvanta::daemon::ws_server
