#pragma once
// The front end's list of remote daemons, kept in ~/.corvanta/nodes.json.
// The desktop neither contacts the nodes nor checks their values.

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_args.h"

namespace corvanta::desktop::app {

// ~/.corvanta/nodes.json, creating ~/.corvanta when it is missing. Throws
// std::runtime_error "Cannot determine home directory" or the file-system
// error's text.
std::filesystem::path nodes_file_path();

// The stored list as a compact JSON array ("[]" when there is no file).
// Throws std::runtime_error with the file-system or JSON reader's text
// (" at line L column C").
std::string load_nodes();

// Replaces the list whole: pretty JSON written atomically and owner-only,
// since entries may hold tokens.
void save_nodes(const std::vector<NodeEntry>& nodes);

}  // namespace corvanta::desktop::app
