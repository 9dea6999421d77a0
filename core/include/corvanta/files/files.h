#pragma once
// File and folder helpers used everywhere: the one atomic writer and the
// folders of the system. Failures throw std::system_error whose what() names
// the path.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace corvanta::files {

// Writes `content` to `path` so that a reader sees either the old file or the
// new one, never a part: a temporary file in the same folder, fsync, rename,
// fsync of the folder. The file gets exactly `mode` (also when it existed
// with other bits; 0600 for secrets). Parent folders are created.
void write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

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
