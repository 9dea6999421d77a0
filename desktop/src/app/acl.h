#pragma once
// The permission tables of the framework's namespaced commands
// ("plugin:<namespace>|<command>"): which the front end may call, from which
// window and page, and which paths and programs a call may reach. The
// application's own commands are outside them. Constant data, in ascending
// identifier order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::desktop::app {

// The origin of the application's own pages.
inline constexpr std::string_view kAppOrigin = "corvanta://localhost";

struct CommandGrant {
  std::string_view identifier;
  std::uint8_t scope = 0;  // a command scope number, 0 for none
};
// The 130 allowed identifiers; every grant is for window "main" and the
// application's own pages.
std::span<const CommandGrant> allowed_commands();

// The path patterns of the file-system scopes 2 to 6 and of the
// namespace-wide scope; scope 1 admits the shell program kShellProgram.
std::span<const std::string_view> scope_paths(std::uint8_t scope);
std::span<const std::string_view> fs_global_paths();
inline constexpr std::string_view kShellProgram = "corvanta-daemon";

// Who makes a call: the window's label and the page's origin
// ("corvanta://localhost" for the application's own pages).
struct Caller {
  std::string window;
  std::string origin;
};

// The grant of an admitted call; nullopt when the tables refuse it
// ("Command {} not allowed by ACL").
std::optional<CommandGrant> admitted(std::string_view identifier, const Caller& caller);

// The folder of a base-folder variable ("$HOME", "$APPDATA", "$DOCUMENT",
// "$DESKTOP"); nullopt for any other text or when it cannot be found.
std::optional<std::filesystem::path> base_folder(std::string_view variable);
// Whether the path, made absolute and with "." and ".." and every symbolic
// link resolved, lies in a folder (at any depth) that one of the patterns
// ("<variable>/**") names: the folder the user chose (the home folder, the
// XDG data folder, a user directory) with its links resolved, the folders
// this program names below it as they are named (one that is a link
// elsewhere admits nothing through it). Relative paths are refused.
bool path_in_scope(const std::filesystem::path& path, std::span<const std::string_view> patterns);

}  // namespace corvanta::desktop::app
