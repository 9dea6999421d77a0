#pragma once
// The terminals the front end opens: one shell per client-chosen terminal
// id, run on a pseudo-terminal, its output streamed as PtyOutput events
// and its end as one PtyExited.
//
//   PtyManager terminals(io, publish);
//   if (auto err = terminals.create_session("t1", "/bin/bash", "", 80, 24)) fail(*err);
//   terminals.write_input("t1", "ls\n");
//
// The output is read on `io`: what waits on the terminal when it is read
// goes out as the fewest events of at most 4,096 bytes, handed on together.
// While a program prints, each read waits a short pause (1 ms at most) for
// its output to gather, so that a program printing line by line is read
// in large reads, not one per line, and goes out in full events: a part
// event read after a pause waits for the next read, and goes alone when
// that finds nothing more.
// Input goes to a bounded queue of each terminal and is written from there
// as the program reads it: a program that does not read holds up nothing
// but its own terminal's queue, and a full queue refuses more. The shell's
// exit is watched directly (a pidfd on `io`), and a terminal ends as a
// terminal window does: its whole session is hung up (SIGHUP), then ended
// (SIGTERM, then SIGKILL, each after the grace period). The calls are safe
// from any thread, and none waits on the shell.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ownership/owners.h"

namespace boost::asio {
class io_context;
}
namespace corvanta::protocol {
struct WsEvent;
}
namespace corvanta::daemon::events {
class StreamGauges;
}

namespace corvanta::daemon::pty_manager {

// Hands events to the clients, in order and together; called from the
// runtime's threads.
using Publish = std::function<void(std::vector<protocol::WsEvent>)>;

// Whose terminals a request reaches (a terminal is its sign-in's).
using ownership::Reach;

struct PtySession;
struct PtyRegistry;

class PtyManager {
 public:
  // With `gauges`, a terminal's output waits for the clients that fall
  // behind (events/stream_gauges.h) instead of being dropped by them.
  PtyManager(boost::asio::io_context& io, Publish publish, std::shared_ptr<events::StreamGauges> gauges = nullptr);
  // Ends every shell (close_all).
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // Starts `shell` on a new terminal of cols × rows under `id` for
  // `reach.sign_in`, in `cwd` when that is an existing folder, else in the
  // home folder. An id that is already registered is left as it is: reused
  // when `reach` reaches it, else taken. Failed, with the error text in
  // `error` ("openpty failed: …", "spawn failed: …"), when nothing was
  // started.
  enum class CreateOutcome { started, reused, taken, failed };
  CreateOutcome create_session(const std::string& id, const Reach& reach, const std::string& shell,
                               const std::string& cwd, std::uint16_t cols, std::uint16_t rows, std::string& error);

  // What the input queue of one terminal holds at most: bytes sent that its
  // program has not read yet.
  static constexpr std::size_t kInputQueueBytes = std::size_t{4} << 20;

  // Each call below takes the terminals `reach` reaches: another sign-in's
  // terminal is not found, as an absent one.
  enum class WriteOutcome { queued, not_found, refused };
  // Queues all of `bytes` for the terminal's input, after the bytes queued
  // before, and returns at once. Refused, with the reason in `error`, when
  // the queue would then hold more than kInputQueueBytes; nothing of
  // `bytes` is queued then. A write that fails later is logged, and drops
  // what is queued.
  WriteOutcome write_input(const std::string& id, const Reach& reach, std::string bytes, std::string& error);

  // Sets the terminal's size; returns whether it was found, and the error
  // text of a failed resize in `error`.
  bool resize_session(const std::string& id, const Reach& reach, std::uint16_t cols, std::uint16_t rows,
                      std::optional<std::string>& error);

  // Unregisters the id and ends the terminal: SIGHUP to every process of
  // its session, SIGTERM to what is left after the grace period, and
  // SIGKILL after another, when the terminal is hung up too. PtyExited
  // follows once the shell, the output and the session have ended. A
  // terminal whose shell ends by itself is unregistered then and ended the
  // same way. Returns whether the id was registered (and reached).
  bool close_session(const std::string& id, const Reach& reach);

  // The sign-in that started the terminal registered under `id`, or, when
  // none is, the terminal under `id` among the last that ended
  // (ownership::Owners): its last events are judged by it while they may
  // still be on their way or in the replay log. Nothing for an id no such
  // terminal had.
  std::optional<std::string> owner_of(const std::string& id) const;

  // Ends every terminal's session, for the daemon's stop: SIGHUP, and
  // SIGKILL to what is left once the shells have ended or kStopGrace has
  // passed. Waits for that, nothing longer.
  void close_all();
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  // How long an ending terminal's processes get after SIGHUP, and again
  // after SIGTERM, before the next signal; for the terminals created later.
  // kCloseGraceVariable sets it at the start, in milliseconds.
  void set_grace(std::chrono::milliseconds grace) { grace_ = grace; }
  static constexpr const char* kCloseGraceVariable = "CORVANTA_PTY_CLOSE_GRACE_MS";

  // The ids registered now; a terminal whose shell has ended is not.
  std::size_t size() const;

 private:
  boost::asio::io_context& io_;
  Publish publish_;
  std::shared_ptr<events::StreamGauges> gauges_;
  std::chrono::milliseconds grace_{2000};
  // shared with the sessions, which leave it when their shell has ended
  std::shared_ptr<PtyRegistry> registry_;
};

}  // namespace corvanta::daemon::pty_manager
