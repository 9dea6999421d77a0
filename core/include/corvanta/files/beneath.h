#pragma once
// A project's files, opened beneath the project's folder at the moment of
// use: the folder is opened once, and every path below it is opened from
// that descriptor with openat2(2) and RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS.
// A link that stays inside is followed; one that leads out (an absolute
// link, ".." past the folder, a link to /proc's magic links) is refused by
// the kernel while it resolves the path, so nothing is checked first and
// opened again.
//
//   files::ProjectRoot root(project_dir);
//   std::string text = root.read("src/main.rs", files::max_file_bytes());
//   root.write("notes/todo.md", text + "- more\n");
//
// Writes go to a temporary file made in the same folder (opened beneath the
// root), synced and renamed there. Where the kernel has no openat2 (before
// Linux 5.6) every call is refused: there is no safe way to do without it.
//
// Paths are relative to the root; "" and "." name the root itself. A name
// that is not UTF-8 is shown everywhere with U+FFFD in place of each bad
// byte; a path given so (and naming nothing as it is) names the one entry
// that is shown that way. Errors
// throw BeneathError (a std::system_error): the kernel's errno (ENOENT,
// ENOTDIR, EISDIR, ELOOP ...), or a BeneathProblem.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvanta/files/read_head.h"

namespace corvanta::files {

enum class BeneathProblem {
  outside = 1,     // the path leads out of the root (EXDEV from the kernel)
  unsupported,     // the kernel has no openat2
  no_file_name,    // a write or removal whose last component is empty, "." or ".."
  daemon_file,     // the file lies in the daemon's own folders (~/.corvanta, ~/.config/corvanta)
  refused_folder,  // the file lies in a folder the root refuses (the checkpoint store)
  is_link,         // a link where none may be (open_folder with links refused)
};
const std::error_category& beneath_category();
std::error_code make_error_code(BeneathProblem p);

// What went wrong, and whether it is about the path asked for or its parent
// folder (a write whose folder is missing).
class BeneathError : public std::system_error {
 public:
  enum class At { path, parent };
  BeneathError(std::error_code code, std::string path, At at);
  // The relative path the error is about: the one asked for, or its parent.
  const std::string& path() const { return path_; }
  At at() const { return at_; }

 private:
  std::string path_;
  At at_;
};

// An open regular file found beneath a root.
struct OpenedFile {
  int fd = -1;
  struct stat status {};
  ~OpenedFile();
  OpenedFile() = default;
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
};

// The whole content of a file opened beneath a root, read through its own
// descriptor (so its status and its bytes are of one file); `rel` names it
// in errors. BeneathError with ReadError::too_large past `max_bytes`.
std::string read_opened(const OpenedFile& file, std::string_view rel, std::size_t max_bytes);

struct BeneathEntry {
  std::string name;
  bool is_directory = false;  // a folder, or a link to one that stays inside
  bool is_file = false;       // a regular file, or a link to one that stays inside
  bool is_link = false;       // the entry itself is a symbolic link
};

class ProjectRoot {
 public:
  // Opens the folder `root` (links in its own path are followed: it is the
  // folder as registered). Throws BeneathError naming it.
  explicit ProjectRoot(const std::filesystem::path& root);
  ~ProjectRoot();
  ProjectRoot(ProjectRoot&& other) noexcept;
  ProjectRoot& operator=(ProjectRoot&&) = delete;
  ProjectRoot(const ProjectRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The root's real location, as the kernel names its open folder.
  const std::filesystem::path& real_path() const { return real_; }
  int fd() const { return fd_; }

  // The folder `rel` beneath, as a root of its own. Every component must be
  // a folder, not a link (BeneathProblem::is_link): for the system's own
  // folders inside a project, which a repository could plant as links.
  ProjectRoot open_folder(std::string_view rel) const;
  // open_folder(), creating each missing component (0777 before the mask).
  ProjectRoot make_folder(std::string_view rel) const;

  // Files whose real location lies at or below `rel` (resolved now, or as
  // the path reads when missing) are refused from now on, by reads and writes
  // alike: BeneathProblem::refused_folder.
  void refuse_folder(std::string_view rel);

  // A path a model or a client gave: relative ones as they are, absolute
  // ones made relative when they lie within the root (as given or real);
  // nullopt for an absolute path elsewhere.
  std::optional<std::string> relative(std::string_view path) const;

  // The regular file `rel`, opened for reading without waiting on a FIFO or
  // a device: EISDIR for a folder, ReadError::not_regular_file for anything
  // else, and the daemon's own files refused.
  OpenedFile open_regular(std::string_view rel) const;
  // Its whole content; ReadError::too_large past `max_bytes`.
  std::string read(std::string_view rel, std::size_t max_bytes) const;
  // Its first `max_bytes` and its whole size.
  FileHead read_head(std::string_view rel, std::size_t max_bytes) const;
  // The status of what `rel` names (links inside followed); nullopt when
  // nothing is there. Throws for a path that leads out.
  std::optional<struct stat> status(std::string_view rel) const;
  // The real path of `rel` relative to the root's real path: where an
  // inside link leads.
  std::string resolved(std::string_view rel) const;

  // Replaces (or makes) the file `rel` with `content`: a temporary file in
  // the same folder, synced, renamed over the name, the folder synced. When
  // the name is a link that stays inside, its target is written. The mode:
  // an existing file keeps its bits exactly; a new one gets `mode` (0666
  // when none) under the creation mask; `mode` given replaces the bits of
  // an existing file too. Temporary files a cut write left for this name are
  // removed first. The folder must exist (ENOENT at the parent).
  void write(std::string_view rel, std::string_view content, std::optional<mode_t> mode = std::nullopt) const;
  // Makes the folder `rel` and its missing parents beneath the root.
  void create_folders(std::string_view rel) const;
  // Removes the file (or link) `rel` from its folder; false when it was not
  // there. Never follows the last component.
  bool remove(std::string_view rel) const;
  // The entries of the folder `rel`, in the order the folder lists them; at
  // most `max_entries` of them.
  std::vector<BeneathEntry> list(std::string_view rel, std::size_t max_entries = SIZE_MAX) const;

 private:
  ProjectRoot(int fd, std::filesystem::path path, std::filesystem::path real);
  struct Parent;
  Parent open_parent(std::string_view rel) const;
  // openat2 beneath the root, absolute links that name a place inside followed.
  int open_at(std::string_view rel, int flags) const;
  // `rel` with each component that holds U+FFFD and is not there replaced by
  // the one entry of its folder that is shown so (a name that is not UTF-8);
  // nullopt when nothing was replaced or a component names no such entry.
  std::optional<std::string> named_form(std::string_view rel) const;
  // `rel` with each absolute link on its way that names a place inside the
  // root replaced by the path it names; nullopt when one leads elsewhere.
  std::optional<std::string> inside_form(std::string_view rel) const;
  void check_allowed(int fd, std::string_view rel, BeneathError::At at) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path real_;
  std::vector<std::filesystem::path> refused_;  // real paths
};

// Whether the kernel opens paths beneath a folder (openat2 is there).
bool beneath_supported();

}  // namespace corvanta::files

template <>
struct std::is_error_code_enum<corvanta::files::BeneathProblem> : std::true_type {};
