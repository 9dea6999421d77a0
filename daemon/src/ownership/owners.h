#pragma once
// Whose a session is. A session a client opens under an id of its own
// choosing (a terminal, a debug session) belongs to the sign-in that
// started it: the digest of the token, the same whenever that token signs
// in again. A request reaches the sessions of its own sign-in, or every one
// for the full token (`Reach`); to any other request another sign-in's
// session is not there.
//
//   Owners owners;
//   owners.opened("t1", reach.sign_in);   // with the session, under its id
//   owners.owner_of("t1");                 // whose its events are
//   owners.ended("t1");                    // remembered a while after
//
// An id keeps its owner for a while after its session ended (the last
// kEnded ids): the session's last events may still be on their way or in
// the replay log, and they go by the id, so the id is not another
// sign-in's to take meanwhile. Safe from any thread; no call waits on
// anything but its own short lock.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvanta::daemon::ownership {

// Whose sessions a request reaches: those its sign-in started, or every
// one (the full token's).
struct Reach {
  std::string sign_in;
  bool every = false;
  bool reaches(std::string_view owner) const { return every || owner == sign_in; }
};

// The owners of one kind of session, by id.
class Owners {
 public:
  static constexpr std::size_t kEnded = 1024;

  // The session under `id` is open now, and `sign_in`'s.
  void opened(const std::string& id, std::string sign_in);
  // The session under `id` ended: its owner is kept among the last kEnded.
  void ended(const std::string& id);
  // The sign-in of the open session under `id`, else that of the newest
  // among the last kEnded that ended under it; none for an id no such
  // session had.
  std::optional<std::string> owner_of(const std::string& id) const;
  // Whether a new session of `reach` may take `id`: no other sign-in's
  // session holds it, open or ended a moment ago.
  bool free_for(const std::string& id, const Reach& reach) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> open_;
  std::deque<std::pair<std::string, std::string>> ended_;  // newest last
};

}  // namespace corvanta::daemon::ownership
