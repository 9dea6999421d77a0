#pragma once
// What the atomic writer and the readers of files.cpp share with the
// writer and readers beneath a root (beneath.cpp): the temporary file and
// its name pattern, the writing loop, the bounded read of an open file.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::files::detail {

[[noreturn]] void fail(int err, const std::filesystem::path& path, std::string_view what);

// An open descriptor, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A temporary file `.<name>.tmp-XXXXXX` in a folder, locked from its
// creation until the rename; removed when it goes away unless renamed.
class TempFile {
 public:
  // `at` is what unlinkat and renameat take relative to `dir`: the name in
  // an open folder, or the whole path with AT_FDCWD.
  TempFile(int fd, int dir, std::string at, std::filesystem::path path)
      : fd_(fd), dir_(dir), at_(std::move(at)), path_(std::move(path)) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        dir_(other.dir_),
        at_(std::move(other.at_)),
        path_(std::move(other.path_)),
        renamed_(std::exchange(other.renamed_, true)) {}
  TempFile& operator=(TempFile&&) = delete;

  int fd() const { return fd_; }
  const std::string& at() const { return at_; }
  const std::filesystem::path& path() const { return path_; }
  void renamed() { renamed_ = true; }

 private:
  int fd_;
  int dir_;
  std::string at_;
  std::filesystem::path path_;
  bool renamed_ = false;
};

// A new temporary file for `path` in the folder `dir` (an open folder, or
// AT_FDCWD with `folder` as its path), created with `mode` under the
// file-creation mask, and locked. Throws std::system_error naming `path`.
TempFile create_temp(int dir, const std::filesystem::path& folder, const std::filesystem::path& path, mode_t mode);

// Removes the temporary files that a cut write left for the file named
// `file_name` in the open folder `dir` (every file's, when it is empty):
// only names of the writer's exact pattern, only regular files, only when
// no live writer holds their lock. Returns the names removed.
std::vector<std::string> remove_stale_temporaries_at(int dir, std::string_view file_name);

// Refuses content that no reader of the system's files would take back.
void refuse_unreadable_size(const std::filesystem::path& path, std::size_t size);

void write_all(int fd, std::string_view content, const std::filesystem::path& path);
void write_all(int fd, std::span<const std::string_view> pieces, const std::filesystem::path& path);

// Syncs the open folder `dir`; a file system that cannot sync folders is
// let be.
void sync_folder_fd(int dir, const std::filesystem::path& path);

// The whole content of the open regular file `fd`, at most `max_bytes`.
std::string read_open(int fd, const struct stat& st, const std::filesystem::path& path, std::size_t max_bytes);

// The first `max_bytes` of the open file, read from where it stands.
std::string read_open_head(int fd, std::uintmax_t size, const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvanta::files::detail
