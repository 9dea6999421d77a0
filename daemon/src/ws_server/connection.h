#pragma once
// One WebSocket connection's shared parts (`Connection`): the socket under
// the gate that keeps whole writes in order, its outbox, the replay state
// around ResumeEvents, and the coroutines beside its request loop: the
// writer (`write_frames`) and the stall watch. Internal to the WebSocket
// server; everything here runs on the connection's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "corvanta/runtime/cancellation.h"
#include "ws_server/held_back.h"
#include "ws_server/outbox.h"
#include "ws_server/ws_server.h"

namespace spdlog {
class logger;
}
namespace corvanta::json {
class Value;
}
namespace corvanta::daemon::events {
class StreamGauges;
}

namespace corvanta::daemon::ws_server {

// The server's log target.
spdlog::logger& server_log();

// The library's limits, stated rather than inherited.
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// What one read of a message asks the stream for.
inline constexpr std::size_t kReadChunkBytes = 256 * 1024;

// A rate policy that limits nothing and notes when the socket last took
// bytes of a write: what the writer's stall watch looks at.
class WriteProgress {
 public:
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }
  void restart() { last_write_ = std::chrono::steady_clock::now(); }

 private:
  friend class boost::beast::rate_policy_access;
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

using Transport = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, WriteProgress>;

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

  explicit FrameGate(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}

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
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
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
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    boost::asio::async_write(next_, buffers,
                             boost::asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                boost::system::error_code ec, std::size_t n) mutable {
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
  std::deque<boost::asio::any_completion_handler<void()>> waiting_;
};

// What the library calls to end a connection after the closing
// handshake, passed to the socket's own.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameGate& gate, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, gate.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

// permessage-deflate is never offered nor accepted here: a stream built without it instantiates none of its compression code
using WebSocket = boost::beast::websocket::stream<FrameGate, false>;

// One connection's shared parts: the loop, the writer and the fan-out's
// hand-offs each hold it, so whichever ends last lets it go.
struct Connection {
  Connection(boost::asio::ip::tcp::socket socket, std::string peer_, const ServerLimits& limits);
  WebSocket ws;
  const std::string peer;
  Outbox outbox;
  // A replay (ResumeEvents) and the live events around it, on the strand.
  // While the replay is queued, live events wait in `held`, so that none
  // comes between two replayed ones; a live event whose entry a replay
  // carried (known by its number, sorted here) is not sent a second time,
  // whenever the fan-out hands it over.
  bool replaying = false;
  std::vector<Frame> held;
  // what `held` may hold: the outbox's bounds, frames and bytes
  const std::size_t held_max;
  const std::size_t held_bytes_max;
  std::size_t held_bytes = 0;
  std::vector<std::uint64_t> replayed;
  // Cancelled when the loop, the writer or the stall watch ends the
  // connection.
  runtime::CancellationToken stop;
  // Whether the writer has a write pending, for the stall watch, whose
  // timer close() ends.
  bool writing = false;
  std::optional<boost::asio::steady_timer> stall_timer;
  // Whether the connection holds a signed-in place (it held a pending one
  // before); the Unix second after which its token no longer holds, for a
  // JSON Web Token, and the timer that ends the connection then. On the
  // strand.
  bool signed_in = false;
  std::optional<std::int64_t> valid_until;
  // Which sign-in it is: a digest of its token, the same whenever that
  // token signs in again. The terminals it starts are this sign-in's.
  std::string sign_in;
  std::optional<boost::asio::steady_timer> token_timer;
  // Events dropped for this client and not yet reported, and when the last
  // report was: one warning a second at most while a flood lasts. On the
  // strand.
  std::uint64_t dropped = 0;
  std::chrono::steady_clock::time_point last_report{};
  // The terminals whose output this client acknowledges (AckPtyOutput),
  // by id: a copy of their output it was sent still counts on the
  // terminal's gauge, in the order written, until an acknowledgement
  // covers it. A browser's socket takes whatever comes, however far
  // behind its page is; its page says what it has taken in. On the strand.
  struct Acked {
    struct Copy {
      std::chrono::steady_clock::time_point written;
      std::shared_ptr<void> hold;
    };
    std::deque<Copy> held;  // written copies, oldest first
  };
  std::unordered_map<std::string, Acked> acked;
  // How long its sign-in's connections have held each terminal's output
  // back within the last minute, and the terminals they were let go of for
  // holding a copy past the limit, or the output back for longer than the
  // limit within a minute: their acknowledgements of them hold nothing up
  // again while one of them stays connected, so that acknowledging a
  // little now and then, or from many connections in turn, cannot hold a
  // terminal up over and over. The connection's own until it signs in.
  std::shared_ptr<HeldBack> held_back;
  // Whether a terminal waits for its clients now (the terminals' gauges).
  std::shared_ptr<events::StreamGauges> gauges;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Its held-back time is its sign-in's from now on (HeldBackBook::join).
  void signed_in_as(std::shared_ptr<HeldBack> sign_ins);
  // Takes an acknowledgement of `count` copies of `terminal`'s output.
  void acknowledge(const std::string& terminal, std::size_t count);
  // A copy of `terminal`'s output it acknowledges was written.
  void written(const std::string& terminal, Acked::Copy copy);
  // It no longer follows `terminal`: its copies of it hold nothing up.
  void forget_acks(const std::string& terminal);
  // Lets go of what waits for a client whose oldest copy has waited for
  // `limit`, as the write stall ends a client that takes nothing, or whose
  // sign-in has held a terminal's output back for more than `limit` within
  // the last HeldBack::kWindow; and of what waits for it once another
  // connection of its sign-in was let go of for the terminal: its program
  // goes on. Returns when it should look again, if the client holds any
  // copy.
  std::optional<std::chrono::steady_clock::time_point> forget_silent_acks(std::chrono::milliseconds limit);

  void report_dropped(std::uint64_t missed);
  // Live events from the fan-out, in order; returns how many were dropped
  // for room (the outbox's lag rule, or the bound of what waits for a
  // replay).
  std::size_t take_live(std::span<Frame> frames);
  // The replay's answer is queued: the live events that waited go out.
  void end_replay();

  // Cancels the other coroutines and closes the socket; on the strand.
  void close();
};

// What is wrong with the data of an AckPtyOutput `message` (the whole
// frame, read as a tree) that the request's reader refused: the field named
// and why, or nullopt when no field of it is at fault.
std::optional<std::string> refused_acknowledgement(const json::Value& message);

// Ends of a read that mean the client went away, not that something broke.
bool client_gone(const boost::system::error_code& ec);

// Reads one message into `buffer`: at most `message_max` bytes, in frames
// of at most `frame_max`.
boost::asio::awaitable<boost::system::error_code> read_message(WebSocket& ws, boost::beast::flat_buffer& buffer,
                                                               std::size_t message_max, std::size_t frame_max);

// Writes one text or binary message (as the stream is set) outside the
// writer, before it runs; the writer's own form of the write, so that the
// library's write is compiled once.
boost::asio::awaitable<boost::system::error_code> write_message(WebSocket& ws, std::string_view message);

// Closes the connection once its socket has taken no byte of a pending
// write for `limit`. Needs c->stall_timer.
boost::asio::awaitable<void> watch_write_stall(std::shared_ptr<Connection> c, std::chrono::milliseconds limit);

// The writer: the only consumer of the outbound queue and, after
// authentication, the only writer of frames.
boost::asio::awaitable<void> write_frames(std::shared_ptr<Connection> c);

}  // namespace corvanta::daemon::ws_server
