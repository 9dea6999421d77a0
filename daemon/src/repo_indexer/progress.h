#pragma once
// How often an indexing run reports its progress: at most a few times a
// second, and always for the last file, so that a subscriber sees the run
// move without a flood of events on a large tree.

#include <cstddef>

#include "corvanta/runtime/clock.h"

namespace corvanta::daemon::repo_indexer {

class ProgressThrottle {
 public:
  ProgressThrottle(const runtime::Clock& clock, int per_second)
      : clock_(clock), gap_(runtime::Clock::Duration(std::chrono::seconds(1)) / per_second) {}
  // Whether the report of `processed` of `total` files goes out.
  bool admit(std::size_t processed, std::size_t total) {
    const auto now = clock_.steady_now();
    if (processed != total && sent_ && now - last_ < gap_) return false;
    last_ = now;
    sent_ = true;
    return true;
  }

 private:
  const runtime::Clock& clock_;
  runtime::Clock::Duration gap_;
  runtime::Clock::SteadyTime last_{};
  bool sent_ = false;
};

}  // namespace corvanta::daemon::repo_indexer
