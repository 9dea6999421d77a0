#include "corvanta/files/files.h"

#include "corvanta/files/create_atomic.h"
#include "corvanta/files/deferred_syncs.h"
#include "corvanta/files/private.h"
#include "corvanta/files/read_head.h"
#include "files/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <optional>

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;
constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_prefix(std::string_view file_name) { return fmt::format(".{}{}", file_name, kTempMarker); }

using detail::fail;
using detail::Fd;
using detail::TempFile;
using detail::create_temp;
using detail::refuse_unreadable_size;
using detail::write_all;

}  // namespace

namespace detail {

void fail(int err, const fs::path& path, std::string_view what) {
  throw std::system_error(err, std::generic_category(), fmt::format("{}: {}", path.string(), what));
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() {
  if (!renamed_) ::unlinkat(dir_, at_.c_str(), 0);
  // closed after the unlink or rename: the lock keeps the file from being
  // taken for a stale one until its name is gone
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// -1: none set (see set_user_creation_mask)
std::atomic<int> user_creation_mask{-1};
}  // namespace

TempFile create_temp(int dir, const fs::path& folder, const fs::path& path, mode_t mode) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> letter(0, kTempLetters.size() - 1);
  const std::string prefix = temp_prefix(path.filename().string());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (std::size_t i = 0; i < kTempSuffixLength; ++i) name += kTempLetters[letter(random)];
    const fs::path temp = folder / name;
    std::string at = dir == AT_FDCWD ? temp.string() : name;
    // O_EXCL: never an existing file or a link planted under the name
    const int fd = ::openat(dir, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(errno, path, "cannot create temporary file");
    }
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::unlinkat(dir, at.c_str(), 0);
      ::close(fd);
      fail(err, path, "cannot lock temporary file");
    }
    // a start-up's clean-up may have taken the file for a stale one between
    // its creation and the lock; it is gone then, and the name is no longer ours
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    TempFile made(fd, dir, std::move(at), temp);
    // the mode the user's mask gives, not the process's tighter one
    if (const int mask = user_creation_mask.load();
        mask >= 0 && ::fchmod(fd, mode & ~static_cast<mode_t>(mask) & 07777) != 0)
      fail(errno, path, "cannot set the mode of temporary file");
    return made;
  }
  fail(EEXIST, path, "cannot create temporary file");
}

std::vector<std::string> remove_stale_temporaries_at(int dir, std::string_view file_name) {
  std::vector<std::string> removed;
  const std::string prefix = temp_prefix(file_name);
  // a listing of its own: the caller's descriptor keeps its position
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return removed;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (file_name.empty()) {
      // the temporary file of any name: ".<name>.tmp-XXXXXX"
      const std::size_t tail = kTempMarker.size() + kTempSuffixLength;
      if (name.size() < 2 + tail || name.front() != '.') continue;
      if (name.substr(name.size() - tail, kTempMarker.size()) != kTempMarker) continue;
      if (name.find_first_not_of(kTempLetters, name.size() - kTempSuffixLength) != std::string_view::npos) continue;
    } else {
      if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) continue;
      if (name.find_first_not_of(kTempLetters, prefix.size()) != std::string_view::npos) continue;
    }
    candidates.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : candidates) {
    // never follow a link, never wait on a FIFO
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // a writer that is alive holds the lock; a killed one holds nothing
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dir, name.c_str(), 0) == 0) {
      removed.push_back(name);
    }
    ::close(fd);
  }
  return removed;
}

// A file the system could not read back is never written: every reader of
// its own files stops at max_file_bytes(), and a file past it would be lost
// at the next start (or replaced by the first save after it).
void refuse_unreadable_size(const fs::path& path, std::size_t size) {
  const std::size_t limit = max_file_bytes();
  if (size <= limit) return;
  throw std::system_error(make_error_code(ReadError::too_large),
                          fmt::format("{}: not written: {} bytes, more than the {} bytes it could be read back with",
                                      path.string(), size, limit));
}

void sync_folder_fd(int dir, const fs::path& path) {
  // some file systems cannot sync a folder at all; the rename stands there anyway
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) fail(errno, path, "cannot sync folder");
}

#ifndef IOV_MAX
#define IOV_MAX 1024
#endif

// The pieces one after the other, as many at a time as one writev takes.
void write_all(int fd, std::span<const std::string_view> pieces, const fs::path& path) {
  std::vector<iovec> vec;
  std::size_t next = 0;  // the first piece not yet in `vec`
  std::size_t skip = 0;  // bytes of that piece already written
  while (next < pieces.size()) {
    vec.clear();
    for (std::size_t i = next; i < pieces.size() && vec.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (!piece.empty()) vec.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (vec.empty()) break;
    const ssize_t n = ::writev(fd, vec.data(), static_cast<int>(vec.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path, "cannot write temporary file");
    }
    // move past what went out: whole pieces, then part of the next
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  write_all(fd, std::span<const std::string_view>(&content, 1), path);
}

}  // namespace detail

void set_user_creation_mask(std::optional<mode_t> mask) {
  detail::user_creation_mask.store(mask ? static_cast<int>(*mask & 0777) : -1);
}

std::optional<mode_t> user_creation_mask() {
  const int mask = detail::user_creation_mask.load();
  if (mask < 0) return std::nullopt;
  return static_cast<mode_t>(mask);
}

namespace {

void refuse_unreadable_size(const fs::path& path, std::string_view content) {
  detail::refuse_unreadable_size(path, content.size());
}

// The folder that is to hold a new `path` with `content`, made if missing;
// a path that names no file, or content too large to read back, is refused
// before anything is made.
fs::path folder_to_write(const fs::path& path, std::string_view content) {
  if (path.empty() || !path.has_filename()) fail(EINVAL, path, "not a file path");
  refuse_unreadable_size(path, content);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (const std::optional<mode_t> mask = user_creation_mask()) {
    // each folder made gets the mode the user's mask gives, not the process's
    fs::path done;
    for (const fs::path& part : folder) {
      done /= part;
      if (::mkdir(done.c_str(), 0777) == 0) {
        if (::chmod(done.c_str(), 0777 & ~*mask) != 0)
          fail(errno, path, "cannot set the mode of folder " + done.string());
      } else if (errno != EEXIST) {
        fail(errno, path, "cannot create folder " + done.string());
      }
    }
    return folder;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value(), path, "cannot create folder " + folder.string());
  return folder;
}

void sync_folder(const fs::path& folder, const fs::path& path) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, path, "cannot open folder to sync it");
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // some file systems cannot sync a folder at all; the rename stands there anyway
  if (rc != 0 && err != EINVAL && err != ENOTSUP) fail(err, path, "cannot sync folder");
}

// The innermost live DeferredSyncs of this thread.
thread_local DeferredSyncs* deferred_syncs = nullptr;

}  // namespace

void note_deferred(const fs::path& path) {
  auto& files = deferred_syncs->files_;
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

DeferredSyncs::DeferredSyncs() : outer_(deferred_syncs) { deferred_syncs = this; }

DeferredSyncs::~DeferredSyncs() {
  if (ended_) return;
  deferred_syncs = outer_;
  if (outer_ != nullptr) {
    for (const fs::path& file : files_) note_deferred(file);
    return;
  }
  try {
    sync();
  } catch (const std::system_error&) {
    // what the caller did not sync stays as durable as the process made it
  }
}

void DeferredSyncs::sync() {
  if (!ended_) {
    ended_ = true;
    deferred_syncs = outer_;
  }
  std::optional<std::system_error> first;
  std::vector<fs::path> folders;
  const auto attempt = [&first](auto&& step) {
    try {
      step();
    } catch (const std::system_error& e) {
      if (!first) first = e;
    }
  };
  for (const fs::path& file : std::exchange(files_, {})) {
    attempt([&] {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        if (errno == ENOENT) return;  // replaced or removed since: nothing of it to keep
        fail(errno, file, "cannot open file to sync it");
      }
      const int rc = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      if (rc != 0) fail(err, file, "cannot sync file");
    });
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
      attempt([&] { sync_folder(folder, file); });
    }
  }
  if (first) throw *first;
}

void write_atomic(const fs::path& path, std::string_view content, mode_t mode, Durability durability) {
  const fs::path folder = folder_to_write(path, content);

  // a hidden name in the same folder, so the rename stays on one file system
  TempFile temp = create_temp(AT_FDCWD, folder, path, mode);
  write_all(temp.fd(), content, path);
  // fsync reports every write error that close could: the descriptor is
  // closed only after the rename, which keeps the lock on it until then
  const bool deferred = durability == Durability::machine && deferred_syncs != nullptr;
  const bool sync = durability == Durability::machine && !deferred;
  if (sync && ::fsync(temp.fd()) != 0) fail(errno, path, "cannot sync temporary file");
  if (::rename(temp.path().c_str(), path.c_str()) != 0) fail(errno, path, "cannot replace file");
  temp.renamed();
  if (sync) sync_folder(folder, path);
  if (deferred) note_deferred(path);
}

bool create_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path folder = folder_to_write(path, content);

  TempFile temp = create_temp(AT_FDCWD, folder, path, mode);
  write_all(temp.fd(), content, path);
  if (::fsync(temp.fd()) != 0) fail(errno, path, "cannot sync temporary file");
  // the temporary name goes when `temp` does: the content stays under `path`
  if (::link(temp.path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail(errno, path, "cannot create file");
  }
  sync_folder(folder, path);
  return true;
}

void write_synced(const fs::path& path, std::string_view content, mode_t mode) {
  write_synced(path, std::span<const std::string_view>(&content, 1), mode);
}

void write_synced(const fs::path& path, std::span<const std::string_view> pieces, mode_t mode) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  refuse_unreadable_size(path, size);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, path, "cannot open file for writing");
  try {
    write_all(fd, pieces, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  // fsync reports every write error that close could
  ::close(fd);
  if (rc != 0) fail(err, path, "cannot sync file");
}

void replace_synced(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, to, "cannot replace file");
  fs::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  sync_folder(folder, to);
}

namespace {

// A path that could not be resolved: its problem, and the path it is about.
ResolvedPath problem_at(PathProblem problem, std::filesystem::path at = {}) {
  ResolvedPath out;
  out.problem = problem;
  out.at = std::move(at);
  return out;
}

}  // namespace

ResolvedPath resolve_within(const fs::path& root, std::string_view path, MissingFolders missing) {
  const fs::path joined = path.starts_with("/") ? fs::path(path) : root / fs::path(path);
  ResolvedPath out;
  std::error_code ec;
  const auto exists = [](const fs::path& p) {
    std::error_code status_ec;
    return fs::exists(fs::status(p, status_ec));
  };
  if (missing == MissingFolders::allowed) {
    // weakly_canonical resolves the longest existing part through its real
    // path and appends the rest; lexically_normal then lets each ".." of the
    // rest take away the component before it, resolved ones included
    out.path = fs::weakly_canonical(joined, ec);
    if (ec) out.path = joined;
    out.path = out.path.lexically_normal();
  } else if (exists(joined)) {
    out.path = fs::canonical(joined, ec);
    if (ec) return problem_at(PathProblem::unresolvable, joined);
  } else {
    // a file to be created: its folder must exist, and is resolved instead
    const fs::path last = joined.filename();
    if (last.empty() || !joined.has_parent_path()) return problem_at(PathProblem::no_parent);
    const fs::path parent = joined.parent_path();
    if (!exists(parent)) return problem_at(PathProblem::missing_parent, parent);
    const fs::path real_parent = fs::canonical(parent, ec);
    if (ec) return problem_at(PathProblem::unresolvable_parent, parent);
    if (last == "." || last == "..") return problem_at(PathProblem::no_file_name);
    out.path = real_parent / last;
  }
  out.root = fs::canonical(root, ec);
  if (ec) out.root = root;
  if (!is_within(out.path, out.root)) out.problem = PathProblem::outside;
  return out;
}

FileLock::FileLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) fail(errno, path, "cannot open lock file");
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    fail(err, path, "cannot lock");
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

std::vector<fs::path> remove_stale_temporaries(const fs::path& path) {
  std::vector<fs::path> removed;
  if (!path.has_filename()) return removed;
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return removed;
  for (const std::string& name : detail::remove_stale_temporaries_at(dir.get(), path.filename().string()))
    removed.push_back(folder / name);
  return removed;
}

std::size_t max_file_bytes() {
  constexpr std::size_t kDefault = 16u << 20;
  const char* text = std::getenv("CORVANTA_MAX_FILE_BYTES");
  if (text == nullptr || *text == '\0') return kDefault;
  std::size_t value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [rest, err] = std::from_chars(text, end, value);
  if (err != std::errc{} || rest != end || value == 0) return kDefault;
  return value;
}

const std::error_category& files_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "corvanta.files"; }
    std::string message(int value) const override {
      switch (static_cast<ReadError>(value)) {
        case ReadError::not_regular_file: return "not a regular file";
        case ReadError::too_large: return "larger than the file size limit (CORVANTA_MAX_FILE_BYTES)";
      }
      return "unknown file error";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(ReadError e) { return {static_cast<int>(e), files_category()}; }

namespace {

[[noreturn]] void fail_read(std::error_code code, const fs::path& path) {
  throw std::system_error(code, path.string());
}

// The open descriptor of the regular file at `path` and its status.
Fd open_regular(const fs::path& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one; on a regular file the flag changes nothing
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail_read({errno, std::generic_category()}, path);
  if (::fstat(fd.get(), &st) != 0) fail_read({errno, std::generic_category()}, path);
  if (S_ISDIR(st.st_mode)) fail_read({EISDIR, std::generic_category()}, path);
  if (!S_ISREG(st.st_mode)) fail_read(ReadError::not_regular_file, path);
  return fd;
}

// One read(2) of at most `size` bytes, again when a signal cut it; 0 at the end.
std::size_t read_into(int fd, char* data, std::size_t size, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail_read({errno, std::generic_category()}, path);
  }
}

}  // namespace

namespace detail {

std::string read_open(int fd, const struct stat& st, const fs::path& path, std::size_t max_bytes) {
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) fail_read(ReadError::too_large, path);
  std::string content;
  // the file may grow while it is read: never more than the limit plus one
  content.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > max_bytes) fail_read(ReadError::too_large, path);
      content.resize(std::min(max_bytes + 1, std::max<std::size_t>(used * 2, 4096)));
    }
    const std::size_t n = read_into(fd, content.data() + used, content.size() - used, path);
    if (n == 0) break;
    used += n;
  }
  if (used > max_bytes) fail_read(ReadError::too_large, path);
  content.resize(used);
  return content;
}

std::string read_open_head(int fd, std::uintmax_t size, const fs::path& path, std::size_t max_bytes) {
  std::string content(static_cast<std::size_t>(std::min<std::uintmax_t>(size, max_bytes)), '\0');
  std::size_t used = 0;
  while (used < content.size()) {
    const std::size_t n = read_into(fd, content.data() + used, content.size() - used, path);
    // cut short meanwhile: what is there is the head
    if (n == 0) break;
    used += n;
  }
  content.resize(used);
  return content;
}

}  // namespace detail

using detail::read_open;

std::string read_regular(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  const Fd fd = open_regular(path, st);
  return read_open(fd.get(), st, path, max_bytes);
}

std::string read_regular_tail(const fs::path& path, std::size_t max_lines, std::size_t max_bytes) {
  struct stat st {};
  const Fd fd = open_regular(path, st);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (max_lines == 0 || size == 0) return {};
  constexpr std::size_t kBlock = 64 * 1024;
  const std::size_t budget = std::min(size, max_bytes);
  // the file's last `budget` bytes, read backwards a block at a time until
  // `max_lines` line feeds (the one ending the file aside) are behind
  std::string tail(budget, '\0');
  std::size_t first = budget;  // tail[first, budget) is read
  std::size_t breaks = 0;
  while (first > 0) {
    const std::size_t want = std::min(kBlock, first);
    const std::size_t from = first - want;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd.get(), tail.data() + from + got, want - got, static_cast<off_t>(size - budget + from + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_read({errno, std::generic_category()}, path);
      }
      // the file was cut short meanwhile: what was read no longer lines up
      if (n == 0) fail_read({EAGAIN, std::generic_category()}, path);
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = first; i-- > from;) {
      if (tail[i] != '\n' || i == budget - 1) continue;
      if (++breaks == max_lines) return tail.substr(i + 1);
    }
    first = from;
  }
  if (budget == size) return tail;
  // stopped at the limit, not at the file's start: the first line is cut
  const auto feed = tail.find('\n');
  return feed == std::string::npos || feed == budget - 1 ? std::string() : tail.substr(feed + 1);
}

FileHead read_regular_head(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  const Fd fd = open_regular(path, st);
  FileHead out;
  out.size = static_cast<std::uintmax_t>(st.st_size);
  out.content = detail::read_open_head(fd.get(), out.size, path, max_bytes);
  return out;
}

OwnerOnlyFile read_owner_only(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  const Fd fd = open_regular(path, st);
  OwnerOnlyFile out;
  out.found_mode = st.st_mode & 07777;
  if ((st.st_mode & 077) != 0) {
    // through the descriptor: the file read is the file changed
    if (::fchmod(fd.get(), 0600) != 0) {
      throw std::system_error(errno, std::generic_category(), path.string() + ": cannot set its mode to 0600");
    }
    out.tightened = true;
  }
  out.content = read_open(fd.get(), st, path, max_bytes);
  return out;
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // the hint may be too small for an account with long fields: grow and ask again
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "home folder unknown: cannot read the account entry");
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw std::system_error(ENOENT, std::generic_category(),
                            "home folder unknown: HOME is not set and the account entry has none");
  }
  return found->pw_dir;
}

namespace {

// `dir` and its missing parents made 0700; the folder opened (a link to it
// followed), as the descriptor through which it is looked at.
Fd make_missing_folders(const fs::path& dir) {
  if (dir.empty()) fail(ENOENT, dir, "cannot create folder");
  // the missing parents too: a store beneath the daemon's folder whose own
  // parent is new is no more open than the store
  fs::path done;
  for (const fs::path& part : dir) {
    done /= part;
    if (::mkdir(done.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, done, "cannot create folder");
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fail(errno, dir, "cannot open folder");
  return fd;
}

}  // namespace

void make_folder_private_if_new(const fs::path& dir) { (void)make_missing_folders(dir); }

void make_private_folder(const fs::path& dir) {
  // through the descriptor: the folder looked at is the folder changed
  const Fd fd = make_missing_folders(dir);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, dir, "cannot look at folder");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), (st.st_mode & 07700) | 0700) != 0)
    fail(errno, dir, "cannot set its mode to 0700");
}

namespace {

// The file at `path` as a descriptor that only names it (O_PATH), never a
// link followed: closing it drops none of the record locks this process
// holds on the file (SQLite's, on a database another connection has open),
// as closing a descriptor opened for reading would. Invalid when nothing is
// there (errno ENOENT).
Fd name_only(const fs::path& path) { return Fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); }

// Takes the group and other bits away from what `fd` (a name_only()
// descriptor of a file or folder, with status `st`) names, through the
// descriptor: the file looked at is the file changed.
void take_others_access(const Fd& fd, const struct stat& st, const fs::path& path) {
  if ((st.st_mode & 077) == 0) return;
  const std::string named = fmt::format("/proc/self/fd/{}", fd.get());
  if (::chmod(named.c_str(), st.st_mode & 07700) != 0) fail(errno, path, "cannot take away the others' access");
}

}  // namespace

void make_private_file(const fs::path& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Fd fd = name_only(file);
    if (!fd.valid()) {
      if (errno != ENOENT) fail(errno, file, "cannot open file");
      // new, so no one holds it open yet: made 0600 whatever the mask
      const Fd made(::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made.valid()) return;
      if (errno == EEXIST) continue;  // made by another meanwhile: looked at again
      fail(errno, file, "cannot create file");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, file, "cannot look at file");
    if (S_ISLNK(st.st_mode)) fail(ELOOP, file, "a link where a private file belongs");
    if (!S_ISREG(st.st_mode))
      throw std::system_error(make_error_code(ReadError::not_regular_file), file.string() + ": not a regular file");
    take_others_access(fd, st, file);
    return;
  }
  fail(EEXIST, file, "cannot create file");
}

void tighten_private(const fs::path& path) {
  const Fd fd = name_only(path);
  if (!fd.valid()) {
    if (errno == ENOENT) return;
    fail(errno, path, "cannot open it");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, path, "cannot look at it");
  if (S_ISLNK(st.st_mode)) return;
  take_others_access(fd, st, path);
}

fs::path global_dir() { return home_dir() / ".corvanta"; }

fs::path config_dir() {
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) return xdg;
  return home_dir() / ".config";
#endif
}

fs::path app_data_dir() { return config_dir() / "corvanta"; }

}  // namespace corvanta::files

namespace corvanta::files {

void write_text(const std::filesystem::path& path, std::string_view content) {
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  write_atomic(path, content, mode.value_or(0666));
  if (mode) {
    // write_atomic's file went through the creation mask
    std::error_code ec;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(*mode),
                                 std::filesystem::perm_options::replace, ec);
  }
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto pi = path.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di) {
    if (di->empty()) continue;  // a trailing separator of dir
    if (pi == path.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

}  // namespace corvanta::files
