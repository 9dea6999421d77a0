/*
 * Opens files and folders as O_PATH descriptors and wraps each in a shared HeldPlace, whose
 * destructor closes it. Whether the place comes from a path or from a copied descriptor, it passes
 * through adopt, which notes whether it is a folder. A failed open, copy or fstat gives nullptr.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "corvanta/process/command.h"

namespace corvanta::process {
namespace fs = std::filesystem;

std::shared_ptr<const HeldPlace> HeldPlace::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return adopt(fd, path);
}

// RESOLVE_NO_SYMLINKS refuses a link in any component of the path, where O_NOFOLLOW would look at
// the last one only.
std::shared_ptr<const HeldPlace> HeldPlace::open_exact(const fs::path& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return nullptr;
  return adopt(static_cast<int>(fd), path);
}

std::shared_ptr<const HeldPlace> HeldPlace::of_descriptor(int fd, fs::path path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return adopt(copy, std::move(path));
}

HeldPlace::~HeldPlace() { ::close(fd_); }

fs::path HeldPlace::real_path() const {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

// Owns fd from the call on, even when it fails, so callers must not close it.
std::shared_ptr<const HeldPlace> HeldPlace::adopt(int fd, fs::path path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const HeldPlace>(new HeldPlace(fd, std::move(path), S_ISDIR(st.st_mode)));
}

}  // namespace corvanta::process
