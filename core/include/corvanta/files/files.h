#pragma once
// File and folder helpers used everywhere: the one atomic writer and the
// folders of the system. Failures throw std::system_error whose what() names
// the path.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvanta::files {

// Writes `content` to `path` so that a reader sees either the old file or the
// new one, never a part: a temporary file in the same folder, fsync, rename,
// fsync of the folder. Parent folders are created.
//
// The file is made anew with `mode` before the process's file-creation mask,
// as any created file is: 0666 gives 0644 under the usual mask 022, and 0600
// (secrets) stays owner-only whatever the mask; an existing file's bits do
// not carry over.
//
// The temporary file is named `.<file name>.tmp-XXXXXX` (six letters or
// digits) and holds an exclusive flock(2) lock from its creation until the
// rename. A writer killed in between leaves it behind, with the whole new
// content: remove_stale_temporaries() finds it by that name and that lock.
//
// Content longer than max_file_bytes(), which no reader of the system's own
// files would take back, is refused before anything is touched:
// std::system_error with ReadError::too_large, what() naming the path and
// both sizes. write_text(), write_synced() and create_atomic() refuse it
// the same way.
//
// `Durability::process` leaves out the two syncs: the file still survives
// the writer's death (kill -9), but not the machine's. For records that mean
// nothing after the machine restarts, written often.
enum class Durability { machine, process };
void write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666,
                  Durability durability = Durability::machine);

// The creation mask of the files a program writes for its user, for a
// program that runs under a tighter mask of its own (the window, which
// keeps WebKit's files its user's alone): a new file of write_atomic(),
// create_atomic() and the writes beneath a project then gets `mode` less
// this mask, as it would under the user's mask, instead of `mode` less the
// process's. Unset (nullopt, the start), the process's mask applies.
void set_user_creation_mask(std::optional<mode_t> mask);
// The mask set_user_creation_mask() set, if any.
std::optional<mode_t> user_creation_mask();

// write_atomic() over a file that may exist: an existing file keeps its
// permission bits whatever the creation mask (a script stays executable);
// a new one gets 0666 before the mask. Throws as write_atomic().
void write_text(const std::filesystem::path& path, std::string_view content);

// Whether `path` lies at or below `dir`, compared by whole components
// (/srv/proj-other is not inside /srv/proj). Both are taken as given: the
// caller resolves links and "..".
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The two halves of write_atomic() for a writer whose temporary file has a
// fixed name of its own (one writer at a time, under the caller's lock):
// write_synced() creates or truncates `path`, writes `content` and syncs it;
// replace_synced() renames `from` over `to` and syncs the folder. Neither
// creates folders. Both throw std::system_error naming the path.
void write_synced(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);
// The same with the content given as pieces written one after the other: a
// large file made of many parts needs no copy of them in one buffer.
void write_synced(const std::filesystem::path& path, std::span<const std::string_view> pieces, mode_t mode = 0666);
void replace_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the temporary files that write_atomic() left for `path` in its
// folder when it was cut short, and returns their paths. A temporary file
// whose writer still holds its lock is left alone. Failures to remove are
// skipped: the next start tries again.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path);

// Where a tool given a path by a model may go: the path's real location, and
// whether it lies within the project root. The path is absolute, or relative
// to `root`. A path that exists resolves by its real path (links and ".."
// followed). One that does not yet:
// - MissingFolders::allowed: by the real path of its nearest existing
//   ancestor, the rest appended ("." dropped, each ".." taking away the
//   component before it);
// - MissingFolders::refused: its parent folder must exist and resolves, the
//   last component appended; the problems below name what failed.
// Guards against a model's mistakes, not a hostile one: nothing stops the
// file from changing between the check and its use.
enum class MissingFolders { refused, allowed };
enum class PathProblem {
  none,
  unresolvable,         // exists but its real path cannot be had (at = the path)
  no_parent,            // no last component or no parent ("a/b/" when missing)
  missing_parent,       // the parent folder does not exist (at = the parent)
  unresolvable_parent,  // the parent's real path cannot be had (at = the parent)
  no_file_name,         // the last component is "." or ".."
  outside,              // resolved, but not within the root
};
struct ResolvedPath {
  std::filesystem::path path;  // the real location (problem none or outside)
  std::filesystem::path root;  // root's real path; root as given when that cannot be had
  PathProblem problem = PathProblem::none;
  std::filesystem::path at;  // the path a problem is about
};
ResolvedPath resolve_within(const std::filesystem::path& root, std::string_view path, MissingFolders missing);

// An exclusive flock(2) lock on the file `path`, held until the object is
// dropped: the writers of one document, in this process and in others, take
// the same lock file around each read-change-save, so that none saves over a
// change it has not read. The file is created (0666 before the mask) when
// missing and is never removed; where it cannot be created (a read-only
// folder) an existing one is opened for reading, which locks as well.
// Construction waits for the lock, so take it on a blocking pool thread.
// Throws std::system_error naming the path (ENOENT when the folder is gone).
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The largest file of its own that the system reads whole: the environment
// variable CORVANTA_MAX_FILE_BYTES when it is a positive whole number, else
// 16 MiB, far above any real file of the system.
std::size_t max_file_bytes();

// Why read_regular() refused a file that exists, as error codes of
// files_category(); they compare equal to nothing else.
enum class ReadError { not_regular_file = 1, too_large };
const std::error_category& files_category();
std::error_code make_error_code(ReadError e);

// The whole content of the file at `path` (a symbolic link is followed). It
// is opened without blocking, so that a FIFO or a device in its place cannot
// stall the reader. Throws std::system_error whose what() names the path:
// the open's errno (ENOENT, EACCES, ...), EISDIR for a folder,
// ReadError::not_regular_file for anything else that is not a regular file,
// ReadError::too_large past `max_bytes`.
std::string read_regular(const std::filesystem::path& path, std::size_t max_bytes = max_file_bytes());

// The last `max_lines` lines of the regular file at `path` (opened as
// read_regular opens it), read from its end: a long log costs only what
// is returned. A final line feed ends the last line and does not count as
// a line. At most `max_bytes` are read; a line cut there is left out.
// Throws as read_regular, never for the file's size.
std::string read_regular_tail(const std::filesystem::path& path, std::size_t max_lines,
                              std::size_t max_bytes = max_file_bytes());

// A file that only its owner may read (keys, tokens, provider keys).
struct OwnerOnlyFile {
  std::string content;
  mode_t found_mode = 0;   // permission bits before the read
  bool tightened = false;  // group or other bits were found and taken away
};

// read_regular(), and a file found readable or writable by others is set to
// 0600 through the open descriptor. Throws as read_regular(), and when the
// mode cannot be changed.
OwnerOnlyFile read_owner_only(const std::filesystem::path& path, std::size_t max_bytes = max_file_bytes());

// The user's home folder: HOME when it is set and not empty, else the home
// folder of the account entry of the current user. Throws when neither is known.
std::filesystem::path home_dir();

// The global folder ~/.corvanta (not created here).
std::filesystem::path global_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config (the system's Library/Application Support elsewhere).
std::filesystem::path config_dir();

// The system's application-data folder: config_dir() / "corvanta".
std::filesystem::path app_data_dir();

}  // namespace corvanta::files

template <>
struct std::is_error_code_enum<corvanta::files::ReadError> : std::true_type {};
