#include "corvanta/agent/checkpoints/checkpoints.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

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

// The store as git runs in it: its folder opened beneath the project's
// root (no link on the way), what git's runs there are held to, and judged
// as any repository is, once for the operation.
struct Store {
  fs::path shadow;
  git_runner::OwnStore own;
};

Store store_of(const files::ProjectRoot& folder, const fs::path& shadow) {
  const fs::path path = fs::absolute(shadow).lexically_normal();
  return Store{path, git_runner::OwnStore(path, process::HeldPlace::of_descriptor(folder.fd(), path), kIdentityName,
                                          kIdentityEmail)};
}

// The store of a project that has one; none when it has none yet.
std::optional<Store> existing_store(const fs::path& shadow_dir) {
  if (!has_git_dir(shadow_dir)) return std::nullopt;
  const files::ProjectRoot root = open_project(shadow_dir.parent_path().parent_path());
  return store_of(open_store(root, false), shadow_dir);
}

// Git in the store, pointed at it by its variables, so that a missing .git
// can never send it up to the project's own repository; pathspecs taken
// literally; `index` a private index of the run's own.
process::Result git(const Store& store, std::vector<std::string> args, const fs::path& index = {},
                    std::optional<std::string> input = std::nullopt) {
  if (auto why = store.own.leads_out())
    throw std::runtime_error(
        fmt::format("The checkpoint store {} is refused: {}", text::quoted_path(store.shadow), *why));
  git_runner::RunOptions options;
  options.input = std::move(input);
  process::Result r = store.own.git(std::move(args), options, index);
  if (r.timed_out || r.status.signal != 0) {
    std::lock_guard lock(stopped_gits().mutex);
    stopped_gits().stores.insert(store.shadow);
  }
  return r;
}

// The store, made when missing. A store whose .git leads elsewhere (a link
// or a file inside it naming another repository or a file of the user's,
// as a project can come with one planted) is never written through: it is
// moved aside, with words in the log, and a new one is made; so is one a
// kill left without its HEAD (git takes it for no repository at all).
Store ensure_repository(CheckpointManager& m, const files::ProjectRoot& root) {
  const files::ProjectRoot folder = open_store(root, true);
  Store store = store_of(folder, m.shadow_dir);
  if (m.initialized) return store;
  if (auto why = store.own.leads_out()) {
    const std::string aside = ".git-aside-" + crypto::new_uuid();
    lg().warn("The checkpoint store {} is set aside as {}: {}", text::quoted_path(m.shadow_dir), aside, *why);
    if (::renameat(folder.fd(), ".git", folder.fd(), aside.c_str()) != 0)
      throw std::runtime_error(
          fmt::format("The checkpoint store {} is refused: {}", text::quoted_path(m.shadow_dir), *why));
    store = store_of(folder, m.shadow_dir);
  }
  if (!has_git_dir(m.shadow_dir)) {
    process::Result r;
    try {
      r = store.own.init({"-q", kPrivateRepository});
    } catch (const process::Error& e) {
      throw std::runtime_error(fmt::format("Failed to init shadow repo: {}", e.what()));
    }
    if (!r.status.success()) throw std::runtime_error(fmt::format("git init failed: {}", text::utf8_lossy(r.err)));
    lg().debug("Initialized shadow checkpoint repo at {}", text::quoted_path(m.shadow_dir));
  }
  try {
    const files::ProjectRoot info = folder.make_folder(".git/info");
    if (!info.status("attributes")) info.write("attributes", kAttributes, 0600);
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(fmt::format("The checkpoint store {} is refused: {}: {}", text::quoted_path(m.shadow_dir),
                                         e.path(), e.code().message()));
  }
  m.initialized = true;
  return store;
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

// Blobs written into the store's objects a batch at a time: one git run
// (fast-import) for many files, where a git per file made a snapshot of a
// whole project cost a process per file. Each added content gets its place
// in ids(), filled once it is flushed.
class BlobBatch {
 public:
  explicit BlobBatch(const Store& store) : store_(store) {}

  std::size_t add(std::string content) {
    ++count_;
    stream_ += fmt::format("blob\nmark :{}\ndata {}\n", count_, content.size());
    stream_ += content;
    stream_ += '\n';
    // a batch's text is held whole: a project's files go in several
    if (stream_.size() >= kBatchBytes) flush();
    return count_ - 1;
  }

  // Writes what is pending and says the ids of everything added.
  const std::vector<std::string>& ids() {
    flush();
    return ids_;
  }

 private:
  static constexpr std::size_t kBatchBytes = 32u << 20;

  void flush() {
    if (ids_.size() == count_) return;
    for (std::size_t mark = ids_.size() + 1; mark <= count_; ++mark) stream_ += fmt::format("get-mark :{}\n", mark);
    stream_ += "done\n";
    process::Result r;
    try {
      r = git(store_, {"fast-import", "--quiet", "--done"}, {}, std::exchange(stream_, {}));
    } catch (const process::Error& e) {
      throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", e.what()));
    }
    if (!r.status.success()) throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", stderr_text(r)));
    // one id a line, in the order asked (a run knows only its own marks)
    const std::string out = text::utf8_lossy(r.out);
    std::size_t at = 0;
    const std::size_t before = ids_.size();
    while (at < out.size() && ids_.size() < count_) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      ids_.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    if (ids_.size() != count_ || std::any_of(ids_.begin() + static_cast<std::ptrdiff_t>(before), ids_.end(),
                                             [](const std::string& id) { return id.size() < 40; }))
      throw std::runtime_error("Checkpoint commit failed: git did not name every snapshot's object");
  }

  const Store& store_;
  std::string stream_;
  std::size_t count_ = 0;
  std::vector<std::string> ids_;
};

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
  const Store store = ensure_repository(manager, root);

  // Only the files of this call go into the checkpoint's tree (a private
  // index per commit), so that rolling back to it puts back that file and
  // leaves later work on other files alone. The snapshot goes straight into
  // the repository's objects: nothing is copied into the store's folder.
  IndexFile index{manager.shadow_dir / ".git" / ("cp-index-" + crypto::new_uuid())};
  struct Entry {
    const char* mode;
    std::size_t blob;
    std::string name;
  };
  BlobBatch blobs(store);
  std::vector<Entry> listed{{"100644", blobs.add("2\n"), std::string(kFormatEntry)}};
  std::optional<std::size_t> empty;
  for (const fs::path& p : paths) {
    const std::optional<std::string> asked = root.relative(p.string());
    const std::optional<fs::path> rel = asked ? shadow_position(located(root, *asked)) : std::nullopt;
    if (!rel)
      throw std::runtime_error(fmt::format("cannot checkpoint {}: it lies outside the project", text::quoted_path(p)));
    if (std::optional<Current> current = read_current(root, *asked)) {
      listed.push_back(
          {current->executable ? "100755" : "100644", blobs.add(std::move(current->content)), rel->generic_string()});
    } else {
      if (!empty) empty = blobs.add("");
      listed.push_back({"100644", *empty, std::string(kNewFilePrefix) + rel->generic_string()});
      if (created != nullptr) created->push_back(p);
    }
  }
  const std::vector<std::string>& ids = blobs.ids();
  std::string entries;
  for (const Entry& entry : listed) {
    entries += fmt::format("{} {}\t{}", entry.mode, ids[entry.blob], entry.name);
    entries.push_back('\0');
  }
  process::Result add;
  try {
    add = git(store, {"update-index", "-z", "--index-info"}, index.path, std::move(entries));
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", e.what()));
  }
  if (!add.status.success()) throw std::runtime_error(fmt::format("Checkpoint commit failed: {}", stderr_text(add)));

  const std::string message =
      fmt::format("checkpoint {} [{}] {}", record.tag, record.tool_name, joined_files(record.files));
  process::Result commit;
  try {
    commit =
        git(store, {"commit", "-q", "--allow-empty", "--no-verify", "--cleanup=verbatim", "-m", message}, index.path);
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
    tag = git(store, {"tag", "-f", "--end-of-options", record.tag, "HEAD"});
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
  const std::optional<Store> store = existing_store(shadow_dir);
  if (!store) return {};
  process::Result r;
  try {
    r = git(*store, {"tag", "-l", "--end-of-options", fmt::format("cp-{}-*", session_id)});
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
std::vector<Snapshot> read_snapshots(CheckpointManager& manager, const files::ProjectRoot& root, std::string_view tag) {
  check_tag(tag);
  if (!manager.initialized && !has_git_dir(manager.shadow_dir)) throw std::runtime_error("Shadow repo not initialized");
  const Store store = store_of(open_store(root, false), manager.shadow_dir);
  process::Result listing;
  try {
    listing = git(store, {"ls-tree", "-r", "-z", "--end-of-options", fmt::format("refs/tags/{}", tag)});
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
        read = git(store, {"cat-file", "blob", entry.oid});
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

namespace {

// A project file as it was before a rollback touched it: the way back when
// a later file of the same rollback cannot be put back.
struct Before {
  bool present = false;
  std::string content;
  mode_t mode = 0;
};

std::string failure_words(const files::BeneathError& e) { return e.code().message(); }

// The file `rel` as it is now; a missing one (or its missing folder) is
// absent. Whatever cannot be read whole cannot be put back, so it stops the
// rollback before anything changes.
Before before_of(const files::ProjectRoot& root, const std::string& rel) {
  Before before;
  try {
    const files::OpenedFile file = root.open_regular(rel);
    before.present = true;
    before.mode = file.status.st_mode & 07777;
    before.content = files::read_opened(file, rel, files::max_file_bytes());
  } catch (const files::BeneathError& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    before = Before{};
  }
  return before;
}

// Whether the folder that a restore of `rel` writes in (its nearest folder
// that is there: the missing ones are made in it) takes a new file now. A
// write goes through a temporary file beside the name, so it needs the
// folder's write and search rights, whatever the file's own bits.
void check_folder_writable(const files::ProjectRoot& root, const fs::path& rel) {
  fs::path folder = rel.parent_path();
  while (!folder.empty() && !root.status(folder.generic_string())) folder = folder.parent_path();
  const std::string name = folder.generic_string();
  const auto st = root.status(name);
  if (!st || !S_ISDIR(st->st_mode))
    throw files::BeneathError(std::make_error_code(std::errc::not_a_directory), name, files::BeneathError::At::parent);
  const std::string real = name.empty() ? std::string() : root.resolved(name);
  if (::faccessat(root.fd(), real.empty() ? "." : real.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw files::BeneathError(std::error_code(errno, std::generic_category()), name, files::BeneathError::At::parent);
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::vector<fs::path> rollback_to_checkpoint(CheckpointManager& manager, std::string_view tag) {
  return rollback_to_checkpoints(manager, {std::string(tag)});
}

std::vector<fs::path> rollback_to_checkpoints(CheckpointManager& manager, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) check_tag(tag);
  std::lock_guard lock(repository_mutex());
  const files::ProjectRoot root = project_for_restore(manager);
  if (has_git_dir(manager.shadow_dir)) (void)open_store(root, false);
  // one change: a file held by several checkpoints ends as the last holds it
  std::vector<Snapshot> restores;
  for (const auto& tag : tags) {
    for (auto& snapshot : read_snapshots(manager, root, tag)) {
      auto same = std::find_if(restores.begin(), restores.end(),
                               [&](const Snapshot& s) { return s.entry.path == snapshot.entry.path; });
      if (same != restores.end())
        *same = std::move(snapshot);
      else
        restores.push_back(std::move(snapshot));
    }
  }

  // every file as it is now, and every folder it is written in, before the
  // first change: a file that cannot be put back changes none
  std::vector<Before> befores;
  befores.reserve(restores.size());
  for (const auto& restore : restores) {
    const std::string rel = restore.entry.path.generic_string();
    try {
      befores.push_back(before_of(root, rel));
      if (!restore.new_file || befores.back().present) check_folder_writable(root, restore.entry.path);
    } catch (const files::BeneathError& e) {
      throw std::runtime_error(fmt::format("Failed to restore {}: {}; nothing was changed",
                                           text::quoted_path(restore.entry.path), failure_words(e)));
    }
  }

  std::vector<fs::path> handled;
  for (std::size_t i = 0; i < restores.size(); ++i) {
    const auto& [entry, content, new_file] = restores[i];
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
        if (befores[i].present) {
          const mode_t bits = befores[i].mode;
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
      // put back, newest first, the files this rollback already changed
      std::vector<std::string> put_back, stuck, untouched;
      for (std::size_t j = i; j-- > 0;) {
        const std::string done = restores[j].entry.path.generic_string();
        try {
          if (befores[j].present)
            root.write(done, befores[j].content, befores[j].mode);
          else
            (void)root.remove(done);
          put_back.push_back(text::quoted_path(restores[j].entry.path));
        } catch (const files::BeneathError& undo) {
          lg().error("Rollback: {} could not be put back as it was: {}", done, failure_words(undo));
          stuck.push_back(fmt::format("{} ({})", text::quoted_path(restores[j].entry.path), failure_words(undo)));
        }
      }
      for (std::size_t j = i + 1; j < restores.size(); ++j)
        untouched.push_back(text::quoted_path(restores[j].entry.path));
      std::string what = fmt::format("Failed to restore {}: {}", text::quoted_path(entry.path), failure_words(e));
      if (stuck.empty()) {
        what += "; nothing was changed";
        if (!put_back.empty()) what += fmt::format(" ({} put back as before)", joined_names(put_back));
      } else {
        what += fmt::format("; restored from the checkpoint and not put back: {}", joined_names(stuck));
        if (!put_back.empty()) what += fmt::format("; put back as before: {}", joined_names(put_back));
        if (!untouched.empty()) what += fmt::format("; not touched: {}", joined_names(untouched));
      }
      throw std::runtime_error(what);
    }
    handled.push_back(entry.path);
  }
  return handled;
}

std::vector<fs::path> checkpoint_files(CheckpointManager& manager, std::string_view tag) {
  check_tag(tag);
  std::lock_guard lock(repository_mutex());
  const files::ProjectRoot root = project_for_restore(manager);
  std::vector<fs::path> paths;
  for (const auto& snapshot : read_snapshots(manager, root, tag)) paths.push_back(snapshot.entry.path);
  return paths;
}

std::optional<std::string> checkpoint_commit(const fs::path& shadow_dir, std::string_view tag) {
  check_tag(tag);
  process::Result r;
  try {
    const std::optional<Store> store = existing_store(shadow_dir);
    if (!store) return std::nullopt;
    r = git(*store, {"rev-parse", "--verify", "-q", "--end-of-options", fmt::format("refs/tags/{}^{{commit}}", tag)});
  } catch (const std::exception&) {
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
  const std::vector<Snapshot> snapshots = read_snapshots(manager, root, tag);
  const files::ProjectRoot folder = open_store(root, false);
  const Store store = store_of(folder, manager.shadow_dir);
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
      if (existed) folder.write(before_name, content);
      if (exists_now) folder.write(after_name, now->content);
    } catch (const files::BeneathError& e) {
      throw std::runtime_error(
          fmt::format("Failed to diff checkpoint file {}: {}", text::quoted_path(entry.path), e.code().message()));
    }
    process::Result r;
    try {
      r = git(store, {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--",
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
