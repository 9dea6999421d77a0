// The WebSocket server: accept loop with its connection limit, the
// handshake with its Origin rule, and per connection two coroutines on
// one strand: the connection loop (authentication, then one request at a
// time) and the writer that alone drains the outbound queue onto the
// socket. One fan-out for the whole server reads the event channel, writes
// each event's text once and hands each connection whose subscriptions it
// passes its frame.
//
// The writer is what keeps a connection from waiting on itself: the loop
// queues its answers (a replay may queue a thousand) and the fan-out its
// events, and neither waits for the loop to come round and write them; the
// fan-out never waits at all. The writer takes what waits as a run of
// whole frames and puts the run on the socket with one system call; the
// transport under the WebSocket lets no write of the library (a pong, a
// close) in between.
//
// What one connection may make the daemon hold is bounded: the first
// message (before Authenticate) is small, frames and messages have their
// limits, the outbound queue drops its oldest events past its bounds, and
// a socket that accepts no byte of a pending write is closed after the
// write stall time.

#include "ws_server/ws_server.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/small_vector.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "bridge/bridge.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/error.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/tts/engine.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/text/utf8.h"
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
constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// The upgrade request's head (request line and headers).
constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
// What one read of a message asks the stream for.
constexpr std::size_t kReadChunkBytes = 256 * 1024;
// What one run of the writer may hold: frames and bytes. A frame larger
// than the library's write buffer goes alone, through the library, which
// cuts it into frames of that size.
constexpr std::size_t kRunFrames = 64;
constexpr std::size_t kRunBytes = kWriteBufferBytes;
// Texts up to this size are copied into the run's own buffer; larger ones
// are handed to the socket where they are.
constexpr std::size_t kRunCopyBytes = 4 * 1024;

// A rate policy that limits nothing and notes when the socket last took
// bytes of a write: what the writer's stall watch looks at.
class WriteProgress {
 public:
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }
  void restart() { last_write_ = std::chrono::steady_clock::now(); }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return all; }
  std::size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) last_write_ = std::chrono::steady_clock::now();
  }
  void on_timer() const noexcept {}
  std::chrono::steady_clock::time_point last_write_{};
};

using Transport = beast::basic_stream<tcp, asio::any_io_executor, WriteProgress>;

// The transport under the WebSocket. Reads pass through; every write goes
// out whole, one after another in the order they were asked for, so the
// library's own writes (a pong, a close, an answer before the writer runs)
// never land inside a run of frames the writer puts on the socket in one
// system call, nor a run inside one of them. The library writes each frame
// whole already, so for it only the order matters. On the connection's
// strand only.
class FrameGate {
 public:
  using executor_type = Transport::executor_type;

  explicit FrameGate(tcp::socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  // No write in progress or waiting: a write put on the socket now, on
  // the strand, lands after every write asked for before.
  bool idle() const noexcept { return !busy_; }
  Transport& next_layer() noexcept { return next_; }
  const Transport& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` after the writes asked for before; completes
  // with their whole size, or the error that ended the write.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (busy_) {
            waiting_.emplace_back([this, b, handler = std::move(handler)]() mutable { start(b, std::move(handler)); });
            return;
          }
          start(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  template <class ConstBuffers, class Handler>
  void start(const ConstBuffers& buffers, Handler handler) {
    busy_ = true;
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    asio::async_write(next_, buffers,
                      asio::bind_executor(ex, [this, handler = std::move(handler)](boost::system::error_code ec,
                                                                                   std::size_t n) mutable {
                        busy_ = false;
                        // the next write starts before this one's caller runs, so
                        // that the order asked for is the order on the socket
                        if (!waiting_.empty()) {
                          auto next = std::move(waiting_.front());
                          waiting_.pop_front();
                          std::move(next)();
                        }
                        std::move(handler)(ec, n);
                      }));
  }

  Transport next_;
  bool busy_ = false;
  std::deque<asio::any_completion_handler<void()>> waiting_;
};

// What the library calls to end a connection after the closing
// handshake, passed to the socket's own.
template <class TeardownHandler>
void async_teardown(beast::role_type role, FrameGate& gate, TeardownHandler&& handler) {
  websocket::async_teardown(role, gate.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

using WebSocket = websocket::stream<FrameGate>;

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "<unknown>";
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// An event's frame around its text: what write_ws_message writes, with a
// fresh id, and the event's number when the replay log has it.
constexpr std::string_view kEventIdOpen = "{\"id\":\"";
constexpr std::string_view kEventPayloadOpen = "\",\"payload\":";
constexpr std::size_t kIdBytes = crypto::kUuidTextBytes;
constexpr std::size_t kEventHeadBytes = kEventIdOpen.size() + kIdBytes + kEventPayloadOpen.size();

// What follows an event's text: `}`, or `,"seq":N}` for an event the replay
// log numbered. Made once per event, kept in each frame.
struct EventTail {
  std::array<char, 28> bytes{'}'};  // `,"seq":`, 20 digits at most, `}`
  std::uint8_t size = 1;

  static EventTail of(std::optional<std::uint64_t> seq) {
    EventTail tail;
    if (seq) {
      tail.size = static_cast<std::uint8_t>(
          fmt::format_to_n(tail.bytes.data(), tail.bytes.size(), ",\"seq\":{}}}", *seq).size);
    }
    return tail;
  }
  std::string_view view() const { return {bytes.data(), size}; }
};

// One message for the writer: an answer's whole text, or an event's text
// shared by every connection that gets it with this frame's own id. The
// shared text is serialized once per event, not once per connection, and
// the id lives in the frame, not on the heap.
struct Frame {
  std::string text;
  std::shared_ptr<const std::string> body;
  std::array<char, kIdBytes> id{};
  EventTail tail;
  // an event's position on the event channel (answers have none)
  std::optional<std::uint64_t> position;
  std::size_t size() const { return body ? kEventHeadBytes + body->size() + tail.size : text.size(); }
};

// The header of an unmasked, unfragmented text frame of `size` bytes, as
// the library writes it: FIN and the text opcode, then the length in the
// shortest of its three forms. Returns the header's length.
std::size_t text_frame_header(std::size_t size, unsigned char* out) {
  out[0] = 0x81;
  if (size <= 125) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  const auto wide = static_cast<std::uint64_t>(size);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(wide >> (56 - 8 * i));
  return 10;
}

// The bytes of one run of frames, for one gathered write: headers, ids
// and small texts copied back to back into one buffer the writer keeps,
// larger texts referred to where they lie.
class RunBytes {
 public:
  void clear() {
    copied_.clear();
    pieces_.clear();
    buffers_.clear();
  }
  void add(const Frame& frame) {
    unsigned char header[10];
    copy({reinterpret_cast<const char*>(header), text_frame_header(frame.size(), header)});
    if (frame.body) {
      copy(kEventIdOpen);
      copy({frame.id.data(), frame.id.size()});
      copy(kEventPayloadOpen);
      add_text(*frame.body);
      copy(frame.tail.view());
    } else {
      add_text(frame.text);
    }
  }
  // Valid until the next clear() or add().
  const std::vector<asio::const_buffer>& buffers() {
    buffers_.clear();
    for (const Piece& p : pieces_) {
      buffers_.emplace_back(p.at ? p.at : copied_.data() + p.offset, p.size);
    }
    return buffers_;
  }

 private:
  // at == nullptr: `size` bytes of copied_ from `offset`
  struct Piece {
    const char* at;
    std::size_t offset;
    std::size_t size;
  };
  void copy(std::string_view bytes) {
    if (pieces_.empty() || pieces_.back().at) pieces_.push_back(Piece{nullptr, copied_.size(), 0});
    copied_.append(bytes);
    pieces_.back().size += bytes.size();
  }
  void add_text(std::string_view text) {
    if (text.size() <= kRunCopyBytes) {
      copy(text);
    } else {
      pieces_.push_back(Piece{text.data(), 0, text.size()});
    }
  }
  std::string copied_;
  std::vector<Piece> pieces_;
  std::vector<asio::const_buffer> buffers_;
};

// One coroutine's wait for a change, used on one strand only. notify()
// resumes the waiter before it returns (the caller is on the strand
// already), so a frame handed to an idle writer costs no trip through the
// scheduler's queue; notify_later() resumes it through the strand's queue,
// for callers that must not have the waiter run inside them.
class Wakeup {
  // the coroutine's own handler, held as it is: a type-erased one cost an
  // allocation each time the writer parked
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

 public:
  asio::awaitable<void> wait() {
    auto park = [this](auto handler) { handler_.emplace(std::move(handler)); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
  }
  void notify() {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)();
  }
  void notify_later(const asio::any_io_executor& ex) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    asio::post(ex, std::move(handler));
  }

 private:
  std::optional<Handler> handler_;
};

// The frames waiting for a connection's writer. Answers wait for room;
// events never wait: past the frame or byte bound the oldest queued events
// make room (the lag rule), and an event that finds only answers ahead of
// it is dropped itself. The forwarder therefore keeps draining the event
// channel, and a client that stops reading pins at most the bounds (plus
// the one frame being written). An empty outbox takes any one frame, so an
// answer larger than the byte bound still goes out. Used on the
// connection's strand only; a frame pushed while the writer waits resumes
// it on the spot.
class Outbox {
 public:
  Outbox(const asio::any_io_executor& ex, std::size_t max_frames, std::size_t max_bytes)
      : max_frames_(std::max<std::size_t>(max_frames, 1)), max_bytes_(max_bytes), ex_(ex) {}

  // False when the outbox was closed first.
  asio::awaitable<bool> push_answer(std::string frame) {
    while (!closed_ && !fits(frame.size())) co_await writable_.wait();
    if (closed_) co_return false;
    Frame answer;
    answer.text = std::move(frame);
    append(std::move(answer), false);
    readable_.notify();
    co_return true;
  }

  // Queues events in order, each as if alone; returns how many events were
  // dropped for them. The writer is woken once all are in, so that it
  // takes them as one run: woken at the first, it would write that one
  // alone and the rest in a second write (or, with a socket that takes
  // every write at once, each in one of its own).
  std::size_t push_events(std::span<Frame> frames) {
    std::size_t dropped = 0;
    for (Frame& frame : frames) dropped += queue_event(std::move(frame));
    readable_.notify();
    return dropped;
  }

  // The next frames in order into `run`: the first always, then those
  // that keep the run within `max_frames` and `max_bytes`; false once
  // closed.
  asio::awaitable<bool> pop_run(std::vector<Frame>& run, std::size_t max_frames, std::size_t max_bytes) {
    while (!closed_ && items_.empty()) co_await readable_.wait();
    if (closed_) co_return false;
    run.clear();
    std::size_t run_bytes = 0;
    while (!items_.empty()) {
      const std::size_t size = items_.front().frame.size();
      if (!run.empty() && (run.size() >= max_frames || run_bytes + size > max_bytes)) break;
      run.push_back(std::move(items_.front().frame));
      items_.pop_front();
      bytes_ -= size;
      run_bytes += size;
    }
    // the loop runs its next request later, not inside the writer
    writable_.notify_later(ex_);
    co_return true;
  }

  bool empty() const { return items_.empty(); }

  // Drops what is queued and ends every wait; the waiters run later, as
  // close() may come from one of them.
  void close() {
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    readable_.notify_later(ex_);
    writable_.notify_later(ex_);
  }

 private:
  struct Item {
    Frame frame;
    bool event = false;
  };
  bool fits(std::size_t size) const {
    return items_.empty() || (items_.size() < max_frames_ && bytes_ + size <= max_bytes_);
  }
  // Checking the condition and parking happen with no suspension between
  // them, on one strand, so no wake-up is missed (the caller notifies).
  void append(Frame frame, bool event) {
    bytes_ += frame.size();
    items_.push_back(Item{std::move(frame), event});
  }
  // One event by the lag rule; returns how many events were dropped for it.
  std::size_t queue_event(Frame frame) {
    if (closed_) return 0;
    std::size_t dropped = 0;
    while (!fits(frame.size())) {
      auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.event; });
      if (oldest == items_.end()) return dropped + 1;
      bytes_ -= oldest->frame.size();
      items_.erase(oldest);
      ++dropped;
    }
    append(std::move(frame), true);
    return dropped;
  }

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  const asio::any_io_executor ex_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  Wakeup readable_;
  Wakeup writable_;
};

// One connection's shared parts: the loop, the writer and the fan-out's
// hand-offs each hold it, so whichever ends last lets it go.
struct Connection {
  Connection(tcp::socket socket, std::string peer_, const ServerLimits& limits)
      : ws(std::move(socket)),
        peer(std::move(peer_)),
        outbox(ws.get_executor(), limits.outbound_frames, limits.outbound_bytes),
        held_max(std::max<std::size_t>(limits.outbound_frames, 1)) {}
  WebSocket ws;
  const std::string peer;
  Outbox outbox;
  // A replay (ResumeEvents) and the live events around it, on the strand.
  // While the replay is queued, live events wait in `held`, so that none
  // comes between two replayed ones; a live event whose entry a replay
  // carried (known by its position on the event channel, sorted here) is
  // not sent a second time, whenever the fan-out hands it over.
  bool replaying = false;
  std::vector<Frame> held;
  const std::size_t held_max;
  std::vector<std::uint64_t> replayed;
  // Cancelled when the loop, the writer or the stall watch ends the
  // connection.
  runtime::CancellationToken stop;
  // Whether the writer has a write pending, for the stall watch, whose
  // timer close() ends.
  bool writing = false;
  std::optional<asio::steady_timer> stall_timer;
  // Events dropped for this client and not yet reported, and when the last
  // report was: one warning a second at most while a flood lasts. On the
  // strand.
  std::uint64_t dropped = 0;
  std::chrono::steady_clock::time_point last_report{};

  void report_dropped(std::uint64_t missed);
  // Live events from the fan-out, in order; returns how many were dropped
  // for room (the outbox's lag rule, or the bound of what waits for a
  // replay).
  std::size_t take_live(std::span<Frame> frames);
  // The replay's answer is queued: the live events that waited go out.
  void end_replay();

  // Cancels the other coroutines and closes the socket; on the strand.
  void close() {
    stop.cancel();
    outbox.close();
    if (stall_timer) stall_timer->cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

void Connection::report_dropped(std::uint64_t missed) {
  using clock = std::chrono::steady_clock;
  dropped += missed;
  if (dropped == 0 || clock::now() - last_report < std::chrono::seconds(1)) return;
  lg().warn("[WS:{}] Event channel lagged by {} — some events dropped", peer, dropped);
  dropped = 0;
  last_report = clock::now();
}

std::size_t Connection::take_live(std::span<Frame> frames) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& at = frames[i].position;
    if (at && std::binary_search(replayed.begin(), replayed.end(), *at)) continue;
    if (kept != i) frames[kept] = std::move(frames[i]);
    ++kept;
  }
  if (!replaying) return outbox.push_events(frames.first(kept));
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    if (held.size() >= held_max) {
      // the oldest make room, as in the outbox
      held.erase(held.begin());
      ++dropped;
    }
    held.push_back(std::move(frames[i]));
  }
  return dropped;
}

void Connection::end_replay() {
  replaying = false;
  std::vector<Frame> waited = std::exchange(held, {});
  report_dropped(take_live(std::span<Frame>(waited.data(), waited.size())));
}

// Ends of a read that mean the client went away, not that something broke.
bool client_gone(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::not_connected || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Reads one message into `buffer`: at most `message_max` bytes, in frames
// of at most `frame_max`. The library checks only the message size, when
// it reads a frame's header; so before each read the limit is set to what
// the message so far may still grow by, which bounds the next frame too.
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

// Closes the connection once its socket has taken no byte of a pending
// write for `limit`. One timer for the connection's life, not one per
// write: it sleeps until the last byte taken plus the limit while a write
// is pending, else for a whole limit, and looks again when it wakes.
asio::awaitable<void> watch_write_stall(std::shared_ptr<Connection> c, std::chrono::milliseconds limit) {
  const WriteProgress& progress = beast::get_lowest_layer(c->ws).rate_policy();
  asio::steady_timer& timer = *c->stall_timer;
  for (;;) {
    if (c->stop.is_cancelled()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (c->writing && now - progress.last_write() >= limit) break;
    timer.expires_at(c->writing ? progress.last_write() + limit : now + limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  lg().warn("Client {} took no byte for {} ms — closing the connection", c->peer, limit.count());
  c->close();
}

// The writer: the only consumer of the outbound queue and, after
// authentication, the only writer of frames. What waits goes out as runs
// of whole frames in order, each run in one gathered write; a frame larger
// than the library's write buffer goes alone through the library, framed
// as it always was.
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
      beast::buffers_suffix<std::span<const asio::const_buffer>> rest(std::span<const asio::const_buffer>(bytes.buffers()));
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
    run.clear();
    if (ec) {
      // the client is gone or stuck (the stall watch closed it): the loop
      // sees its socket close
      c->close();
      break;
    }
  }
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
  // Coroutines still running: each connection's loop, writer and stall
  // watch, and the fan-out.
  std::size_t tasks = 0;
  std::condition_variable tasks_done;

  // The fan-out. One receiver of the event channel for the whole server,
  // held while at least one connection is past authentication (so a send
  // still finds no receiver when no client could get it), read by one
  // coroutine on a strand of its own. For each event it writes the text
  // once, and hands every connection whose subscriptions the event passes
  // its frame, with a fresh id, by one post to the connection's strand per
  // burst; it never waits for a connection, so a client that does not read
  // stalls only itself. A receiver per connection had the sender wake every
  // connection, and each copied the event and took the channel's lock.
  struct Member {
    std::uint64_t id = 0;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<SubscriptionSet> subscriptions;
  };
  using Members = std::vector<Member>;
  struct Hub {
    Hub(asio::any_io_executor ex_, events::EventReceiver rx_) : ex(std::move(ex_)), rx(std::move(rx_)) {}
    const asio::any_io_executor ex;  // a strand
    events::EventReceiver rx;
    // Ends the wait on the channel once the last connection left; both on ex.
    asio::cancellation_signal cancel;
    bool stopping = false;
  };
  std::mutex fan_mutex;
  // Replaced, never changed in place: the fan-out reads a snapshot with no
  // lock held.
  std::shared_ptr<const Members> members;
  std::shared_ptr<Hub> hub;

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
  asio::awaitable<std::optional<std::string>> handle_connection(std::shared_ptr<Connection> c, std::uint64_t id);
  void join(std::uint64_t id, std::shared_ptr<Connection> c, std::shared_ptr<SubscriptionSet> subscriptions);
  void leave(std::uint64_t id);
  asio::awaitable<void> run_fan_out(std::shared_ptr<Hub> h, std::shared_ptr<TaskGuard> guard);
  asio::awaitable<void> fan_out(std::shared_ptr<Hub> h);
  asio::awaitable<void> handshake(Connection& c);
  asio::awaitable<bool> handle_text(Connection& c, std::string_view text, SubscriptionSet& subscriptions,
                                    const Scopes& scopes);
};

void WsServer::Impl::join(std::uint64_t id, std::shared_ptr<Connection> c,
                          std::shared_ptr<SubscriptionSet> subscriptions) {
  std::shared_ptr<Hub> started;
  {
    std::lock_guard lock(fan_mutex);
    auto next = std::make_shared<Members>(members ? *members : Members{});
    next->push_back(Member{id, std::move(c), std::move(subscriptions)});
    members = std::move(next);
    // subscribed under the lock: an event sent after this join is not missed
    if (!hub) hub = started = std::make_shared<Hub>(asio::make_strand(io), state->event_bus->subscribe());
  }
  if (!started) return;
  auto guard = std::make_shared<TaskGuard>(shared_from_this());
  asio::co_spawn(started->ex, run_fan_out(started, std::move(guard)),
                 asio::bind_cancellation_slot(started->cancel.slot(), asio::detached));
}

void WsServer::Impl::leave(std::uint64_t id) {
  std::shared_ptr<Hub> ended;
  {
    std::lock_guard lock(fan_mutex);
    if (!members) return;
    auto next = std::make_shared<Members>();
    for (const Member& m : *members) {
      if (m.id != id) next->push_back(m);
    }
    if (next->size() == members->size()) return;
    if (next->empty()) {
      members = nullptr;
      ended = std::exchange(hub, nullptr);
    } else {
      members = std::move(next);
    }
  }
  if (!ended) return;
  // the wait is cancelled on the hub's strand; a hub that is not waiting
  // sees `stopping` before its next one
  asio::post(ended->ex, [ended] {
    ended->stopping = true;
    ended->cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> WsServer::Impl::run_fan_out(std::shared_ptr<Hub> h, std::shared_ptr<TaskGuard> /*held*/) {
  try {
    co_await fan_out(h);
  } catch (const std::exception& e) {
    // what it did not expect ends every connection it served, so their
    // clients reconnect to a new fan-out rather than wait for events
    lg().error("Event fan-out failed: {}", e.what());
    std::shared_ptr<const Members> served;
    {
      std::lock_guard lock(fan_mutex);
      if (hub == h) {
        hub = nullptr;
        served = std::exchange(members, nullptr);
      }
    }
    if (served) {
      for (const Member& m : *served) asio::post(m.connection->ws.get_executor(), [c = m.connection] { c->close(); });
    }
  }
}

asio::awaitable<void> WsServer::Impl::fan_out(std::shared_ptr<Hub> h) {
  // events taken off the channel at once, and so handed on in one post
  constexpr std::size_t kBurst = 64;
  std::vector<protocol::WsEvent> burst;
  std::vector<std::uint64_t> positions;  // of the burst's events on the channel
  std::vector<std::optional<std::uint64_t>> seqs;  // their numbers in the replay log
  // one connection's frames of a burst, moved into its hand-off: one event
  // at a time, the usual case, needs no allocation for them
  using Batch = boost::container::small_vector<Frame, 1>;
  std::vector<Batch> frames;
  for (;;) {
    if (h->stopping) co_return;
    runtime::RecvResult<protocol::WsEvent> r;
    try {
      r = co_await h->rx.recv();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;
      throw;
    }
    if (r.status == runtime::RecvStatus::closed) co_return;
    std::uint64_t missed = 0;
    burst.clear();
    positions.clear();
    for (;;) {
      if (r.status == runtime::RecvStatus::lagged) {
        missed += r.missed;
      } else if (r.status == runtime::RecvStatus::value) {
        if (r.value) {
          burst.push_back(std::move(*r.value));
          positions.push_back(h->rx.position() - 1);
        }
      } else {
        break;  // empty, or closed: seen again by the next wait
      }
      if (burst.size() >= kBurst) break;
      r = h->rx.try_recv();
    }
    std::shared_ptr<const Members> targets;
    {
      std::lock_guard lock(fan_mutex);
      // replaced by a newer hub: the members are its own
      if (hub == h) targets = members;
    }
    if (!targets) co_return;
    frames.resize(targets->size());
    seqs.assign(burst.size(), std::nullopt);
    state->event_bus->seqs_at(positions, seqs);
    for (std::size_t e = 0; e < burst.size(); ++e) {
      const protocol::WsEvent& event = burst[e];
      // written once, at its first match
      std::shared_ptr<const std::string> body;
      EventTail tail;
      for (std::size_t i = 0; i < targets->size(); ++i) {
        if (!(*targets)[i].subscriptions->matches(event)) continue;
        if (!body) {
          std::string text;
          text.reserve(256);
          if (!protocol::write_ws_event(text, event)) break;
          body = std::make_shared<const std::string>(std::move(text));
          tail = EventTail::of(seqs[e]);
        }
        Frame frame;
        crypto::new_uuid(frame.id);
        frame.body = body;
        frame.tail = tail;
        frame.position = positions[e];
        frames[i].push_back(std::move(frame));
      }
    }
    // One connection takes its frames on this thread; several are posted,
    // so that their writes run side by side on the runtime's threads rather
    // than one after another here (fifty clients waited 1.7x as long).
    std::size_t receiving = 0;
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (!frames[i].empty() || missed != 0) ++receiving;
    }
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (frames[i].empty() && missed == 0) continue;
      const auto& c = (*targets)[i].connection;
      auto hand_on = [c, batch = std::move(frames[i]), missed]() mutable {
        c->report_dropped(missed + c->take_live(std::span<Frame>(batch.data(), batch.size())));
      };
      // A connection whose strand is idle takes its frames here, on this
      // thread, and its writer, resumed by the push, puts them on the socket
      // before the next connection's turn: no thread is woken for it. A busy
      // strand queues them behind what it runs, so each connection still
      // gets the events in the order the channel gave them. An event the
      // connection published itself, from its own strand, waits for what
      // that strand runs now: the answer it is making goes out first.
      const asio::any_io_executor& target = c->ws.get_executor();
      const auto* strand = target.target<asio::strand<asio::io_context::executor_type>>();
      if (receiving > 1 || (strand != nullptr && strand->running_in_this_thread())) {
        asio::post(target, std::move(hand_on));
      } else {
        asio::dispatch(target, std::move(hand_on));
      }
      frames[i].clear();
    }
  }
}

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
      auto c = std::make_shared<Connection>(std::move(socket), peer, limits);
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        id = next_id++;
        connections.emplace(id, c);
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
      impl.leave(id);
    }
  } release{*this, id};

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
asio::awaitable<void> WsServer::Impl::handshake(Connection& c) {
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
    throw std::runtime_error(
        fmt::format("WebSocket handshake failed: {}", late ? "the upgrade request did not arrive in time" : e.code().message()));
  }
  deadline.cancel();

  http::request_parser<http::empty_body> parser;
  boost::system::error_code pec;
  parser.put(asio::buffer(head), pec);
  if (pec || !parser.is_header_done()) {
    throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", pec ? pec.message() : "incomplete request"));
  }
  const auto& req = parser.get();

  std::optional<std::string> allow;
  if (auto it = req.find(http::field::origin); it != req.end() && origin_admitted(it->value())) {
    allow = std::string(it->value());
  }
  // a refused upgrade gets the library's error answer, without CORS
  auto decorate = [allow](websocket::response_type& res) {
    if (allow && res.result() == http::status::switching_protocols) {
      res.set(http::field::access_control_allow_origin, *allow);
    }
  };
  c.ws.set_option(websocket::stream_base::decorator(decorate));

  stream.expires_after(limits.handshake_timeout);
  auto [aec] = co_await c.ws.async_accept(req, tuple);
  stream.expires_never();
  if (aec) throw std::runtime_error(fmt::format("WebSocket handshake failed: {}", aec.message()));
  lg().debug("WebSocket handshake from {}: {}", std::string_view(req.target()), std::string_view(req.method_string()));
}

asio::awaitable<std::optional<std::string>> WsServer::Impl::handle_connection(std::shared_ptr<Connection> cp,
                                                                             std::uint64_t id) {
  Connection& c = *cp;
  auto& stream = beast::get_lowest_layer(c.ws);

  // Phase 1: the handshake, bounded so that idle sockets cannot sit on slots.
  try {
    co_await handshake(c);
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
  auto subscriptions = std::make_shared<SubscriptionSet>(Scopes(identity->scopes));
  auto ex = co_await asio::this_coro::executor;
  auto writer_guard = std::make_shared<TaskGuard>(shared_from_this());
  auto watch_guard = std::make_shared<TaskGuard>(shared_from_this());
  c.stall_timer.emplace(ex);
  asio::co_spawn(ex, contained(cp, "writer", write_frames(cp), std::move(writer_guard)), asio::detached);
  asio::co_spawn(ex,
                 contained(cp, "stall watch", watch_write_stall(cp, limits.write_stall_timeout), std::move(watch_guard)),
                 asio::detached);
  join(id, cp, subscriptions);

  // Phase 4: one request at a time, in arrival order.
  const Scopes& scopes = subscriptions->scopes();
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
    if (!co_await handle_text(c, text, *subscriptions, scopes)) break;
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
asio::awaitable<bool> WsServer::Impl::handle_text(Connection& c, std::string_view text,
                                                  SubscriptionSet& subscriptions, const Scopes& scopes) {
  auto queue = [&c](std::string& frame) -> asio::awaitable<bool> {
    co_return co_await c.outbox.push_answer(std::move(frame));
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
    if (is_out_of_range(msg.error()) && protocol::find_request_kind(kind)) {
      // a known request with a value its field does not take (a port of 0):
      // the client is told which rule the value broke
      lg().info("[WS:{}] ⚠ Invalid {} request: {}", c.peer, kind, msg.error().to_string());
      auto frame =
          serialize(id, protocol::error_response(400, fmt::format("Invalid {}: {}", kind, msg.error().message), true));
      if (!frame) co_return true;
      co_return co_await queue(*frame);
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

  if (!scopes.admit(request->kind)) {
    const auto kind_name = protocol::request_variant_name(request->kind);
    lg().warn("[WS:{}] {} refused: not in the token's scopes", c.peer, kind_name);
    auto frame = serialize(id, protocol::error_response(403, fmt::format("Scope does not admit {}", kind_name), true));
    if (!frame) co_return true;
    co_return co_await queue(*frame);
  }

  switch (request->kind) {
    case protocol::RequestKind::Subscribe:
    case protocol::RequestKind::Unsubscribe: {
      const bool add = request->kind == protocol::RequestKind::Subscribe;
      if (const auto* data = request->get_if<protocol::ChannelsData>()) {
        if (add) {
          // a channel the token may not read refuses the whole list
          if (const auto refused = subscriptions.subscribe(data->channels)) {
            const auto channel = protocol::subscription_channel_names()[static_cast<std::size_t>(*refused)];
            lg().warn("[WS:{}] Subscribe refused: the {} channel is not in the token's scopes", c.peer, channel);
            auto frame = serialize(
                id, protocol::error_response(403, fmt::format("Scope does not admit the {} channel", channel), true));
            if (!frame) co_return true;
            co_return co_await queue(*frame);
          }
        } else {
          subscriptions.unsubscribe(data->channels);
        }
      }
      auto frame = serialize(id, protocol::ok_response(add ? "Subscribed" : "Unsubscribed"));
      if (!frame) co_return true;
      lg().debug("[WS:{}] → resp id={} kind=Ok ({})", c.peer, short_id, add ? "Subscribe" : "Unsubscribe");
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
        std::erase_if(*entries, [&subs, &scopes](const events::EventBus::Entry& e) {
          return !event_matches_subscriptions(e.event, subs, scopes);
        });
        c.replayed.clear();
        for (const auto& entry : *entries) {
          if (entry.position) c.replayed.push_back(*entry.position);
        }
        std::sort(c.replayed.begin(), c.replayed.end());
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

ServerLimits limits_from_environment() {
  ServerLimits limits;
  if (auto text = text::utf8_env(kWriteStallVariable)) {
    unsigned seconds = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, seconds);
    if (ec != std::errc{} || p != end || seconds == 0) {
      lg().warn("Ignoring {}='{}': expected whole seconds, at least 1", kWriteStallVariable, *text);
    } else {
      limits.write_stall_timeout = std::chrono::seconds(seconds);
    }
  }
  return limits;
}

}  // namespace corvanta::daemon::ws_server
