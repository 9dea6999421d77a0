#pragma once
// One build-like run of a project folder: a compilation, tests, a linter, a
// type check or a formatter. The folder's marker files say what kind of
// project it is, which picks the default command and the parser of the
// output; a command line handed in runs through `sh -c` instead. The run
// keeps nothing between calls and sends nothing itself: output reaches the
// caller through the line callback and the result.
//
// The child runs in its own process group with stdin on the null device and
// the daemon's environment less its secrets. A time-out or a cancellation
// kills the whole group; after the exit, output that something left behind
// still writes is read for the drain time only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::runtime {
class CancellationToken;
}

namespace corvanta::daemon::build_runner {

enum class ProjectKind { Cargo, Npm, TypeScript, Python, Go, Make, CMake, Undetected };

enum class DiagnosticSeverity { Error, Warning };

struct BuildDiagnostic {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
  std::optional<std::string> code;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  friend bool operator==(const BuildDiagnostic&, const BuildDiagnostic&) = default;
};

struct Diagnostics {
  std::vector<BuildDiagnostic> errors;
  std::vector<BuildDiagnostic> warnings;
};

struct BuildResult {
  // The exit status alone decides for the kinds read by the plain parser;
  // for TypeScript and Cargo an error diagnostic fails the build too.
  bool success = false;
  std::vector<BuildDiagnostic> errors;
  std::vector<BuildDiagnostic> warnings;
  // The standard-output lines, one newline, the standard-error lines.
  std::string output;
  std::uint64_t duration_ms = 0;
};

struct BuildRunner {
  std::filesystem::path project_path;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // How long output is still read after the exit while a grandchild holds
  // the pipes open.
  std::chrono::milliseconds output_drain{std::chrono::seconds(2)};
  // Lines kept of each stream (the newest); older ones are dropped so that
  // a build printing without end costs bounded memory.
  std::size_t max_lines = 10'000;
  // Bytes kept of one line; the rest of it is dropped.
  std::size_t max_line_bytes = 64 * 1024;
};

// Called with each kept line (without its line end) after the child has
// exited: every standard-output line, then every standard-error line.
using BuildOutputCallback = std::function<void(std::string_view line, bool is_stderr)>;

// The result, or one of the error texts: "Could not detect project type",
// "Failed to spawn build command: ...", "Build timed out after Ns",
// "Build cancelled".
struct BuildOutcome {
  std::optional<BuildResult> result;
  std::string error;
};

ProjectKind detect_project_kind(const std::filesystem::path& project_path);
// The kind's default program and arguments; empty for Undetected. `path`
// is the PATH searched for `python` (else `python3` is used).
std::vector<std::string> default_command(ProjectKind kind, std::string_view path);

// The parsers of the three kinds of output.
Diagnostics parse_typescript(std::string_view stdout_text, std::string_view stderr_text);
Diagnostics parse_cargo(std::string_view stdout_text, std::string_view stderr_text);
Diagnostics parse_plain(std::string_view output);

// Runs the build on the calling coroutine's executor. `cancel`, when given,
// ends the run (the group killed) with "Build cancelled".
boost::asio::awaitable<BuildOutcome> run_build(const BuildRunner& runner, std::optional<std::string> command,
                                               BuildOutputCallback on_line,
                                               const runtime::CancellationToken* cancel = nullptr);

}  // namespace corvanta::daemon::build_runner
