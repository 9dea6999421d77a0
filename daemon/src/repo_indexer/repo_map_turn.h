#pragma once
// The repository map of one chat turn, for the chat handler: for a user
// message in a session with a project folder, the block that goes into the
// turn's system prompt (between the child-safety instruction and the
// orchestrator instructions). Blocks on the walk and the reads: call it on
// the blocking pool.

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::repo_indexer {

// The block, or nullopt when the message has no terms or no file matches.
// With a block, logs "RepoMap: injected {} files / {} symbols for prompt
// context" and sends RepoMapReady {file_count, symbol_count}.
std::optional<std::string> repo_map_for_message(DaemonState& state, const std::string& project_dir,
                                                std::string_view content);

}  // namespace corvanta::daemon::repo_indexer
