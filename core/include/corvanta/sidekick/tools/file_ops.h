#pragma once
// Where the file tools may go: inside the project only.

#include <filesystem>
#include <string_view>

namespace corvanta::sidekick::tools::file_ops {

// The absolute path that `path` (absolute, or relative to `root`) names,
// links and ".." resolved: a path that exists by its real path, one that
// does not yet by the real path of its nearest existing ancestor with the
// rest appended ("." dropped, each ".." taking away the component before
// it). Throws ToolError "Path '{path}' is outside the workspace" when the
// result does not begin, component by component, with root's real path.
// Guards against a model's mistakes, not against a hostile one: the shell
// tool runs anything in the project anyway.
std::filesystem::path resolve_workspace_path(const std::filesystem::path& root, std::string_view path);

}  // namespace corvanta::sidekick::tools::file_ops
