#include "handlers/git/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/crypto/crypto.h"
#include "handlers/git/step.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;
namespace ag = agent::autopilot_git;

namespace {

// The word of a staged or unstaged change code, as the diff listings gave
// it: a type change is a modification.
std::string change_word(char code) {
  switch (code) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    default: return "modified";
  }
}

// git's own words for the two sides of an unmerged path.
std::string conflict_words(std::string_view xy) {
  if (xy == "DD") return "both deleted";
  if (xy == "AU") return "added by us";
  if (xy == "UD") return "deleted by them";
  if (xy == "UA") return "added by them";
  if (xy == "DU") return "deleted by us";
  if (xy == "AA") return "both added";
  return "both modified";
}

// The n-th space-separated field of a record and what follows it: the
// path, which may itself hold spaces, is the rest of the record.
std::string_view after_fields(std::string_view record, int fields) {
  std::size_t at = 0;
  for (int i = 0; i < fields && at != std::string_view::npos; ++i) {
    at = record.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  return at == std::string_view::npos ? std::string_view{} : record.substr(at);
}

std::optional<std::string> object_bytes(std::string_view hex) {
  if (hex.size() != 40 && hex.size() != 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// The index entry of a "1" or "2" record (`moved`) whose work-tree side
// is not ".": "1 XY sub mH mI mW hH hI path", "2 XY sub mH mI mW hH hI
// Xscore path". None when the record does not tell it whole.
std::optional<IndexEntry> worktree_entry(std::string_view record, bool moved) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < (moved ? 9u : 8u)) {
    const auto space = record.find(' ', at);
    if (space == std::string_view::npos) return std::nullopt;
    fields.push_back(record.substr(at, space - at));
    at = space + 1;
  }
  if (fields[1].size() != 2) return std::nullopt;
  IndexEntry e;
  e.intended = fields[1] == ".A";
  // an entry only intended to be added has no mode in the index yet: the
  // file's is the one git add -N keeps
  const std::string_view mode = e.intended ? fields[5] : fields[4];
  const auto [p, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), e.mode, 8);
  if (ec != std::errc() || p != mode.data() + mode.size() || e.mode == 0) return std::nullopt;
  auto object = object_bytes(fields[7]);
  if (!object) return std::nullopt;
  if (e.intended) {
    const std::string_view empty_blob{"blob 0\0", 7};
    object = object->size() == 32 ? crypto::sha256(empty_blob) : crypto::sha1(empty_blob);
  }
  if (std::all_of(object->begin(), object->end(), [](char c) { return c == 0; })) return std::nullopt;
  e.object = std::move(*object);
  e.path = std::string(record.substr(at));
  if (e.path.empty() || e.path.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return e;
}

}  // namespace

StatusListing read_status(std::string_view z_text) {
  StatusListing out;
  const auto records = ag::split_nul(z_text);
  auto entry = [](std::string path, std::optional<std::string> old, std::string status, std::string area) {
    protocol::ChangedFileEntry e;
    e.path = std::move(path);
    e.old_path = std::move(old);
    e.status = std::move(status);
    e.area = std::move(area);
    return e;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view r = records[i];
    if (r.size() < 2 || r[1] != ' ') continue;
    switch (r[0]) {
      case '1':
      case '2': {
        // "1 XY sub mH mI mW hH hI path"; "2 XY sub mH mI mW hH hI Xscore
        // path" and the old path as the next record
        if (r.size() < 5) {
          out.worktree_entries.reset();
          break;
        }
        const char x = r[2], y = r[3];
        const bool moved = r[0] == '2';
        const std::string path(after_fields(r, moved ? 9 : 8));
        std::optional<std::string> old;
        if (moved && i + 1 < records.size()) old = std::string(records[++i]);
        if (path.empty()) {
          out.worktree_entries.reset();
          break;
        }
        if (x != '.')
          out.staged.push_back(entry(path, (x == 'R' || x == 'C') ? old : std::nullopt, change_word(x), "staged"));
        if (y == '.') break;
        out.unstaged.push_back(entry(path, std::nullopt, change_word(y), "unstaged"));
        if (!out.worktree_entries) break;
        if (auto e = worktree_entry(r, moved))
          out.worktree_entries->push_back(std::move(*e));
        else
          out.worktree_entries.reset();
        break;
      }
      case 'u': {
        // "u XY sub m1 m2 m3 mW h1 h2 h3 path"
        if (r.size() < 5) break;
        const std::string path(after_fields(r, 10));
        if (path.empty()) break;
        out.unmerged.push_back(entry(path, std::nullopt, "conflicted", "unmerged"));
        out.conflicts.push_back({path, "unmerged", conflict_words(r.substr(2, 2))});
        break;
      }
      case '?':
        if (r.size() > 2)
          out.untracked.push_back(entry(std::string(r.substr(2)), std::nullopt, "untracked", "untracked"));
        break;
      default: break;
    }
  }
  return out;
}

std::optional<std::string> in_progress(const fs::path& git_dir, bool unmerged_paths) {
  if (git_dir.empty()) return std::nullopt;
  std::error_code ec;
  auto there = [&](const char* name) {
    return fs::symlink_status(git_dir / name, ec).type() != fs::file_type::not_found;
  };
  // as git's status tells them apart: "git am" keeps its patches in
  // rebase-apply too, marked "applying"
  if (there("rebase-apply")) return there("rebase-apply/applying") ? "am" : "rebase";
  if (there("rebase-merge")) return "rebase";
  if (there("CHERRY_PICK_HEAD")) return "cherry-pick";
  if (there("REVERT_HEAD")) return "revert";
  // a squash merge stopped on conflicts leaves no MERGE_HEAD
  if (there("MERGE_HEAD") || unmerged_paths) return "merge";
  // a bisect leaves the work tree clean between its steps
  if (there("BISECT_LOG")) return "bisect";
  return std::nullopt;
}

std::vector<std::string> conflicted_files(const GitContext& ctx, const git_runner::Repository& repo) {
  std::vector<std::string> out;
  if (auto text = run_lenient(ctx, repo, {"diff", "--name-only", "-z", "--diff-filter=U"}))
    for (auto path : ag::split_nul(*text))
      if (!path.empty()) out.emplace_back(path);
  return out;
}

std::vector<std::string> conflicted_files(const GitContext& ctx, const fs::path& dir) {
  if (dir.empty()) return {};
  return conflicted_files(ctx, *git_runner::Repository::open(dir));
}

std::optional<std::string> progress_in(const GitContext& ctx, const git_runner::Repository& repo) {
  fs::path git_dir = repo.place().git_dir;
  if (git_dir.empty()) {
    auto answer = run_lenient(ctx, repo, {"rev-parse", "--absolute-git-dir"});
    if (!answer) return std::nullopt;
    while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
    git_dir = *answer;
  }
  return in_progress(git_dir, !conflicted_files(ctx, repo).empty());
}

std::optional<std::string> progress_in(const GitContext& ctx, const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  return progress_in(ctx, *git_runner::Repository::open(dir));
}

std::string progress_words(std::string_view what) {
  if (what == "rebase")
    return "a rebase is in progress: finish it with git rebase --continue or end it with git rebase --abort";
  if (what == "cherry-pick")
    return "a cherry-pick is in progress: finish it with git cherry-pick --continue or end it with git cherry-pick --abort";
  if (what == "revert")
    return "a revert is in progress: finish it with git revert --continue or end it with git revert --abort";
  if (what == "am")
    return "a git am session is in progress: finish it with git am --continue or end it with git am --abort";
  if (what == "bisect") return "a bisect is in progress: end it with git bisect reset";
  return "a merge is in progress: commit it once its conflicts are resolved, or abort it";
}

NotRun not_run_of(const git_runner::RunSettings& settings) {
  NotRun out;
  for (const git_runner::RunSetting& s : settings.settings) {
    if (!s.submodule.empty()) continue;
    const auto run = git_runner::run_of(s);
    if (!run || !run->runs) continue;
    if (run->use == git_runner::SettingUse::filter)
      out.filters.insert(run->driver);
    else if (run->use == git_runner::SettingUse::textconv)
      out.textconvs.insert(run->driver);
    else if (run->use == git_runner::SettingUse::partial_clone)
      out.partial_clone = true;
  }
  out.submodules = settings.submodules;
  return out;
}

std::string filter_words(std::string_view driver) {
  return fmt::format(
      "The filter {} did not run: this project is not trusted, so this is the file as git reads it without the filter.",
      driver);
}

std::string textconv_words(std::string_view driver) {
  return fmt::format(
      "The textconv driver {} did not run: this project is not trusted, so this is the file as git stores it. Trust "
      "this project to see it as its settings show it.",
      driver);
}

std::string unfetched_words(std::string_view path) {
  return fmt::format(
      "An earlier version of {} is not here yet (a partial clone): fetching it runs the project's promisor remote, "
      "which an untrusted project may not. Trust this project to read it.",
      path);
}

std::string submodule_words(std::string_view path) {
  return fmt::format(
      "The submodule {} was not looked into: this project is not trusted. Trust this project to see what changed in "
      "it.",
      path);
}

}  // namespace corvanta::daemon::handlers::git
