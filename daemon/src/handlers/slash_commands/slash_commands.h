#pragma once
// Slash commands: four built-in prompts plus the Markdown command files of
// ~/.corvanta/commands (global) and a project's .corvanta/commands (opened
// beneath the project with no link on the way: through a link, none). Every
// request reads the folders afresh; "executing" a command returns its prompt.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::project_registry {
struct ProjectRegistry;
}
namespace corvanta::files {
class ProjectRoot;
}
namespace corvanta::runtime {
template <class T>
class RwLock;
}

namespace corvanta::daemon::handlers::slash_commands {

using SharedProjectRegistry = runtime::RwLock<project_registry::ProjectRegistry>;

struct SlashCommand {
  std::string name;
  std::string description;
  std::string prompt;
  std::string source;  // "builtin", "global" or "project"
  bool operator==(const SlashCommand&) const = default;
};

protocol::WsResponse handle_list_slash_commands(const std::shared_ptr<SharedProjectRegistry>& registry,
                                                const std::optional<std::string>& project_id);
// SlashCommandResult with the prompt, or Error 404 "Unknown command: /{}".
protocol::WsResponse handle_execute_slash_command(const std::shared_ptr<SharedProjectRegistry>& registry,
                                                  const std::optional<std::string>& project_id,
                                                  const std::string& command);

// The built-ins, then the global and project folders (later names replace
// earlier ones), sorted by name.
std::vector<SlashCommand> collect_slash_commands(const std::optional<std::filesystem::path>& project_path);
// The *.md files directly inside `folder`, in the order it lists them.
std::vector<SlashCommand> load_command_files(const std::filesystem::path& folder, const std::string& source);
// The same for a project's folder, opened beneath it: files are read only
// beneath the folder.
std::vector<SlashCommand> load_command_files(const files::ProjectRoot& folder, const std::string& source);
// One command file's text; nullopt when a file without front matter has a
// name that is not UTF-8.
std::optional<SlashCommand> parse_command_file(const std::filesystem::path& file, std::string_view text,
                                               const std::string& source);

}  // namespace corvanta::daemon::handlers::slash_commands
