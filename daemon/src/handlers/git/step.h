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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/text/lines.h"

namespace corvanta::git_runner {
class Repository;
}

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
// The same through the repository the request opened.
StepResult run_strict(const GitContext& ctx, const git_runner::Repository& repo, const Step& step,
                      std::vector<std::string> args);
// Why a change would be refused before it runs (git_runner::ChangeNeedsTrust,
// or what leads out), asked before an earlier step of the same request
// writes anything; none when it would run.
std::optional<std::string> change_refusal(const std::filesystem::path& dir, std::vector<std::string> args);
// A git step whose failure is no error: its stdout (bytes, as in
// StepResult), or none.
std::optional<std::string> run_lenient(const GitContext& ctx, const std::filesystem::path& dir,
                                       std::vector<std::string> args);
std::optional<std::string> run_lenient(const GitContext& ctx, const git_runner::Repository& repo,
                                       std::vector<std::string> args);

// One change request over the repository the request opened. git's exit
// status is not what happened: a commit git made can still exit 128 (its
// summary needed a lazy fetch), so a failure is judged by the repository
// afterwards. Made before anything changes, it notes HEAD and a copy of
// the index; after a failure, what it changed is put back only while HEAD
// has not moved (an index put back under a new commit would stage the
// reverse of that commit).
class Change {
 public:
  Change(const GitContext& ctx, std::shared_ptr<const git_runner::Repository> repo);
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  const git_runner::Repository& repo() const { return *repo_; }
  const std::filesystem::path& folder() const;
  StepResult run(const Step& step, std::vector<std::string> args) const;
  std::optional<std::string> read(std::vector<std::string> args) const;
  // why the change `args` would be refused before it runs (change_refusal)
  std::optional<std::string> refusal(std::vector<std::string> args) const;

  // HEAD's commit as it is now; none when there is none (no commit yet, or
  // a HEAD git cannot read).
  std::optional<std::string> head_now() const;
  // HEAD's commit when the change began.
  const std::optional<std::string>& head_before() const { return head_; }
  // git made a commit (or moved HEAD) since the change began.
  bool head_moved() const { return head_now() != head_; }
  // The index back as it was when the change began, only while HEAD has
  // not moved; false when it was not put back.
  bool put_back_index();

 private:
  class KeptIndex;
  const GitContext& ctx_;
  std::shared_ptr<const git_runner::Repository> repo_;
  std::optional<std::string> head_;
  std::unique_ptr<KeptIndex> index_;
};

using text::split_fields;
using text::split_lines;
// Decimal digits with an optional "+", fitting in 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view field);
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b);
std::string_view trim_ascii(std::string_view s);

}  // namespace corvanta::daemon::handlers::git
