#pragma once
// How long the connections of one sign-in have held each terminal's output
// back (`HeldBack`), and whether they were let go of for it: a connection
// that acknowledges what it takes in (AckPtyOutput) holds a terminal back
// while it holds a copy and the terminal waits for its clients, and a
// sign-in holds it back no longer than the write stall's time within a
// minute, however many connections it has and however they take turns.
// One `HeldBack` per sign-in, shared by its connections through the
// server's `HeldBackBook`. Safe from any thread; no call waits on anything
// but its own short lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvanta::daemon::ws_server {

class HeldBack {
 public:
  using Clock = std::chrono::steady_clock;
  // The window in which the held-back time is summed, and how many spans
  // of it a terminal keeps (past that the two oldest are taken as one,
  // which counts their gap too).
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kSpans = 256;

  // Ends the span `holder` (one connection) has going on for `terminal`,
  // and starts one at `now` when it holds the terminal back from now on.
  void look(const std::string& terminal, const void* holder, bool holding, Clock::time_point now);
  // The time within the last kWindow in which one or more of the sign-in's
  // connections held `terminal` back (each moment counted once).
  Clock::duration within(const std::string& terminal, Clock::time_point now);

  // Every connection of the sign-in is let go of for `terminal`: its
  // acknowledgements of it hold nothing up again while one of them stays
  // connected.
  void let_go(const std::string& terminal);
  bool let_go_of(const std::string& terminal) const;

  // A connection comes, or goes: its spans going on end then. When the
  // last goes, the let-go ends with it; the spans stay for their minute,
  // so a sign-in that comes again has no new time to hold.
  void join();
  void leave(const void* holder, Clock::time_point now);
  // No connection, and no span within the last kWindow.
  bool idle(Clock::time_point now);

 private:
  using Span = std::pair<Clock::time_point, Clock::time_point>;
  struct Terminal {
    std::deque<Span> spans;  // ended, apart, in order
    std::unordered_map<const void*, Clock::time_point> holding;
  };
  // drops the spans that ended before the window; under mutex_
  void forget_old(Terminal& t, Clock::time_point now);

  mutable std::mutex mutex_;
  std::size_t connections_ = 0;
  std::unordered_map<std::string, Terminal> terminals_;
  std::unordered_set<std::string> let_go_;
};

// The HeldBack of each sign-in, kept while it has connections or spans
// within the window.
class HeldBackBook {
 public:
  // The sign-in's, joined by the caller.
  std::shared_ptr<HeldBack> join(const std::string& sign_in);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HeldBack>> sign_ins_;
};

}  // namespace corvanta::daemon::ws_server
