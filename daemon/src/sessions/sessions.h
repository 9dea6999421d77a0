#pragma once
// The session requests. A session has one id in two stores: its
// orchestration row (orch_sessions: configuration, run state, times), which
// ListSessions and GetSession list, and its chat row with its messages in
// the state database, which fork, export, import and the titles read.
//
// Fork stores the new chat session with all its messages in one
// transaction; import stores them in batches that become visible together
// when the last is in (a crash leaves nothing the next start keeps); the run-state requests serialise their load-change-save per
// session id, and a pin list changes inside one settings transaction. Every
// call blocks on SQLite: run them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/state_db.h"

namespace corvanta::database {
class StateDatabase;
struct ChatMessageRow;
}  // namespace corvanta::database
namespace corvanta::persistence {
struct Session;
}

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sessions {

// Registered projects as (id, path) pairs, copied out of the registry so
// that no lock is held across database reads.
using ProjectPaths = std::vector<std::pair<std::string, std::string>>;
ProjectPaths project_paths(const DaemonState& state);

// The session as clients see it: the project's id when a registered path
// matches the session's (component by component), its message count and
// the title made from its first user message.
protocol::SessionInfo session_to_info(const persistence::Session& session, database::StateDatabase* state_db,
                                      const ProjectPaths& projects);

protocol::WsResponse list_sessions(DaemonState& state, const protocol::ProjectIdData& request);
protocol::WsResponse create_session(DaemonState& state, const protocol::CreateSessionData& request);
protocol::WsResponse get_session(DaemonState& state, const protocol::SessionIdData& request);
protocol::WsResponse delete_session(DaemonState& state, const protocol::SessionIdData& request);
// target: "running", "paused" or "stopped".
protocol::WsResponse set_session_state(DaemonState& state, const std::string& session_id, std::string_view target);
protocol::WsResponse session_tree(DaemonState& state, const protocol::ProjectIdFieldsData& request);

protocol::WsResponse fork_session(DaemonState& state, const protocol::SessionIdFromMessageIdData& request);
protocol::WsResponse export_chat(DaemonState& state, const protocol::ExportChatData& request);
// An import is refused above CORVANTA_IMPORT_MAX_BYTES bytes of data
// (kDefaultImportMaxBytes when unset or not a positive whole number); its
// messages are stored in batches of at most kImportBatchRows messages or
// about kImportBatchBytes bytes of text, the state database's lock free
// between batches.
inline constexpr const char* kImportMaxBytesVariable = "CORVANTA_IMPORT_MAX_BYTES";
inline constexpr std::uint64_t kDefaultImportMaxBytes = 32ull << 20;
inline constexpr std::size_t kImportBatchRows = 500;
inline constexpr std::size_t kImportBatchBytes = 1u << 20;
std::uint64_t import_max_bytes();
protocol::WsResponse import_chat(DaemonState& state, const protocol::ImportChatData& request);
protocol::WsResponse pin_message(DaemonState& state, const protocol::SessionIdMessageIdData& request);
protocol::WsResponse unpin_message(DaemonState& state, const protocol::SessionIdMessageIdData& request);

// The last message number a fork keeps: from_message_id with the
// "{session}-" prefix of chat-history ids removed, read as a decimal with
// an optional sign; anything else (empty, a lone sign, other characters,
// beyond 64 bits) keeps every message.
std::int64_t fork_cut(std::string_view session_id, std::string_view from_message_id);

// The export texts of the messages.
std::string export_markdown(std::string_view session_id, const std::vector<database::ChatMessageRow>& messages);
std::string export_json(const std::vector<database::ChatMessageRow>& messages);

}  // namespace corvanta::daemon::sessions
