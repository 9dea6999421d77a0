#include "ws_server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/text/quoted.h"
#include "events/stream_gauges.h"

namespace corvanta::daemon::ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// What one run of the writer may hold: frames and bytes. A frame larger
// than the library's write buffer goes alone, through the library, which
// cuts it into frames of that size.
constexpr std::size_t kRunFrames = 64;
constexpr std::size_t kRunBytes = kWriteBufferBytes;

}  // namespace

spdlog::logger& server_log() { return log::logger("corvanta_daemon::ws_server"); }

Connection::Connection(tcp::socket socket, std::string peer_, const ServerLimits& limits)
    : ws(std::move(socket)),
      peer(std::move(peer_)),
      outbox(ws.get_executor(), limits.outbound_frames, limits.outbound_bytes),
      held_max(std::max<std::size_t>(limits.outbound_frames, 1)),
      held_bytes_max(limits.outbound_bytes),
      held_back(std::make_shared<HeldBack>()) {
  held_back->join();
}

Connection::~Connection() { held_back->leave(this, std::chrono::steady_clock::now()); }

void Connection::signed_in_as(std::shared_ptr<HeldBack> sign_ins) {
  held_back->leave(this, std::chrono::steady_clock::now());
  held_back = std::move(sign_ins);
}

void Connection::close() {
  stop.cancel();
  outbox.close();
  if (stall_timer) stall_timer->cancel();
  if (token_timer) token_timer->cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close();
}

void Connection::report_dropped(std::uint64_t missed) {
  using clock = std::chrono::steady_clock;
  dropped += missed;
  if (dropped == 0 || clock::now() - last_report < std::chrono::seconds(1)) return;
  server_log().warn("[WS:{}] Event channel lagged by {} — some events dropped", peer, dropped);
  dropped = 0;
  last_report = clock::now();
}

std::size_t Connection::take_live(std::span<Frame> frames) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& seq = frames[i].seq;
    if (seq && std::binary_search(replayed.begin(), replayed.end(), *seq)) continue;
    if (kept != i) frames[kept] = std::move(frames[i]);
    ++kept;
  }
  if (!replaying) return outbox.push_events(frames.first(kept));
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    // the oldest make room, as in the outbox; a frame that finds none
    // waiting is kept whatever its size
    std::size_t drop = 0;
    const std::size_t size = frames[i].size();
    while (drop < held.size() && (held.size() - drop >= held_max || held_bytes + size > held_bytes_max)) {
      held_bytes -= held[drop++].size();
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped += drop;
    held_bytes += size;
    held.push_back(std::move(frames[i]));
  }
  return dropped;
}

void Connection::end_replay() {
  replaying = false;
  std::vector<Frame> waited = std::exchange(held, {});
  held_bytes = 0;
  report_dropped(take_live(std::span<Frame>(waited.data(), waited.size())));
}

std::optional<std::string> refused_acknowledgement(const json::Value& message) {
  const json::Value* payload = message.find_last("payload");
  const json::Value* data = payload != nullptr ? payload->find_last("data") : nullptr;
  if (data == nullptr || !data->is_object()) return std::nullopt;
  std::string why;
  std::string id;
  const json::Value* terminal = data->find_last("terminal_id");
  if (terminal == nullptr) return "missing field `terminal_id`";
  if (!json::fields::read_string(*terminal, id, why)) return fmt::format("`terminal_id`: {}", why);
  std::uint32_t count = 0;
  const json::Value* n = data->find_last("count");
  if (n == nullptr) return "missing field `count`";
  if (!json::fields::read_u32(*n, count, why)) return fmt::format("`count`: {}", why);
  return std::nullopt;
}

bool client_gone(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::not_connected || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// The library checks only the message size, when it reads a frame's
// header; so before each read the limit is set to what the message so far
// may still grow by, which bounds the next frame too.
asio::awaitable<boost::system::error_code> read_message(WebSocket& ws, beast::flat_buffer& buffer,
                                                        std::size_t message_max, std::size_t frame_max) {
  buffer.clear();
  for (;;) {
    ws.read_message_max(std::min(message_max, buffer.size() + frame_max));
    auto [ec, n] = co_await ws.async_read_some(buffer, kReadChunkBytes, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    if (ws.is_message_done()) co_return boost::system::error_code{};
  }
}

asio::awaitable<boost::system::error_code> write_message(WebSocket& ws, std::string_view message) {
  std::array<asio::const_buffer, 5> buffers{};
  buffers[0] = asio::buffer(message);
  auto [ec, n] = co_await ws.async_write(buffers, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

namespace {

using Clock = std::chrono::steady_clock;

// How soon the stall watch looks again at a client that holds copies: a
// terminal that comes to wait for it is seen that soon.
constexpr std::chrono::milliseconds kLookAgain{25};

// Ends the span of held-back time the connection has going on at `now`,
// and starts one when it still holds a copy while the terminal waits for
// its clients: a span is judged by how it began, and looked at again at
// each of the client's acknowledgements, each copy written to it, and each
// look of the stall watch. Returns whether it holds the terminal back now.
bool look_at_holding(const Connection& c, const Connection::Acked& a, const std::string& terminal,
                     Clock::time_point now) {
  const bool holding = !a.held.empty() && c.gauges != nullptr && c.gauges->source_waits(terminal);
  c.held_back->look(terminal, &c, holding, now);
  return holding;
}

}  // namespace

void Connection::acknowledge(const std::string& terminal, std::size_t count) {
  if (held_back->let_go_of(terminal)) {
    forget_acks(terminal);
    return;
  }
  Acked& a = acked[terminal];
  a.held.erase(a.held.begin(), a.held.begin() + static_cast<std::ptrdiff_t>(std::min(count, a.held.size())));
  look_at_holding(*this, a, terminal, Clock::now());
}

void Connection::written(const std::string& terminal, Acked::Copy copy) {
  auto it = acked.find(terminal);
  if (it == acked.end()) return;
  // another connection of its sign-in was let go of for it: so is this one
  if (held_back->let_go_of(terminal)) {
    forget_acks(terminal);
    return;
  }
  const auto at = copy.written;
  it->second.held.push_back(std::move(copy));
  look_at_holding(*this, it->second, terminal, at);
}

void Connection::forget_acks(const std::string& terminal) {
  if (acked.erase(terminal) != 0) held_back->look(terminal, this, false, Clock::now());
}

std::optional<std::chrono::steady_clock::time_point> Connection::forget_silent_acks(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  auto wake_by = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  // an acknowledgement that releases nothing leaves the oldest copy where
  // it was: only its age counts
  for (auto it = acked.begin(); it != acked.end();) {
    Acked& a = it->second;
    // another connection of its sign-in was let go of for it, and said so
    if (held_back->let_go_of(it->first)) {
      held_back->look(it->first, this, false, now);
      it = acked.erase(it);
      continue;
    }
    const bool holding = look_at_holding(*this, a, it->first, now);
    const auto held = held_back->within(it->first, now);
    if (!a.held.empty() && now - a.held.front().written >= limit) {
      server_log().warn("[WS:{}] Acknowledged none of terminal {}'s output for {} ms — no longer waiting for it", peer,
                        text::quoted(first_chars(it->first, 100)), limit.count());
    } else if (held > limit) {
      server_log().warn(
          "[WS:{}] Held terminal {}'s output back for more than {} ms within a minute — no longer "
          "waiting for it",
          peer, text::quoted(first_chars(it->first, 100)), limit.count());
    } else {
      if (!a.held.empty()) {
        wake_by(a.held.front().written + limit);
        // a terminal that comes to wait for it is seen soon after, and so
        // is a let-go of another connection of its sign-in
        wake_by(now + kLookAgain);
      }
      if (holding) wake_by(now + (limit - held) + std::chrono::milliseconds(1));
      ++it;
      continue;
    }
    held_back->let_go(it->first);
    held_back->look(it->first, this, false, now);
    it = acked.erase(it);
  }
  return next;
}

// One timer for the connection's life, not one per write: it sleeps until
// the last byte taken plus the limit while a write is pending, else for a
// whole limit, and no later than the moment the oldest copy a client has
// not acknowledged has waited the limit; it looks again when it wakes. A
// copy written while it sleeps comes due after it wakes, so nothing needs
// to wake it sooner.
asio::awaitable<void> watch_write_stall(std::shared_ptr<Connection> c, std::chrono::milliseconds limit) {
  const WriteProgress& progress = beast::get_lowest_layer(c->ws).rate_policy();
  asio::steady_timer& timer = *c->stall_timer;
  for (;;) {
    if (c->stop.is_cancelled()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (c->writing && now - progress.last_write() >= limit) break;
    auto wake = c->writing ? progress.last_write() + limit : now + limit;
    if (const auto due = c->forget_silent_acks(limit)) wake = std::min(wake, *due);
    timer.expires_at(wake);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  server_log().warn("Client {} took no byte for {} ms — closing the connection", c->peer, limit.count());
  c->close();
}

// What waits goes out as runs of whole frames in order, each run in one
// gathered write; a frame larger than the library's write buffer goes
// alone through the library, framed as it always was.
asio::awaitable<void> write_frames(std::shared_ptr<Connection> c) {
  auto& socket = beast::get_lowest_layer(c->ws).socket();
  // While more frames wait behind the run being written, the socket is
  // corked: the kernel sends full segments rather than one per run, and
  // the client reads a burst in fewer reads. Uncorked before the writer
  // waits, which sends the rest.
  bool corked = false;
  auto cork = [&socket, &corked](bool on) {
#if defined(TCP_CORK)
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#endif
    corked = on;
  };
  std::vector<Frame> run;
  RunBytes bytes;
  // The writer's own writes try the socket without waiting (below); the
  // library's operations are all asynchronous and unaffected by this. A
  // socket that cannot be made so is written through the gate only.
  boost::system::error_code blocking;
  socket.non_blocking(true, blocking);
  const bool write_at_once = !blocking;
  for (;;) {
    if (corked && c->outbox.empty()) cork(false);
    if (!co_await c->outbox.pop_run(run, kRunFrames, kRunBytes)) break;
    if (!corked && !c->outbox.empty()) cork(true);
    beast::get_lowest_layer(c->ws).rate_policy().restart();
    c->writing = true;
    boost::system::error_code ec;
    if (run.size() == 1 && run.front().size() > kWriteBufferBytes) {
      const Frame& frame = run.front();
      std::array<asio::const_buffer, 5> message{};
      if (frame.body) {
        message = {asio::buffer(kEventIdOpen), asio::buffer(frame.id), asio::buffer(kEventPayloadOpen),
                   asio::buffer(*frame.body), asio::buffer(frame.tail.bytes.data(), frame.tail.size)};
      } else {
        message[0] = asio::buffer(frame.text);
      }
      auto [wec, n] = co_await c->ws.async_write(message, asio::as_tuple(asio::use_awaitable));
      ec = wec;
    } else if (!c->ws.is_open()) {
      // the library is closing the connection: no data frame after its close
      ec = websocket::error::closed;
    } else {
      bytes.clear();
      for (const Frame& frame : run) bytes.add(frame);
      beast::buffers_suffix<std::span<const asio::const_buffer>> rest(
          std::span<const asio::const_buffer>(bytes.buffers()));
      // A socket with room takes the run at once: written here, it costs no
      // trip through the scheduler and the strand for the completion of a
      // write that was done on the spot. Only while the gate is idle, so
      // that nothing the library asked for first is overtaken; what the
      // socket does not take goes through the gate, before anything else
      // on this strand can ask for a write.
      if (write_at_once && c->ws.next_layer().idle()) {
        while (beast::buffer_bytes(rest) > 0) {
          boost::system::error_code sec;
          const std::size_t n = socket.write_some(rest, sec);
          if (sec == asio::error::would_block || sec == asio::error::try_again) break;
          if (sec == asio::error::interrupted) continue;
          if (sec) {
            ec = sec;
            break;
          }
          rest.consume(n);
        }
      }
      if (!ec && beast::buffer_bytes(rest) > 0) {
        auto [wec, n] = co_await c->ws.next_layer().async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        ec = wec;
      }
    }
    c->writing = false;
    // a written copy of output its client acknowledges counts on until then
    if (!c->acked.empty()) {
      for (Frame& frame : run) {
        if (frame.stream) c->written(*frame.stream, {std::chrono::steady_clock::now(), std::move(frame.hold)});
      }
    }
    run.clear();
    if (ec) {
      // the client is gone or stuck (the stall watch closed it): the loop
      // sees its socket close
      c->close();
      break;
    }
  }
}

}  // namespace corvanta::daemon::ws_server
