#include "corvanta/files/user_file.h"

#include <sys/stat.h>
#include <time.h>

#include <system_error>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/files/private.h"

namespace corvanta::files {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// The kernel stamps files from a coarse clock (a few milliseconds): an edit
// of the same length within one tick of a read leaves the stamp as it was.
// A version that young is not taken, so it is read again next time.
constexpr std::int64_t kRacyNs = 50'000'000;

bool settled(const FileStamp& stamp, std::int64_t at) {
  return !stamp.exists || (stamp.modified_ns + kRacyNs < at && stamp.changed_ns + kRacyNs < at);
}

}  // namespace

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

UserFile::UserFile(std::filesystem::path path, std::string what, mode_t mode)
    : path_(std::move(path)), what_(std::move(what)), mode_(mode) {}

bool UserFile::changed() const { return !taken_ || *taken_ != stamp_of(path_); }

std::optional<std::string> UserFile::read() {
  read_at_ = now_ns();
  last_read_ = stamp_of(path_);
  read_text_.reset();
  try {
    // a file that holds keys is made owner-only again when found wider;
    // that change of its mode is ours, not a person's edit to be seen
    if (mode_ == 0600) {
      OwnerOnlyFile file = read_owner_only(path_);
      if (file.tightened) last_read_ = stamp_of(path_);
      read_text_ = std::move(file.content);
    } else {
      read_text_ = read_regular(path_);
    }
    return read_text_;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      last_read_ = FileStamp{};
      return std::nullopt;
    }
    throw;
  }
}

void UserFile::accept() {
  text_ = std::move(read_text_);
  read_text_.reset();
  held_ = last_read_;
  if (settled(last_read_, read_at_))
    taken_ = last_read_;
  else
    taken_.reset();
}

void UserFile::write(std::string_view text) {
  // the change was made to the version held: an edit by hand since then
  // would be lost under it (a keeper that never read, at start, writes)
  if (held_ && *held_ != stamp_of(path_)) {
    taken_.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            fmt::format("{}: it was changed by hand while the change was made; it is left as it "
                                        "is: try again",
                                        path_.string()));
  }
  // a file of the user's alone lives in a folder of the user's alone, also
  // one made again after it was removed while the daemon runs
  if ((mode_ & 077) == 0) make_private_folder(path_.parent_path());
  const std::int64_t at = now_ns();
  write_atomic(path_, text, mode_);
  const FileStamp written = stamp_of(path_);
  held_ = written;
  text_ = std::string(text);
  if (settled(written, at))
    taken_ = written;
  else
    taken_.reset();
  note_.reset();
}

std::string unreadable_user_file(const UserFile& file, std::string_view why) {
  return fmt::format("The {} {} could not be read ({}); it is left as it is and nothing was changed: mend or remove it",
                     file.what(), file.path().string(), why);
}

}  // namespace corvanta::files

#include <map>
#include <memory>
#include <mutex>

namespace corvanta::files {

UserFile& shared_user_file(const std::filesystem::path& path, std::string_view what, mode_t mode) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<UserFile>> keepers;
  std::lock_guard lock(mutex);
  auto& keeper = keepers[path];
  if (!keeper) keeper = std::make_unique<UserFile>(path, std::string(what), mode);
  return *keeper;
}

}  // namespace corvanta::files
