#pragma once
// The running chat turns of each session, for CancelChatMessage: every
// turn keeps its own token, so a second message never makes the first
// turn uncancellable, and a turn that ends removes only its own entry.
// A turn removes its entry once it has stored everything it stores, so
// that a session without entries has no writer left.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::daemon {

class ActiveGenerations {
 public:
  // Registers a fresh token for one turn of the session; the id names the
  // entry for remove().
  std::uint64_t add(const std::string& session_id, runtime::CancellationToken token) {
    auto w = turns_.write();
    const std::uint64_t id = ++w->next_id;
    w->by_session[session_id].push_back({id, std::move(token)});
    return id;
  }
  // Removes the turn's own entry, leaving later turns of the session alone.
  void remove(const std::string& session_id, std::uint64_t id) {
    {
      auto w = turns_.write();
      auto it = w->by_session.find(session_id);
      if (it == w->by_session.end()) return;
      std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
      if (it->second.empty()) w->by_session.erase(it);
    }
    // taken before notifying: a waiter between its test and its wait
    // cannot miss this end
    { std::lock_guard idle(idle_mutex_); }
    idle_.notify_all();
  }
  // The turn has said it is complete (ChatMessageComplete is out): a
  // cancel no longer finds it, though it keeps its entry until remove(),
  // for what it still stores after.
  void answered(const std::string& session_id, std::uint64_t id) {
    auto w = turns_.write();
    auto it = w->by_session.find(session_id);
    if (it == w->by_session.end()) return;
    for (auto& e : it->second)
      if (e.id == id) e.answered = true;
  }
  // Cancels every turn of the session that has not answered yet; how many
  // there were.
  std::size_t cancel(const std::string& session_id) const {
    auto r = turns_.read();
    auto it = r->by_session.find(session_id);
    if (it == r->by_session.end()) return 0;
    std::size_t cancelled = 0;
    for (const auto& e : it->second) {
      if (e.answered) continue;
      e.token.cancel();
      ++cancelled;
    }
    return cancelled;
  }
  std::size_t running(const std::string& session_id) const {
    auto r = turns_.read();
    auto it = r->by_session.find(session_id);
    return it == r->by_session.end() ? 0 : it->second.size();
  }
  // Waits until no turn of the session runs, at most `limit`; whether none
  // runs. Blocks: call it on the blocking pool.
  bool wait_until_idle(const std::string& session_id, std::chrono::milliseconds limit) const {
    std::unique_lock lock(idle_mutex_);
    return idle_.wait_for(lock, limit, [&] { return running(session_id) == 0; });
  }

 private:
  struct Entry {
    std::uint64_t id;
    runtime::CancellationToken token;
    bool answered = false;
  };
  struct Table {
    std::uint64_t next_id = 0;
    std::map<std::string, std::vector<Entry>> by_session;
  };
  runtime::RwLock<Table> turns_;
  mutable std::mutex idle_mutex_;
  mutable std::condition_variable idle_;
};

}  // namespace corvanta::daemon
