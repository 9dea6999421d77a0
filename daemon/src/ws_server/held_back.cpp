/*
 * Keeps, per terminal, the ended spans of holding back and the start of each holder's open one,
 * and sums them over a sliding window. look() closes a holder's open span into the ended list and
 * may open another, so repeated calls while holding lose no time. within() adds ended and open
 * spans without counting an overlap twice. HeldBackBook::join hands out the shared object and
 * sweeps idle ones, taking its own lock before theirs.
 */
#include "ws_server/held_back.h"

#include <algorithm>
#include <optional>

namespace corvanta::daemon::ws_server {

void HeldBack::look(const std::string& terminal, const void* holder, bool holding, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Terminal& t = terminals_[terminal];
  if (auto it = t.holding.find(holder); it != t.holding.end()) {
    // A `now` earlier than the start gives an empty span, not a negative one.
    Span span{it->second, std::max(it->second, now)};
    t.holding.erase(it);
    // in order of their beginnings, overlapping and touching ones as one
    auto at = std::upper_bound(t.spans.begin(), t.spans.end(), span,
                               [](const Span& a, const Span& b) { return a.first < b.first; });
    // With 0-10 and 20-30 kept, a new 8-22 first stretches the former to 0-22, then the loop below
    // takes in the latter, leaving 0-30.
    if (at != t.spans.begin() && std::prev(at)->second >= span.first) {
      --at;
      at->second = std::max(at->second, span.second);
    } else {
      at = t.spans.insert(at, span);
    }
    while (std::next(at) != t.spans.end() && std::next(at)->first <= at->second) {
      at->second = std::max(at->second, std::next(at)->second);
      t.spans.erase(std::next(at));
    }
    // A call adds at most one span, so a single merge restores the limit.
    if (t.spans.size() > kSpans) {
      t.spans[1].first = t.spans[0].first;
      t.spans.pop_front();
    }
  }
  if (holding) t.holding.emplace(holder, now);
  // The lookup above creates a missing entry; this removes it again if nothing was recorded. `t`
  // dangles afterwards.
  if (t.spans.empty() && t.holding.empty()) terminals_.erase(terminal);
}

void HeldBack::forget_old(Terminal& t, Clock::time_point now) {
  const auto from = now - kWindow;
  while (!t.spans.empty() && t.spans.front().second <= from) t.spans.pop_front();
}

HeldBack::Clock::duration HeldBack::within(const std::string& terminal, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(terminal);
  if (it == terminals_.end()) return Clock::duration{0};
  Terminal& t = it->second;
  forget_old(t, now);
  const auto from = now - kWindow;
  // the spans going on all end now: together they are one, from the
  // earliest start
  std::optional<Clock::time_point> earliest;
  for (const auto& [holder, since] : t.holding) {
    if (!earliest || since < *earliest) earliest = since;
  }
  // Ended spans count up to `cut`, open ones from there on. At 100 s with a window from 40 s, an
  // open span since 90 s and ended ones 30-50 and 85-95 give 10 + 5 + 10 = 25 s.
  const auto cut = earliest ? std::clamp(*earliest, from, now) : now;
  Clock::duration total{0};
  for (const auto& [begin, end] : t.spans) {
    const auto b = std::max(begin, from);
    const auto e = std::min(end, cut);
    if (e > b) total += e - b;
  }
  if (earliest) total += now - cut;
  return total;
}

void HeldBack::let_go(const std::string& terminal) {
  std::lock_guard lock(mutex_);
  let_go_.insert(terminal);
}

bool HeldBack::let_go_of(const std::string& terminal) const {
  std::lock_guard lock(mutex_);
  return let_go_.contains(terminal);
}

void HeldBack::join() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

void HeldBack::leave(const void* holder, Clock::time_point now) {
  std::vector<std::string> holding;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [terminal, t] : terminals_) {
      if (t.holding.contains(holder)) holding.push_back(terminal);
    }
    if (connections_ > 0 && --connections_ == 0) let_go_.clear();
  }
  // Called after the lock is released, since look() takes the same non-recursive mutex and may
  // erase from the map walked above.
  for (const auto& terminal : holding) look(terminal, holder, false, now);
}

bool HeldBack::idle(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (connections_ != 0) return false;
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    forget_old(it->second, now);
    if (it->second.spans.empty() && it->second.holding.empty()) {
      it = terminals_.erase(it);
    } else {
      ++it;
    }
  }
  return terminals_.empty();
}

std::shared_ptr<HeldBack> HeldBackBook::join(const std::string& sign_in) {
  const auto now = HeldBack::Clock::now();
  std::lock_guard lock(mutex_);
  // the sign-ins gone for longer than the window are forgotten
  std::erase_if(sign_ins_, [&](const auto& entry) { return entry.first != sign_in && entry.second->idle(now); });
  auto& held = sign_ins_[sign_in];
  if (!held) held = std::make_shared<HeldBack>();
  // Counted while the book's lock is held, so another join's sweep cannot find this one idle and
  // drop it.
  held->join();
  return held;
}

}  // namespace corvanta::daemon::ws_server
