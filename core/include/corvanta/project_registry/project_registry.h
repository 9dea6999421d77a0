#pragma once
// The project registry: one record per project folder the user works in,
// kept in ~/.corvanta/project_registry.json. The daemon holds one registry
// behind a read-write lock; callers register and save under its write lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/text/rfc3339.h"

namespace corvanta::files {
class UserFile;
}

namespace corvanta::project_registry {

using text::Timestamp;

// A failure with its outermost message (what()) and, where there is one,
// the failure that caused it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string cause = {})
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }
  // "message: cause", or the message alone.
  std::string full() const { return cause_.empty() ? what() : std::string(what()) + ": " + cause_; }

 private:
  std::string cause_;
};

// ProjectMetadata and ProjectRegistry, declared in project_registry.schema.
}  // namespace corvanta::project_registry

#include "corvanta/project_registry/registry_records.h"

namespace corvanta::project_registry {

// ~/.corvanta, not created. Throws Error("Could not determine home directory").
std::filesystem::path global_dir();
// ~/.corvanta/project_registry.json.
std::filesystem::path registry_path();

// The file's registry; a new, empty one when the file does not exist.
// Throws Error: "Failed to read project registry: \"<path>\"" or
// "Failed to parse project registry", with the cause attached.
ProjectRegistry load_project_registry();

// The registry as its file text (pretty, no final line break). Throws
// Error("Failed to serialize project registry") for a path that is not UTF-8.
std::string to_json_text(const ProjectRegistry& registry);
// The registry read from file text; throws Error("Failed to parse project registry").
ProjectRegistry from_json_text(std::string_view text);

// Whether two path texts name the same folder: compared component by
// component, ignoring repeated separators, a separator at the end and "."
// components other than a leading one. Nothing is resolved on disk.
bool same_path(std::string_view a, std::string_view b);

// Why `path` may not be a project's folder, or none when it may: the
// file system's root, the user's home folder itself, and the daemon's own
// folders (~/.corvanta, the application-data folder) together with every
// folder that holds one of them or lies inside one. Paths compare as real
// paths (links, "." and ".." resolved as far as they exist), so "$HOME/."
// or a link to "/" is refused as well. Reads the file system, changes nothing.
std::optional<std::string> refused_project_folder(const std::filesystem::path& path);

// Registers `path` in memory (the caller holds the write lock): an existing
// record is opened again (last_opened now, open_count + 1); otherwise a new
// record with the folder's name and git facts is added. Never writes the file.
ProjectMetadata& register_project(ProjectRegistry& registry, std::string_view path);

// The URL of the remote "origin" in the text of a git config file, if any.
std::optional<std::string> origin_url(std::string_view git_config);

// The keeper of the registry's file (see files/user_file.h): a person may
// edit the file while the daemon runs, so the copy the daemon shares is
// brought up to date with it before every list and every change.
files::UserFile& registry_file();

// Brings `registry` (the caller holds its write lock) up to date with the
// file when it changed. Returns the words to answer with when the file does
// not read: it is left as it is, and `registry` as it was.
std::optional<std::string> sync_project_registry(ProjectRegistry& registry);

// After a failed save of a change made to `registry` in place: the copy read
// back from the file, which still holds the version before the change, so
// that nothing of a change answered as failed remains.
void restore_project_registry(ProjectRegistry& registry);

// Writes the whole registry atomically. Throws Error: "Failed to create
// global directory: ...", "Failed to serialize project registry",
// "Failed to write project registry: ..."; the old file stays on failure.
void save_project_registry(const ProjectRegistry& registry);

}  // namespace corvanta::project_registry
