#pragma once
// What the designer's commands share: the store's paths, reading and
// writing its files, texts of failures, ids and times.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvanta/files/beneath.h"
#include "corvanta/json/value.h"

namespace corvanta::runtime {
class AsyncMutex;
}

namespace corvanta::desktop::designer::store {

namespace fs = std::filesystem;

// Throws the check's text when the value is refused.
void check_project_path(std::string_view path);
void check_design_id(std::string_view id);

fs::path designs_dir(std::string_view project);
fs::path design_dir(std::string_view project, std::string_view id);
fs::path design_file(std::string_view project, std::string_view id);

// An operating-system error as the front end sees it: "No such file or
// directory (os error 2)".
std::string error_text(const std::error_code& ec);
std::string error_text(const std::system_error& e);

// The whole file as UTF-8 text; throws std::system_error. A file inside a
// project's .corvanta is read beneath the project with no link followed on
// the way (ENOENT through a link).
std::string read_text(const fs::path& path);
// Parses JSON; throws std::runtime_error with prefix + the parser's text.
json::Value parse_or_throw(std::string_view text, std::string_view prefix);
// The value pretty-printed: members of every object in byte order,
// two-space indentation, no final line feed.
std::string pretty(const json::Value& v);
// Writes the file whole through a temporary file and a rename, so a write
// cut short leaves the old file in place; throws std::runtime_error with the
// operating system's text alone. A file inside a project's .corvanta is
// written beneath the project, its folders made there; a link on the way is
// refused ("<path>" is a link: refused).
void write_file(const fs::path& path, std::string_view content);
// The project's own folder `rel` (".corvanta/designs"), opened beneath it;
// nullopt when it is missing, a link, or cannot be opened.
std::optional<files::ProjectRoot> open_own_folder(const fs::path& project, std::string_view rel);
// The names of the design folders in the project's designs folder, in the
// order it lists them (links to folders inside it included); throws
// std::runtime_error with the operating system's text.
std::vector<std::string> design_folders(std::string_view project);

std::string new_id();

// The member's text, or the fallback when it is missing or not a string.
std::string string_member(const json::Value& v, std::string_view name, std::string_view fallback);
// Sets (or adds) a member of an object.
void set_member(json::Value& object, std::string_view name, json::Value value);

// The lock of every read-change-write of the design.json `file`: the
// process-wide one, then the lock file of its folder (".lock"), which the
// daemon's bots take for their design tools too. A caller on a pool thread
// waits for both here. A design whose folder is gone takes no lock file.
class WriteGuard {
 public:
  explicit WriteGuard(const std::filesystem::path& file);
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  struct Held;
  Held* held_;
};

}  // namespace corvanta::desktop::designer::store
