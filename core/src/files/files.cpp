#include "corvanta/files/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int err, const fs::path& path, std::string_view what) {
  throw std::system_error(err, std::generic_category(), fmt::format("{}: {}", path.string(), what));
}

// Closes the descriptor and removes the temporary file unless the write got
// as far as the rename.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void renamed() { renamed_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool renamed_ = false;
};

void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path, "cannot write temporary file");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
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

}  // namespace

void write_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  if (path.empty() || !path.has_filename()) fail(EINVAL, path, "not a file path");
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value(), path, "cannot create folder " + folder.string());

  // a hidden name in the same folder, so the rename stays on one file system
  std::string templ = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) fail(errno, path, "cannot create temporary file");
  TempFile temp(fd, templ);

  write_all(temp.fd(), content, path);
  // fchmod is not masked by the umask: the file gets exactly `mode`
  if (::fchmod(temp.fd(), mode) != 0) fail(errno, path, "cannot set mode of temporary file");
  if (::fsync(temp.fd()) != 0) fail(errno, path, "cannot sync temporary file");
  if (temp.close() != 0) fail(errno, path, "cannot close temporary file");
  if (::rename(temp.path().c_str(), path.c_str()) != 0) fail(errno, path, "cannot replace file");
  temp.renamed();
  sync_folder(folder, path);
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
