/*
 * Turns questions about a repository into git runs and their output into plain values. Queries
 * pass through git(), which gives none when the run cannot start, then ok() or a check of the
 * output, then trim, split_nul and the record parsers. Failures mostly fold into an empty value, a
 * zero or false; removing a worktree instead answers with the text of what went wrong. The time
 * limit is the one piece of shared state, read anew for each run. Names that come from a caller
 * are checked before they reach git's command line, and the worktree list feeds both the ahead
 * counts and the usage report.
 */
#include "corvanta/agent/autopilot_git/autopilot_git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <charconv>
#include <limits>
#include <system_error>

#include "corvanta/files/beneath.h"
#include "corvanta/files/walk.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::autopilot_git {
namespace fs = std::filesystem;

namespace {

// Milliseconds, so two minutes until set_time_limit changes it; atomic because one thread may set
// it while another starts a run.
std::atomic<std::int64_t> time_limit_ms{120'000};

// One git run in the repository of `dir`, as its trust says; none when it
// could not start or was refused.
std::optional<process::Result> git(const fs::path& dir, std::vector<std::string> args) {
  // an empty folder would run git in this process's own working folder
  if (dir.empty()) return std::nullopt;
  git_runner::RunOptions options;
  options.time_limit = time_limit();
  try {
    return git_runner::Repository::open(dir)->git(std::move(args), options);
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

// A started run is not enough: one that was stopped at the time limit may hold only part of its
// output, so it counts as failed too.
bool ok(const std::optional<process::Result>& r) { return r && r->status.success() && !r->timed_out; }

// The result is a view into `s`, so the text behind it must outlive it. Text of nothing but
// whitespace returns early, since substr at npos would throw.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Takes digits with at most one leading plus: "+12" gives 12. The "-" that numstat prints for a
// binary file gives none, and so does "4294967296", which from_chars reports as out of range.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares with the maximum less `b`, because a + b itself would wrap: 4294967290 and 10 compare
// against 4294967285 and stay at 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// A character as it shows in a refusal: in single quotes, control
// characters, the quote and the backslash escaped.
std::string char_literal(char c) {
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: return std::string("'") + c + "'";
  }
}

// The length is given by hand and counts each escape as one byte; a character added here needs a
// larger length or the last one is cut off. The order matters as well, as it decides which
// character a refusal names.
constexpr std::string_view kBranchForbidden{"|;&$`(){}<>! \t\n\r~^:?*[\\'\"", 25};
// Shorter than the branch list: a reference may use revision syntax such as HEAD~1 or main^, so
// the characters for that are let through.
constexpr std::string_view kRefForbidden{"|;&$`(){}<>!\n\r \t\\'\"", 19};

}  // namespace

// Splits a long list of paths over several argument lists, each starting with `head`, so that no
// command line grows too long. `max_bytes` bounds the paths alone, not the head. No paths give no
// runs, and a single path above the bound still gets a run of its own.
std::vector<std::vector<std::string>> path_runs(const std::vector<std::string>& head,
                                                const std::vector<std::string>& paths, std::size_t max_bytes) {
  std::vector<std::vector<std::string>> runs;
  std::size_t bytes = 0;
  for (const std::string& path : paths) {
    // What one argument takes up: its bytes, the closing NUL and its pointer. With 8-byte pointers
    // an 11-byte path costs 20, so a bound of 40 puts two such paths in a run and the third opens
    // the next.
    const std::size_t cost = path.size() + 1 + sizeof(char*);
    if (runs.empty() || (bytes > 0 && bytes + cost > max_bytes)) {
      runs.push_back(head);
      bytes = 0;
    }
    runs.back().push_back(path);
    bytes += cost;
  }
  return runs;
}

// The pieces are views into `text`, which must outlive them. A closing NUL adds no empty piece at
// the end, but an empty piece between two NULs is kept, as the parsers count positions.
std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads the output of git diff --numstat -z. Like split_nul it hands out views, so the text must
// stay alive while the records are used. A piece without two tabs is skipped.
std::vector<NumstatRecord> numstat_records(std::string_view z_text) {
  std::vector<NumstatRecord> out;
  const auto records = split_nul(z_text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // "added<TAB>removed<TAB>path": the path itself may hold tabs
    const std::string_view rec = records[i];
    const auto t1 = rec.find('\t');
    const auto t2 = t1 == std::string_view::npos ? t1 : rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    NumstatRecord r{rec.substr(0, t1), rec.substr(t1 + 1, t2 - t1 - 1), rec.substr(t2 + 1), std::nullopt};
    // a rename or copy leaves the path field empty; old and new path follow
    if (r.path.empty()) {
      // For a rename the pieces are "3<TAB>1<TAB>", "old", "new": the two names are taken here and
      // stepped over, or the loop would read them as records. Output cut short within the names
      // ends the list.
      if (i + 2 >= records.size()) break;
      r.old_path = records[i + 1];
      r.path = records[i + 2];
      i += 2;
    }
    out.push_back(r);
  }
  return out;
}

// With -z the status and its paths are separate pieces: "M", "a", "R100", "b", "c" is one modified
// file and one rename from b to c. The status letter tells how many paths follow, so a wrong count
// would shift all later records.
std::vector<ChangedFile> name_status_records(std::string_view z_text) {
  std::vector<ChangedFile> out;
  const auto records = split_nul(z_text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view status = records[i];
    const bool two_paths = !status.empty() && (status.front() == 'R' || status.front() == 'C');
    const std::size_t paths = two_paths ? 2 : 1;
    if (i + paths >= records.size()) break;
    std::vector<std::string_view> fields{status};
    for (std::size_t k = 1; k <= paths; ++k) fields.push_back(records[i + k]);
    i += paths;
    out.push_back(changed_file_from_fields(fields));
  }
  return out;
}

// Holds for the whole process and for runs started afterwards; a run already under way keeps the
// limit it was given.
void set_time_limit(std::chrono::milliseconds limit) { time_limit_ms.store(limit.count()); }
std::chrono::milliseconds time_limit() { return std::chrono::milliseconds(time_limit_ms.load()); }

bool is_git_repo(const fs::path& dir) { return ok(git(dir, {"rev-parse", "--is-inside-work-tree"})); }

// Judges by the output instead of the exit status. Git prints the bare word HEAD when no branch is
// checked out, and that gives none, as empty output does.
std::optional<std::string> current_branch(const fs::path& repo) {
  auto r = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!r || !text::is_valid_utf8(r->out)) return std::nullopt;
  auto b = trim(r->out);
  if (b.empty() || b == "HEAD") return std::nullopt;
  return std::string(b);
}

std::optional<std::string> head_commit(const fs::path& repo) {
  // Without commits git fails and echoes the word HEAD: that is no hash.
  auto r = git(repo, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!ok(r) || !text::is_valid_utf8(r->out)) return std::nullopt;
  auto h = trim(r->out);
  if (h.empty() || h == "HEAD") return std::nullopt;
  return std::string(h);
}

// The reference is checked first because it goes to git as a bare argument, where a leading dash
// would make it an option. Output of fewer than the six lines asked for means that there is no
// such commit.
std::optional<CommitInfo> last_commit_info(const fs::path& repo, std::string_view reference) {
  if (reference.empty() || reference.size() > 256 || reference.find('\0') != std::string_view::npos ||
      reference.front() == '-' || reference.find_first_of(kRefForbidden) != std::string_view::npos)
    return std::nullopt;
  auto r = git(repo, {"log", "-1", "--format=%H%n%h%n%s%n%an%n%ae%n%ci", std::string(reference)});
  if (!r || !text::is_valid_utf8(r->out)) return std::nullopt;
  auto ls = text::split_lines(r->out);
  if (ls.size() < 6) return std::nullopt;
  // The lines come in the order of the format string, so the two must change together. The branch
  // is the one checked out in `repo`, whatever reference was asked for.
  CommitInfo info{std::string(ls[0]), std::string(ls[1]), std::string(ls[2]),  std::string(ls[3]),
                  std::string(ls[4]), std::string(ls[5]), current_branch(repo)};
  return info;
}

// None means the name is acceptable, so a caller that tests the result as a condition takes the
// refusing path on true. The check for an empty name must stay first, as front() and back() need a
// character.
std::optional<std::string> validate_branch_name(std::string_view name) {
  if (name.empty()) return "Empty branch name";
  if (name.size() >= 256) return "Branch name too long (max 255 chars)";
  if (name.front() == '-') return "Branch name must not start with '-'";
  if (name.front() == '.') return "Branch name must not start or end with '.'";
  if (name.back() == '/') return "Branch name must not end with '/'";
  if (name.back() == '.') return "Branch name must not start or end with '.'";
  if (name.find("..") != std::string_view::npos) return "Branch name must not contain '..'";
  if (name.size() > 4 && name.ends_with(".lock")) return "Branch name must not end with '.lock'";
  if (name.find('\0') != std::string_view::npos) return "Branch name contains null byte";
  // Walks the forbidden list, not the name, so "a b;c" is refused for the semicolon although the
  // space comes earlier in it.
  for (char c : kBranchForbidden)
    if (name.find(c) != std::string_view::npos)
      return fmt::format("Branch name contains forbidden character: {}", char_literal(c));
  return std::nullopt;
}

// Git writes each worktree as a "worktree" line followed by its attributes. `pending` collects
// them until the next such line or the end of the output closes the entry. A failed run gives an
// empty list.
std::vector<WorktreeInfo> list_worktrees(const fs::path& repo) {
  std::vector<WorktreeInfo> out;
  // -z: a folder name may hold a line break
  auto r = git(repo, {"worktree", "list", "--porcelain", "-z"});
  if (!ok(r)) return out;
  // the bytes git wrote: a folder named otherwise than in UTF-8 is still
  // that folder when a request names it again
  const std::string& text = r->out;
  std::optional<WorktreeInfo> pending;
  auto close = [&] {
    if (pending && !pending->path.empty()) {
      // Costs one or two more git runs for each worktree listed.
      pending->ahead = commits_ahead(repo, pending->branch);
      out.push_back(std::move(*pending));
    }
    // Needed after the move as well: a moved-from optional still holds a value, and the next
    // close() would look at it again.
    pending.reset();
  };
  for (auto line : split_nul(text)) {
    if (line.starts_with("worktree ")) {
      close();
      pending = WorktreeInfo{};
      pending->path = std::string(line.substr(9));
    } else if (!pending) {
      continue;
    } else if (line.starts_with("HEAD ")) {
      // Keeps the first seven characters of the hash, past the five of "HEAD ".
      pending->commit = std::string(line.substr(5, 7));
    } else if (line.starts_with("branch ")) {
      auto b = line.substr(7);
      while (b.starts_with("refs/heads/")) b.remove_prefix(11);
      pending->branch = std::string(b);
      // Decided by the branch name alone, not by the place in the list; worktree_usage leaves
      // these entries out.
      pending->is_main = b == "main" || b == "master";
    }
  }
  // No further "worktree" line follows the last entry, so it is closed here.
  close();
  return out;
}

// Counts the commits that `branch` has and the base lacks. Git fails for a base that does not
// exist, which moves on to master; zero therefore also stands for a repository with neither.
std::uint32_t commits_ahead(const fs::path& repo, std::string_view branch) {
  for (const char* base : {"main", "master"}) {
    auto r = git(repo, {"rev-list", "--count", "--end-of-options", fmt::format("{}..{}", base, branch)});
    if (ok(r)) return parse_u32(trim(r->out)).value_or(0);
  }
  return 0;
}

// None means that both are gone. The worktree goes first because git does not delete a branch that
// a worktree has checked out. When the second step fails the folder is already removed, and the
// text returned is about the branch.
std::optional<std::string> remove_worktree_and_branch(const fs::path& repo, const fs::path& worktree,
                                                      std::string_view branch, bool force) {
  if (validate_branch_name(branch)) return fmt::format("Invalid branch name: {}", branch);
  // The run below goes to the repository directly, to keep the text of its exception, and so
  // misses the empty-folder check in git().
  if (repo.empty()) return "Failed to run git worktree remove: working folder not found: (empty path)";
  // git removes whatever folder it lists; a worktree elsewhere is the
  // user's own, or reached through a link
  if (!git_runner::resolves_below(repo, worktree))
    return fmt::format("Refusing to remove {}: it is not a folder below the repository", worktree.string());
  std::vector<std::string> args{"worktree", "remove"};
  // Without it git refuses a worktree with modified or untracked files. The branch is deleted with
  // -D either way, merged or not.
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(worktree.string());
  git_runner::RunOptions options;
  options.time_limit = time_limit();
  process::Result removed;
  try {
    removed = git_runner::Repository::open(repo)->git(std::move(args), options);
  } catch (const process::Error& e) {
    return fmt::format("Failed to run git worktree remove: {}", e.what());
  }
  if (!removed.status.success() || removed.timed_out)
    return fmt::format("git worktree remove failed: {}", text::cut_outside_text(text::utf8_lossy(removed.err)));
  auto deleted = git(repo, {"branch", "-D", "--", std::string(branch)});
  if (!deleted) return fmt::format("git branch -D failed: cannot start git");
  if (!ok(deleted))
    return fmt::format("git branch -D failed: {}", text::cut_outside_text(text::utf8_lossy(deleted->err)));
  return std::nullopt;
}

// Expects the status first, then one or two paths. {"R100", "a", "b"} gives renamed with path b
// and old path a. Any letter without a case of its own, and an empty status too, counts as
// modified.
ChangedFile changed_file_from_fields(const std::vector<std::string_view>& f) {
  ChangedFile out;
  const char code = f.empty() || f[0].empty() ? '\0' : f[0][0];
  switch (code) {
    case 'A': out.status = "added"; break;
    case 'C': out.status = "copied"; break;
    case 'D': out.status = "deleted"; break;
    case 'R': out.status = "renamed"; break;
    default: out.status = "modified";
  }
  if (f.size() >= 3 && (code == 'R' || code == 'C')) {
    out.path = std::string(f[2]);
    out.old_path = std::string(f[1]);
  } else if (f.size() >= 2) {
    out.path = std::string(f[1]);
  }
  return out;
}

// Compares the branch with the point where it left main or master, so later commits on the base do
// not show up as changes. An invalid name or no common commit gives the empty summary.
BranchDiffSummary diff_against_main(const fs::path& repo, std::string_view branch) {
  BranchDiffSummary out;
  if (validate_branch_name(branch)) return out;
  std::optional<process::Result> mb;
  for (const char* base : {"main", "master"}) {
    mb = git(repo, {"merge-base", "--end-of-options", base, std::string(branch)});
    if (ok(mb)) break;
  }
  if (!ok(mb) || !text::is_valid_utf8(mb->out)) return out;
  const std::string base(trim(mb->out));
  if (base.empty()) return out;
  // the names as git wrote them: one that is not UTF-8 is listed too (its
  // answer writes it in the file-name form), not a reason to list none
  if (auto names = git(repo, {"diff", "--name-only", "-z", "--end-of-options", base, std::string(branch)}); ok(names)) {
    for (auto l : split_nul(names->out))
      if (!l.empty()) out.changed_files.emplace_back(l);
  }
  if (auto num = git(repo, {"diff", "--numstat", "-z", "--end-of-options", base, std::string(branch)}); ok(num)) {
    for (const auto& rec : numstat_records(num->out)) {
      // Binary files have "-" for a count and add nothing; they still appear among the changed
      // files.
      out.lines_added = saturating_add(out.lines_added, parse_u32(rec.added).value_or(0));
      out.lines_removed = saturating_add(out.lines_removed, parse_u32(rec.removed).value_or(0));
    }
  }
  return out;
}

std::vector<WorktreeUsage> worktree_usage(const fs::path& repo) {
  std::vector<WorktreeUsage> out;
  const auto now = std::chrono::system_clock::now();
  for (auto& w : list_worktrees(repo)) {
    if (w.is_main) continue;
    WorktreeUsage u{w.branch, w.path, folder_size(w.path), false};
    struct stat st {};
    if (::stat(w.path.c_str(), &st) == 0) {
      const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      // Stale is more than seven days, by the folder's own modification time: eight days is stale,
      // exactly seven is not. A time in the future, or a folder that stat cannot read, leaves it
      // false.
      u.is_stale = mtime <= now && now - mtime > std::chrono::seconds(604800);
    }
    out.push_back(std::move(u));
  }
  return out;
}

// Adds up file lengths, not disk blocks. The total lives outside the try block, so what was
// counted before an error is still returned.
std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t total = 0;
  try {
    // the one bounded walk beneath the folder: a link is counted by its own
    // size and never entered, and a chain of folders deeper than the walk's
    // bound costs no more than the bound
    const files::ProjectRoot root(dir);
    files::walk_beneath(root, "", {}, [&](const files::WalkItem& item) {
      struct stat st {};
      if (::fstatat(root.fd(), item.relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        total += static_cast<std::uint64_t>(st.st_size);
      return files::WalkStep::go_on;
    });
  } catch (const std::system_error&) {
    // a folder that cannot be opened or listed counts nothing
  }
  return total;
}

fs::path repo_for_project(const fs::path& project) { return project; }

// True means the entry is in place, whether it was there already or has just been added, so
// repeated calls leave one line.
bool exclude_from_repository(const fs::path& dir, std::string_view name) {
  // a repository whose data leads out is not written to
  if (dir.empty() || git_runner::Repository::open(dir)->change_refusal()) return false;
  auto r =
      git(dir, {"rev-parse", "--path-format=absolute", "--is-inside-work-tree", "--show-prefix", "--git-common-dir"});
  if (!ok(r)) return false;
  // three lines: "true", the folder below the top ("" at the top) and the
  // repository's common data, where info/exclude is; a folder name with a
  // line break in it gives more, and is left alone
  std::vector<std::string_view> lines = text::split_lines(r->out);
  while (lines.size() > 3 && lines.back().empty()) lines.pop_back();
  if (lines.size() != 3 || lines[0] != "true" || lines[2].empty()) return false;
  std::string entry = "/";
  // the characters a pattern reads as wildcards or escapes match only themselves
  for (char c : std::string(lines[1]) + std::string(name)) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') entry.push_back('\\');
    entry.push_back(c);
  }
  entry += "/";
  try {
    // written beneath the repository's data: a link there leads nowhere
    const files::ProjectRoot common{fs::path(std::string(lines[2]))};
    std::string text;
    if (common.status("info/exclude")) text = common.read("info/exclude", 1024 * 1024);
    for (auto line : text::split_lines(text))
      if (trim(line) == entry) return true;
    common.create_folders("info");
    // Writes the old content back with the entry after it. A last line without a line break gets
    // one first, or the entry would become part of that pattern.
    common.write("info/exclude", text + (!text.empty() && text.back() != '\n' ? "\n" : "") + entry + "\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvanta::agent::autopilot_git
