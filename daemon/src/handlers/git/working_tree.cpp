// The working-tree requests: changed files, one file's diff, staging,
// unstaging, discarding, changed-line totals, commits and pull requests.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/walk.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "handlers/git/status.h"
#include "handlers/git/step.h"
#include "handlers/git/trust.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;
namespace ag = agent::autopilot_git;
using protocol::ResponseKind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::git"); }

WsResponse failed(std::string message) { return protocol::error_response(500, std::move(message), true); }
WsResponse refused(std::string message) { return protocol::error_response(403, std::move(message), true); }
std::optional<bool> hooks_off(const ChangeRun& change) {
  return change.hooks_off ? std::optional<bool>(true) : std::nullopt;
}

// A cut atomic write's temporary file: ".<name>.tmp-" and six letters or
// digits (files::write_atomic). It is never the user's work.
bool atomic_temporary(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view marker = ".tmp-";
  if (name.size() < 1 + 1 + marker.size() + 6 || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - 6);
  if (name.substr(name.size() - 6 - marker.size(), marker.size()) != marker) return false;
  for (char c : tail)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

constexpr Step kStatus{"git", "git status failed: {}", "git status: {}"};
constexpr Step kStats{"git", "git diff failed: {}", "git diff: {}"};
constexpr Step kStage{"git", "git add failed: {}", "git add: {}"};
constexpr Step kUnstage{"git", "git reset failed: {}", "git reset: {}"};
constexpr Step kDiscard{"git", "git checkout failed: {}", "git checkout: {}"};
constexpr Step kFileDiff{"git", "git diff failed: {}", "git diff: {}"};
constexpr Step kStageAll{"git", "Failed to stage changes: {}", "Git add failed: {}"};
constexpr Step kCommit{"git", "Failed to create commit: {}", "Git commit failed: {}"};
constexpr Step kUnstageTemporary{"git", "git rm --cached failed: {}", "git rm --cached: {}"};
constexpr Step kPullRequest{"gh", "Failed to run gh: {}", "gh pr create failed: {}"};

// Staging, unstaging and discarding share their shape: nothing runs for no
// paths, and the count is what the request named but for `unmatched`, the
// paths git passed over, which the answer lists. A run that fails after an
// earlier one (more paths than one command line holds) changed the index:
// it is put back, HEAD not having moved.
WsResponse paths_step(const GitContext& ctx, const protocol::ProjectPathPathsData& data,
                      const std::shared_ptr<const git_runner::Repository>& repo, const Step& step,
                      const std::vector<std::string>& head, ResponseKind answer,
                      std::vector<std::string> unmatched = {}, const std::function<void()>& after_failure = {}) {
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(data.paths.size() - unmatched.size(), UINT32_MAX));
  const ChangeRun change = change_run(ctx, data.project_path);
  if (change.refusal) return refused(*change.refusal);
  if (data.paths.empty()) return WsResponse{{answer, protocol::CountData{count, hooks_off(change), std::nullopt}}};
  // one run for all the paths, more only past the command line's limit;
  // what any of them would need of the user's programs is named before the
  // first one runs
  auto runs = ag::path_runs(head, data.paths);
  git_runner::RunOptions literal;
  literal.literal_pathspecs = true;
  if (runs.size() > 1)
    if (auto why = repo->refusal_of_all(runs, literal)) return refused(std::move(*why));
  Change run(ctx, repo);
  for (auto& args : runs) {
    auto r = run.run(step, std::move(args));
    if (r.ok) continue;
    const bool put_back = run.put_back_index();
    if (after_failure) after_failure();
    if (r.needs_trust) return refused(std::move(r.error));
    if (!put_back) r.error += " (the index is as git left it)";
    return failed(std::move(r.error));
  }
  return WsResponse{
      {answer, protocol::CountData{count, hooks_off(change),
                                   unmatched.empty() ? std::nullopt : std::optional(std::move(unmatched))}}};
}

// The paths git has neither in the index nor in the head commit: "reset"
// passes over them without a word. None when git could not list them.
std::vector<std::string> unmatched_in_index_or_head(const GitContext& ctx, const fs::path& dir,
                                                    const std::vector<std::string>& paths) {
  std::set<std::string> known;
  std::vector<std::vector<std::string>> heads = {{"ls-files", "-z", "--full-name", "--"}};
  if (ag::head_commit(dir)) heads.push_back({"ls-tree", "-r", "--name-only", "-z", "--full-name", "HEAD", "--"});
  for (const auto& head : heads)
    for (auto& run : ag::path_runs(head, paths)) {
      auto names = run_lenient(ctx, dir, std::move(run));
      if (!names) return {};
      for (auto name : ag::split_nul(*names)) known.emplace(name);
    }
  auto prefix = run_lenient(ctx, dir, {"rev-parse", "--show-prefix"});
  if (!prefix) return {};
  if (!prefix->empty() && prefix->back() == '\n') prefix->pop_back();
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::string_view p = path;
    while (p.ends_with('/')) p.remove_suffix(1);
    // "." is the folder itself; its prefix ends in "/" unless it is the top
    std::string full = p == "." || p.empty() ? *prefix : *prefix + std::string(p);
    if (full.ends_with('/')) full.pop_back();
    if (full.empty() ? !known.empty() : known.contains(full)) continue;
    // a folder matches what git holds beneath it ("dir/x", not "dir-x")
    const std::string below = full + "/";
    if (const auto at = known.lower_bound(below); at != known.end() && at->starts_with(below)) continue;
    out.push_back(path);
  }
  return out;
}

// Whether git failed for the folder lying in no repository: git says so,
// and no ".git" lies at the folder or above it that it could have meant.
bool no_repository(const fs::path& dir, std::string_view error) {
  if (error.find("not a git repository") == std::string_view::npos) return false;
  std::error_code ec;
  for (fs::path at = fs::absolute(dir, ec); !ec && !at.empty(); at = at.parent_path()) {
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return false;
    if (at == at.parent_path()) break;
  }
  return true;
}

// The daemon's own folder of a project (checkpoints, memories, plans) is
// no part of the user's work: it is neither listed nor committed. An older
// checkpoint store committed as an embedded repository stays in the
// history as it is. (Pathspecs are literal here, so the folder is taken
// out of git's answers rather than with an exclude pattern.)
constexpr const char* kOwnFolder = ".corvanta";

// The own folder as diffs and status name it, from the top of the work
// tree ("sub/.corvanta" for a project below it); none outside a work tree.
// Listings of untracked files name it from the project: kOwnFolder.
std::optional<std::string> own_folder_from_top(const GitContext& ctx, const fs::path& dir) {
  auto prefix = run_lenient(ctx, dir, {"rev-parse", "--show-prefix"});
  if (!prefix) return std::nullopt;
  if (!prefix->empty() && prefix->back() == '\n') prefix->pop_back();
  return *prefix + kOwnFolder;
}

bool inside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

void add_numstat(const std::optional<std::string>& text, std::string_view area,
                 std::vector<protocol::ChangedFileEntry>& entries) {
  if (!text) return;
  // the entries of the area by path: thousands of changed files stay linear
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_path;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].area == area) by_path[entries[i].path].push_back(i);
  for (const auto& rec : ag::numstat_records(*text)) {
    // a rename's counts stay 0, as they did when git wrote it "old => new"
    if (rec.old_path) continue;
    const auto found = by_path.find(rec.path);
    if (found == by_path.end()) continue;
    const auto added = parse_count(rec.added).value_or(0);
    const auto removed = parse_count(rec.removed).value_or(0);
    for (const std::size_t i : found->second) {
      entries[i].lines_added = added;
      entries[i].lines_removed = removed;
    }
  }
}

constexpr std::size_t kLargestCounted = 1'000'000;

// Lines of a file counted for the totals: "\n"s, plus one for an unended
// last line; none when it is no UTF-8 text, is a megabyte or more, or
// cannot be read beneath the project (a link out, the daemon's own files).
std::optional<std::uint32_t> text_lines(const files::ProjectRoot& root, std::string_view rel) {
  std::string text;
  try {
    text = root.read(rel, kLargestCounted - 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text)
    if (c == '\n') n = add_saturating(n, 1);
  if (!text.empty() && text.back() != '\n') n = add_saturating(n, 1);
  return n;
}

bool counted_extension(std::string_view ext) {
  static const std::set<std::string_view> kinds = {
      "c",    "h",    "rs",   "js",    "ts",    "py",     "rb",       "go",        "cs",   "md",   "sh",
      "jsx",  "tsx",  "cpp",  "hpp",   "css",   "yml",    "txt",      "zsh",       "sql",  "xml",  "svg",
      "vue",  "cfg",  "ini",  "env",   "java",  "html",   "scss",     "less",      "json", "yaml", "toml",
      "bash", "fish", "lock", "swift", "astro", "svelte", "makefile", "dockerfile"};
  return kinds.contains(ext);
}

bool skipped_folder(std::string_view name) {
  static const std::set<std::string_view> names = {".git",   "dist",   "build",     ".next",       "target",
                                                   "vendor", ".cargo", ".corvanta", "__pycache__", "node_modules"};
  return name.starts_with('.') || names.contains(name);
}

// The lines of the text files of a folder that is no repository: at most
// 500 files, walked beneath it (a link that leads out is not entered).
std::uint32_t count_folder_lines(const fs::path& dir) {
  std::uint32_t total = 0;
  std::size_t taken = 0;
  try {
    const files::ProjectRoot root(dir);
    files::walk_beneath(root, "", {}, [&](const files::WalkItem& item) {
      if (item.is_directory) return skipped_folder(item.name) ? files::WalkStep::skip : files::WalkStep::go_on;
      if (!item.is_file) return files::WalkStep::go_on;
      const auto dot = item.name.rfind('.');
      if (dot != std::string::npos && dot != 0 && !counted_extension(item.name.substr(dot + 1)))
        return files::WalkStep::go_on;
      if (++taken > 500) return files::WalkStep::stop;
      if (auto n = text_lines(root, item.relative)) total = add_saturating(total, *n);
      return files::WalkStep::go_on;
    });
  } catch (const std::exception& e) {
    lg().warn("Counting the lines of {}: {}", dir.string(), e.what());
  }
  return total;
}

// The attributes `names` of `paths`, as git reads them there: by path,
// each attribute's value ("unspecified", "set", "unset" or the value).
// `top`: when given, the paths are named from there (the top of the work
// tree) rather than from `dir`.
std::map<std::string, std::map<std::string, std::string>> attributes_of(const GitContext& ctx, const fs::path& dir,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::vector<std::string>& names,
                                                                        const fs::path& top = {}) {
  std::map<std::string, std::map<std::string, std::string>> out;
  if (paths.empty()) return out;
  std::vector<std::string> args{"check-attr", "-z", "--stdin"};
  if (!top.empty()) args.insert(args.begin(), {"-C", top.string()});
  args.insert(args.end(), names.begin(), names.end());
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input.push_back('\0');
  }
  git_runner::RunOptions options;
  options.time_limit = ctx.git_limit;
  options.input = std::move(input);
  options.literal_pathspecs = true;
  try {
    const auto r = git_runner::Repository::open(dir)->git(std::move(args), options);
    if (!r.status.success() || r.timed_out) return out;
    // "path NUL attribute NUL value NUL" each
    const auto fields = ag::split_nul(r.out);
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
      out[std::string(fields[i])][std::string(fields[i + 1])] = std::string(fields[i + 2]);
  } catch (const process::Error&) {
  }
  return out;
}

// A driver an attribute names: none for "unspecified", "set" and "unset".
std::optional<std::string> driver_of(const std::map<std::string, std::string>& attrs, const std::string& name) {
  const auto it = attrs.find(name);
  if (it == attrs.end() || it->second.empty() || it->second == "unspecified" || it->second == "set" ||
      it->second == "unset")
    return std::nullopt;
  return it->second;
}

// Whether a failed read of an untrusted partial clone failed for an object
// it would have fetched.
bool unfetched(std::string_view error) {
  return error.find("promisor") != std::string_view::npos || error.find("could not fetch") != std::string_view::npos ||
         error.find("transport") != std::string_view::npos;
}

// The counts of one side of the working tree, "diff --numstat -z" (the
// staged side: `cached`); none when git could not give them. The staged
// side compares the index with the head commit and is asked of the whole
// tree. The unstaged side makes git look at each file of the work tree, as
// the status did: it is asked only beneath the folders of `unstaged` (named
// from the top of the work tree `top`), unless they are too many to match,
// when the whole tree costs less.
std::optional<std::string> numstat_of(const GitContext& ctx, const fs::path& dir, bool cached,
                                      const std::vector<protocol::ChangedFileEntry>& unstaged = {},
                                      const fs::path& top = {}) {
  std::vector<std::string> args{"diff"};
  if (cached) args.push_back("--cached");
  args.insert(args.end(), {"--numstat", "-z"});
  if (!cached && !top.empty()) {
    std::set<std::string> folders;
    for (const auto& e : unstaged) {
      const auto slash = e.path.rfind('/');
      folders.insert(slash == std::string::npos ? e.path : e.path.substr(0, slash));
    }
    if (folders.size() <= 64) {
      args.insert(args.begin(), {"-C", top.string()});
      args.push_back("--");
      args.insert(args.end(), folders.begin(), folders.end());
    }
  }
  return run_lenient(ctx, dir, std::move(args));
}

// `path`, named from the folder `dir` at or below the top of the work tree
// `top`, named from the top; none where `dir` does not resolve there.
std::optional<std::string> from_top(const fs::path& dir, const fs::path& top, const std::string& path) {
  std::error_code ec;
  const fs::path below = fs::weakly_canonical(dir, ec).lexically_relative(top);
  if (ec || top.empty() || below.empty() || below.string().starts_with("..")) return std::nullopt;
  return below == "." ? path : (below / path).generic_string();
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// An index holding `entries` alone, each with no stat data: git then reads
// each file to compare it with its object, as it does for any entry whose
// file may have changed. Version 2 of git's format, 3 where an entry only
// intended to be added needs its flag.
std::string index_of(std::vector<IndexEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
      entries.end());
  const bool extended = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.intended; });
  std::string out = "DIRC";
  put_be32(out, extended ? 3 : 2);
  put_be32(out, static_cast<std::uint32_t>(entries.size()));
  const std::size_t hash_size = entries.empty() ? 20 : entries.front().object.size();
  for (const auto& e : entries) {
    const std::size_t start = out.size();
    // ctime, mtime (seconds and nanoseconds), device, inode: none
    for (int k = 0; k < 6; ++k) put_be32(out, 0);
    put_be32(out, e.mode);
    // owner, group, size: none
    for (int k = 0; k < 3; ++k) put_be32(out, 0);
    out += e.object;
    const auto flags =
        static_cast<std::uint16_t>(std::min<std::size_t>(e.path.size(), 0xfff) | (e.intended ? 0x4000 : 0));
    out.push_back(static_cast<char>(flags >> 8));
    out.push_back(static_cast<char>(flags & 0xff));
    // the extended flags: intended to be added
    if (e.intended) out.append("\x20\x00", 2);
    out += e.path;
    // one to eight NULs end the name, the entry a multiple of eight long
    const std::size_t length = (out.size() - start + 8) & ~std::size_t{7};
    out.append(start + length - out.size(), '\0');
  }
  out += hash_size == 32 ? crypto::sha256(out) : crypto::sha1(out);
  return out;
}

// From how many files the unstaged side is read in two halves.
constexpr std::size_t kSplitUnstaged = 64;

// The unstaged side's counts over an index of only `entries` (entries the
// status found changed in the work tree, from its own object names): git
// reads those files and no others, where the repository's index would have
// it look at every file of the work tree once more. Many files are read in
// two halves side by side, git reading the files of one run one after the
// other (unless `halves` is false); not where a file only intended to be
// added could be paired with a deleted one as a rename, which needs both in
// one run (no other file of this side is added). None when git could not
// give them.
std::optional<std::string> counts_over(const GitContext& ctx, const fs::path& dir, std::vector<IndexEntry> entries,
                                       const fs::path& top, bool halves = true, std::stop_token stop = {}) {
  // every entry of that index has no stat data, and the status found each
  // file changed: git's own check that a file whose stat data differs
  // still differs in content is work done twice (a file found the same
  // would be counted 0 and 0, as no record leaves it)
  const std::vector<std::string> args{"-C",   top.string(), "-c", "diff.autoRefreshIndex=false",
                                      "diff", "--numstat",  "-z"};
  git_runner::RunOptions options;
  options.time_limit = ctx.git_limit;
  options.literal_pathspecs = true;
  options.stop = std::move(stop);
  auto run = [&](std::vector<IndexEntry> part) -> std::optional<std::string> {
    const std::string index = index_of(std::move(part));
    try {
      const auto r = git_runner::Repository::open(dir)->git_over_index(args, index, options);
      if (!r.status.success() || r.timed_out) return std::nullopt;
      // git's bytes: the counts are matched to the listing by the names'
      // own bytes, a name that is not UTF-8 too
      return r.out;
    } catch (const process::Error&) {
      return std::nullopt;
    }
  };
  const bool intended = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.intended; });
  if (!halves || entries.size() < kSplitUnstaged || intended) return run(std::move(entries));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto half = entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2);
  std::vector<IndexEntry> second(std::make_move_iterator(half), std::make_move_iterator(entries.end()));
  entries.erase(half, entries.end());
  auto other = std::async(std::launch::async, [&, scope = git_runner::PlaceScope::copy()] {
    const git_runner::PlaceScope in(scope);
    return run(std::move(second));
  });
  auto first = run(std::move(entries));
  auto rest = other.get();
  if (!first || !rest) return std::nullopt;
  return *first + *rest;
}

bool same_entry(const IndexEntry& a, const IndexEntry& b) {
  return a.path == b.path && a.mode == b.mode && a.object == b.object && a.intended == b.intended;
}

// The records of a "diff --numstat -z" text whose path is one of `paths`
// (none of them a rename), as git wrote them.
std::string records_of(std::string_view text, const std::set<std::string_view>& paths) {
  std::string out;
  for (const auto& rec : ag::numstat_records(text)) {
    if (rec.old_path || !paths.contains(rec.path)) continue;
    out.append(rec.added).append("\t").append(rec.removed).append("\t").append(rec.path).push_back('\0');
  }
  return out;
}

// What the last listing of a folder found changed in its work tree: the
// next listing counts those files' lines beside its status, and after it
// only those the status names otherwise (another file, another object in
// the index). What is kept only says which files to read early: every
// count of an answer comes from a git of that request, over the entries
// its own status gave.
struct Remembered {
  fs::path top;
  std::vector<IndexEntry> entries;  // also the paths the listing asked the attributes of
};
constexpr std::size_t kRememberedEntries = 1000, kRememberedFolders = 64;
std::mutex remembered_mutex;
std::map<std::string, Remembered> remembered_listings;

std::optional<Remembered> remembered(const std::string& key) {
  std::lock_guard lock(remembered_mutex);
  const auto it = remembered_listings.find(key);
  if (it == remembered_listings.end()) return std::nullopt;
  return it->second;
}

void remember(const std::string& key, Remembered r) {
  std::lock_guard lock(remembered_mutex);
  if (r.entries.empty() || r.entries.size() > kRememberedEntries ||
      std::any_of(r.entries.begin(), r.entries.end(), [](const auto& e) { return e.intended; })) {
    remembered_listings.erase(key);
    return;
  }
  if (remembered_listings.size() >= kRememberedFolders && !remembered_listings.contains(key))
    remembered_listings.clear();
  remembered_listings[key] = std::move(r);
}

}  // namespace

GitContext context_of(DaemonState& state) {
  GitContext ctx;
  ctx.state_db = state.state_db.get();
  ctx.registry = state.task_worktrees.get();
  ctx.state = &state;
  if (ctx.state_db == nullptr) return ctx;
  auto seconds = [&](const char* key, std::chrono::seconds fallback) {
    try {
      if (auto v = ctx.state_db->get_setting(key))
        if (auto n = parse_count(trim_ascii(*v)); n && *n > 0) return std::chrono::seconds(*n);
    } catch (const std::exception& e) {
      lg().warn("Failed to read setting {}: {}", key, e.what());
    }
    return fallback;
  };
  ctx.git_limit = seconds(kGitTimeLimitKey, ctx.git_limit);
  ctx.gh_limit = seconds(kGhTimeLimitKey, ctx.gh_limit);
  // the library's own git runs (listings, merge bases, removals) too
  ag::set_time_limit(ctx.git_limit);
  try {
    if (auto v = ctx.state_db->get_setting(kCommitEmailKey); v && !v->empty()) ctx.commit_email = *v;
  } catch (const std::exception& e) {
    lg().warn("Failed to read setting {}: {}", kCommitEmailKey, e.what());
  }
  return ctx;
}

std::string language_of(std::string_view file_path) {
  const auto slash = file_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text";
  const std::string_view ext = name.substr(dot + 1);
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"rs", "rust"},   {"ts", "typescript"}, {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
      {"py", "python"}, {"go", "go"},         {"md", "markdown"},    {"json", "json"},     {"yaml", "yaml"},
      {"yml", "yaml"},  {"toml", "toml"},     {"css", "css"},        {"html", "html"}};
  for (const auto& [e, lang] : table)
    if (e == ext) return std::string(lang);
  return std::string(ext);
}

WsResponse handle_list_changed_files(const GitContext& ctx, protocol::ProjectPathData data) {
  const fs::path dir = data.project_path;
  // one status says what changed, unmerged paths and renames included;
  // -z throughout: git writes the paths as they are, never quoted, so that
  // StageFiles and GetFileDiff can take them back
  const auto repo = git_runner::Repository::open(dir);
  const auto scope = git_runner::PlaceScope::copy();
  const bool trusted = repo->trusted();
  const NotRun not_run = trusted ? NotRun{} : not_run_of(repo->settings());
  // the top of the work tree and the folder's place below it: judged
  // already where the project is not trusted, asked of git where it is
  const fs::path judged_top = trusted ? fs::path() : repo->place().work_tree;
  std::future<std::optional<std::string>> where;
  if (judged_top.empty())
    where = std::async(std::launch::async, [&] {
      const git_runner::PlaceScope in(scope);
      return run_lenient(ctx, dir, {"rev-parse", "--show-toplevel", "--show-prefix"});
    });
  // the staged side's counts need nothing of the status: asked beside it,
  // where they cost little (the status spends a good part of its time on
  // one core, walking the work tree for untracked files). Their answer is
  // read only for the entries the status lists as staged.
  auto staged_counts = std::async(std::launch::async, [&] {
    const git_runner::PlaceScope in(scope);
    return numstat_of(ctx, dir, true);
  });
  // so are the counts of the files the last listing found changed, and
  // (untrusted) which of them a filter of the settings would have read
  const std::string key = repo->folder().string() + (trusted ? std::string("\0t", 2) : std::string("\0u", 2));
  const auto before = remembered(key);
  const bool early = before && (judged_top.empty() || before->top == judged_top);
  // declared before the futures that read it, so it outlives them
  std::vector<std::string> before_paths;
  if (early)
    for (const auto& e : before->entries) before_paths.push_back(e.path);
  std::stop_source early_stop;
  std::future<std::optional<std::string>> early_counts;
  std::future<std::map<std::string, std::map<std::string, std::string>>> early_filtered;
  // early counts this listing does not use (its status failed, the top of
  // the work tree moved, a file is only intended to be added) are cut
  // short, not waited for
  struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
  } stop_early{early_stop};
  if (early) {
    early_counts = std::async(std::launch::async, [&] {
      const git_runner::PlaceScope in(scope);
      // one run: the status is using both cores for part of its time
      return counts_over(ctx, dir, before->entries, before->top, false, early_stop.get_token());
    });
    if (!not_run.filters.empty() && !before_paths.empty() && repo->attributes_may_apply(before_paths))
      early_filtered = std::async(std::launch::async, [&] {
        const git_runner::PlaceScope in(scope);
        return attributes_of(ctx, dir, before_paths, {"filter"}, before->top);
      });
  }
  const auto status = run_strict(ctx, *repo, kStatus, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  // a folder in no repository lists nothing; a repository git cannot read
  // (a broken HEAD, objects gone) is git's error, never an empty list
  if (!status.ok && !no_repository(dir, status.error)) return failed(status.error);
  StatusListing listing = status.ok ? read_status(status.out) : StatusListing{};
  // the top of the work tree, and the folder's place below it
  fs::path top = dir;
  std::string prefix;
  if (!judged_top.empty()) {
    std::error_code ec;
    const fs::path below = fs::weakly_canonical(dir, ec).lexically_relative(judged_top);
    top = judged_top;
    if (!ec && !below.empty() && below != "." && !below.string().starts_with(".."))
      prefix = below.generic_string() + "/";
  } else if (const auto lines = where.get()) {
    const auto parts = split_lines(*lines);
    if (!parts.empty()) top = std::string(parts[0]);
    if (parts.size() > 1) prefix = std::string(parts[1]);
  }
  // the index entries of the files changed in the work tree; those the
  // early counts read as the status names them are counted, the others now
  const std::optional<std::vector<IndexEntry>> entries = std::move(listing.worktree_entries);
  const bool counted_early = early && before->top == top && entries && !entries->empty() &&
                             std::none_of(entries->begin(), entries->end(), [](const auto& e) { return e.intended; });
  if (!counted_early) early_stop.request_stop();
  std::set<std::string_view> early_paths;
  std::vector<IndexEntry> now, read_early;
  if (counted_early) {
    std::unordered_map<std::string_view, const IndexEntry*> earlier;
    for (const auto& e : before->entries) earlier.emplace(e.path, &e);
    for (const auto& e : *entries) {
      const auto found = earlier.find(e.path);
      if (found != earlier.end() && same_entry(*found->second, e)) {
        early_paths.insert(found->second->path);
        read_early.push_back(e);
      } else {
        now.push_back(e);
      }
    }
  }
  // untrusted, which of the changed files a filter of the settings would
  // have read (asked beside their counts): those the early question did
  // not ask
  const bool filters_early = early_filtered.valid() && before->top == top;
  std::set<std::string_view> asked;
  if (filters_early) asked.insert(before_paths.begin(), before_paths.end());
  std::vector<std::string> unstaged_paths;
  for (const auto& e : listing.unstaged) unstaged_paths.push_back(e.path);
  std::future<std::map<std::string, std::map<std::string, std::string>>> filtered;
  if (!not_run.filters.empty() && !listing.unstaged.empty() &&
      (filters_early || repo->attributes_may_apply(unstaged_paths)))
    filtered = std::async(std::launch::async, [&] {
      const git_runner::PlaceScope in(scope);
      std::vector<std::string> paths;
      for (const auto& p : unstaged_paths)
        if (!asked.contains(p)) paths.push_back(p);
      return attributes_of(ctx, dir, paths, {"filter"}, top);
    });
  std::optional<std::string> unstaged_text;
  if (listing.unstaged.empty()) {
  } else if (!counted_early) {
    unstaged_text = entries && !entries->empty() ? counts_over(ctx, dir, *entries, top)
                                                 : numstat_of(ctx, dir, false, listing.unstaged, top);
  } else {
    auto later = now.empty() ? std::optional<std::string>(std::string()) : counts_over(ctx, dir, std::move(now), top);
    auto got = early_counts.get();
    // the early counts failed: those files are counted now as well
    if (!got) got = counts_over(ctx, dir, read_early, top);
    if (later && got) unstaged_text = records_of(*got, early_paths) + *later;
  }
  if (status.ok) remember(key, Remembered{top, entries.value_or(std::vector<IndexEntry>{})});
  const auto staged_text = staged_counts.get();
  add_numstat(staged_text, "staged", listing.staged);
  add_numstat(unstaged_text, "unstaged", listing.unstaged);
  const bool staged_ok = staged_text.has_value() || listing.staged.empty();
  const bool unstaged_counted = unstaged_text.has_value() || listing.unstaged.empty();
  std::vector<protocol::FileNote> unknown;
  std::vector<std::string> notes;
  if (!trusted) {
    // what an untrusted run could not look at is said, never answered as
    // something else
    if (not_run.partial_clone) {
      // the counts need versions a lazy fetch would bring: not known
      if (!staged_ok)
        for (const auto& e : listing.staged) unknown.push_back({e.path, e.area, unfetched_words(e.path)});
      if (!unstaged_counted)
        for (const auto& e : listing.unstaged) unknown.push_back({e.path, e.area, unfetched_words(e.path)});
    }
    if (filtered.valid()) {
      auto attrs = filtered.get();
      if (filters_early) attrs.merge(early_filtered.get());
      for (auto& e : listing.unstaged) {
        const auto found = attrs.find(e.path);
        if (found == attrs.end()) continue;
        if (auto driver = driver_of(found->second, "filter"); driver && not_run.filters.contains(*driver)) {
          // whether the file changed is what the filter would say: not known
          unknown.push_back({e.path, e.area, filter_words(*driver)});
          e.lines_added = e.lines_removed = 0;
        }
      }
    }
    std::error_code ec;
    for (const auto& sub : not_run.submodules) notes.push_back(submodule_words(fs::relative(sub, top, ec).string()));
  }
  // untracked files are those of the folder, named from it, as ever
  std::vector<protocol::ChangedFileEntry> untracked;
  for (auto& e : listing.untracked) {
    if (!e.path.starts_with(prefix)) continue;
    e.path.erase(0, prefix.size());
    untracked.push_back(std::move(e));
  }
  listing.untracked = std::move(untracked);
  std::vector<protocol::ChangedFileEntry> files;
  for (auto* area : {&listing.unmerged, &listing.staged, &listing.unstaged, &listing.untracked})
    for (auto& e : *area) files.push_back(std::move(e));
  const std::string own_folder = prefix + kOwnFolder;
  std::erase_if(files, [&](const protocol::ChangedFileEntry& f) {
    return f.area == "untracked" ? inside(f.path, kOwnFolder) : inside(f.path, own_folder);
  });
  auto some = [](auto list) { return list.empty() ? std::nullopt : std::optional(std::move(list)); };
  return WsResponse{{ResponseKind::ChangedFileList,
                     protocol::ChangedFileListData{std::move(files), some(std::move(listing.conflicts)),
                                                   some(std::move(unknown)), some(std::move(notes))}}};
}

WsResponse handle_get_file_diff(const GitContext& ctx, protocol::GetFileDiffData data) {
  std::vector<std::string> args{"diff"};
  if (data.staged) args.push_back("--cached");
  args.push_back("--");
  args.push_back(data.file_path);
  const auto repo = git_runner::Repository::open(data.project_path);
  const bool trusted = repo->trusted();
  const NotRun not_run = trusted ? NotRun{} : not_run_of(repo->settings());
  // what the file's attributes would have run is asked beside the diff, not
  // after it, in what this request judged of the repository; only when the
  // settings name a driver that did not run (reading them costs a git that
  // reads the whole index)
  std::future<std::map<std::string, std::map<std::string, std::string>>> attrs;
  if (!trusted && (!not_run.filters.empty() || !not_run.textconvs.empty()) && [&] {
        const auto named = from_top(data.project_path, repo->place().work_tree, data.file_path);
        return !named || repo->attributes_may_apply({*named});
      }())
    attrs = std::async(std::launch::async, [&, scope = git_runner::PlaceScope::copy()] {
      const git_runner::PlaceScope in(scope);
      return attributes_of(ctx, data.project_path, {data.file_path}, {"filter", "diff"});
    });
  auto r = run_strict(ctx, data.project_path, kFileDiff, std::move(args));
  std::optional<std::string> unfiltered;
  std::vector<std::string> notes;
  if (!trusted) {
    const auto found = attrs.valid() ? attrs.get() : std::map<std::string, std::map<std::string, std::string>>{};
    const auto mine = found.find(data.file_path);
    const std::map<std::string, std::string> none;
    const auto& file_attrs = mine == found.end() ? none : mine->second;
    // an untrusted partial clone cannot fetch the version it lacks: said
    if (!r.ok && not_run.partial_clone && unfetched(r.error)) {
      r.ok = true;
      r.out.clear();
      notes.push_back(unfetched_words(data.file_path));
    }
    // an empty diff showed nothing a driver would have changed
    if (r.ok && !r.out.empty()) {
      if (auto d = driver_of(file_attrs, "filter"); d && not_run.filters.contains(*d)) unfiltered = filter_words(*d);
      if (auto d = driver_of(file_attrs, "diff"); d && not_run.textconvs.contains(*d))
        notes.push_back(textconv_words(*d));
    }
    std::error_code ec;
    const fs::path top = repo->place().work_tree.empty() ? fs::path(data.project_path) : repo->place().work_tree;
    for (const auto& sub : not_run.submodules)
      if (fs::path(data.project_path) / data.file_path == sub || fs::relative(sub, top, ec) == fs::path(data.file_path))
        notes.push_back(submodule_words(data.file_path));
  }
  if (!r.ok) return failed(std::move(r.error));
  std::string language = language_of(data.file_path);
  return WsResponse{{ResponseKind::FileDiffResult,
                     protocol::FileDiffResultData{std::move(data.file_path), std::move(r.out), std::move(language),
                                                  std::move(unfiltered),
                                                  notes.empty() ? std::nullopt : std::optional(std::move(notes))}}};
}

WsResponse handle_stage_files(const GitContext& ctx, protocol::ProjectPathPathsData data) {
  return paths_step(ctx, data, git_runner::Repository::open(data.project_path), kStage, {"add", "--"},
                    ResponseKind::FilesStaged);
}

WsResponse handle_unstage_files(const GitContext& ctx, protocol::ProjectPathPathsData data) {
  // as plain git reset does, the names it has go back and the others change
  // nothing; the answer names those, so none passes for unstaged
  auto unmatched = unmatched_in_index_or_head(ctx, data.project_path, data.paths);
  return paths_step(ctx, data, git_runner::Repository::open(data.project_path), kUnstage, {"reset", "HEAD", "--"},
                    ResponseKind::FilesUnstaged, std::move(unmatched));
}

namespace {

// The bytes of the files a discard names, as they were before it: a
// checkout that fails part way has already emptied the file it was
// writing. After a failure each file is either what it was, what the
// commit holds (discarded), or written back as it was.
class KeptFiles {
 public:
  KeptFiles(const fs::path& dir, const std::vector<std::string>& paths) {
    try {
      root_.emplace(dir);
    } catch (const std::exception& e) {
      lg().warn("Keeping the files of {} before a discard: {}", dir.string(), e.what());
      return;
    }
    std::size_t total = 0;
    for (const auto& path : paths) {
      try {
        const auto st = root_->status(path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        const auto size = static_cast<std::size_t>(st->st_size);
        if (size > kEach || total + size > kTotal) continue;
        files_.emplace(path, root_->read(path, kEach));
        total += size;
      } catch (const std::exception&) {
        // a folder, a link out or the daemon's own: git's checkout says
      }
    }
  }
  // Writes back each kept file that is neither as it was nor the commit's
  // (`committed` tells); the paths it could not write back.
  std::vector<std::string> put_back(const std::function<bool(const std::string&)>& committed) const {
    std::vector<std::string> lost;
    for (const auto& [path, bytes] : files_) {
      std::optional<std::string> now;
      try {
        now = root_->read(path, kEach + 1);
      } catch (const std::exception&) {
      }
      if (now == bytes || committed(path)) continue;
      try {
        root_->write(path, bytes);
      } catch (const std::exception& e) {
        lg().warn("Writing back {} after a failed discard: {}", path, e.what());
        lost.push_back(path);
      }
    }
    return lost;
  }

 private:
  static constexpr std::size_t kEach = 64u << 20, kTotal = 256u << 20;
  std::optional<files::ProjectRoot> root_;
  std::map<std::string, std::string> files_;
};

}  // namespace

WsResponse handle_discard_files(const GitContext& ctx, protocol::ProjectPathPathsData data) {
  const fs::path dir = data.project_path;
  const auto repo = git_runner::Repository::open(dir);
  if (data.paths.empty())
    return paths_step(ctx, data, repo, kDiscard, {"checkout", "HEAD", "--"}, ResponseKind::FilesDiscarded);
  // a file with no committed version has nothing to go back to: the whole
  // request changes nothing and says which, in words, rather than git's
  if (!run_lenient(ctx, *repo, {"rev-parse", "--verify", "-q", "HEAD^{commit}"}))
    return protocol::error_response(
        409,
        "Nothing was discarded: this repository has no commits yet, so no file has a committed version to go back to",
        true);
  // the committed blob of every file beneath the paths, by its name from
  // the top of the work tree
  std::map<std::string, std::string> blobs;
  bool listed = true;
  for (auto& args : ag::path_runs({"ls-tree", "-r", "-z", "--full-name", "HEAD", "--"}, data.paths)) {
    auto names = run_lenient(ctx, *repo, std::move(args));
    if (!names) {
      listed = false;
      break;
    }
    // "mode SP type SP object TAB path"
    for (auto record : ag::split_nul(*names)) {
      const auto tab = record.find('\t');
      const auto space = record.rfind(' ', tab);
      if (tab == std::string_view::npos || space == std::string_view::npos) continue;
      blobs.emplace(record.substr(tab + 1), record.substr(space + 1, tab - space - 1));
    }
  }
  auto prefix = run_lenient(ctx, *repo, {"rev-parse", "--show-prefix"});
  if (prefix && !prefix->empty() && prefix->back() == '\n') prefix->pop_back();
  std::vector<std::string> missing;
  for (const auto& path : data.paths) {
    const std::string full = prefix.value_or("") + path;
    // a folder goes back to what the commit holds beneath it
    const auto at = blobs.lower_bound(full);
    const bool there = at != blobs.end() && (at->first == full || (at->first.starts_with(full + "/")));
    if (!there) missing.push_back(path);
  }
  if (listed && !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return protocol::error_response(
        409,
        fmt::format("Nothing was discarded: {} {} no committed version to go back to (not tracked, or newly added)",
                    names, missing.size() == 1 ? "has" : "have"),
        true);
  }
  // an untrusted partial clone may not fetch what it lacks: a committed
  // version not here yet is said before anything changes
  if (!repo->trusted() && listed && not_run_of(repo->settings()).partial_clone) {
    std::string input;
    std::map<std::string, std::string> by_blob;
    for (const auto& [path, blob] : blobs) {
      if (by_blob.emplace(blob, path).second) input += blob + "\n";
    }
    git_runner::RunOptions options;
    options.time_limit = ctx.git_limit;
    options.input = std::move(input);
    std::vector<std::string> absent;
    try {
      const auto r = repo->git({"cat-file", "--batch-check=%(objectname)"}, options);
      // a missing object is answered "<name> missing"
      for (auto line : split_lines(text::utf8_lossy(r.out)))
        if (line.ends_with(" missing"))
          if (const auto found = by_blob.find(std::string(line.substr(0, line.size() - 8))); found != by_blob.end())
            absent.push_back(found->second);
      if (!r.status.success() && absent.empty()) absent.push_back(prefix.value_or("") + data.paths.front());
    } catch (const process::Error&) {
      absent.push_back(prefix.value_or("") + data.paths.front());
    }
    if (!absent.empty()) {
      std::string names;
      for (const auto& a : absent) names += (names.empty() ? "" : ", ") + a;
      return protocol::error_response(
          409,
          fmt::format("Nothing was discarded: the committed version of {} is not here yet (a partial clone). Fetching "
                      "it runs the project's promisor remote, which an untrusted project may not: trust this project "
                      "to discard it",
                      names),
          true);
    }
  }
  // what the checkout writes: the committed files beneath the paths, named
  // from the folder (a folder's files too)
  std::vector<std::string> written;
  if (listed)
    for (const auto& [full, blob] : blobs)
      if (full.starts_with(prefix.value_or(""))) written.push_back(full.substr(prefix.value_or("").size()));
  const KeptFiles kept(dir, listed ? written : data.paths);
  // a file is the commit's when git hashes it to the committed blob
  auto committed = [&](const std::string& path) {
    const auto blob = blobs.find(prefix.value_or("") + path);
    if (blob == blobs.end()) return false;
    auto hashed = run_lenient(ctx, *repo, {"hash-object", "--", path});
    return hashed && trim_ascii(*hashed) == blob->second;
  };
  std::vector<std::string> lost;
  auto answer = paths_step(ctx, data, repo, kDiscard, {"checkout", "HEAD", "--"}, ResponseKind::FilesDiscarded, {},
                           [&] { lost = kept.put_back(committed); });
  if (!lost.empty())
    if (auto* e = answer.get_if<protocol::ErrorData>()) {
      std::string names;
      for (const auto& l : lost) names += (names.empty() ? "" : ", ") + l;
      e->message += fmt::format(" ({} could not be written back as {} were)", names, lost.size() == 1 ? "it" : "they");
    }
  return answer;
}

WsResponse handle_get_git_stats(const GitContext& ctx, protocol::ProjectIdPathData data) {
  const fs::path dir = data.path;
  std::uint32_t added = 0, removed = 0;
  std::vector<std::string> notes;
  if (ag::is_git_repo(dir)) {
    const auto own = own_folder_from_top(ctx, dir);
    const auto repo = git_runner::Repository::open(dir);
    const NotRun not_run = repo->trusted() ? NotRun{} : not_run_of(repo->settings());
    // untrusted, a file whose work-tree side git reads through a filter
    // that did not run is not what git would count: left out, and said.
    // (Its staged side is stored content, counted as it is.)
    std::map<std::string, std::string> filtered;
    if (!not_run.filters.empty())
      if (auto tracked = run_lenient(ctx, *repo, {"diff-files", "--name-only", "-z", "--", "."})) {
        std::vector<std::string> paths;
        for (auto p : ag::split_nul(*tracked)) paths.emplace_back(p);
        auto top = run_lenient(ctx, *repo, {"rev-parse", "--show-toplevel"});
        if (top && !top->empty() && top->back() == '\n') top->pop_back();
        for (auto& [path, attrs] : attributes_of(ctx, dir, paths, {"filter"}, top.value_or("")))
          if (auto d = driver_of(attrs, "filter"); d && not_run.filters.contains(*d)) filtered.emplace(path, *d);
      }
    const auto num = run_strict(ctx, *repo, kStats, {"diff", "--numstat", "-z", "HEAD", "--", "."});
    if (num.ok) {
      for (const auto& rec : ag::numstat_records(num.out)) {
        if (own && inside(rec.path, *own)) continue;
        if (const auto f = filtered.find(std::string(rec.path)); f != filtered.end()) {
          notes.push_back(fmt::format("{} was not counted: {}", rec.path, filter_words(f->second)));
          continue;
        }
        const auto a = parse_count(rec.added);
        const auto r = parse_count(rec.removed);
        if (!a || !r) continue;
        added = add_saturating(added, *a);
        removed = add_saturating(removed, *r);
      }
    } else if (!repo->trusted()) {
      notes.push_back(not_run.partial_clone && unfetched(num.error)
                          ? std::string("The changed lines of tracked files were not counted: their earlier versions "
                                        "are not here yet (a partial clone), and fetching them runs the project's "
                                        "promisor remote, which an untrusted project may not. Trust this project to "
                                        "count them.")
                          : fmt::format("The changed lines of tracked files were not counted: {}", num.error));
    }
    // an untrusted diff looks into no submodule; git counts a submodule
    // moved to another commit as one line each side, which its commits
    // in the index's and HEAD's trees tell without looking into it
    if (!repo->trusted() && num.ok && !not_run.submodules.empty())
      if (auto raw =
              run_lenient(ctx, *repo, {"diff-index", "-z", "--raw", "--ignore-submodules=dirty", "HEAD", "--", "."})) {
        const auto fields = ag::split_nul(*raw);
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
          // ":old-mode new-mode old new status"
          const std::string_view meta = fields[i];
          if (meta.size() < 15 || meta.front() != ':') continue;
          const bool old_link = meta.substr(1, 6) == "160000", new_link = meta.substr(8, 6) == "160000";
          if (old_link) removed = add_saturating(removed, 1);
          if (new_link) added = add_saturating(added, 1);
        }
      }
    if (auto untracked = run_lenient(ctx, dir, {"ls-files", "--others", "--exclude-standard", "-z", "--", "."})) {
      std::optional<files::ProjectRoot> root;
      try {
        root.emplace(dir);
      } catch (const std::exception& e) {
        lg().warn("Counting the lines of {}: {}", dir.string(), e.what());
      }
      std::size_t n = 0;
      for (auto line : ag::split_nul(*untracked)) {
        if (inside(line, kOwnFolder)) continue;
        std::uint32_t lines = 1;
        // a file of a megabyte or more is not read: it adds 1, like one
        // that cannot be read
        if (++n <= 500 && root) lines = std::max<std::uint32_t>(1, text_lines(*root, line).value_or(1));
        added = add_saturating(added, lines);
      }
    }
  } else {
    added = count_folder_lines(dir);
  }
  auto progress = progress_in(ctx, dir);
  return WsResponse{{ResponseKind::GitStatsResult,
                     protocol::GitStatsResultData{std::move(data.project_id), added, removed, std::move(progress),
                                                  notes.empty() ? std::nullopt : std::optional(std::move(notes))}}};
}

namespace {

// git's refusal of a commit without a name and email, said as what to do.
std::string commit_failure(std::string error) {
  if (error.find("Author identity unknown") != std::string::npos ||
      error.find("Please tell me who you are") != std::string::npos ||
      error.find("empty ident name") != std::string::npos)
    return "Failed to create commit: git knows no name and email for you. Set them, then commit again: "
           "git config --global user.name \"Your Name\" and git config --global user.email you@example.com";
  return error;
}

}  // namespace

WsResponse handle_commit_changes(const GitContext& ctx, protocol::CommitChangesData data) {
  const fs::path dir = data.project_path;
  const ChangeRun change = change_run(ctx, dir);
  if (change.refusal) return refused(*change.refusal);
  const auto repo = git_runner::Repository::open(dir);
  // paths git left unmerged are no change to commit: "git add -A" would
  // take their conflict markers as their resolution. Nothing is staged.
  if (const auto unmerged = conflicted_files(ctx, *repo); !unmerged.empty()) {
    std::string names;
    for (const auto& u : unmerged) names += (names.empty() ? "" : ", ") + u;
    // the way out of what left them: a merge is aborted here, the others
    // in a terminal
    const auto progress = progress_in(ctx, *repo);
    const std::string out = !progress || *progress == "merge"
                                ? "Resolve them and stage them, or abort the merge, then commit again"
                                : fmt::format("Resolve them and stage them, then go on: {}", progress_words(*progress));
    return protocol::error_response(
        409, fmt::format("Committing is not possible because you have unmerged files: {}. {}", names, out), true);
  }
  const std::string message =
      fmt::format("{}\n\nCo-Authored-By: Corvanta Autopilot <{}>", data.message, ctx.commit_email);
  // every program of the user's the commit needs, the filters "add -A"
  // stages through as well as its hooks and signing, is named before
  // anything is staged for it
  git_runner::RunOptions literal;
  literal.literal_pathspecs = true;
  if (auto why = repo->refusal_of_all({{"add", "-A"}, {"commit", "-m", message}}, literal))
    return refused(std::move(*why));
  Change run(ctx, repo);
  auto fail = [&](std::string message) {
    if (!run.put_back_index()) message += " (the changes it staged are still staged)";
    return failed(std::move(message));
  };
  // projects registered before the daemon kept its folder out get the
  // exclude now, so that the user's own "git add -A" passes it by as well
  (void)ag::exclude_from_repository(dir, kOwnFolder);
  if (auto r = run.run(kStageAll, {"add", "-A"}); !r.ok) {
    if (!r.needs_trust) return fail(std::move(r.error));
    (void)run.put_back_index();
    return refused(std::move(r.error));
  }
  bool index_differs = false;
  if (run.read({"rev-parse", "--is-inside-work-tree"}) == "true\n") {
    // what is tracked there already (an older store's embedded repository)
    // keeps the state the history has
    (void)run.read({"reset", "-q", "--", kOwnFolder});
    // a write cut short left its temporary file: it goes back out of the
    // index unless the history has it
    if (auto added = run.read({"diff", "--cached", "--name-only", "--diff-filter=A", "-z"})) {
      std::vector<std::string> temporaries;
      for (auto path : ag::split_nul(*added))
        if (atomic_temporary(path)) temporaries.emplace_back(path);
      auto top = run.read({"rev-parse", "--show-toplevel"});
      if (top && !top->empty() && top->back() == '\n') top->pop_back();
      // names from the top of the work tree, as diff wrote them
      if (top && !top->empty())
        for (auto& path_run : ag::path_runs({"-C", *top, "rm", "-q", "--cached", "--"}, temporaries))
          (void)run.run(kUnstageTemporary, std::move(path_run));
    }
    // what the index holds against HEAD, gitlinks as their commits (a
    // submodule moved to a new commit is a change, as plain git commits
    // it, and telling so looks into no submodule)
    const auto staged = run.head_before() ? run.read({"diff-index", "--cached", "--name-only", "-z", "HEAD", "--"})
                                          : run.read({"ls-files", "-z"});
    if (staged && staged->empty()) return fail("No changes to commit");
    index_differs = staged.has_value();
  }
  auto committed = [&](std::optional<std::string> warning) -> WsResponse {
    const auto head = run.head_now();
    if (!head) return failed("Failed to get commit info");
    auto branch = run.read({"symbolic-ref", "--short", "-q", "HEAD"});
    while (branch && !branch->empty() && (branch->back() == '\n' || branch->back() == '\r')) branch->pop_back();
    return WsResponse{{ResponseKind::CommitResult,
                       protocol::CommitResultData{
                           *head, branch && !branch->empty() ? *branch : std::string("HEAD"), hooks_off(change),
                           change.skipped.empty() ? std::nullopt : std::optional(change.skipped), std::move(warning)}}};
  };
  std::vector<std::string> commit{"commit", "-m", message};
  // an untrusted git looks into no submodule, so it takes a submodule
  // moved to a new commit for no change; the index holds the new commit
  // (diff-index said so above) and the tree is written from it, as plain
  // git writes it
  if (!repo->trusted() && index_differs) commit.insert(commit.begin() + 1, "--allow-empty");
  if (auto r = run.run(kCommit, std::move(commit)); !r.ok) {
    // git made the commit and failed after it (its summary needed an
    // object a lazy fetch would bring): the commit is what happened, and
    // the index stays the one it was made from
    if (run.head_moved() && run.head_now()) return committed(std::move(r.error));
    if (r.needs_trust) {
      (void)run.put_back_index();
      return refused(std::move(r.error));
    }
    return fail(commit_failure(std::move(r.error)));
  }
  return committed(std::nullopt);
}

WsResponse handle_create_pull_request(const GitContext& ctx, protocol::CreatePullRequestData data) {
  if (auto why = ag::validate_branch_name(data.branch_name)) return failed(std::move(*why));
  const ChangeRun change = change_run(ctx, data.project_path);
  if (change.refusal) return refused(*change.refusal);
  auto r = run_strict(ctx, data.project_path, kPullRequest,
                      {"pr", "create", "--head", data.branch_name, "--title", data.title, "--body", data.body});
  if (!r.ok) return failed(std::move(r.error));
  return WsResponse{{ResponseKind::PullRequestCreated, protocol::PullRequestCreatedData{std::string(trim_ascii(r.out))}}};
}

}  // namespace corvanta::daemon::handlers::git
