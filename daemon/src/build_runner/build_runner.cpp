/*
 * Runs one build of a project folder and turns its printed text into diagnostics. run_build
 * detects the project kind from marker files, takes the command handed in or the kind's default,
 * and starts it as a child process. While the child runs, a line handler fills two bounded lists,
 * one for each stream. After the exit the lists go to the line callback, are joined into text and
 * are read by the parser of the detected kind. A failed start, a time-out or a cancellation ends
 * the run earlier with an error text and no result.
 */
#include "build_runner/build_runner.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "corvanta/json/parse.h"
#include "corvanta/process/child.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::build_runner {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A file name and the kind its presence proves. The table runs from the specific to the general: a
// folder with both tsconfig.json and package.json counts as TypeScript, not Npm.
struct Marker {
  const char* file;
  ProjectKind kind;
};
// Looked up in this order; the first that exists decides.
constexpr std::array<Marker, 8> kMarkers{{
    {"Cargo.toml", ProjectKind::Cargo},
    {"tsconfig.json", ProjectKind::TypeScript},
    {"package.json", ProjectKind::Npm},
    {"go.mod", ProjectKind::Go},
    {"pyproject.toml", ProjectKind::Python},
    {"setup.py", ProjectKind::Python},
    {"CMakeLists.txt", ProjectKind::CMake},
    {"Makefile", ProjectKind::Make},
}};

// Walks a colon-separated PATH from left to right and stops at the first folder holding a regular
// file of that name that this process may execute. An empty PATH gives false.
bool on_path(std::string_view name, std::string_view path) {
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty entry, as between the colons of "/bin::/usr/bin", is skipped and not taken as the
    // current folder.
    if (!dir.empty()) {
      std::error_code ec;
      const fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      // The file type is checked too because a folder can also pass the X_OK test. With the error
      // code passed in, an unreadable entry counts as no match and does not throw.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

// An unsigned 32-bit decimal after trimming, with one optional "+"; 0 when
// it does not read.
std::uint32_t read_u32(std::string_view piece) {
  piece = text::trim_unicode_whitespace(piece);
  // from_chars accepts no leading plus, so it is taken off by hand; "+12" reads as 12.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece has to be digits that fit: "12a" stops early and "4294967296" overflows, so
  // both give 0.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return value;
}

// Files a diagnostic by its severity, which therefore has to be set before the call; one left at
// its default lands among the errors.
void add(Diagnostics& d, BuildDiagnostic diagnostic) {
  (diagnostic.severity == DiagnosticSeverity::Error ? d.errors : d.warnings).push_back(std::move(diagnostic));
}

void parse_typescript_line(std::string_view line, Diagnostics& out) {
  const bool warning = line.find("): warning TS") != std::string_view::npos;
  if (!warning && line.find("): error TS") == std::string_view::npos) return;
  const auto open = line.find('(');
  if (open == std::string_view::npos) return;
  const auto close = line.find(')', open + 1);
  if (close == std::string_view::npos) return;
  BuildDiagnostic d;
  d.severity = warning ? DiagnosticSeverity::Warning : DiagnosticSeverity::Error;
  d.file = std::string(line.substr(0, open));
  const std::string_view position = line.substr(open + 1, close - open - 1);
  const auto comma = position.find(',');
  d.line = read_u32(position.substr(0, comma));
  if (comma != std::string_view::npos) {
    const std::string_view rest = position.substr(comma + 1);
    // Cut at a further comma, so in a position with more than two numbers the second is still the
    // column.
    d.column = read_u32(rest.substr(0, rest.find(',')));
  }
  const std::string_view after = line.substr(close + 1);
  const auto ts = after.find("TS");
  if (ts == std::string_view::npos) {
    d.message = trimmed(after);
  } else {
    const std::string_view coded = after.substr(ts);
    const auto colon = coded.find(':');
    if (colon == std::string_view::npos) {
      // With no colon after the code, the rest of the line becomes the code and the message stays
      // empty.
      d.code = std::string(coded);
    } else {
      d.code = std::string(coded.substr(0, colon));
      d.message = trimmed(coded.substr(colon + 1));
    }
  }
  add(out, std::move(d));
}

// Null when the member is missing or not a string. The pointer leads into the parsed value and is
// good only while that value lives.
const std::string* text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find_last(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// A missing, negative or non-numeric member gives 0, the same "no position" value that
// BuildDiagnostic starts with.
std::uint32_t u32_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find_last(name);
  return v != nullptr && v->is_u64() ? static_cast<std::uint32_t>(v->as_u64()) : 0;
}

// One stream's kept lines: the newest max_lines, each cut to max_line_bytes;
// the first line that is not UTF-8 ends what is kept of the stream.
struct StreamLines {
  std::deque<std::string> lines;
  bool stopped = false;
};

// Puts a newline between lines but none after the last, so an empty list gives an empty text.
std::string joined(const std::deque<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

ProjectKind detect_project_kind(const fs::path& project_path) {
  for (const Marker& m : kMarkers) {
    std::error_code ec;
    // The error code keeps exists from throwing; a marker that cannot be examined counts as absent
    // and the search goes on.
    if (fs::exists(project_path / m.file, ec) && !ec) return m.kind;
  }
  return ProjectKind::Undetected;
}

std::vector<std::string> default_command(ProjectKind kind, std::string_view path) {
  switch (kind) {
    case ProjectKind::Cargo: return {"cargo", "check", "--message-format=json"};
    // --no: a project without its own TypeScript must fail at once rather
    // than have npx install the unrelated registry package named `tsc`
    case ProjectKind::TypeScript: return {"npx", "--no", "--", "tsc", "--noEmit"};
    case ProjectKind::Npm: return {"npm", "run", "build"};
    case ProjectKind::Go: return {"go", "build", "./..."};
    // compileall walks the folder itself; py_compile without file names
    // fails every run
    case ProjectKind::Python: return {on_path("python", path) ? "python" : "python3", "-m", "compileall", "-q", "."};
    case ProjectKind::CMake: return {"cmake", "--build", "."};
    case ProjectKind::Make: return {"make"};
    case ProjectKind::Undetected: return {};
  }
  return {};
}

Diagnostics parse_typescript(std::string_view stdout_text, std::string_view stderr_text) {
  // tsc prints its diagnostics on standard output; both streams are read
  Diagnostics out;
  // Standard output goes first, so its diagnostics come before those of standard error in each
  // list.
  for (std::string_view text : {stdout_text, stderr_text})
    for (std::string_view line : text::split_lines(text)) parse_typescript_line(line, out);
  return out;
}

// Reads cargo's JSON messages, one object on each line of standard output, and falls back to the
// plain error lines of standard error when they yield no error.
Diagnostics parse_cargo(std::string_view stdout_text, std::string_view stderr_text) {
  Diagnostics out;
  for (std::string_view line : text::split_lines(stdout_text)) {
    auto parsed = json::parse(line);
    // Build scripts and other tools may print among the messages, so a line that is not a JSON
    // object is passed over, not treated as a failure.
    if (!parsed.ok() || !parsed.value().is_object()) continue;
    const json::Value& v = parsed.value();
    const std::string* reason = text_member(v, "reason");
    if (reason == nullptr || *reason != "compiler-message") continue;
    const json::Value* message = v.find_last("message");
    if (message == nullptr || !message->is_object()) continue;
    BuildDiagnostic d;
    const std::string* level = text_member(*message, "level");
    if (const std::string* text = text_member(*message, "message")) d.message = *text;
    if (const json::Value* code = message->find_last("code"); code != nullptr && code->is_object())
      if (const std::string* inner = text_member(*code, "code")) d.code = *inner;
    if (const json::Value* spans = message->find_last("spans");
        spans != nullptr && spans->is_array() && !spans->as_array().empty() && spans->as_array().front().is_object()) {
      const json::Value& span = spans->as_array().front();
      if (const std::string* file = text_member(span, "file_name")) d.file = *file;
      d.line = u32_member(span, "line_start");
      d.column = u32_member(span, "column_start");
    }
    // A message without a level cannot be filed and is dropped; so are levels other than error and
    // warning, such as notes.
    if (level == nullptr) continue;
    if (*level == "error") {
      d.severity = DiagnosticSeverity::Error;
    } else if (*level == "warning") {
      d.severity = DiagnosticSeverity::Warning;
    } else {
      continue;
    }
    add(out, std::move(d));
  }
  // Warnings alone do not prevent the fallback: cargo can fail before compiling anything, for
  // instance on a bad manifest, and then explains itself only on standard error.
  if (!out.errors.empty() || stderr_text.empty()) return out;
  for (std::string_view line : text::split_lines(stderr_text)) {
    // The status line that run_build adds begins with "Build", so it never becomes a diagnostic
    // here.
    if (!line.starts_with("error")) continue;
    BuildDiagnostic d;
    // "error[E0425]: cannot find x" has its "]: " at index 11, so the message starts at 14 with
    // "cannot find x". The code inside the brackets is not kept.
    if (const auto at = line.find("]: "); at != std::string_view::npos) {
      d.message = std::string(line.substr(at + 3));
    } else if (line.starts_with("error: ")) {
      d.message = std::string(line.substr(7));
    } else {
      d.message = std::string(line);
    }
    out.errors.push_back(std::move(d));
  }
  return out;
}

// Takes each line that contains "error:" or "error[" in any letter case as an error, whole and
// trimmed, without file or position. It yields no warnings.
Diagnostics parse_plain(std::string_view output) {
  Diagnostics out;
  for (std::string_view line : text::split_lines(output)) {
    const std::string lower = text::to_lower(line);
    if (lower.find("error:") == std::string::npos && lower.find("error[") == std::string::npos) continue;
    BuildDiagnostic d;
    d.message = trimmed(line);
    out.errors.push_back(std::move(d));
  }
  return out;
}

asio::awaitable<BuildOutcome> run_build(const BuildRunner& runner, std::optional<std::string> command,
                                        BuildOutputCallback on_line, const runtime::CancellationToken* cancel) {
  const auto start = std::chrono::steady_clock::now();
  // Detected even when a command was handed in, because the kind also picks the parser below. With
  // such a command, Undetected is no failure and the plain parser reads the output.
  const ProjectKind kind = detect_project_kind(runner.project_path);

  process::Command cmd;
  if (command) {
    cmd = process::Command("sh", {"-c", std::move(*command)});
  } else {
    // The PATH is read from the child's own environment, so the python found is looked for where
    // the child would look.
    const auto path = cmd.env.get("PATH");
    std::vector<std::string> words = default_command(kind, path.value_or(""));
    if (words.empty()) co_return BuildOutcome{std::nullopt, "Could not detect project type"};
    cmd.program = words.front();
    cmd.args.assign(words.begin() + 1, words.end());
  }
  cmd.cwd = runner.project_path;
  cmd.time_limit = runner.timeout;
  cmd.output_drain = runner.output_drain;
  cmd.line_limit = runner.max_line_bytes;

  // Asked before the start so that a run cancelled beforehand spawns nothing.
  if (cancel != nullptr && cancel->is_cancelled()) co_return BuildOutcome{std::nullopt, "Build cancelled"};

  // the handler runs on the child's strand, one line at a time; the lists
  // are read only after wait() has completed
  auto streams = std::make_shared<std::array<StreamLines, 2>>();
  // A limit of 0 would make the handler call pop_front on an empty deque, so at least one line is
  // kept.
  const std::size_t max_lines = std::max<std::size_t>(runner.max_lines, 1);
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<process::Child> child;
  try {
    // The handler holds its own share of the lists, so they live as long as it may be called, even
    // if this coroutine returns early.
    child = std::make_unique<process::Child>(executor, cmd, [streams, max_lines](process::Line line) {
      StreamLines& s = (*streams)[line.stream == process::Stream::out ? 0 : 1];
      if (s.stopped) return;
      // a cut line ends at a whole character, not inside one
      if (line.cut_bytes > 0) line.text.resize(text::utf8_prefix(line.text, line.text.size()).size());
      if (!text::is_valid_utf8(line.text)) {
        s.stopped = true;
        return;
      }
      if (s.lines.size() == max_lines) s.lines.pop_front();
      s.lines.push_back(std::move(line.text));
    });
  } catch (const std::exception& e) {
    co_return BuildOutcome{std::nullopt, fmt::format("Failed to spawn build command: {}", e.what())};
  }

  runtime::CancelCallback on_cancel;
  // The callback holds a bare pointer to the child. It is declared after the child, so it is
  // destroyed first on every way out, and it is cleared explicitly once the child has exited.
  if (cancel != nullptr) on_cancel = cancel->on_cancel([c = child.get()] { c->kill(); });
  auto exited = child->wait();
  const process::Result r = co_await std::move(exited);
  on_cancel = {};
  // Looked at before the time-out and the status, since a killed child would otherwise be reported
  // as an ordinary failed build. A cancellation that arrives just after the exit also discards the
  // result.
  if (cancel != nullptr && cancel->is_cancelled()) co_return BuildOutcome{std::nullopt, "Build cancelled"};
  if (r.timed_out) {
    co_return BuildOutcome{std::nullopt,
                           fmt::format("Build timed out after {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(runner.timeout).count())};
  }

  const auto& out_lines = (*streams)[0].lines;
  auto& err_lines = (*streams)[1].lines;
  // a command that fails in silence (`false`) still says why it failed:
  // its status is the build's last line, where the output is read
  if (!r.status.success()) {
    // Makes room first, so the added status line does not take the list past max_lines.
    if (err_lines.size() == max_lines) err_lines.pop_front();
    err_lines.push_back(fmt::format("Build command failed: {}", r.status.describe()));
  }
  if (on_line) {
    for (const std::string& l : out_lines) on_line(l, false);
    for (const std::string& l : err_lines) on_line(l, true);
  }
  const std::string out_text = joined(out_lines);
  const std::string err_text = joined(err_lines);

  BuildResult result;
  result.output.reserve(out_text.size() + 1 + err_text.size());
  result.output.append(out_text).append("\n").append(err_text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  Diagnostics d;
  bool errors_fail = true;
  switch (kind) {
    case ProjectKind::TypeScript: d = parse_typescript(out_text, err_text); break;
    case ProjectKind::Cargo: d = parse_cargo(out_text, err_text); break;
    default:
      d = parse_plain(result.output);
      // a passing test that prints "TypeError: x" is still a passing run
      errors_fail = false;
      break;
  }
  // A zero exit status is needed for every kind. For TypeScript and Cargo an error diagnostic also
  // fails the run, so exit 0 with one parsed error is no success there but is one for Go.
  result.success = r.status.success() && (!errors_fail || d.errors.empty());
  result.errors = std::move(d.errors);
  result.warnings = std::move(d.warnings);
  co_return BuildOutcome{std::move(result), {}};
}

}  // namespace corvanta::daemon::build_runner
