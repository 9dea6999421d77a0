#pragma once
// Crash report: a failure the program cannot recover from (an uncaught
// exception, std::terminate, a fatal signal, or panic()) appends a plain-text
// report to the crash log, shared by the daemon and the desktop program, and
// the process ends with status 101.
//
//   corvanta::crash_report::install();          // first thing in main
//   corvanta::crash_report::panic("index out of range");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <version>

namespace corvanta::crash_report {

// A crash log strictly larger than this is moved to crash.log.1 first.
inline constexpr std::uintmax_t kRotateAbove = 5'242'880;
inline constexpr int kExitStatus = 101;

// What failed and where.
struct PanicInfo {
  std::optional<std::string> message;  // absent: the failure carried no text
  std::string file;                    // empty: the place is not known
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// crash.log in the application-data folder; corvanta/crash.log under the
// working folder when no home folder is known.
std::filesystem::path crash_log_path();

// "2025-03-01 14:05:09.250 UTC": the fraction in 3, 6 or 9 digits, the
// fewest that hold it exactly, and left out when zero.
std::string format_time(std::chrono::system_clock::time_point t);

// The whole report, from its header line to the closing line and empty line.
std::string format_report(const PanicInfo& info, std::string_view backtrace, std::chrono::system_clock::time_point now);

// Appends `report` to the crash log at `path` with one write, after moving a
// log above kRotateAbove to `path`.1, all under a lock shared by every
// process. The folder is made when missing and a new log is created 0600.
// Prints "Crash log written to: {}" on standard error; when the log cannot
// be opened, "Failed to write crash log: {}" and the report itself. Never throws.
void append_report(const std::filesystem::path& path, std::string_view report);

// The crash-report hook: captures this thread's stack trace, builds the
// report, appends it to crash_log_path(), then calls the hook it replaced
// (which prints the failure and its place on standard error).
void write_crash_log(const PanicInfo& info);

// A hook that runs before the crash report, with the same failure and the
// stack trace text (the crash-reporting client's capture).
using CaptureHook = std::function<void(const PanicInfo&, std::string_view backtrace)>;
void set_capture_hook(CaptureHook hook);

// Installs the crash report as the handler of std::terminate and of the
// fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Call once, from
// the main thread, before anything else. The signal path writes with
// async-signal-safe calls only and its frames are raw addresses, each named
// with its image; after them come the executable's load address
// ("Load address: 0x... <path> build-id <hex>") and one "Image:" line per
// library, taken at install(), so that the report resolves afterwards
// (addr2line -f -e <path> <address - load address>).
void install();

// Where a fatal signal leaves its report for the crash-reporting client of
// the next start: crash-pending/<session id>.report beside the crash log.
std::filesystem::path pending_reports_dir();

// Set by the crash-reporting client for its release-health session; an
// empty sid unsets it. While set, a fatal signal also leaves its report in
// pending_reports_dir(), headed by "Session: <sid>", "Started: <unix us>",
// "Crashed: <unix us>" and an empty line.
void set_signal_session(std::string_view sid, std::chrono::system_clock::time_point started);

// Where panic was called. clang 14 has no std::source_location with this
// standard library (it lacks the builtin that <source_location> needs):
// there the same four members come from the older builtins, which also
// give the caller's place as default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

// An unrecoverable failure: runs the hooks and ends the process with status 101.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace corvanta::crash_report
