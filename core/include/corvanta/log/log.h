#pragma once
// Logging: one line per event on standard output,
//   2026-12-16T19:49:42.123456Z  INFO corvanta_daemon::auth: message
// filtered by target (the emitting module's path) and level.
//
//   auto& lg = corvanta::log::logger("corvanta_daemon::auth");
//   lg.info("Loaded {} projects", n);
//
// Until init() runs, every logger uses kDefaultFilter and colours follow
// NO_COLOR.

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta::log {

// The environment variable that holds the filter: comma-separated
// directives "target=level" or "level" (trace, debug, info, warn, error, off).
inline constexpr const char* kFilterVariable = "CORVANTA_LOG";

// The daemon's filter when kFilterVariable is not set: every target of the
// program at info, so a module's warnings and errors (and its info lines,
// such as a tool call's approval) are always written. docs/settings.md
// shows it through the environment list, which is checked against it.
inline constexpr std::string_view kDefaultFilter = "info";

// Installs the process-wide filter and line format. The filter comes from
// kFilterVariable when it is set and every directive parses, else from
// default_filter. Colours are on unless NO_COLOR is set and non-empty.
// Calling it again replaces the filter and re-applies it to every logger.
void init(std::string_view default_filter);

// The logger of one target; made on first use and kept for the process.
// Safe to call from any thread.
spdlog::logger& logger(std::string_view target);

// Receives each formatted line whole, newline included, one call at a time.
using LineWriter = std::function<void(std::string_view line)>;

// Sends every line to `writer` instead of standard output; an empty writer
// goes back to standard output. Meant for tests and for hosts that keep the
// lines themselves.
void set_output(LineWriter writer);

// The environment variable that names a file for the lines instead of
// standard output (the desktop program's daemon.log).
inline constexpr const char* kFileVariable = "CORVANTA_LOG_FILE";

// How the log file is kept: the file a run finds is the previous run's and
// moves to "<path>.1" (".1" to ".2" and so on, the oldest beyond `kept`
// removed); so does the running file when a line would take it past
// `max_bytes`. A line longer than that goes alone into a new file.
struct FileBound {
  std::uint64_t max_bytes = 10 * 1024 * 1024;
  unsigned kept = 3;
};

// Sends every line to `path`, kept as `bound` says, instead of standard
// output. Throws std::runtime_error with the reason when the file cannot be
// opened; a later failure to move or reopen it sends the lines back to
// standard output.
void write_to_file(const std::filesystem::path& path, FileBound bound = {});

}  // namespace corvanta::log
