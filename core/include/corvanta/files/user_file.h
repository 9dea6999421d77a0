#pragma once
// A file the daemon keeps for its user that a person may also edit by hand
// while the daemon runs (the prompt library, the providers, the MCP
// settings, the project registry and colours): the file is the truth. A
// store keeps a copy only as a cache of one version of the file, checks it
// against the file before every list and every change, applies a change to
// what is there, and never writes over a file it could not read.
//
// Not thread-safe: the store's own lock (the one every writer of the file
// takes) is held around each use, from the check to the write.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::files {

// What tells one version of a file from the next: a rename puts a new inode
// in place, a write in place moves the size or the change time.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now (a link is followed); `exists` false
// when there is none or its status cannot be had.
FileStamp stamp_of(const std::filesystem::path& path);

class UserFile {
 public:
  // `what` names the file in the words of answers ("prompt library");
  // `mode` is given to a file made anew (0600 for one that holds keys).
  UserFile(std::filesystem::path path, std::string what, mode_t mode = 0600);

  const std::filesystem::path& path() const { return path_; }
  const std::string& what() const { return what_; }

  // Whether the file on disk may differ from the version this keeper last
  // took (read and accepted, or wrote): true before the first one, and
  // while the version taken is too young for its stamp to tell it from an
  // edit made in the same tick of the kernel's clock.
  bool changed() const;

  // The file's bytes, or nullopt when there is none. Its stamp is taken
  // before the bytes, so that an edit landing in between is seen again by
  // changed(). Throws std::system_error naming the path (unreadable, not a
  // regular file, larger than max_file_bytes()).
  std::optional<std::string> read();

  // Says that the version read last is now the cache's: changed() is false
  // until the file moves again. A version that did not read is never
  // accepted, so it is read again, and refused again, until it is mended.
  void accept();

  // Writes `text` through the atomic writer and takes the new version as
  // the cache's; any note is dropped, the file being whole again. Throws
  // std::system_error naming the path, the file then as it was; also when
  // the file is no longer the version the change was made to (a person
  // edited it since it was read), which is then read again next time.
  void write(std::string_view text);

  // The bytes of the version taken last (read and accepted, or written):
  // what a store's next text keeps the unknown parts of.
  const std::optional<std::string>& text() const { return text_; }

  // Makes the next changed() true: after a failed save, the cache is read
  // back from the file, which still holds the version before the change.
  void forget() { taken_.reset(); }

  // What the store must say about the file while it lists without it: the
  // copy a file that did not read at start was moved to. Kept until write().
  void set_note(std::string note) { note_ = std::move(note); }
  const std::optional<std::string>& note() const { return note_; }

 private:
  std::filesystem::path path_;
  std::string what_;
  mode_t mode_;
  std::optional<FileStamp> taken_;
  // The stamp of the version text() holds, even one too young to be taken:
  // a write over a file that moved since is refused.
  std::optional<FileStamp> held_;
  FileStamp last_read_;
  std::int64_t read_at_ = 0;
  std::optional<std::string> read_text_;
  std::optional<std::string> text_;
  std::optional<std::string> note_;
};

// The words of a refusal over a file that does not read: the damaged bytes
// are left where they are for the person to mend.
std::string unreadable_user_file(const UserFile& file, std::string_view why);

// Brings `kept` up to date with the file when it changed: `parse(text)`
// (throwing std::exception for content that does not read) of its bytes, or
// `empty` when there is none. Returns why the file does not read (`kept` is
// then left as it was); nothing when `kept` is the file's.
template <class T, class Parse>
std::optional<std::string> read_user_file_into(UserFile& file, T& kept, Parse&& parse, const T& empty) {
  if (!file.changed()) return std::nullopt;
  try {
    std::optional<std::string> text = file.read();
    T fresh = text ? parse(std::string_view(*text)) : empty;
    kept = std::move(fresh);
    file.accept();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The same, with the words to answer with (unreadable_user_file()) when the
// file does not read. A note is the caller's to say where it lists.
template <class T, class Parse>
std::optional<std::string> sync_user_file(UserFile& file, T& kept, Parse&& parse, const T& empty) {
  if (auto why = read_user_file_into(file, kept, std::forward<Parse>(parse), empty))
    return unreadable_user_file(file, *why);
  return std::nullopt;
}

}  // namespace corvanta::files

namespace corvanta::files {

// The process's one keeper of the file at `path`, made at first use with
// `what` and `mode`: a store whose copy the whole daemon shares (behind the
// store's own lock) finds its keeper by the file's path, so that every
// writer of the file, wherever it runs, checks against the same version.
UserFile& shared_user_file(const std::filesystem::path& path, std::string_view what, mode_t mode = 0600);

}  // namespace corvanta::files
