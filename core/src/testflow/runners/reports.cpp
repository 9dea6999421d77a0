// The vitest and cargo runners: their commands asking for machine-readable
// output, and the test cases read back out of it.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/testflow/runners/cargo.h"
#include "corvanta/testflow/runners/vitest.h"
#include "corvanta/text/utf8.h"

namespace corvanta::testflow::runners {

namespace asio = boost::asio;

namespace {

// The member `name` of an object; `duplicate` set when it is given twice
// (the reports refuse that). nullptr when absent or null.
const json::Value* member(const json::Value& object, std::string_view name, bool& duplicate) {
  // The loop runs to the end instead of stopping at the first hit, or a repeat would go unnoticed.
  // `duplicate` is only ever set, not cleared, so a caller can make several lookups with one flag
  // and test it once. A repeat counts even when one of the values is null.
  const json::Value* found = nullptr;
  for (const json::Member& m : object.as_object()) {
    if (m.name != name) continue;
    if (found != nullptr) duplicate = true;
    found = &m.value;
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

// Milliseconds as the reports' numbers convert: the fraction dropped,
// negative to 0, beyond the range to the largest value.
std::uint64_t to_u64_ms(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  // The literal rounds to 2^64 as a double, so this catches each value whose cast below would be
  // undefined. In range the cast truncates: 12.9 gives 12.
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// A whole number of 0..2^32-1 (the report's counts).
bool is_u32(const json::Value& v) { return v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max(); }

// The end (one past the closing brace) of the JSON object that starts at
// `open`; braces inside strings do not count. npos when the text ends first.
std::size_t object_end(std::string_view text, std::size_t open) {
  // `open` must point at a '{': that brace takes the depth to 1, whereas a '}' met at depth 0
  // would wrap the counter. For {"a":"}"} x the brace at index 6 is inside a string and skipped,
  // the one at index 8 closes the object, and 9 is returned. Only braces are matched here; whether
  // the text is valid JSON is left to the parser.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return i + 1;
  }
  return std::string_view::npos;
}

// Reads vitest's report; false when it is not one.
bool read_vitest_report(const json::Value& report, std::vector<TestCaseResult>& out, bool& has_files) {
  if (!report.is_object()) return false;
  bool dup = false;
  // The counts are checked for their form but not used further. One that is absent or null is
  // accepted, while one of the wrong kind means that this is some other JSON object.
  for (std::string_view count : {"numPassedTests", "numFailedTests", "numPendingTests"}) {
    const json::Value* v = member(report, count, dup);
    if (v != nullptr && !is_u32(*v)) return false;
  }
  const json::Value* files = member(report, "testResults", dup);
  if (dup) return false;
  // Still a report, but has_files stays false, which the caller turns into "no results".
  if (files == nullptr) return true;
  if (!files->is_array()) return false;
  // Kept apart from the number of cases: files without tests give an empty list, while a report
  // without files gives none at all.
  has_files = !files->as_array().empty();
  for (const json::Value& file : files->as_array()) {
    if (!file.is_object()) return false;
    // vitest's own JSON reporter names them as Jest does: name and assertionResults
    const json::Value* path = member(file, "testFilePath", dup);
    if (path == nullptr) path = member(file, "name", dup);
    const json::Value* tests = member(file, "testResults", dup);
    if (tests == nullptr) tests = member(file, "assertionResults", dup);
    const json::Value* file_status = member(file, "status", dup);
    // One malformed file or test rejects the whole report. `out` may already hold earlier cases by
    // then, so a caller must discard it on false.
    if (dup || (path && !path->is_string()) || (tests && !tests->is_array()) ||
        (file_status && !file_status->is_string())) {
      return false;
    }
    if (tests == nullptr) continue;
    for (const json::Value& test : tests->as_array()) {
      if (!test.is_object()) return false;
      const json::Value* ancestors = member(test, "ancestorTitles", dup);
      const json::Value* title = member(test, "title", dup);
      const json::Value* status = member(test, "status", dup);
      const json::Value* duration = member(test, "duration", dup);
      const json::Value* failures = member(test, "failureMessages", dup);
      if (dup || (title && !title->is_string()) || (status && !status->is_string()) ||
          (duration && !duration->is_number()) || (ancestors && !ancestors->is_array()) ||
          (failures && !failures->is_array())) {
        return false;
      }
      TestCaseResult c;
      c.name = title ? title->as_string() : "unknown";
      const std::string s = status ? status->as_string() : "";
      // A status word other than these four counts as Skipped, so an unfamiliar one neither passes
      // nor fails the test.
      c.status = s == "passed"                   ? TestCaseStatus::Passed
                 : s == "failed"                 ? TestCaseStatus::Failed
                 : s == "pending" || s == "todo" ? TestCaseStatus::Pending
                                                 : TestCaseStatus::Skipped;
      // Returns false only for an element that is not a string. A missing or empty list is fine
      // and leaves `into` unset, so a test at top level has no suite instead of a blank one.
      // Titles "a" and "b" become "a > b".
      auto joined = [](const json::Value* list, std::string_view sep, std::optional<std::string>& into) {
        if (list == nullptr || list->as_array().empty()) return true;
        std::string text;
        for (std::size_t i = 0; i < list->as_array().size(); ++i) {
          const json::Value& e = list->as_array()[i];
          if (!e.is_string()) return false;
          if (i != 0) text += sep;
          text += e.as_string();
        }
        into = std::move(text);
        return true;
      };
      if (!joined(ancestors, " > ", c.suite) || !joined(failures, "\n", c.error_message)) return false;
      if (duration) c.duration_ms = to_u64_ms(duration->to_f64());
      if (path) c.file = path->as_string();
      out.push_back(std::move(c));
    }
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string VitestRunner::reporter_command(std::string_view run) {
  // A command that already asks for JSON is returned untouched, so the flag is not given twice.
  if (contains(run, "--reporter=json") || contains(run, "--reporter json")) return std::string(run);
  // The trim matters because the command goes to `sh -c`: after a trailing newline the shell would
  // take the flag for a command of its own.
  return fmt::format("{} --reporter=json", text::trim_unicode_whitespace(run));
}

asio::awaitable<StepOutput> VitestRunner::run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                                   runtime::CancellationToken cancel) const {
  // The step is const, so the command is rewritten in a copy. A step of another kind passes
  // through unchanged and gets its error from the generic runner.
  FlowStep adjusted = step;
  if (auto* run = std::get_if<RunStep>(&adjusted)) run->run = reporter_command(run->run);
  // named first: this compiler destroys a temporary inside co_await twice
  auto running = generic_.run_step(adjusted, env, std::move(lines), std::move(cancel));
  StepOutput out = co_await std::move(running);
  // Reads the kept output, so a report dropped by the generic runner's limit gives no cases.
  // Success, exit code and error stay as the process left them.
  if (auto cases = parse_results(out.output)) out.test_cases = std::move(*cases);
  co_return out;
}

std::optional<std::vector<TestCaseResult>> VitestRunner::parse_results(std::string_view output) const {
  // The report is taken to start at the first brace of the output. Text before it is skipped, and
  // whatever follows the matching closing brace is ignored.
  const std::size_t open = output.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t end = object_end(output, open);
  if (end == std::string_view::npos) return std::nullopt;
  auto report = json::parse(output.substr(open, end - open));
  if (!report.ok()) return std::nullopt;
  std::vector<TestCaseResult> cases;
  bool has_files = false;
  if (!read_vitest_report(report.value(), cases, has_files) || !has_files) return std::nullopt;
  log::logger("corvanta_core::testflow::runners::vitest").debug("VitestRunner parsed {} test cases", cases.size());
  return cases;
}

std::optional<std::string> CargoTestRunner::json_format_command(std::string_view run) {
  // Nothing to change; run_step then leaves the environment alone as well.
  if (contains(run, "--format=json") || contains(run, "--format json")) return std::nullopt;
  const std::size_t sep = run.find(" -- ");
  if (sep != std::string_view::npos) {
    // The flags belong to the test binary, so they go right behind the existing separator, whose 4
    // characters are skipped. "cargo test -- --nocapture" becomes "cargo test -- -Z
    // unstable-options --format=json --nocapture".
    return fmt::format("{} -- -Z unstable-options --format=json {}", run.substr(0, sep), run.substr(sep + 4));
  }
  return fmt::format("{} -- -Z unstable-options --format=json", text::trim_unicode_whitespace(run));
}

asio::awaitable<StepOutput> CargoTestRunner::run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                                      runtime::CancellationToken cancel) const {
  FlowStep adjusted = step;
  // A copy, so the variable added below does not reach the caller's map.
  EnvMap adjusted_env = env;
  if (auto* run = std::get_if<RunStep>(&adjusted)) {
    if (auto command = json_format_command(run->run)) {
      run->run = std::move(*command);
      // -Z is refused by stable toolchains unless they are told to allow it
      if (!adjusted_env.contains("RUSTC_BOOTSTRAP") && !run->env.contains("RUSTC_BOOTSTRAP")) {
        adjusted_env["RUSTC_BOOTSTRAP"] = "1";
      }
    }
  }
  // Named before the co_await for the same reason as in VitestRunner::run_step.
  auto running = generic_.run_step(adjusted, adjusted_env, std::move(lines), std::move(cancel));
  StepOutput out = co_await std::move(running);
  if (auto cases = parse_results(out.output)) out.test_cases = std::move(*cases);
  co_return out;
}

std::optional<std::vector<TestCaseResult>> CargoTestRunner::parse_results(std::string_view output) const {
  std::vector<TestCaseResult> cases;
  std::size_t pos = 0;
  // The last line sets nl to the size and pos one past it, which ends the loop. For "a\nb" pos
  // goes 0, 2, 4; empty output takes one pass over an empty line.
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_unicode_whitespace(line);
    if (line.empty() || line.front() != '{') continue;
    auto event = json::parse(line);
    // Each line is an event of its own, so a bad one is skipped and the rest still count, unlike
    // vitest's single report, which is taken whole or not at all.
    if (!event.ok() || !event.value().is_object()) continue;
    const json::Value& e = event.value();
    bool dup = false;
    const json::Value* type = member(e, "type", dup);
    if (dup || type == nullptr || !type->is_string()) continue;
    const json::Value* ev = member(e, "event", dup);
    if (dup || ev == nullptr || !ev->is_string()) continue;
    if (type->as_string() == "suite") continue;
    if (type->as_string() != "test") continue;
    const json::Value* name = member(e, "name", dup);
    const json::Value* stdout_text = member(e, "stdout", dup);
    const json::Value* exec_time = member(e, "exec_time", dup);
    if (dup || name == nullptr || !name->is_string() || (stdout_text && !stdout_text->is_string()) ||
        (exec_time && !exec_time->is_number())) {
      continue;
    }
    TestCaseResult c;
    const std::string& s = ev->as_string();
    c.status = s == "ok"        ? TestCaseStatus::Passed
               : s == "failed"  ? TestCaseStatus::Failed
               : s == "ignored" ? TestCaseStatus::Skipped
                                : TestCaseStatus::Pending;
    const std::string& full = name->as_string();
    // The last "::" divides the path: "a::b::c" gives suite "a::b" and name "c". Without one the
    // suite stays unset.
    const std::size_t cut = full.rfind("::");
    if (cut == std::string::npos) {
      c.name = full;
    } else {
      c.suite = full.substr(0, cut);
      c.name = full.substr(cut + 2);
    }
    // The captured output serves as the message for failures only; a passing test's output is not
    // kept.
    if (c.status == TestCaseStatus::Failed && stdout_text) c.error_message = stdout_text->as_string();
    // Seconds to milliseconds before truncation: 0.0129 becomes 12, not 0.
    if (exec_time) c.duration_ms = to_u64_ms(exec_time->to_f64() * 1000.0);
    cases.push_back(std::move(c));
    if (nl == output.size()) break;
  }
  // Unlike vitest's reader, this never returns an empty list: a run with no test events counts as
  // having no report.
  if (cases.empty()) return std::nullopt;
  log::logger("corvanta_core::testflow::runners::cargo").debug("CargoTestRunner parsed {} test cases", cases.size());
  return cases;
}

}  // namespace corvanta::testflow::runners
