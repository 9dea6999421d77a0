#pragma once
// The trigger-file watcher: scans one folder on a fixed grid (missed ticks
// fire at once, the grid does not shift) and turns each new "x.md" or
// "x.txt" into one TriggerFileDetected event, then renames it "x.done"
// ("x.1.done", "x.2.done", ... when that name is taken), so the folder
// records what was handed over. While no client is connected a file keeps
// its name and a later scan tries again; empty files and files over 1 MiB
// are skipped with one warning while they stay as they are (a file met
// between its creation and its write is read again once written).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace corvanta::runtime {
class CancellationToken;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::file_watcher {

inline constexpr std::size_t kMaxTriggerBytes = 1024 * 1024;

// What one scan leaves for the next: the paths already met (processed,
// skipped or being retried are told apart by whether they are here).
struct TriggerScan {
  std::set<std::filesystem::path> remembered;
  // of the remembered, those skipped, with their size and time of change
  // as they were read
  std::map<std::filesystem::path, std::pair<std::uintmax_t, std::filesystem::file_time_type>> skipped;
};

// One scan of the folder: blocking file work; events go out through the
// state's event bus. Throws std::filesystem::filesystem_error when the
// folder cannot be listed; a missing folder is an empty scan.
void scan_triggers(const std::filesystem::path& folder, TriggerScan& scan, DaemonState& state);

// Creates the folder, then scans it every `period` until `stop` is
// cancelled. Throws when the folder cannot be created.
boost::asio::awaitable<void> run_trigger_watcher(std::filesystem::path folder, std::shared_ptr<DaemonState> state,
                                                 runtime::CancellationToken stop,
                                                 std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace corvanta::daemon::file_watcher
