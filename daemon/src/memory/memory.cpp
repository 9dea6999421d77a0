// The memory and rules requests over the MemoryStore and the project's
// .corvanta folder.

#include "memory/memory.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::memory {
namespace fs = std::filesystem;
using agent::memory::MemoryCategory;
using protocol::ResponseKind;
using protocol::WsResponse;

// Answered by get_project_rules when there is neither a readable rules file nor a text kept in the
// store. It is only sent to the client; that request does not write it to the project folder.
const std::string_view kRulesTemplate =
    "# Project Rules\n"
    "\n"
    "## Tech Stack\n"
    "- Language:\n"
    "- Framework:\n"
    "- Build tool:\n"
    "\n"
    "## Conventions\n"
    "- Naming: snake_case for files, PascalCase for types\n"
    "- Error handling: use Result<T, E> with anyhow/thiserror\n"
    "- Imports: group std, external crates, internal modules\n"
    "\n"
    "## Forbidden Patterns\n"
    "- Do not use unwrap() in production code\n"
    "- Do not use println!() for logging (use tracing)\n"
    "- Do not commit .env files\n"
    "\n"
    "## Architecture Notes\n"
    "- Describe the high-level architecture here\n"
    "- Module boundaries and responsibilities\n"
    "- Key design decisions and rationale\n";

namespace {

// The static reference makes the lookup by name happen once, on the first call.
spdlog::logger& logger() {
  static auto& lg = log::logger("corvanta_daemon::handlers::memory");
  return lg;
}

// Times before 1970 become 0, because a negative count cast to unsigned would turn into a huge
// value.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
std::uint64_t now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

// The handlers below call this outside their try blocks, so a missing store leaves them as an
// exception and not as a 500 answer.
MemoryStore& store_of(DaemonState& state) {
  if (!state.memory_store) throw std::runtime_error("the memory store is not set up");
  return *state.memory_store;
}

WsResponse project_not_found(std::string_view project_id) {
  return protocol::error_response(404, fmt::format("Project not found: {}. Please re-open the project.", project_id),
                                  true);
}

// A null list stands for a project without any list and is answered as the empty JSON array, so
// the client gets the same kind of response in both cases.
WsResponse memories_result(const std::vector<Memory>* list) {
  return WsResponse{{ResponseKind::MemoriesResult,
                     protocol::MemoriesResultData{list ? agent::memory::memory_list_json(*list) : "[]"}}};
}

WsResponse ok(std::string message) { return WsResponse{{ResponseKind::Ok, protocol::MessageData{std::move(message)}}}; }

// The project's list as its file holds it now: a person may edit the file
// while the daemon runs, so it is read before every request, and the store
// keeps what was read. Throws with the answer's text for a file that exists
// but does not read, so that it is never written over.
agent::memory::MemoryFile current_file(MemoryStore& store, const std::string& project_id, const fs::path& folder) {
  // The caller must hold store.mutex, since the store's map is changed below and no lock is taken
  // here.
  auto file = agent::memory::read_memory_file(folder);
  if (file.state == agent::memory::MemoryFile::State::damaged)
    throw std::runtime_error(fmt::format("Failed to read memory file: {} ({} is left as it is: mend or remove it)",
                                         file.error, (folder / ".corvanta" / "memory.json").string()));
  // Reached only when the file is not damaged, so a damaged file also leaves the list the store
  // had. The refresh stays in place even if the request then changes nothing.
  store.memories[project_id] = file.memories;
  return file;
}

// Writes the list, keeping what a person added to the file `read` that no
// memory holds, and once it is on disk makes it the store's; throws with
// the answer's text when the write fails, and the store keeps its list.
void commit(MemoryStore& store, const std::string& project_id, const fs::path& folder,
            const agent::memory::MemoryFile& read, std::vector<Memory> list) {
  try {
    // The list is written before it is moved into the store below; swapping the two steps would
    // let the store show memories that a failed write never put on disk.
    agent::memory::write_memory_file(folder, list, &read);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to save memories: {}", e.what()));
  }
  store.memories[project_id] = std::move(list);
}

// Id, time, tags and the enabled flag are left out on purpose of identity: a memory the user has
// switched off still counts as listed, so extracting the same message again does not bring it back
// enabled.
bool same_memory(const Memory& a, const Memory& b) {
  return a.category == b.category && a.content == b.content && a.source == b.source;
}

}  // namespace

// The registry is asked first, and its path is returned as it stands, without a look at the disk.
// Only an id the registry does not know is tried as a folder path of its own, and that one must
// pass all the checks below. An empty result means that the id names no usable folder.
std::optional<fs::path> resolve_project_folder(const DaemonState& state, std::string_view project_id) {
  if (state.project_registry) {
    const auto registry = state.project_registry->read();
    if (auto it = registry->projects.find(std::string(project_id)); it != registry->projects.end())
      return fs::path(it->second.path);
  }
  const fs::path given(project_id);
  // A relative path is turned down because it would be resolved against the daemon's working
  // directory, which has nothing to do with the project.
  if (project_id.empty() || !given.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Resolves symbolic links and ".." and fails for a path that does not exist. The refusal check
  // below therefore judges the real target, not the link that was given.
  fs::path folder = fs::canonical(given, ec);
  if (ec || !fs::is_directory(folder, ec) || ec) return std::nullopt;
  if (project_registry::refused_project_folder(folder)) return std::nullopt;
  return folder;
}

// Case is ignored, so "Tech_Stack" gives TechStack. Nothing is trimmed, and text that matches no
// name, the empty one included, falls through to UserPreference instead of being an error.
MemoryCategory category_from_text(std::string_view category) {
  const std::string lower =
      text::to_lower(text::is_valid_utf8(category) ? std::string(category) : text::utf8_lossy(category));
  if (lower == "tech" || lower == "techstack" || lower == "tech_stack") return MemoryCategory::TechStack;
  if (lower == "pattern" || lower == "codingpattern" || lower == "coding_pattern") return MemoryCategory::CodingPattern;
  if (lower == "architecture") return MemoryCategory::Architecture;
  if (lower == "convention") return MemoryCategory::Convention;
  if (lower == "debug" || lower == "debugging") return MemoryCategory::Debugging;
  return MemoryCategory::UserPreference;
}

// Merges the extracted memories into the project's list and returns only those that were new, with
// their final ids. The caller must hold store.mutex. Errors from reading or writing the file are
// thrown on to the caller.
std::vector<Memory> add_extracted_memories(MemoryStore& store, const std::string& project_id, const fs::path& folder,
                                           std::vector<Memory> extracted) {
  // Must be asked before current_file, which creates the store's entry for the project and would
  // make this always true.
  const bool known = store.memories.find(project_id) != store.memories.end();
  const agent::memory::MemoryFile read = current_file(store, project_id, folder);
  std::vector<Memory> list = read.memories;
  std::set<std::string> ids;
  for (const Memory& m : list) ids.insert(m.id);
  std::vector<Memory> added;
  for (Memory& m : extracted) {
    // a memory made from a message keeps no secret value the message held
    m.content = redaction::redact_secret_values(std::move(m.content));
    bool listed = false;
    // The list grows inside the outer loop, so this also drops repeats within one batch: the same
    // sentence sent twice in a session is stored once.
    for (const Memory& old : list) listed = listed || same_memory(old, m);
    if (listed) continue;
    if (m.source.kind == agent::memory::MemorySource::Kind::AutoExtracted || m.id.rfind("mem-", 0) == 0) {
      // the id's session part is what precedes its last "-n"
      const std::string prefix = m.id.substr(0, m.id.rfind('-') + 1);
      // Takes the lowest free number: with "mem-s1-0" and "mem-s1-1" in use, a new "mem-s1-0"
      // becomes "mem-s1-2". Cutting at the last dash keeps session ids that contain dashes whole.
      // An id without a dash gives an empty prefix, as npos + 1 wraps to 0, and ends up as the
      // bare number.
      std::size_t n = 0;
      while (ids.count(prefix + std::to_string(n)) != 0) ++n;
      m.id = prefix + std::to_string(n);
    }
    ids.insert(m.id);
    // The list gets a copy first, since the next line moves the memory out into the result.
    list.push_back(m);
    added.push_back(std::move(m));
  }
  // A project the store had no entry for is written even when nothing was added; after that, a run
  // that finds nothing new leaves the file alone.
  if (!added.empty() || !known) commit(store, project_id, folder, read, list);
  return added;
}

WsResponse get_memories(DaemonState& state, const protocol::ProjectIdFieldsData& request) {
  const auto folder = resolve_project_folder(state, request.project_id);
  // an id that names no folder has no file and no list
  if (!folder) return memories_result(nullptr);
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  try {
    // A damaged file throws here and is answered with a 500, so the client can tell it from a
    // project that has no memories.
    const agent::memory::MemoryFile read = current_file(store, request.project_id, *folder);
    return memories_result(&read.memories);
  } catch (const std::exception& e) {
    return protocol::error_response(500, e.what(), true);
  }
}

WsResponse add_memory(DaemonState& state, const protocol::AddMemoryData& request) {
  const auto folder = resolve_project_folder(state, request.project_id);
  if (!folder) return project_not_found(request.project_id);
  Memory memory{crypto::new_uuid(),
                request.project_id,
                request.content,
                category_from_text(request.category),
                agent::memory::MemorySource::manual(),
                now_seconds(),
                true,
                request.tags};
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  try {
    const agent::memory::MemoryFile read = current_file(store, request.project_id, *folder);
    std::vector<Memory> list = read.memories;
    // A copy goes into the list because the answer below still needs the id. There is no
    // comparison with existing memories here: adding the same text twice gives two entries with
    // different ids.
    list.push_back(memory);
    commit(store, request.project_id, *folder, read, std::move(list));
  } catch (const std::exception& e) {
    return protocol::error_response(500, e.what(), true);
  }
  return WsResponse{{ResponseKind::MemoryAdded, protocol::MemoryIdData{memory.id}}};
}

namespace {

// Toggle and delete change the list the file holds; an id it does not
// hold is answered 404.
template <class Change>
WsResponse change_listed(DaemonState& state, const protocol::ProjectIdMemoryIdData& request, std::string_view failure,
                         std::string_view done, Change change) {
  const auto folder = resolve_project_folder(state, request.project_id);
  if (!folder) return project_not_found(request.project_id);
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  try {
    const agent::memory::MemoryFile read = current_file(store, request.project_id, *folder);
    // The change works on a copy, so when the write fails the store still holds the list just read
    // from the file.
    std::vector<Memory> list = read.memories;
    // The callable edits the list in place and returns whether it found the id. On false the
    // request ends before commit, and the file is not rewritten.
    if (!change(list))
      return protocol::error_response(
          404, fmt::format("{}: Memory {} not found in project {}", failure, request.memory_id, request.project_id),
          true);
    commit(store, request.project_id, *folder, read, std::move(list));
  } catch (const std::exception& e) {
    return protocol::error_response(500, e.what(), true);
  }
  return ok(fmt::format("Memory {} {}", request.memory_id, done));
}

}  // namespace

WsResponse toggle_memory(DaemonState& state, const protocol::ProjectIdMemoryIdData& request) {
  return change_listed(state, request, "Failed to toggle memory", "toggled", [&](std::vector<Memory>& list) {
    for (Memory& m : list) {
      if (m.id != request.memory_id) continue;
      m.enabled = !m.enabled;
      // Stops at the first match: if a hand-edited file repeats an id, only the first entry is
      // switched.
      return true;
    }
    return false;
  });
}

WsResponse delete_memory(DaemonState& state, const protocol::ProjectIdMemoryIdData& request) {
  return change_listed(state, request, "Failed to delete memory", "deleted", [&](std::vector<Memory>& list) {
    // Removes every entry with the id, unlike the toggle above; a count of 0 is what leads to the
    // 404.
    return std::erase_if(list, [&](const Memory& m) { return m.id == request.memory_id; }) > 0;
  });
}

// Mines a stored session for memories and answers with the project's whole list, not just the new
// ones. The messages are read before the store is locked, so the database query does not hold up
// other memory requests.
WsResponse extract_session_memories(DaemonState& state, const protocol::ProjectIdSessionIdData& request) {
  std::vector<std::string> texts;
  try {
    if (state.state_db)
      for (auto& row : state.state_db->list_chat_messages(request.session_id)) texts.push_back(std::move(row.content));
  } catch (const std::exception& e) {
    logger().warn("Failed to read the messages of session {}: {}", request.session_id, e.what());
    // A failed read is not fatal: the request goes on with no texts, adds no memories and still
    // answers with the current list. Clearing makes sure that a partly filled vector is not mined.
    texts.clear();
  }
  const auto folder = resolve_project_folder(state, request.project_id);
  if (!folder) return project_not_found(request.project_id);
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  std::size_t added = 0;
  try {
    // Extraction and merge share the one lock taken above, which works because neither function
    // locks the store itself.
    added = add_extracted_memories(
                store, request.project_id, *folder,
                extract_memories_from_messages(request.project_id, request.session_id, texts, now_seconds()))
                .size();
  } catch (const std::exception& e) {
    return protocol::error_response(500, e.what(), true);
  }
  logger().info("Extracted {} memories from session {} in project {}", added, request.session_id, request.project_id);
  // Uses find because operator[] would create an empty entry for a project that has none.
  auto it = store.memories.find(request.project_id);
  return memories_result(it == store.memories.end() ? nullptr : &it->second);
}

WsResponse get_project_rules(DaemonState& state, const protocol::ProjectIdFieldsData& request) {
  auto answer = [&](std::string content) {
    return WsResponse{
        {ResponseKind::ProjectRulesResult, protocol::ProjectIdContentData{request.project_id, std::move(content)}}};
  };
  const auto folder = resolve_project_folder(state, request.project_id);
  // Without a folder the template is answered at once, and the texts kept in the store are not
  // consulted.
  if (!folder) return answer(std::string(kRulesTemplate));
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  const fs::path path = *folder / ".corvanta" / "rules.md";
  try {
    std::string content = text::read_utf8_file(path);
    // This stands inside the try as well: if the time cannot be read, the content just loaded is
    // dropped and the fallback below answers.
    const auto written = fs::last_write_time(path);
    // The file clock's epoch depends on the platform, so the time is converted to the system clock
    // before it is counted in seconds since 1970.
    const auto when = std::chrono::file_clock::to_sys(written);
    store.rules[request.project_id] = ProjectRulesEntry{request.project_id, content, unix_seconds(when)};
    return answer(std::move(content));
  } catch (const std::exception&) {
    // no file, unreadable or not UTF-8: the last text known, else the template
  }
  // Because of this entry, rules read or saved earlier are still answered after rules.md is
  // deleted, for as long as the store keeps them.
  if (auto it = store.rules.find(request.project_id); it != store.rules.end()) return answer(it->second.content);
  return answer(std::string(kRulesTemplate));
}

WsResponse save_project_rules(DaemonState& state, const protocol::ProjectIdContentData& request) {
  const auto folder = resolve_project_folder(state, request.project_id);
  if (!folder) return project_not_found(request.project_id);
  MemoryStore& store = store_of(state);
  std::lock_guard lock(store.mutex);
  try {
    // The first save in a project may find no such folder yet; one that already exists is no
    // error.
    fs::create_directories(*folder / ".corvanta");
    files::write_atomic(*folder / ".corvanta" / "rules.md", request.content);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save rules: {}", e.what()), true);
  }
  // Updated only after the write has succeeded, so the fallback in get_project_rules never offers
  // a text that failed to save. The next successful read replaces this entry, with the file's own
  // time in place of the current one.
  store.rules[request.project_id] = ProjectRulesEntry{request.project_id, request.content, now_seconds()};
  return ok(fmt::format("Rules saved for project {}", request.project_id));
}

}  // namespace corvanta::daemon::memory
