// reviewer_apply_fixes: the stored suggested edits of chosen findings,
// turned into patches against the review's checkout and applied with git on
// a new branch.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/database/state_database.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/sqlite/sqlite.h"
#include "reviewer/findings/findings_commands.h"
#include "reviewer/findings/findings_internal.h"

namespace corvanta::desktop::reviewer::findings {
namespace fs = std::filesystem;
namespace {

auto& logger() { return log::logger("corvanta_desktop::reviewer::findings"); }

// A file larger than this is not patched: its whole text is read to build
// the patch.
constexpr std::size_t kFileLimit = 8 * 1024 * 1024;

// One finding joined with its job. The repository and commit are also unset when the job's row is
// gone, as the join is a left one.
struct FixCandidate {
  std::string id;
  std::string file_path;
  std::optional<std::string> suggested_edit;
  std::optional<std::string> repo_path;
  std::optional<std::string> head_sha;
};

// Line numbers count from 1 and both ends belong to the range.
struct SuggestedEdit {
  std::string replacement;
  std::uint32_t first = 0, last = 0;
};

// Rows come in the database's order, not that of ids. An id with no finding gives no row, so it
// later appears under neither "applied" nor "failed".
std::vector<FixCandidate> load_fix_candidates(database::StateDatabase& db, const std::vector<std::string>& ids) {
  std::string placeholders;
  // Three ids give "?1, ?2, ?3"; the ids themselves are bound below and never become part of the
  // SQL text. The caller has already refused an empty list.
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
  std::vector<FixCandidate> out;
  in_transaction(db, [&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT f.id, f.file_path, f.suggested_edit, j.local_repo_path, j.pr_head_sha "
                        "FROM reviewer_findings f LEFT JOIN reviewer_jobs j ON j.id = f.job_id WHERE f.id IN (" +
                            placeholders + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    while (q.executeStep())
      out.push_back({sqlite::text(q, 0), sqlite::text(q, 1), sqlite::optional_text(q, 2), sqlite::optional_text(q, 3),
                     sqlite::optional_text(q, 4)});
  });
  return out;
}

// {"replacement": text, "line_range": [first, last]} as the review stored it.
std::optional<SuggestedEdit> read_suggested_edit(std::string_view stored) {
  // Checks the shape only. A range such as [0, 5] passes here and is refused by
  // suggested_edit_patch, which knows the file's length.
  auto v = json::parse(stored);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* replacement = v->find("replacement");
  const json::Value* range = v->find("line_range");
  if (replacement == nullptr || !replacement->is_string() || range == nullptr || !range->is_array() ||
      range->as_array().size() != 2)
    return std::nullopt;
  SuggestedEdit e;
  e.replacement = replacement->as_string();
  std::uint32_t* ends[] = {&e.first, &e.last};
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Value& n = range->as_array()[i];
    if (!n.is_u64() || n.as_u64() > UINT32_MAX) return std::nullopt;
    *ends[i] = static_cast<std::uint32_t>(n.as_u64());
  }
  return e;
}

// A path inside the checkout that can stand unquoted in a patch header and
// never climbs out of it.
bool plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // git writes names with these characters in quotes, and a line break would start a new line
  // inside the patch header.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  std::size_t at = 0;
  // The bound is inclusive so that a trailing slash is caught: for "src/" the last round starts at
  // 4, the text's size, and finds an empty part.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// The input, when given, goes to git's standard input, which is how the patches reach "git apply
// -". Callers catch process::Error, for a git that cannot be run, apart from a run that ends
// badly.
process::Result git(const fs::path& repo, std::vector<std::string> args, std::optional<std::string> input = {},
                    std::size_t capture = 64 * 1024) {
  // the repository as its project's trust says: an untrusted one's hooks,
  // filters and signing stay off, and its git is held to it
  git_runner::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(git_time_limit());
  options.input = std::move(input);
  options.capture_limit = capture;
  return git_runner::Repository::open(repo)->git(std::move(args), options);
}

// A run stopped by the time limit counts as failed whatever its status says.
bool succeeded(const process::Result& r) { return r.status.success() && !r.timed_out; }

// Takes lower-case hex from a 7-digit short id up to the 64 digits of SHA-256. Names such as
// "HEAD", which move, and texts with a leading '-', which git could read as an option, are
// refused.
bool is_commit_id(std::string_view s) {
  return s.size() >= 7 && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file as the review saw it: at the reviewed commit when the checkout
// has it (so that a file changed since then refuses the patch), else as the
// working tree holds it.
std::optional<std::string> reviewed_text(const fs::path& repo, const FixCandidate& c) {
  if (c.head_sha && is_commit_id(*c.head_sha)) {
    try {
      // One byte above the limit is captured, so a file of exactly the limit is still whole. A
      // larger one ends with no text rather than falling back to the working tree.
      auto r = git(repo, {"cat-file", "blob", *c.head_sha + ":" + c.file_path}, std::nullopt, kFileLimit + 1);
      if (succeeded(r)) {
        if (r.out_bytes > kFileLimit) return std::nullopt;
        return std::move(r.out);
      }
    } catch (const process::Error&) {
      // git could not be run at all. A git that ran but did not find the commit or path falls
      // through to the working tree instead.
      return std::nullopt;
    }
  }
  // a link out of the checkout is not followed, nor a FIFO or device opened
  if (!git_runner::resolves_below(repo, c.file_path)) return std::nullopt;
  try {
    return files::read_regular(repo / c.file_path, kFileLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// UTC to the second, 14 digits. Two fixes within one second get the same branch name; "checkout
// -b" refuses the second, which ends before it applies a patch.
std::string fix_branch_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &utc);
  return buf;
}

// The time limit is reported first, then git's own error text without its trailing line ends, and
// the exit status when git said nothing.
std::string git_message(const process::Result& r) {
  if (r.timed_out) return fmt::format("timed out after {} s", git_time_limit().count());
  std::string_view err = r.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  return err.empty() ? r.status.describe() : std::string(err);
}

void write_ids(json::Writer& w, std::string_view key, const std::vector<std::string>& ids) {
  w.key(key).begin_array();
  for (const auto& id : ids) w.value(id);
  w.end_array();
}

}  // namespace

std::optional<std::string> suggested_edit_patch(std::string_view path, std::string_view old_text, std::uint32_t first,
                                                std::uint32_t last, std::string_view replacement) {
  // A final line break ends a line and does not start an empty one, so "a\nb\n" and "a\nb" both
  // give two lines; ends_open keeps the difference. A carriage return stays part of its line,
  // which lets the context match files that use them. The views point into the given text.
  auto split = [](std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      lines.push_back(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return lines;
  };
  const std::vector<std::string_view> old_lines = split(old_text);
  const std::vector<std::string_view> new_lines = split(replacement);
  const std::size_t n = old_lines.size();
  // An empty file has n = 0, so any range is refused for it too.
  if (first < 1 || first > last || last > n) return std::nullopt;
  const bool ends_open = !old_text.empty() && old_text.back() != '\n';
  // Up to three lines of context, fewer at the file's edges: first = 1 leaves none before.
  const std::size_t before = std::min<std::size_t>(3, first - 1);
  const std::size_t after = std::min<std::size_t>(3, n - last);
  const std::size_t start = first - before;
  const std::size_t old_count = before + (last - first + 1) + after;
  const std::size_t new_count = before + new_lines.size() + after;
  // The new side is empty only when the whole file is removed without replacement. The start is
  // then 1 and is written as 0, the unified format's form for an empty side.
  std::string out = fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n@@ -{1},{2} +{3},{4} @@\n", path, start,
                                old_count, new_count == 0 ? start - 1 : start, new_count);
  constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";
  auto line = [&](char mark, std::string_view text, bool open) {
    out += mark;
    out += text;
    out += '\n';
    if (open) out += kNoNewline;
  };
  for (std::size_t i = start; i < first; ++i) line(' ', old_lines[i - 1], false);
  // The marker belongs to the file's last line alone. git compares it as well, so a patch without
  // it would not match a file with an open end.
  for (std::size_t i = first; i <= last; ++i) line('-', old_lines[i - 1], ends_open && i == n);
  // the new text keeps the file's open end when it takes the old last line
  for (std::size_t i = 0; i < new_lines.size(); ++i)
    line('+', new_lines[i], ends_open && last == n && i + 1 == new_lines.size());
  for (std::size_t i = last + 1; i <= last + after; ++i) line(' ', old_lines[i - 1], ends_open && i == n);
  return out;
}

// Checks the ids, builds the patches, makes the branch, applies the patches and commits. Errors up
// to the new branch are thrown; after that a patch that does not apply puts its id under "failed",
// and a failed commit is only logged. The checkout is left on the new branch.
std::string apply_fixes(const ApplyFixesArgs& args) {
  // the user's own window: its repository is opened once for the whole fix
  git_runner::PlaceScope scope(git_runner::Reach::window);
  return guarded([&]() -> std::string {
    const std::vector<std::string>& ids = args.finding_ids;
    if (ids.empty()) throw FindingsCommandError::validation("finding_ids must not be empty");
    if (std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); }))
      throw FindingsCommandError::validation("finding_ids contains an empty string");
    auto db = open_state_db();
    const std::vector<FixCandidate> candidates = load_fix_candidates(*db, ids);
    // Lets go of the database before the git runs, which may take long.
    db.reset();

    // never the desktop's own working folder: only the checkout the review
    // recorded
    const auto with_repo = std::find_if(candidates.begin(), candidates.end(),
                                        [](const FixCandidate& c) { return c.repo_path && !c.repo_path->empty(); });
    if (with_repo == candidates.end())
      throw FindingsCommandError::validation("no local repository recorded for these findings");
    // The first recorded repository serves the whole call. Findings of another repository get no
    // patch below and end under "failed".
    const std::string repo_text = *with_repo->repo_path;
    const fs::path repo(repo_text);

    // every patch is made before git changes anything
    std::vector<std::optional<std::string>> patches;
    for (const FixCandidate& c : candidates) {
      std::optional<std::string> patch;
      if (c.suggested_edit && c.repo_path == repo_text && plain_relative_path(c.file_path)) {
        if (auto edit = read_suggested_edit(*c.suggested_edit))
          if (auto old_text = reviewed_text(repo, c))
            patch = suggested_edit_patch(c.file_path, *old_text, edit->first, edit->last, edit->replacement);
      }
      // Pushed for every candidate, with or without a patch, because the apply loop pairs the two
      // lists by index.
      patches.push_back(std::move(patch));
    }

    const std::string branch = "corvanta/fixes/" + fix_branch_timestamp();
    try {
      // The branch starts at the current HEAD, and git carries uncommitted changes over to it.
      auto r = git(repo, {"checkout", "-b", branch});
      if (!succeeded(r)) throw FindingsCommandError::git(git_message(r));
    } catch (const process::Error& e) {
      throw FindingsCommandError::git(e.what());
    }

    std::vector<std::string> applied, failed, paths;
    // Patches go in one after another, each checked against the tree the earlier ones left. Their
    // line numbers come from the text before any fix; when an earlier fix added two lines above,
    // git finds the hunk by its context two lines further down.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const FixCandidate& c = candidates[i];
      bool ok = false;
      if (patches[i]) {
        try {
          // The dry run changes nothing and supplies the reason for the log.
          auto check = git(repo, {"apply", "--check", "-"}, *patches[i]);
          if (succeeded(check)) {
            ok = succeeded(git(repo, {"apply", "-"}, *patches[i]));
          } else {
            logger().warn("git apply --check refused the fix finding_id={} error={}", c.id, git_message(check));
          }
        } catch (const process::Error& e) {
          logger().warn("git apply --check spawn failed finding_id={} error={}", c.id, e.what());
        }
      }
      (ok ? applied : failed).push_back(c.id);
      // Several fixes may touch one file; its path is listed once for the add and the commit.
      if (ok && std::find(paths.begin(), paths.end(), c.file_path) == paths.end()) paths.push_back(c.file_path);
    }

    if (!applied.empty()) {
      // the patched files alone: the user's other changes, staged or not,
      // stay out of the commit
      std::vector<std::string> add{"add", "--"};
      // The paths follow "--", so git does not read one that starts with '-' as an option.
      add.insert(add.end(), paths.begin(), paths.end());
      const std::string message = fmt::format("corvanta: apply {} suggested fix(es)", applied.size());
      std::vector<std::string> commit{"commit", "-m", message, "--"};
      commit.insert(commit.end(), paths.begin(), paths.end());
      try {
        auto added = git(repo, std::move(add));
        // When the add fails there is no commit, and the add's own result goes on to the warning.
        auto committed = succeeded(added) ? git(repo, std::move(commit)) : added;
        if (!succeeded(committed))
          logger().warn("reviewer_apply_fixes: commit failed branch={} error={}", branch, git_message(committed));
      } catch (const process::Error& e) {
        logger().warn("reviewer_apply_fixes: commit failed branch={} error={}", branch, e.what());
      }
    }
    logger().info("reviewer_apply_fixes: complete branch={} applied={} failed={}", branch, applied.size(),
                  failed.size());

    std::string out;
    json::Writer w(out);
    w.begin_object().field("branch", branch);
    write_ids(w, "applied", applied);
    write_ids(w, "failed", failed);
    // No pull request is opened here, so its address is null.
    w.key("prUrl").null().end_object();
    return out;
  });
}

}  // namespace corvanta::desktop::reviewer::findings
