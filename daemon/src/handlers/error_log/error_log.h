#pragma once
// The run error log: the front end's error reports appended to
// .corvanta/run/latest/browser.log, and the recent lines of that file and
// of server.log and daemon.log (written by the processes beside the daemon)
// read back in one list. The run folder is taken relative to the daemon's
// working folder, opened beneath it with no link on the way (a cloned
// repository could ship .corvanta or its run folder as a link elsewhere);
// the logs are opened beneath the run folder, and none is followed out. Nothing is kept in memory: every call finds the current
// run folder on disk. The calls block.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::handlers::error_log {

// Makes sure the current run folder exists and returns the path of
// "latest" inside .corvanta/run. "latest" is followed only when it is a
// folder, or a link whose target is a bare folder name inside the run log
// folder; anything else is replaced by a link to a new run folder named by
// the local time. Never fails: failures leave the reads empty.
std::filesystem::path run_log_dir();

// Appends the line and a line feed to browser.log; failures are logged.
void append_browser_log(std::string_view line);

// The report's time: "%H:%M:%S" and milliseconds in local time, or the
// decimal `ts` when it lies past the dates the calendar can hold.
std::string report_time(std::uint64_t ts);

protocol::WsResponse handle_report_browser_error(const protocol::ReportBrowserErrorData& report);
protocol::WsResponse handle_read_recent_errors(std::optional<std::uint32_t> lines);

}  // namespace corvanta::daemon::handlers::error_log
