#include "file_watcher/file_watcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/private.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/dev_servers.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::file_watcher {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::file_watcher"); }

// The extension as the text after the last "." that is not the name's
// first character.
bool is_trigger_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "md" || ext == "txt";
}

// Renames `from` to the first free "stem.done", "stem.1.done", ...; never
// replaces a file that is there (an earlier prompt stays readable).
fs::path rename_to_done(const fs::path& from) {
  const fs::path stem = from.parent_path() / from.stem();
  for (unsigned n = 0;; ++n) {
    fs::path to = stem;
    to += n == 0 ? std::string(".done") : fmt::format(".{}.done", n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot rename " + from.string());
  }
}

enum class Outcome { done, keep, retry };

Outcome process_trigger(const fs::path& path, DaemonState& state) {
  const std::string name = path.filename().string();
  // the event names the file by its bytes (written in the file-name form);
  // the log lines show it readably
  const std::string filename = text::utf8_lossy(name);
  if (fs::is_regular_file(path) && fs::file_size(path) > kMaxTriggerBytes) {
    lg().warn("Trigger file {} is larger than {} bytes — skipping", filename, kMaxTriggerBytes);
    return Outcome::keep;
  }
  const std::string content = text::read_utf8_file(path);
  const std::string prompt(text::trim_unicode_whitespace(content));
  if (prompt.empty()) {
    lg().warn("Trigger file {} is empty — skipping", filename);
    return Outcome::keep;
  }
  // a prompt nobody receives would be lost once renamed: keep the file
  if (!state.event_sender || state.event_sender->receiver_count() == 0) {
    lg().debug("No subscribers for trigger event: channel closed");
    return Outcome::retry;
  }
  // renamed before it is announced: a file that cannot be marked done
  // would be announced again at every scan
  fs::path done;
  try {
    done = rename_to_done(path);
  } catch (const std::system_error& e) {
    lg().warn("Trigger file {} cannot be marked done — skipping: {}", filename, e.what());
    return Outcome::keep;
  }
  const std::string id = crypto::new_uuid();
  lg().info("Processing trigger: id={}, file={}, prompt_len={}", id, filename, prompt.size());
  state.event_bus->publish(protocol::WsEvent{
      {protocol::EventKind::TriggerFileDetected, protocol::TriggerFileDetectedData{id, name, prompt}}});
  lg().info("Trigger {} processed — renamed to {}", filename, done.string());
  return Outcome::done;
}

}  // namespace

void scan_triggers(const fs::path& folder, TriggerScan& scan, DaemonState& state) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw fs::filesystem_error("cannot list the triggers folder", folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list the triggers folder", folder, ec);
    const fs::path path = folder / it->path().filename();
    if (!is_trigger_name(path.filename().string())) continue;
    // taken before the read: a write after it is a change the next scan sees
    std::error_code size_unread, time_unread;
    const auto seen = std::pair(fs::file_size(path, size_unread), fs::last_write_time(path, time_unread));
    const bool unread = size_unread || time_unread;
    if (scan.remembered.contains(path)) {
      const auto skipped = scan.skipped.find(path);
      if (skipped == scan.skipped.end() || skipped->second == seen) continue;
      scan.skipped.erase(skipped);  // written since it was skipped: read again
    }
    lg().debug("Trigger file detected: {}", path.string());
    scan.remembered.insert(path);
    try {
      const Outcome outcome = process_trigger(path, state);
      if (outcome == Outcome::retry) scan.remembered.erase(path);
      if (outcome == Outcome::keep && !unread) scan.skipped[path] = seen;
    } catch (const std::exception& e) {
      lg().warn("Failed to process trigger {}: {}", path.string(), e.what());
      scan.remembered.erase(path);
    }
  }
  if (ec) throw fs::filesystem_error("cannot list the triggers folder", folder, ec);
  std::erase_if(scan.remembered, [&](const fs::path& p) {
    std::error_code missing;
    const fs::file_status status = fs::symlink_status(p, missing);
    const bool gone = missing || status.type() == fs::file_type::not_found;
    if (gone) scan.skipped.erase(p);
    return gone;
  });
}

asio::awaitable<void> run_trigger_watcher(fs::path folder, std::shared_ptr<DaemonState> state,
                                          runtime::CancellationToken stop, std::chrono::milliseconds period) {
  try {
    files::make_private_folder(folder);
  } catch (const std::system_error& e) {
    lg().error("Failed to create triggers directory {}: {}", folder.string(), e.code().message());
    throw fs::filesystem_error("cannot create the triggers folder", folder, e.code());
  }
  lg().info("File watcher started — polling {} every {}s", folder.string(),
            std::chrono::duration<double>(period).count());
  auto scan = std::make_shared<TriggerScan>();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // a fixed grid from the start: a scan that overruns lets the missed ticks
  // fire at once
  for (auto next = std::chrono::steady_clock::now(); !stop.is_cancelled(); next += period) {
    tick.expires_at(next);
    // the awaited operations are made first: g++ 12 destroys a temporary
    // of a co_await expression twice
    auto tick_or_stop = runtime::until_cancelled(tick.async_wait(asio::use_awaitable), stop);
    if (!co_await std::move(tick_or_stop)) co_return;
    try {
      auto job = [folder, scan, state] { scan_triggers(folder, *scan, *state); };
      auto scanned = runtime::spawn_blocking(std::move(job));
      co_await std::move(scanned);
    } catch (const std::exception& e) {
      lg().warn("File watcher poll error: {}", e.what());
    }
  }
}

}  // namespace corvanta::daemon::file_watcher
