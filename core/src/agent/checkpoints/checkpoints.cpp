#include "corvanta/agent/checkpoints/checkpoints.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/walk.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::checkpoints {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::checkpoints"); }

constexpr const char* kIdentityName = "Corvanta Checkpoints";
constexpr const char* kIdentityEmail = "checkpoints@corvanta.local";
// git makes every file of the repository 0600 (objects 0400) and every
// folder 0700, whatever the mask: the store holds copies of private files.
constexpr const char* kPrivateRepository = "--shared=0600";

// Snapshots are stored byte for byte: a .gitattributes that was itself
// checkpointed must not turn on line-end or filter conversion for the rest.
constexpr std::string_view kAttributes = "* -text -filter -ident -working-tree-encoding\n";

// One checkpoint operation at a time in this process: the shadow repository
// is shared by the agent loop's handle and the orchestrator tools' handles,
// and a commit followed by its tag must not interleave with another's.
std::mutex& repository_mutex() {
  static std::mutex m;
  return m;
}

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool tag_chars(std::string_view s) {
  for (char c : s)
    if (!tag_char(c)) return false;
  return true;
}

void check_tag(std::string_view tag) {
  if (!is_checkpoint_tag(tag))
    throw std::runtime_error(
        fmt::format("Invalid checkpoint tag '{}': a tag is cp- followed by letters, digits, '-', '_' or '.'", tag));
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  return std::string(text::trim_unicode_whitespace(text));
}

bool has_git_dir(const fs::path& shadow_dir) {
  std::error_code ec;
  (void)fs::symlink_status(shadow_dir / ".git", ec);
  return !ec;
}

// Whether the store's .git is a whole repository: a git init cut short by a
// kill leaves the folder without its HEAD, and git then takes it for no
// repository at all, so that every later checkpoint failed.
bool has_whole_git_dir(const fs::path& shadow_dir) {
  const fs::path git = shadow_dir / ".git";
  std::error_code ec;
  const auto head = fs::symlink_status(git / "HEAD", ec);
  if (ec || !fs::is_regular_file(head) || fs::file_size(git / "HEAD", ec) == 0 || ec) return false;
  return fs::is_directory(fs::symlink_status(git / "objects", ec)) &&
         fs::is_directory(fs::symlink_status(git / "refs", ec));
}

// The stores where a git of ours was stopped before it finished (killed by
// a signal or a time-out): a lock it held may be anywhere beneath refs/,
// which the next removal of stale locks then searches as a whole.
struct StoppedGits {
  std::mutex mutex;
  std::set<fs::path> stores;
};
StoppedGits& stopped_gits() {
  static StoppedGits s;
  return s;
}

// Why git in the store would reach data that is not the store's: a .git
// that is no folder (a link or a gitdir: file leads anywhere), or objects
// borrowed through objects/info/alternates or http-alternates (git reads
// another repository's objects as the store's). The store is made by this
// code and has none of them; a project can come with one planted.
std::optional<std::string> store_leads_out(const fs::path& shadow) {
  std::error_code ec;
  const auto dot = fs::symlink_status(shadow / ".git", ec);
  if (ec || dot.type() == fs::file_type::not_found) return std::nullopt;  // made by the first checkpoint
  if (!fs::is_directory(dot)) return std::string("its .git is not a folder");
  for (const char* borrowed : {"objects/info/alternates", "objects/info/http-alternates"})
    if (fs::symlink_status(shadow / ".git" / borrowed, ec).type() != fs::file_type::not_found)
      return fmt::format("its .git/{} borrows objects from elsewhere", borrowed);
  return std::nullopt;
}

// Git pointed at the shadow repository by its variables, so that a missing
// .git can never send it up to the project's own repository; no hooks, no
// signing, pathspecs taken literally.
process::Result git(const fs::path& shadow_dir, std::vector<std::string> args, const fs::path& index = {},
                    std::optional<std::string> input = std::nullopt) {
  process::Environment env = process::Environment::inherited();
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX"})
    env.unset(name);
  const fs::path shadow = fs::absolute(shadow_dir);
  if (auto why = store_leads_out(shadow))
    throw std::runtime_error(fmt::format("The checkpoint store {} is refused: {}", text::quoted_path(shadow), *why));
  env.set("GIT_DIR", (shadow / ".git").string());
  // its data is all its own: no commondir sends git to another repository's
  env.set("GIT_COMMON_DIR", (shadow / ".git").string());
  env.set("GIT_WORK_TREE", shadow.string());
  args.insert(args.begin(), "--literal-pathspecs");
  process::Command cmd = git_runner::git_command(shadow_dir, std::move(args), git_runner::GitUse::read, env);
  if (!index.empty()) cmd.env.set("GIT_INDEX_FILE", index.string());
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  cmd.env.set("GIT_AUTHOR_NAME", kIdentityName);
  cmd.env.set("GIT_AUTHOR_EMAIL", kIdentityEmail);
  cmd.env.set("GIT_COMMITTER_NAME", kIdentityName);
  cmd.env.set("GIT_COMMITTER_EMAIL", kIdentityEmail);
  cmd.input = std::move(input);
  process::Result r = process::run(cmd);
  if (r.timed_out || r.status.signal != 0) {
    std::lock_guard lock(stopped_gits().mutex);
    stopped_gits().stores.insert(shadow.lexically_normal());
  }
  return r;
}

std::string stderr_text(const process::Result& r) {
  std::string err = trimmed_lossy(r.err);
  return err.empty() ? r.status.describe() : err;
}

// The store's folder, opened beneath the project's root: .corvanta and
// .corvanta/.checkpoints are made there when missing and refused when
// either is a link, so that no snapshot is written through one. The store
// keeps copies of files the user may hold private (a 0600 .env): it is the
// user's alone (0700, tightened when found wider), whatever the project's
// folders grant.
files::ProjectRoot open_store(const files::ProjectRoot& root, bool create) {
  try {
    return create ? files::make_private_folder(root, kStoreFolder) : root.open_folder(kStoreFolder);
  } catch (const files::BeneathError& e) {
    if (e.code() == files::BeneathProblem::is_link)
      throw std::runtime_error(fmt::format("The checkpoint store {} is refused: a part of its path is a link",
                                           text::quoted_path(root.path() / kStoreFolder)));
    throw std::runtime_error(fmt::format("The checkpoint store {} cannot be opened: {}",
                                         text::quoted_path(root.path() / kStoreFolder), e.code().message()));
  }
}

files::ProjectRoot open_project(const fs::path& project_root) {
  try {
    return files::ProjectRoot(project_root);
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(
        fmt::format("The project folder {} cannot be opened: {}", text::quoted_path(project_root), e.code().message()));
  }
}

void ensure_repository(CheckpointManager& m, const files::ProjectRoot& root) {
  const files::ProjectRoot store = open_store(root, true);
  if (m.initialized) return;
  if (auto why = store_leads_out(m.shadow_dir))
    throw std::runtime_error(
        fmt::format("The checkpoint store {} is refused: {}", text::quoted_path(m.shadow_dir), *why));
  const bool partial = has_git_dir(m.shadow_dir) && !has_whole_git_dir(m.shadow_dir);
  if (partial)
    lg().warn("The checkpoint store {} was left incomplete: it is made again", text::quoted_path(m.shadow_dir));
  if (!has_git_dir(m.shadow_dir) || partial) {
    // Plain init in the folder itself: git's variables would write the
    // absolute work-tree path into the repository's configuration.
    process::Environment env = process::Environment::inherited();
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"})
      env.unset(name);
    process::Command init =
        git_runner::git_command(m.shadow_dir, {"init", "-q", kPrivateRepository}, git_runner::GitUse::read, env);
    process::Result r;
    try {
      r = process::run(init);
    } catch (const process::Error& e) {
      throw std::runtime_error(fmt::format("Failed to init shadow repo: {}", e.what()));
    }
    if (!r.status.success()) throw std::runtime_error(fmt::format("git init failed: {}", text::utf8_lossy(r.err)));
    git(m.shadow_dir, {"config", "user.email", kIdentityEmail});
    git(m.shadow_dir, {"config", "user.name", kIdentityName});
    lg().debug("Initialized shadow checkpoint repo at {}", text::quoted_path(m.shadow_dir));
  } else {
    // a store made before its objects were kept private: the objects written
    // from now on are, and the folder above keeps the older ones to the user
    git(m.shadow_dir, {"config", "core.sharedRepository", "0600"});
  }
  try {
    const files::ProjectRoot info = store.make_folder(".git/info");
    if (!info.status("attributes")) info.write("attributes", kAttributes, 0600);
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(fmt::format("The checkpoint store {} is refused: {}: {}", text::quoted_path(m.shadow_dir),
                                         e.path(), e.code().message()));
  }
  m.initialized = true;
}

bool is_git_component(const fs::path& part) {
  std::string s = part.string();
  if (s.size() != 4) return false;
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s == ".git";
}

// The tree entries of a checkpoint beside its snapshots, under the store's
// own folder (no project file below it is ever snapshotted): the format
// mark, and an empty entry per file that did not exist yet. A checkpoint
// without the format mark is of the older kind, whose new files were the
// marker text in place of their content.
constexpr std::string_view kFormatEntry = ".corvanta/.checkpoints/format";
constexpr std::string_view kNewFilePrefix = ".corvanta/.checkpoints/new/";

bool in_store(const fs::path& rel) {
  auto part = rel.begin();
  for (const fs::path& store : fs::path(kStoreFolder)) {
    if (part == rel.end() || *part != store) return false;
    ++part;
  }
  return true;
}

// Where a project file's snapshot lives in the shadow tree: its path under
// the project root (relative, lexically normal), or nothing for a path that
// would leave the project, land in a .git folder or in the store itself.
std::optional<fs::path> shadow_position(const fs::path& rel_in) {
  const fs::path rel = rel_in.lexically_normal();
  if (rel.empty() || rel.is_absolute() || rel == ".") return std::nullopt;
  for (const auto& part : rel)
    if (part == ".." || is_git_component(part)) return std::nullopt;
  if (in_store(rel)) return std::nullopt;
  return rel;
}

// The project file as it is now: its bytes and whether it is executable,
// or nothing when there is no such file. Read beneath the root: a path that
// leads out, into the store or to the daemon's own files, and anything but
// a regular file, is an error (a new-file mark would make a rollback
// delete the file).
struct Current {
  std::string content;
  bool executable = false;
};
std::optional<Current> read_current(const files::ProjectRoot& root, const std::string& rel) {
  try {
    const files::OpenedFile file = root.open_regular(rel);
    Current out;
    out.executable = (file.status.st_mode & S_IXUSR) != 0;
    // through the same descriptor: the bit and the bytes are of one file
    out.content = files::read_opened(file, rel, files::max_file_bytes());
    return out;
  } catch (const files::BeneathError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw std::runtime_error(fmt::format("cannot checkpoint {}: {}", text::quoted_path(rel), e.code().message()));
  }
}

// Where `rel` lies now, relative to the root: an inside link's target, or
// for a missing file the real folder it would be made in.
fs::path located(const files::ProjectRoot& root, const std::string& rel) {
  try {
    if (root.status(rel)) return root.resolved(rel);
    const fs::path lexical(rel);
    const std::string parent = lexical.parent_path().string();
    if (parent.empty() || !root.status(parent)) return lexical;
    return fs::path(root.resolved(parent)) / lexical.filename();
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(fmt::format("cannot checkpoint {}: {}", text::quoted_path(rel), e.code().message()));
  }
}

std::string hash_blob(const fs::path& shadow_dir, std::string content) {
  process::Result r;
  try {
    r = git(shadow_dir, {"hash-object", "-w", "--no-filters", "--stdin"}, {}, std::move(content));
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", e.what()));
  }
  if (!r.status.success()) throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", stderr_text(r)));
  return trimmed_lossy(r.out);
}

std::string joined_files(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += text::utf8_lossy(f.native());
  }
  return out;
}

// Removes the private index of one commit whatever happens.
struct IndexFile {
  fs::path path;
  ~IndexFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

struct TreeEntry {
  bool executable = false;
  std::string oid;
  fs::path path;
};

// `git ls-tree -r -z` output: "<mode> <type> <oid>\t<path>\0" per entry.
std::vector<TreeEntry> parse_tree(std::string_view out) {
  std::vector<TreeEntry> entries;
  while (!out.empty()) {
    const auto end = out.find('\0');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    const auto tab = line.find('\t');
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab) continue;
    if (line.substr(sp1 + 1, sp2 - sp1 - 1) != "blob") continue;
    entries.push_back({line.substr(0, sp1) == "100755", std::string(line.substr(sp2 + 1, tab - sp2 - 1)),
                       fs::path(std::string(line.substr(tab + 1)))});
  }
  return entries;
}

// The lock files and private index files that a killed git left in the
// store's .git. The caller holds the repository lock: no git of ours is
// working on the store, so every one of them is stale.
//
// The store's gits leave them in few places: .git itself (HEAD.lock,
// config.lock, packed-refs.lock, index.lock, the private indexes cp-index-*
// and cp-diff-* and their locks), the lock of the branch HEAD names, and
// the lock of the tag a checkpoint writes (`tag`). Only those are looked
// at, so the cost does not grow with the checkpoints the store holds. The
// whole .git but its objects is searched when `whole` asks (at start-up,
// after a crash), when a git of ours on this store was stopped since, or
// when a lock was found above (the git killed mid-way may have held
// another).
std::vector<std::string> remove_stale_locks(const files::ProjectRoot& root, std::string_view tag, bool whole) {
  std::vector<std::string> removed;
  std::optional<files::ProjectRoot> git_dir;
  try {
    git_dir.emplace(open_store(root, false).open_folder(".git"));
  } catch (const std::exception&) {
    return removed;  // no store yet, or one that is refused anyway
  }
  const fs::path store = fs::absolute(root.path() / kStoreFolder).lexically_normal();
  {
    std::lock_guard lock(stopped_gits().mutex);
    whole |= stopped_gits().stores.erase(store) > 0;
  }
  auto is_stale = [](std::string_view name, bool top) {
    return name.ends_with(".lock") || (top && (name.starts_with("cp-index-") || name.starts_with("cp-diff-")));
  };
  std::vector<std::string> stale;
  try {
    // .git's own entries: a fixed few, whatever the store holds
    for (const files::BeneathEntry& e : git_dir->list("", 1'000))
      if (e.is_file && !e.is_link && is_stale(e.name, true)) stale.push_back(e.name);
    // the branch's lock and the tag's: a regular file, never a folder
    std::vector<std::string> refs;
    if (!tag.empty()) refs.push_back(fmt::format("refs/tags/{}.lock", tag));
    try {
      const std::string head = git_dir->read("HEAD", 4096);
      constexpr std::string_view kBranch = "ref: refs/heads/";
      if (head.starts_with(kBranch)) {
        std::string_view ref = std::string_view(head).substr(5);
        while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r' || ref.back() == ' ')) ref.remove_suffix(1);
        if (ref.find("..") == std::string_view::npos) refs.push_back(std::string(ref) + ".lock");
      }
    } catch (const std::exception&) {
      // no HEAD: a cut init, made again after this
    }
    for (const std::string& rel : refs) {
      try {
        const std::optional<struct stat> st = git_dir->status(rel);
        if (st && S_ISREG(st->st_mode)) stale.push_back(rel);
      } catch (const std::system_error&) {
        // a folder on the way is missing: no lock there
      }
    }
    if (!stale.empty()) whole = true;
    if (whole) {
      files::WalkOptions options;
      options.limits.max_depth = 16;
      options.limits.max_entries = 100'000;
      files::walk_beneath(*git_dir, "", options, [&](const files::WalkItem& item) {
        // the objects hold no locks, and most of the store's entries
        if (item.depth == 0 && item.is_directory && item.name == "objects") return files::WalkStep::skip;
        if (item.depth > 0 && item.is_file && !item.is_link && is_stale(item.name, false) &&
            std::find(stale.begin(), stale.end(), item.relative) == stale.end())
          stale.push_back(item.relative);
        return files::WalkStep::go_on;
      });
    }
  } catch (const std::system_error&) {
    if (stale.empty()) return removed;
  }
  for (const std::string& rel : stale) {
    try {
      if (!git_dir->remove(rel)) continue;
    } catch (const std::system_error&) {
      continue;
    }
    lg().warn("Removed {} that a stopped git left in the checkpoint store {}", text::quoted_path(fs::path(rel)),
              text::quoted_path(root.path() / kStoreFolder));
    removed.push_back(rel);
  }
  return removed;
}

}  // namespace

CheckpointManager::CheckpointManager(fs::path root)
    : shadow_dir(root / ".corvanta" / ".checkpoints"), project_root(std::move(root)) {}

std::string checkpoint_tag(std::string_view session_id, std::string_view tool_call_id) {
  return fmt::format("cp-{}-{}", session_id, tool_call_id);
}

bool is_checkpoint_tag(std::string_view tag) {
  if (tag.size() <= 3 || !tag.starts_with("cp-")) return false;
  if (!tag_chars(tag) || tag.find("..") != std::string_view::npos) return false;
  return !tag.ends_with(".") && !tag.ends_with(".lock");
}

std::string create_checkpoint(CheckpointManager& manager, const std::vector<fs::path>& paths,
                              const CheckpointRecord& record, std::vector<fs::path>* created) {
  check_tag(record.tag);
  std::lock_guard lock(repository_mutex());
  files::ProjectRoot root = open_project(manager.project_root);
  root.refuse_folder(kStoreFolder);
  // the locks first: a git init a kill cut short is made again below, and
  // its own HEAD.lock would stop that
  remove_stale_locks(root, record.tag, false);
  ensure_repository(manager, root);

  // Only the file of this call goes into the checkpoint's tree (a private
  // index per commit), so that rolling back to it puts back that file and
  // leaves later work on other files alone. The snapshot goes straight into
  // the repository's objects: nothing is copied into the store's folder.
  IndexFile index{manager.shadow_dir / ".git" / ("cp-index-" + crypto::new_uuid())};
  std::string entries = fmt::format("100644 {}\t{}", hash_blob(manager.shadow_dir, "2\n"), kFormatEntry);
  entries.push_back('\0');
  if (!paths.empty()) {
    const fs::path& p = paths.front();
    const std::optional<std::string> asked = root.relative(p.string());
    const std::optional<fs::path> rel = asked ? shadow_position(located(root, *asked)) : std::nullopt;
    if (!rel)
      throw std::runtime_error(fmt::format("cannot checkpoint {}: it lies outside the project", text::quoted_path(p)));
    if (std::optional<Current> current = read_current(root, *asked)) {
      entries += fmt::format("{} {}\t{}", current->executable ? "100755" : "100644",
                             hash_blob(manager.shadow_dir, std::move(current->content)), rel->generic_string());
    } else {
      entries +=
          fmt::format("100644 {}\t{}{}", hash_blob(manager.shadow_dir, ""), kNewFilePrefix, rel->generic_string());
      if (created != nullptr) created->push_back(p);
    }
    entries.push_back('\0');
  }
  process::Result add;
  try {
    add = git(manager.shadow_dir, {"update-index", "-z", "--index-info"}, index.path, std::move(entries));
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", e.what()));
  }
  if (!add.status.success()) throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", stderr_text(add)));

  const std::string message =
      fmt::format("checkpoint {} [{}] {}", record.tag, record.tool_name, joined_files(record.files));
  process::Result commit;
  try {
    commit = git(manager.shadow_dir,
                 {"commit", "-q", "--allow-empty", "--no-verify", "--cleanup=verbatim", "-m", message}, index.path);
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", e.what()));
  }
  if (!commit.status.success())
    throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", stderr_text(commit)));
  // git leaves the last message (the files' names) under the mask's mode,
  // outside the repository's own modes
  try {
    files::tighten_private(manager.shadow_dir / ".git" / "COMMIT_EDITMSG");
  } catch (const std::system_error& e) {
    lg().warn("The checkpoint store's last message keeps its mode: {}", e.what());
  }

  process::Result tag;
  try {
    tag = git(manager.shadow_dir, {"tag", "-f", "--end-of-options", record.tag, "HEAD"});
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Checkpoint tag failed: {}", e.what()));
  }
  if (!tag.status.success()) throw std::runtime_error(fmt::format("Checkpoint tag failed: {}", stderr_text(tag)));

  // the files by their number: their names are what a model asked for
  lg().info("Checkpoint {} created for {} file(s)", record.tag, record.files.size());
  return record.tag;
}

std::vector<std::string> list_checkpoint_tags(const fs::path& shadow_dir, std::string_view session_id) {
  if (session_id.empty() || !tag_chars(session_id))
    throw std::runtime_error(fmt::format("Invalid checkpoint session '{}'", session_id));
  if (!has_git_dir(shadow_dir)) return {};
  process::Result r;
  try {
    r = git(shadow_dir, {"tag", "-l", "--end-of-options", fmt::format("cp-{}-*", session_id)});
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Failed to list tags: {}", e.what()));
  }
  if (!r.status.success()) throw std::runtime_error(fmt::format("Failed to list tags: {}", stderr_text(r)));
  std::vector<std::string> tags;
  std::string_view out = r.out;
  while (!out.empty()) {
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) tags.push_back(text::utf8_lossy(line));
  }
  return tags;
}

namespace {

struct Snapshot {
  TreeEntry entry;  // entry.path: the project file's path
  std::string content;
  bool new_file = false;
};

bool is_new_file_marker(const std::string& content) {
  return content.size() >= kNewFileMarker.size() && content.find(kNewFileMarker) != std::string::npos &&
         trimmed_lossy(content) == kNewFileMarker;
}

// Every snapshot the tag's tree holds, read whole before anything is
// written. The caller holds the repository lock.
std::vector<Snapshot> read_snapshots(CheckpointManager& manager, std::string_view tag) {
  check_tag(tag);
  if (!manager.initialized && !has_git_dir(manager.shadow_dir)) throw std::runtime_error("Shadow repo not initialized");
  process::Result listing;
  try {
    listing = git(manager.shadow_dir, {"ls-tree", "-r", "-z", "--end-of-options", fmt::format("refs/tags/{}", tag)});
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Failed to list checkpoint files: {}", e.what()));
  }
  if (!listing.status.success()) throw std::runtime_error(fmt::format("Checkpoint '{}' not found", tag));

  std::vector<TreeEntry> entries = parse_tree(listing.out);
  const bool marked_beside = std::any_of(entries.begin(), entries.end(),
                                         [](const TreeEntry& e) { return e.path.generic_string() == kFormatEntry; });
  std::vector<Snapshot> snapshots;
  for (auto& entry : entries) {
    const std::string name = entry.path.generic_string();
    if (name == kFormatEntry) continue;
    Snapshot snapshot;
    if (marked_beside && name.starts_with(kNewFilePrefix)) {
      snapshot.new_file = true;
      entry.path = fs::path(name.substr(kNewFilePrefix.size()));
    }
    if (!shadow_position(entry.path)) {
      lg().warn("Rollback: skipped {}: it lies outside the project", text::quoted_path(entry.path));
      continue;
    }
    if (!snapshot.new_file) {
      process::Result read;
      try {
        read = git(manager.shadow_dir, {"cat-file", "blob", entry.oid});
      } catch (const process::Error& e) {
        throw std::runtime_error(
            fmt::format("Failed to read checkpoint file {}: {}", text::quoted_path(entry.path), e.what()));
      }
      if (!read.status.success())
        throw std::runtime_error(
            fmt::format("Failed to read checkpoint file {}: {}", text::quoted_path(entry.path), stderr_text(read)));
      snapshot.content = std::move(read.out);
      // the older kind held a new file as the marker text itself
      snapshot.new_file = !marked_beside && is_new_file_marker(snapshot.content);
    }
    snapshot.entry = std::move(entry);
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

// The project as the store's readers and writers see it: every path
// beneath its root, none into the store.
files::ProjectRoot project_for_restore(const CheckpointManager& manager) {
  files::ProjectRoot root = open_project(manager.project_root);
  root.refuse_folder(kStoreFolder);
  return root;
}

}  // namespace

std::vector<fs::path> rollback_to_checkpoint(CheckpointManager& manager, std::string_view tag) {
  check_tag(tag);
  std::lock_guard lock(repository_mutex());
  const files::ProjectRoot root = project_for_restore(manager);
  if (has_git_dir(manager.shadow_dir)) (void)open_store(root, false);
  const std::vector<Snapshot> restores = read_snapshots(manager, tag);

  std::vector<fs::path> handled;
  for (const auto& [entry, content, new_file] : restores) {
    const std::string rel = entry.path.generic_string();
    try {
      if (new_file) {
        bool removed = false;
        try {
          removed = root.remove(rel);
        } catch (const files::BeneathError& e) {
          // its folder is gone too: the file is not there, as before
          if (e.at() != files::BeneathError::At::parent || e.code() != std::errc::no_such_file_or_directory) throw;
        }
        if (removed) lg().info("Rollback: removed new file {}", rel);
      } else {
        const std::string parent = entry.path.parent_path().generic_string();
        if (!parent.empty()) root.create_folders(parent);
        // a file still there keeps its bits (a 0600 .env stays 0600), but
        // for the snapshot's executable bit; a missing one is made anew
        std::optional<mode_t> mode = entry.executable ? 0777 : 0666;
        if (const auto st = root.status(rel); st && S_ISREG(st->st_mode)) {
          const mode_t bits = st->st_mode & 07777;
          const bool executable = (bits & 0100) != 0;
          if (executable == entry.executable)
            mode.reset();
          else
            mode = entry.executable ? bits | ((bits & 0444) >> 2) : bits & ~static_cast<mode_t>(0111);
        }
        root.write(rel, content, mode);
        lg().info("Rollback: restored {}", rel);
      }
    } catch (const files::BeneathError& e) {
      throw std::runtime_error(
          fmt::format("Failed to restore {}: {}", text::quoted_path(entry.path), e.code().message()));
    }
    handled.push_back(entry.path);
  }
  return handled;
}

std::optional<std::string> checkpoint_commit(const fs::path& shadow_dir, std::string_view tag) {
  check_tag(tag);
  if (!has_git_dir(shadow_dir)) return std::nullopt;
  process::Result r;
  try {
    r = git(shadow_dir,
            {"rev-parse", "--verify", "-q", "--end-of-options", fmt::format("refs/tags/{}^{{commit}}", tag)});
  } catch (const process::Error&) {
    return std::nullopt;
  }
  std::string hash = trimmed_lossy(r.out);
  if (!r.status.success() || hash.empty()) return std::nullopt;
  return hash;
}

std::string diff_checkpoint(CheckpointManager& manager, std::string_view tag) {
  check_tag(tag);
  std::lock_guard lock(repository_mutex());
  const files::ProjectRoot root = project_for_restore(manager);
  const std::vector<Snapshot> snapshots = read_snapshots(manager, tag);
  const files::ProjectRoot store = open_store(root, false);
  std::string out;
  for (const auto& [entry, content, new_file] : snapshots) {
    std::optional<Current> now;
    try {
      now = read_current(root, entry.path.generic_string());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(
          fmt::format("Failed to diff checkpoint file {}: {}", text::quoted_path(entry.path), e.what()));
    }
    const bool existed = !new_file;
    const bool exists_now = now.has_value();
    if (!existed && !exists_now) continue;
    // both sides as files beside the repository, the project's read beneath
    // its root; gone whatever happens
    const std::string id = crypto::new_uuid();
    const std::string before_name = ".git/cp-diff-a-" + id;
    const std::string after_name = ".git/cp-diff-b-" + id;
    IndexFile before{manager.shadow_dir / before_name};
    IndexFile after{manager.shadow_dir / after_name};
    try {
      if (existed) store.write(before_name, content);
      if (exists_now) store.write(after_name, now->content);
    } catch (const files::BeneathError& e) {
      throw std::runtime_error(
          fmt::format("Failed to diff checkpoint file {}: {}", text::quoted_path(entry.path), e.code().message()));
    }
    process::Result r;
    try {
      r = git(manager.shadow_dir,
              {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--",
               existed ? before.path.string() : "/dev/null", exists_now ? after.path.string() : "/dev/null"});
    } catch (const process::Error& e) {
      throw std::runtime_error(
          fmt::format("Failed to diff checkpoint file {}: {}", text::quoted_path(entry.path), e.what()));
    }
    if (r.status.success()) continue;  // the same bytes
    const std::string_view body = r.out;
    // git names the two files by where they lie; the hunks follow the first
    // "@@" (or the binary notice), under headers in the project's names
    std::size_t start = body.find("\n@@");
    if (start == std::string_view::npos) start = body.find("\nBinary files");
    if (start == std::string_view::npos)
      throw std::runtime_error(
          fmt::format("Failed to diff checkpoint file {}: {}", text::quoted_path(entry.path), stderr_text(r)));
    const std::string name = text::utf8_lossy(entry.path.native());
    out += fmt::format("--- {}\n+++ {}\n", existed ? "a/" + name : "/dev/null", exists_now ? "b/" + name : "/dev/null");
    out += body.substr(start + 1);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

std::vector<std::string> remove_stale_store_locks(const fs::path& project_root) {
  std::lock_guard lock(repository_mutex());
  try {
    return remove_stale_locks(files::ProjectRoot(project_root), {}, true);
  } catch (const std::system_error&) {
    return {};  // the project folder is gone
  }
}

}  // namespace corvanta::agent::checkpoints
