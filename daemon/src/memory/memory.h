#pragma once
// Project memories and project rules: the MemoryStore that holds the lists
// and rules texts read or changed since start-up, the rule that turns a
// project id into its folder, the seven requests, and the extraction of
// memories from chat messages.
//
// Every request resolves the folder first (the registry's read lock only
// for the lookup), then holds the store's lock across its file access, so
// memory and rules requests on any project run one at a time. A project's
// list is its file, which a person may edit while the daemon runs: it is
// read before every memory request, a change is made to what it holds, a
// file that does not read is said and never written over, and a failed
// write leaves the file and the store as they were. All of them block on files: call them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/memory/memory.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::memory {

using agent::memory::Memory;

// The last rules text read from a project's rules.md or saved for it.
struct ProjectRulesEntry {
  std::string project_id;
  std::string content;
  std::uint64_t updated_at = 0;  // file time after a read, save time after a save (Unix seconds)
};

// Both maps are keyed by the project id the request used; empty at start.
struct MemoryStore {
  std::mutex mutex;
  std::map<std::string, ProjectRulesEntry> rules;
  std::map<std::string, std::vector<Memory>> memories;
};

// The 538-byte rules.md offered to a project that has none.
extern const std::string_view kRulesTemplate;

// The folder of a project id: a registered project's path; else an absolute
// path naming an existing directory, made canonical (links and ".."
// resolved), that project_registry::refused_project_folder lets be a
// project ("/", the home folder and the daemon's own folders are not); else none.
std::optional<std::filesystem::path> resolve_project_folder(const DaemonState& state, std::string_view project_id);

// The memories that the phrase tables find in the texts, in order: per
// text a tech-stack, a convention and a correction memory at most. Ids are
// mem-{session}-{n}, n counting from 0; created_at is `now` for all.
std::vector<Memory> extract_memories_from_messages(std::string_view project_id, std::string_view session_id,
                                                   const std::vector<std::string>& texts, std::uint64_t now);

// Appends to the project's list the extracted memories that it does not
// hold already (same category, content and source), each renumbered to the
// next mem-{session}-{n} not used in the list; reads the list from the file
// first, and writes the file. Returns the memories
// added, or throws std::runtime_error with the answer's text ("Failed to read
// memory file: ...", "Failed to save memories: ...") and changes nothing.
std::vector<Memory> add_extracted_memories(MemoryStore& store, const std::string& project_id,
                                           const std::filesystem::path& folder, std::vector<Memory> extracted);

protocol::WsResponse get_memories(DaemonState& state, const protocol::ProjectIdFieldsData& request);
protocol::WsResponse add_memory(DaemonState& state, const protocol::AddMemoryData& request);
protocol::WsResponse toggle_memory(DaemonState& state, const protocol::ProjectIdMemoryIdData& request);
protocol::WsResponse delete_memory(DaemonState& state, const protocol::ProjectIdMemoryIdData& request);
protocol::WsResponse extract_session_memories(DaemonState& state, const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse get_project_rules(DaemonState& state, const protocol::ProjectIdFieldsData& request);
protocol::WsResponse save_project_rules(DaemonState& state, const protocol::ProjectIdContentData& request);

// AddMemory's category text, lower-cased, to a category (UserPreference
// for anything unknown).
agent::memory::MemoryCategory category_from_text(std::string_view text);

}  // namespace corvanta::daemon::memory
