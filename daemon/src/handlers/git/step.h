#pragma once
// The git step: one run of `git` or `gh` to its end in the repository
// folder, arguments one by one, no shell, stdin empty, stdout and stderr
// captured and decoded with U+FFFD for bytes that are not UTF-8. It runs
// through the repository the request opened (git_runner::Repository::open:
// its trust, the places judged) with literal pathspecs. A step that
// outlives its limit has its process group killed and fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/text/lines.h"

namespace corvanta::daemon::handlers::git {

struct GitContext;

// A strict step's program and its two failure texts: one "{}" each, filled
// with the system's error when the program cannot start, with its stderr
// when it exits otherwise than 0.
struct Step {
  std::string_view program;
  std::string_view cannot_start;
  std::string_view exit_failure;
};

struct StepResult {
  bool ok = false;
  // stdout when ok, the bytes git wrote: the file names in it need not be
  // UTF-8, and a name made UTF-8 here would name no file when sent back
  std::string out;
  std::string error;  // the failure text otherwise
  // an untrusted change refused before it ran: it would need one of the
  // user's own programs (error says which, and that trusting lets it run)
  bool needs_trust = false;
};

StepResult run_strict(const GitContext& ctx, const std::filesystem::path& dir, const Step& step,
                      std::vector<std::string> args);
// Why a change would be refused before it runs (git_runner::ChangeNeedsTrust,
// or what leads out), asked before an earlier step of the same request
// writes anything; none when it would run.
std::optional<std::string> change_refusal(const std::filesystem::path& dir, std::vector<std::string> args);
// A git step whose failure is no error: its stdout (bytes, as in
// StepResult), or none.
std::optional<std::string> run_lenient(const GitContext& ctx, const std::filesystem::path& dir,
                                       std::vector<std::string> args);

using text::split_fields;
using text::split_lines;
// Decimal digits with an optional "+", fitting in 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view field);
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b);
std::string_view trim_ascii(std::string_view s);

}  // namespace corvanta::daemon::handlers::git
