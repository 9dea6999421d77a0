#pragma once
// The answers to the checkpoint, approval, autonomy-mode, context-status,
// compaction, cache-statistics and key-binding requests. Each blocks on the
// orchestration or state database: call them on the blocking pool.
//
// Every answer says what happened: a chat turn's checkpoint holds the
// project files as they were before its edit (in the project's shadow
// checkpoint repository), which reverting puts back; a checkpoint without
// snapshots says so. A compaction changes no stored message and reports 0
// compacted. The approvals a chat turn waits for are answered
// by the chat handlers (handlers/chat/chat.h), under the mode read here.

#include <chrono>
#include <cstddef>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/agent/approval_policy.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"

namespace corvanta::database {
struct ChatMessageRow;
}

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::agent::checkpoints {
struct TakenCheckpoint;
}

namespace corvanta::daemon::checkpoints_context {

// --- checkpoints, approvals, autonomy mode ---
protocol::WsResponse list_checkpoints(DaemonState& state, const protocol::SessionIdData& request);
protocol::WsResponse diff_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request);
// Puts back the files of the checkpoint and of every later one of its
// session, newest first, so the project is as it was before that edit;
// publishes CheckpointReverted.
protocol::WsResponse revert_checkpoint(DaemonState& state, const protocol::CheckpointIdData& request);
// Keeps a snapshot a chat turn took in the checkpoint store and publishes
// CheckpointCreated. Throws when it cannot be stored.
protocol::CheckpointCreatedData record_checkpoint(DaemonState& state, const agent::checkpoints::TakenCheckpoint& taken);
// The project's stored mode ("project"), else the global one ("global"),
// else SemiAuto ("global"). Throws when the state database is not open.
std::pair<protocol::AutonomyMode, const char*> autonomy_mode_in_force(DaemonState& state,
                                                                      const std::optional<std::string>& project_id);
// Which tool calls wait for the user under the mode in force for the
// project: Supervised every call that changes anything, SemiAuto those
// that act, FullAuto none. A mode that cannot be read asks as SemiAuto
// does, with a warning. Blocks on the state database. Chat turns and bots
// ask by it alike.
agent::ApprovalPolicy approval_policy_in_force(DaemonState& state, const std::optional<std::string>& project_id);
// The setting that bounds each wait for an approval, in seconds, and its
// value: whole seconds from 1 to 86400, else (with a warning when set)
// agent::kDefaultApprovalLimit. Chat turns and bots wait as long.
inline constexpr const char* kApprovalTimeoutVariable = "CORVANTA_APPROVAL_TIMEOUT_SECS";
std::chrono::seconds approval_time_limit();
protocol::WsResponse get_autonomy_mode(DaemonState& state, const protocol::ProjectIdData& request);
protocol::WsResponse set_autonomy_mode(DaemonState& state, const protocol::SetAutonomyModeData& request);

// --- context status, compaction, cache statistics ---
protocol::ContextStatusData context_status(DaemonState& state, const std::string& session_id);
protocol::WsResponse get_context_status(DaemonState& state, const protocol::SessionIdData& request);
// Publishes CompactionTriggered and CompactionCompleted before it returns.
protocol::WsResponse trigger_compaction(DaemonState& state, const protocol::SessionIdData& request);
protocol::WsResponse get_cache_stats(DaemonState& state, const protocol::SessionIdFieldsData& request);

// The key-point lines of the first `compacted` messages: "[sender] content"
// for messages of "user" and "assistant" only, at most `max_lines`, each
// content cut to 100 bytes (back to a character boundary) and "...".
std::vector<std::string> compaction_key_points(std::span<const database::ChatMessageRow> messages,
                                               std::size_t compacted, std::size_t max_lines);

// --- key bindings ---
// The twelve built-in actions with their default keys, in table order.
std::span<const protocol::KeyBinding> default_keybindings();
protocol::WsResponse get_keybindings(DaemonState& state);
protocol::WsResponse set_keybinding(DaemonState& state, const protocol::ActionKeysData& request);
protocol::WsResponse reset_keybinding(DaemonState& state, const protocol::ActionData& request);
protocol::WsResponse reset_all_keybindings(DaemonState& state);

}  // namespace corvanta::daemon::checkpoints_context
