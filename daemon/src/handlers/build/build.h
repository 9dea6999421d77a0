#pragma once
// Build jobs: StartBuild registers a build and starts its task on the
// runtime, which runs the build runner and reports the run as events on the
// Builds channel; StopBuild ends a running build (its process group with
// it); GetBuildStatus answers a build's record. The handlers never wait for
// a task.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::runtime {
class CancellationToken;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::build {

// The daemon's table of builds. The lock is held for one look-up or one
// entry's update, never across a wait or an event.
class BuildRegistry {
 public:
  // Lines kept of a build's output (the newest) and finished builds kept
  // (the newest), so that a long-running daemon stays bounded.
  explicit BuildRegistry(std::size_t max_output_lines = 10'000, std::size_t max_finished = 200);

  // Adds a running build that `cancel` stops.
  void insert(protocol::BuildInfo info, std::shared_ptr<runtime::CancellationToken> cancel);
  // Cancels a running build and marks it "cancelled"; false when the id is
  // unknown or the build has already ended or been stopped.
  bool stop(const std::string& id);
  // A copy of the build's record.
  std::optional<protocol::BuildInfo> info(const std::string& id) const;
  // Records the end: the status, the lines appended (the newest
  // max_output_lines kept), the duration; the build can no longer be
  // stopped, and the oldest finished builds past max_finished are dropped.
  void finish(const std::string& id, bool success, const std::vector<std::string>& lines, double duration_secs);

  std::size_t size() const;

 private:
  struct Entry {
    protocol::BuildInfo info;
    std::shared_ptr<runtime::CancellationToken> cancel;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> finished_;
  std::size_t max_output_lines_;
  std::size_t max_finished_;
};

// The phase word of a run named by its command ("build" without one).
std::string_view phase_word(std::string_view command);

protocol::WsResponse handle_start_build(DaemonState& state, const protocol::StartBuildData& request);
protocol::WsResponse handle_stop_build(DaemonState& state, const std::string& build_id);
protocol::WsResponse handle_get_build_status(DaemonState& state, const std::string& build_id);

}  // namespace corvanta::daemon::handlers::build
