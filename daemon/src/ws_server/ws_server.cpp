// The WebSocket server: the accept loop with its connection limit, the
// handshake with its Origin rule, and per connection the connection loop
// (authentication, then one request at a time). Beside the loop, on the
// connection's strand, run its writer and stall watch (connection.h), which
// alone drain the outbox (outbox.h) onto the socket; one fan-out for the
// whole server (fan_out.h) reads the event channel and hands each
// connection whose subscriptions an event passes its frame (frames.h).
//
// The writer is what keeps a connection from waiting on itself: the loop
// queues its answers (a replay may queue a thousand) and the fan-out its
// events, and neither waits for the loop to come round and write them; the
// fan-out never waits at all.
//
// What one connection may make the daemon hold is bounded: the first
// message (before Authenticate) is small, frames and messages have their
// limits, the outbound queue drops its oldest events past its bounds, and
// a socket that accepts no byte of a pending write is closed after the
// write stall time.

#include "ws_server/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/error.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tts/engine.h"
#include "events/event_bus.h"
#include "handlers/terminals/terminals.h"
#include "dap_manager/dap_manager.h"
#include "pty_manager/pty_manager.h"
#include "routing/router.h"
#include "state/daemon_state.h"
#include "ws_server/connection.h"
#include "ws_server/fan_out.h"
#include "ws_server/subscriptions.h"

namespace corvanta::daemon::ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& lg() { return server_log(); }

// The upgrade request's head (request line and headers).
constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "<unknown>";
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Reads the upgrade request's head off the socket without taking a byte
// beyond it: what the client sent in the same write (an Authenticate, say)
// stays in the socket for the WebSocket reads. Each look peeks at what has
// arrived and takes only the bytes up to the blank line that ends the head.
asio::awaitable<std::string> read_request_head(tcp::socket& socket) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  std::string head;
  std::string seen(kMaxRequestHeadBytes, '\0');
  for (;;) {
    auto [pec, n] = co_await socket.async_receive(asio::buffer(seen), tcp::socket::message_peek, tuple);
    if (pec) throw boost::system::system_error(pec);
    if (n == 0) throw boost::system::system_error(asio::error::eof);
    // the end may straddle what was taken before and what is seen now
    const std::size_t carry = std::min<std::size_t>(head.size(), 3);
    const std::string window = head.substr(head.size() - carry) + seen.substr(0, n);
    const std::size_t end = window.find("\r\n\r\n");
    const std::size_t take = end == std::string::npos ? n : end + 4 - carry;
    std::string chunk(take, '\0');
    auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(chunk), tuple);
    if (rec) throw boost::system::system_error(rec);
    head += chunk;
    if (end != std::string::npos) co_return head;
    if (head.size() >= kMaxRequestHeadBytes) throw std::runtime_error("upgrade request head too large");
  }
}

// One text frame: a message serialized, or nothing when it cannot be.
std::optional<std::string> serialize(std::string id, protocol::WsPayload payload,
                                     std::optional<std::uint64_t> seq = std::nullopt) {
  protocol::WsMessage msg{std::move(id), std::move(payload), seq};
  auto text = protocol::write_ws_message(msg);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Runs one of a connection's coroutines so that what it did not expect
// ends that connection only, logged with the client's address.
template <class Guard>
asio::awaitable<void> contained(std::shared_ptr<Connection> c, const char* role, asio::awaitable<void> task,
                                std::shared_ptr<Guard> /*held while running*/) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    lg().error("Connection {} of {} failed: {}", role, c->peer, e.what());
    c->close();
  } catch (...) {
    lg().error("Connection {} of {} failed", role, c->peer);
    c->close();
  }
}

// Makes room in `pool` (oldest first) for one more below `bound`: the
// longest waiting that is still open is taken out and returned, to be
// closed by close_for_room. Under the server's mutex.
std::shared_ptr<Connection> make_room(std::map<std::uint64_t, std::weak_ptr<Connection>>& pool, std::size_t bound) {
  while (pool.size() >= std::max<std::size_t>(bound, 1)) {
    auto oldest = pool.begin();
    std::shared_ptr<Connection> evicted = oldest->second.lock();
    pool.erase(oldest);
    if (evicted) return evicted;
  }
  return nullptr;
}

void close_for_room(const std::shared_ptr<Connection>& evicted) {
  asio::post(evicted->ws.get_executor(), [evicted] { evicted->close(); });
}

// Whether the connection's token has ended (exp plus the leeway passed).
bool token_ended(const Connection& c) { return c.valid_until && auth::unix_now() > *c.valid_until; }

// Closes the connection once its token has ended. Needs c->token_timer.
asio::awaitable<void> watch_token_end(std::shared_ptr<Connection> c) {
  asio::steady_timer& timer = *c->token_timer;
  while (!token_ended(*c)) {
    if (c->stop.is_cancelled()) co_return;
    const std::int64_t left = *c->valid_until - auth::unix_now() + 1;
    timer.expires_after(std::chrono::seconds(std::clamp<std::int64_t>(left, 1, 3600)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (c->stop.is_cancelled()) co_return;
  lg().warn("Token of {} expired — closing the connection", c->peer);
  c->close();
}

bool visible_ascii(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool origin_admitted(std::string_view origin, std::span<const std::string> more) {
  if (origin.empty() || !visible_ascii(origin)) return false;
  for (const char* admitted : kAdmittedOrigins) {
    if (origin == admitted) return true;
  }
  return std::find(more.begin(), more.end(), origin) != more.end();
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
        router(router_ ? std::move(router_) : Router(&routing::route_request)),
        limits(limits_),
        acceptor(asio::make_strand(io_)),
        fan_out(std::make_shared<FanOut>(io_, state->event_bus,
                                         [this] { return std::make_shared<TaskGuard>(shared_from_this()); })) {}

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
  // The connections in their upgrade, those upgraded and not signed in yet
  // (each oldest first: ids grow), and the count of signed-in ones; under
  // `mutex`. A connection is in one pool at a time: an upgrade refused for
  // its Origin never reaches `pending`.
  std::map<std::uint64_t, std::weak_ptr<Connection>> upgrading;
  std::map<std::uint64_t, std::weak_ptr<Connection>> pending;
  std::size_t signed_in = 0;
  // Coroutines still running: each connection's loop, writer and stall
  // watch, and the fan-out.
  std::size_t tasks = 0;
  std::condition_variable tasks_done;

  // The server's one reader of the event channel; its coroutine counts as
  // a task while it runs.
  const std::shared_ptr<FanOut> fan_out;
  // How long each sign-in's connections have held the terminals back.
  HeldBackBook held_backs;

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
  // Moves the connection from the upgrade pool to the pending pool, closing
  // the pending one that has waited longest when that pool is full; false
  // when the connection was closed for room in the upgrade pool.
  bool enter_pending(std::uint64_t id, const std::shared_ptr<Connection>& c);
  // Moves the connection from the pending pool to a signed-in place; false
  // when every place is taken or the connection was closed for room.
  bool take_signed_in_place(std::uint64_t id);
  asio::awaitable<void> run_connection_task(std::shared_ptr<Connection> c, std::uint64_t id);
  asio::awaitable<std::optional<std::string>> handle_connection(std::shared_ptr<Connection> c, std::uint64_t id);
  asio::awaitable<void> handshake(const std::shared_ptr<Connection>& cp, std::uint64_t id);
  asio::awaitable<bool> handle_text(Connection& c, std::string_view text, SubscriptionSet& subscriptions);
};

asio::awaitable<void> WsServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto strand = asio::make_strand(io);
    auto [ec, accepted] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (stopped.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      lg().error("Accept error: {}", ec.message());
      // out of descriptors fails again at once: give connections time to end
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    tcp::socket socket(std::move(accepted));  // keeps its strand as executor
    std::string peer = peer_text(socket);
    // answers are small and awaited one by one: no waiting for an ACK first
    boost::system::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);
    try {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex);
        n = signed_in;
      }
      if (n >= limits.max_connections) {
        lg().warn("Rejecting connection from {} — limit reached ({}/{})", peer, n, limits.max_connections);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      lg().info("New connection from {} ({}/{})", peer, n + 1, limits.max_connections);
      auto c = std::make_shared<Connection>(std::move(socket), peer, limits);
      std::uint64_t id = 0;
      std::shared_ptr<Connection> evicted;
      {
        std::lock_guard lock(mutex);
        id = next_id++;
        connections.emplace(id, c);
        evicted = make_room(upgrading, limits.max_upgrading);
        upgrading.emplace(id, c);
      }
      if (evicted) {
        lg().warn("Closing {}: its upgrade is not done while {} others make theirs", evicted->peer,
                  limits.max_upgrading);
        close_for_room(evicted);
      }
      active.fetch_add(1);  // given back by the connection's task
      auto ex = c->ws.get_executor();
      asio::co_spawn(ex, run_connection_task(c, id), asio::detached);
    } catch (const std::exception& e) {
      // this connection is lost; the loop and the others go on
      lg().error("Accepting {} failed: {}", peer, e.what());
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
}

bool WsServer::Impl::enter_pending(std::uint64_t id, const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex);
    if (upgrading.erase(id) == 0) return false;
    evicted = make_room(pending, limits.max_pending);
    pending.emplace(id, c);
  }
  if (evicted) {
    lg().warn("Closing {}: not signed in while {} others wait to", evicted->peer, limits.max_pending);
    close_for_room(evicted);
  }
  return true;
}

bool WsServer::Impl::take_signed_in_place(std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (pending.erase(id) == 0) return false;
  if (signed_in >= limits.max_connections) return false;
  ++signed_in;
  return true;
}

asio::awaitable<void> WsServer::Impl::run_connection_task(std::shared_ptr<Connection> c, std::uint64_t id) {
  TaskGuard guard(shared_from_this());
  // the slot goes back on every way out, exceptions included
  struct Release {
    Impl& impl;
    std::uint64_t id;
    bool& signed_in;
    ~Release() {
      {
        std::lock_guard lock(impl.mutex);
        impl.connections.erase(id);
        impl.upgrading.erase(id);
        if (impl.pending.erase(id) == 0 && signed_in) --impl.signed_in;
      }
      impl.active.fetch_sub(1);
      impl.fan_out->leave(id);
    }
  } release{*this, id, c->signed_in};

  std::optional<std::string> error;
  try {
    auto connection_op = handle_connection(c, id);
    error = co_await std::move(connection_op);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  c->close();
  if (error) lg().error("Connection error from {}: {}", c->peer, *error);
}

// The upgrade request, read here so that its Origin can be looked at; the
// library then checks it and writes the 101 answer. Throws when the
// handshake failed (the caller logs it). Bytes the client sent after the
// request stay unread for the WebSocket.
asio::awaitable<void> WsServer::Impl::handshake(const std::shared_ptr<Connection>& cp, std::uint64_t id) {
  Connection& c = *cp;
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto& stream = beast::get_lowest_layer(c.ws);
  // the head is read off the socket itself, out of the stream's reach: a
  // timer of its own bounds it
  asio::steady_timer deadline(stream.get_executor(), limits.handshake_timeout);
  deadline.async_wait([&stream](boost::system::error_code ec) {
    if (!ec) stream.socket().cancel();
  });
  std::string head;
  try {
    head = co_await read_request_head(stream.socket());
  } catch (const boost::system::system_error& e) {
    const bool late = deadline.expiry() <= asio::steady_timer::clock_type::now();
    throw std::runtime_error(fmt::format("WebSocket handshake failed: {}",
                                         late ? "the upgrade request did not arrive in time" : e.code().message()));
  }
  deadline.cancel();

  http::request_parser<http::empty_body> parser;
  boost::system::error_code pec;
  parser.put(asio::buffer(head), pec);
  if (pec || !parser.is_header_done()) {
    throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", pec ? pec.message() : "incomplete request"));
  }
  const auto& req = parser.get();

  // A browser names the page's origin; a page that is not the window's may
  // not reach the daemon at all (a web page in the user's browser could
  // otherwise hold places). Every Origin line must be admitted.
  std::optional<std::string> allow;
  for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) {
    if (!origin_admitted(it->value(), limits.more_origins)) {
      const std::string_view origin = it->value();
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = "Origin not admitted\n";
      res.prepare_payload();
      stream.expires_after(limits.handshake_timeout);
      (void)co_await http::async_write(stream, res, tuple);
      stream.expires_never();
      throw std::runtime_error(
          fmt::format("WebSocket handshake refused: the origin {} is not admitted",
                      visible_ascii(origin) ? text::quoted(first_chars(origin, 100)) : std::string("(not printable)")));
    }
    if (!allow) allow = std::string(it->value());
  }
  // A refused upgrade gets the library's error answer, without CORS. Only
  // an upgrade the library accepts, its Origin admitted, leaves the upgrade
  // pool for the pending one: as its 101 is made, so that a client holding
  // the answer holds its place.
  auto placed = std::make_shared<bool>(false);
  auto decorate = [this, allow, placed, id, weak = std::weak_ptr<Connection>(cp)](websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) return;
    if (allow) res.set(http::field::access_control_allow_origin, *allow);
    if (auto connection = weak.lock()) *placed = enter_pending(id, connection);
  };
  c.ws.set_option(websocket::stream_base::decorator(decorate));

  stream.expires_after(limits.handshake_timeout);
  auto [aec] = co_await c.ws.async_accept(req, tuple);
  stream.expires_never();
  if (aec) throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", aec.message()));
  if (!*placed) throw std::runtime_error("WebSocket handshake ended: closed for room among the upgrades");
  lg().debug("WebSocket handshake from {}: {}", std::string_view(req.target()), std::string_view(req.method_string()));
}

asio::awaitable<std::optional<std::string>> WsServer::Impl::handle_connection(std::shared_ptr<Connection> cp,
                                                                              std::uint64_t id) {
  Connection& c = *cp;
  auto& stream = beast::get_lowest_layer(c.ws);

  // Phase 1: the handshake, bounded so that idle sockets cannot sit on slots.
  try {
    co_await handshake(cp, id);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  c.ws.write_buffer_bytes(kWriteBufferBytes);
  c.ws.text(true);

  // Phase 2: Authenticate first, within the time limit, small, and as a
  // text frame: a control frame before it ends the connection as a binary
  // frame does.
  beast::flat_buffer buffer;
  bool control_first = false;
  c.ws.control_callback([&c, &control_first](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    control_first = true;
    c.close();  // the read then ends with the socket
  });
  stream.expires_after(limits.auth_timeout);
  auto rec = co_await read_message(c.ws, buffer, kMaxFirstMessageBytes, kMaxFrameBytes);
  stream.expires_never();
  c.ws.control_callback();
  if (control_first) co_return std::nullopt;
  if (rec == beast::error::timeout) {
    lg().warn("Auth timeout from {}", c.peer);
    co_return std::nullopt;
  }
  if (client_gone(rec)) co_return std::nullopt;
  if (rec) co_return rec.message();
  if (!c.ws.got_text()) co_return std::nullopt;

  const std::string first = beast::buffers_to_string(buffer.data());
  auto msg = protocol::read_ws_message(first);
  if (!msg) co_return msg.error().to_string();

  auto write_direct = [&c](const std::string& frame) -> asio::awaitable<boost::system::error_code> {
    co_return co_await write_message(c.ws, frame);
  };

  const auto* request = std::get_if<protocol::WsRequest>(&msg->payload);
  const auto* token =
      request && request->kind == protocol::RequestKind::Authenticate ? request->get_if<protocol::TokenData>() : nullptr;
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
    auto frame =
        serialize(msg->id, protocol::error_response(401, fmt::format("Authentication failed: {}", reason), false));
    if (frame) {
      auto ec = co_await write_direct(*frame);
      if (ec) co_return ec.message();
    }
    lg().warn("Auth failed from {}: {}", c.peer, reason);
    co_return std::nullopt;
  }
  if (!take_signed_in_place(id)) {
    // every signed-in place was taken meanwhile, or the connection was
    // closed for room in the pending pool
    if (c.stop.is_cancelled()) co_return std::nullopt;
    lg().warn("Rejecting {} at sign-in — limit reached ({}/{})", c.peer, limits.max_connections, limits.max_connections);
    auto frame = serialize(msg->id, protocol::error_response(503, "Connection limit reached", true));
    if (frame) (void)co_await write_direct(*frame);
    co_return std::nullopt;
  }
  c.signed_in = true;
  c.valid_until = identity->valid_until;
  c.sign_in = crypto::to_hex(crypto::sha256(token->token));
  c.signed_in_as(held_backs.join(c.sign_in));
  {
    auto frame = serialize(msg->id, protocol::authenticated_response(identity->node_id, identity->scopes));
    if (frame) {
      auto ec = co_await write_direct(*frame);
      if (ec) co_return ec.message();
    }
  }
  lg().info("Client {} authenticated", c.peer);

  // Phase 3: the status event, then the outbound queue with its writer, and
  // the connection's place in the fan-out.
  {
    // whether speech is ready now; an atomic flag, never the engine's lock
    // that a synthesis holds
    protocol::WsEvent event;
    event.kind = protocol::EventKind::KokoroStatusChanged;
    event.data = protocol::KokoroStatusChangedData{state->tts_engine && state->tts_engine->is_loaded(), std::nullopt};
    auto frame = serialize(crypto::new_uuid(), std::move(event));
    if (frame) (void)co_await write_direct(*frame);  // a failed status write is not fatal
  }
  // a narrow token follows only the terminals and debug sessions its own
  // sign-in started
  Scopes scopes(identity->scopes);
  SubscriptionSet::SessionOwner owner;
  if (!scopes.full()) {
    owner = [weak = std::weak_ptr<DaemonState>(state)](protocol::SubscriptionChannel::Kind channel,
                                                       const std::string& id) -> std::optional<std::string> {
      const auto held = weak.lock();
      if (!held) return std::nullopt;
      if (channel == protocol::SubscriptionChannel::Kind::Pty && held->pty_manager)
        return held->pty_manager->owner_of(id);
      if (channel == protocol::SubscriptionChannel::Kind::Debug && held->dap_manager)
        return held->dap_manager->owner_of(id);
      return std::nullopt;
    };
  }
  auto subscriptions = std::make_shared<SubscriptionSet>(std::move(scopes), c.sign_in, std::move(owner));
  auto ex = co_await asio::this_coro::executor;
  auto writer_guard = std::make_shared<TaskGuard>(shared_from_this());
  auto watch_guard = std::make_shared<TaskGuard>(shared_from_this());
  c.stall_timer.emplace(ex);
  c.gauges = state->event_bus->gauges();
  asio::co_spawn(ex, contained(cp, "writer", write_frames(cp), std::move(writer_guard)), asio::detached);
  asio::co_spawn(
      ex, contained(cp, "stall watch", watch_write_stall(cp, limits.write_stall_timeout), std::move(watch_guard)),
      asio::detached);
  fan_out->join(id, cp, subscriptions);
  if (c.valid_until) {
    // the connection ends when its token does, whether it asks or only watches
    auto token_guard = std::make_shared<TaskGuard>(shared_from_this());
    c.token_timer.emplace(ex);
    asio::co_spawn(ex, contained(cp, "token watch", watch_token_end(cp), std::move(token_guard)), asio::detached);
  }

  // Phase 4: one request at a time, in arrival order.
  for (;;) {
    auto ec = co_await read_message(c.ws, buffer, kMaxMessageBytes, kMaxFrameBytes);
    if (ec) {
      if (c.stop.is_cancelled()) break;  // the writer failed, or the server stops
      if (client_gone(ec)) {
        lg().info("Client {} disconnected", c.peer);
      } else if (ec == websocket::error::message_too_big) {
        lg().warn("Client {} sent a frame or message over the limit — closing the connection", c.peer);
      } else {
        lg().error("WebSocket error from {}: {}", c.peer, ec.message());
      }
      break;
    }
    if (!c.ws.got_text()) continue;  // binary frames carry nothing for us
    // read in place: the buffer is not touched again before the request is
    // answered
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (!co_await handle_text(c, text, *subscriptions)) break;
    // one large message does not keep its room for the rest of the connection
    if (buffer.capacity() > kReadChunkBytes * 2) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
  }
  co_return std::nullopt;
}

// Whether the reader refused a value of the right type that its field does
// not take (a port of 0, a number past its type's range): the reader's
// json::invalid_value text.
namespace {
bool is_out_of_range(const json::Error& e) {
  static const std::string prefix = [] {
    const std::string text = json::invalid_value("", "");
    return text.substr(0, text.find(':') + 1);
  }();
  return e.message.starts_with(prefix);
}
}  // namespace

// Handles one text frame; false once the connection's writer is gone.
asio::awaitable<bool> WsServer::Impl::handle_text(Connection& c, std::string_view text, SubscriptionSet& subscriptions) {
  const Scopes& scopes = subscriptions.scopes();
  auto queue = [&c](std::string& frame) -> asio::awaitable<bool> {
    co_return co_await c.outbox.push_answer(std::move(frame));
  };
  // an answer that cannot be written is dropped; the connection goes on
  auto answer = [&queue](std::string answer_id, protocol::WsResponse response) -> asio::awaitable<bool> {
    auto frame = serialize(std::move(answer_id), std::move(response));
    if (!frame) co_return true;
    co_return co_await queue(*frame);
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
    // of repeated keys the last counts, as for every other reader
    if (const json::Value* v = tree->find_last("id"); v && v->is_string()) id = v->as_string();
    if (const json::Value* p = tree->find_last("payload")) {
      if (const json::Value* k = p->find_last("kind"); k && k->is_string()) kind = k->as_string();
    }
    // the reader's text quotes no value of a field the schema marks secret
    // (credentials, a person's details), whatever its type
    if (kind == "AckPtyOutput") {
      if (const auto why = refused_acknowledgement(*tree))
        co_return co_await answer(id, protocol::error_response(400, fmt::format("Invalid {}: {}", kind, *why), true));
    }
    if (is_out_of_range(msg.error()) && protocol::find_request_kind(kind)) {
      // a known request with a value its field does not take (a port of 0):
      // the client is told which rule the value broke
      lg().info("[WS:{}] ⚠ Invalid {} request: {}", c.peer, kind, msg.error().to_string());
      co_return co_await answer(
          id, protocol::error_response(400, fmt::format("Invalid {}: {}", kind, msg.error().message), true));
    }
    lg().info("[WS:{}] ⚠ Unknown request kind '{}': {}", c.peer, kind, msg.error().to_string());
    co_return co_await answer(id, protocol::error_response(501, fmt::format("Unknown request kind: {}", kind), true));
  }

  auto* request = std::get_if<protocol::WsRequest>(&msg->payload);
  if (!request) {
    lg().warn("Unexpected payload type from client");
    co_return true;
  }
  const std::string id = msg->id;
  const std::string_view short_id = first_chars(id, 8);
  // a page acknowledges its terminals' output many times a second
  lg().log(request->kind == protocol::RequestKind::AckPtyOutput ? spdlog::level::debug : spdlog::level::info,
           "[WS:{}] ← req id={} kind={}", c.peer, short_id, protocol::request_variant_name(request->kind));

  if (token_ended(c)) {
    lg().warn("[WS:{}] Token expired — refusing its requests and closing the connection", c.peer);
    (void)co_await answer(id, protocol::error_response(401, "Token expired", false));
    co_return false;
  }

  if (!scopes.admit(request->kind)) {
    const auto kind_name = protocol::request_variant_name(request->kind);
    lg().warn("[WS:{}] {} refused: not in the token's scopes", c.peer, kind_name);
    co_return co_await answer(id,
                              protocol::error_response(403, fmt::format("Scope does not admit {}", kind_name), true));
  }

  switch (request->kind) {
    case protocol::RequestKind::Subscribe:
    case protocol::RequestKind::Unsubscribe: {
      const bool add = request->kind == protocol::RequestKind::Subscribe;
      if (const auto* data = request->get_if<protocol::ChannelsData>()) {
        if (add) {
          // another sign-in's terminal or debug session answers as an absent
          // one does to its other requests; a token that may not follow them
          // at all is told that
          for (const auto& channel : data->channels) {
            if (!scopes.admit(channel.channel) || !subscriptions.others_session(channel)) continue;
            const std::string missing = channel.channel == protocol::SubscriptionChannel::Kind::Pty
                                            ? handlers::terminals::terminal_not_found(channel.id)
                                            : handlers::terminals::debug_session_not_found(channel.id);
            co_return co_await answer(id, protocol::error_response(404, missing, true));
          }
          // a channel the token may not read refuses the whole list
          if (const auto refused = subscriptions.subscribe(data->channels)) {
            const auto channel = protocol::subscription_channel_names()[static_cast<std::size_t>(*refused)];
            lg().warn("[WS:{}] Subscribe refused: the {} channel is not in the token's scopes", c.peer, channel);
            co_return co_await answer(
                id, protocol::error_response(403, fmt::format("Scope does not admit the {} channel", channel), true));
          }
        } else {
          subscriptions.unsubscribe(data->channels);
          // a terminal it no longer follows holds nothing up for it
          for (const auto& channel : data->channels) {
            if (channel.channel == protocol::SubscriptionChannel::Kind::Pty) c.forget_acks(channel.id);
          }
        }
      }
      auto frame = serialize(id, protocol::ok_response(add ? "Subscribed" : "Unsubscribed"));
      if (!frame) co_return true;
      lg().debug("[WS:{}] → resp id={} kind=Ok ({})", c.peer, short_id, add ? "Subscribe" : "Unsubscribe");
      co_return co_await queue(*frame);
    }
    case protocol::RequestKind::AckPtyOutput: {
      const auto* data = request->get_if<protocol::AckPtyOutputData>();
      if (!data) co_return true;
      if (!subscriptions.contains(
              protocol::SubscriptionChannel{protocol::SubscriptionChannel::Kind::Pty, data->terminal_id})) {
        co_return co_await answer(
            id, protocol::error_response(
                    400, fmt::format("AckPtyOutput: not subscribed to terminal '{}'", data->terminal_id), true));
      }
      // from the first on, what it is sent of this terminal counts until acknowledged
      c.acknowledge(data->terminal_id, data->count);
      auto frame = serialize(id, protocol::ok_response("Acknowledged"));
      if (!frame) co_return true;
      co_return co_await queue(*frame);
    }
    case protocol::RequestKind::ResumeEvents: {
      const auto* data = request->get_if<protocol::ResumeEventsData>();
      if (!data) co_return true;
      lg().info("[WS:{}] ResumeEvents session={} last_seq={}", c.peer, data->session_id, data->last_seq);
      events::EventBus& bus = *state->event_bus;
      // From the snapshot until the answer is queued, live events wait: the
      // client gets the replay whole, then what came after it, and never a
      // live copy of a replayed event (Connection::take_live).
      c.replaying = true;
      const std::uint64_t next_before = bus.next_seq();
      auto since = bus.events_since(data->last_seq);
      std::string message;
      bool open = true;
      if (auto* entries = std::get_if<std::vector<events::EventBus::Entry>>(&since)) {
        lg().debug("[WS:{}] Replaying {} missed events", c.peer, entries->size());
        // the mark is the snapshot's end: what comes later comes live
        const std::uint64_t next = entries->empty() ? next_before : entries->back().seq + 1;
        const Subscriptions subs = subscriptions.snapshot();
        std::erase_if(*entries, [&subs, &scopes, &subscriptions](const events::EventBus::Entry& e) {
          return !event_matches_subscriptions(e.event, subs, scopes) || !subscriptions.follows(e.event);
        });
        // in the order of their numbers already
        c.replayed.clear();
        for (const auto& entry : *entries) c.replayed.push_back(entry.seq);
        for (auto& entry : *entries) {
          auto frame = serialize(crypto::new_uuid(), std::move(entry.event), entry.seq);
          if (!frame) continue;
          // the writer drains meanwhile, so a long replay only waits for the socket
          if (!co_await queue(*frame)) {
            open = false;
            break;
          }
        }
        message = fmt::format("Replayed up to seq={}", next);
      } else {
        const auto gap = std::get<events::EventBus::Gap>(since);
        lg().warn("[WS:{}] EventGapTooLarge: last_seq={} current_seq={}", c.peer, gap.last_seq, gap.current_seq);
        // told this client alone, before the answer, and kept out of the log:
        // a client that asks again and again fills no one else's stream
        protocol::WsEvent event;
        event.kind = protocol::EventKind::EventGapTooLarge;
        event.data = protocol::EventGapTooLargeData{gap.last_seq, gap.current_seq};
        if (auto frame = serialize(crypto::new_uuid(), std::move(event))) open = co_await queue(*frame);
        message = "EventGapTooLarge";
      }
      if (open) {
        if (auto frame = serialize(id, protocol::ok_response(std::move(message)))) {
          lg().debug("[WS:{}] → resp id={} kind=Ok", c.peer, short_id);
          open = co_await queue(*frame);
        }
      }
      c.end_replay();
      co_return open;
    }
    default: break;
  }

  protocol::WsResponse response;
  const auto kind_name = protocol::request_variant_name(request->kind);
  try {
    auto route_op = router(std::move(*request), state, routing::Caller{scopes.full(), c.sign_in});
    response = co_await std::move(route_op);
  } catch (const std::exception& e) {
    // a failing handler costs its request, not the connection
    lg().error("[WS:{}] {} failed: {}", c.peer, kind_name, e.what());
    response = protocol::error_response(500, fmt::format("Internal error: {}", e.what()), true);
  }
  const auto response_kind = protocol::response_variant_name(response.kind);
  auto frame = serialize(id, std::move(response));
  if (!frame) co_return true;
  lg().debug("[WS:{}] → resp id={} kind={}", c.peer, short_id, response_kind);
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

void WsServer::start() { asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached); }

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
    c->stop.cancel();  // safe from any thread; the writer ends at close() below
    auto ex = c->ws.get_executor();
    asio::post(ex, [c] { c->close(); });
  }
}

bool WsServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->tasks_done.wait_for(lock, timeout, [this] { return impl_->tasks == 0; });
}

std::size_t WsServer::active_connections() const { return impl_->active.load(); }

std::size_t WsServer::signed_in_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->signed_in;
}

ServerLimits limits_from_environment() {
  ServerLimits limits;
  const auto stall = text::env_whole_number(kWriteStallVariable, 1, UINT32_MAX);
  if (stall.value) limits.write_stall_timeout = std::chrono::seconds(*stall.value);
  if (stall.rejected) {
    lg().warn("Ignoring {}='{}': expected whole seconds, at least 1", kWriteStallVariable, *stall.rejected);
  }
  if (auto text = text::utf8_env(kAdmittedOriginsVariable)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of(" ,\t");
      const std::string_view origin = rest.substr(0, cut);
      if (!origin.empty()) limits.more_origins.emplace_back(origin);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
  }
  return limits;
}

}  // namespace corvanta::daemon::ws_server
