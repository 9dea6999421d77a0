// Chat sessions, memory and checkpoints: sessions, project memories and
// rules, checkpoints, approvals, the autonomy mode, context, compaction,
// cache statistics and key bindings.

#include "bridge/handlers.h"
#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/sessions.h"
#include "handlers/chat/chat.h"
#include "memory/memory.h"
#include "sessions/sessions.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;
namespace cc = checkpoints_context;

WsResponse handle_sessions(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListSessions:
      return with<RequestKind::ListSessions>(request, [&](auto& d) { return sessions::list_sessions(state, d); });
    case RequestKind::CreateSession:
      return with<RequestKind::CreateSession>(request, [&](auto& d) { return sessions::create_session(state, d); });
    case RequestKind::GetSession:
      return with<RequestKind::GetSession>(request, [&](auto& d) { return sessions::get_session(state, d); });
    case RequestKind::DeleteSession:
      return with<RequestKind::DeleteSession>(request, [&](auto& d) { return sessions::delete_session(state, d); });
    case RequestKind::StartSession:
      return with<RequestKind::StartSession>(
          request, [&](auto& d) { return sessions::set_session_state(state, d.session_id, "running"); });
    case RequestKind::ResumeSession:
      return with<RequestKind::ResumeSession>(
          request, [&](auto& d) { return sessions::set_session_state(state, d.session_id, "running"); });
    case RequestKind::PauseSession:
      return with<RequestKind::PauseSession>(
          request, [&](auto& d) { return sessions::set_session_state(state, d.session_id, "paused"); });
    case RequestKind::StopSession:
      return with<RequestKind::StopSession>(
          request, [&](auto& d) { return sessions::set_session_state(state, d.session_id, "stopped"); });
    case RequestKind::ForkSession:
      return with<RequestKind::ForkSession>(request, [&](auto& d) { return sessions::fork_session(state, d); });
    case RequestKind::ExportChat:
      return with<RequestKind::ExportChat>(request, [&](auto& d) { return sessions::export_chat(state, d); });
    case RequestKind::ImportChat:
      return with<RequestKind::ImportChat>(request, [&](auto& d) { return sessions::import_chat(state, d); });
    case RequestKind::PinMessage:
      return with<RequestKind::PinMessage>(request, [&](auto& d) { return sessions::pin_message(state, d); });
    case RequestKind::UnpinMessage:
      return with<RequestKind::UnpinMessage>(request, [&](auto& d) { return sessions::unpin_message(state, d); });
    case RequestKind::GetMemories:
      return with<RequestKind::GetMemories>(request, [&](auto& d) { return memory::get_memories(state, d); });
    case RequestKind::AddMemory:
      return with<RequestKind::AddMemory>(request, [&](auto& d) { return memory::add_memory(state, d); });
    case RequestKind::ToggleMemory:
      return with<RequestKind::ToggleMemory>(request, [&](auto& d) { return memory::toggle_memory(state, d); });
    case RequestKind::DeleteMemory:
      return with<RequestKind::DeleteMemory>(request, [&](auto& d) { return memory::delete_memory(state, d); });
    case RequestKind::ExtractSessionMemories:
      return with<RequestKind::ExtractSessionMemories>(
          request, [&](auto& d) { return memory::extract_session_memories(state, d); });
    case RequestKind::GetProjectRules:
      return with<RequestKind::GetProjectRules>(request, [&](auto& d) { return memory::get_project_rules(state, d); });
    case RequestKind::SaveProjectRules:
      return with<RequestKind::SaveProjectRules>(request, [&](auto& d) { return memory::save_project_rules(state, d); });
    case RequestKind::ListCheckpoints:
      return with<RequestKind::ListCheckpoints>(request, [&](auto& d) { return cc::list_checkpoints(state, d); });
    case RequestKind::DiffCheckpoint:
      return with<RequestKind::DiffCheckpoint>(request, [&](auto& d) { return cc::diff_checkpoint(state, d); });
    case RequestKind::RevertCheckpoint:
      return with<RequestKind::RevertCheckpoint>(request, [&](auto& d) { return cc::revert_checkpoint(state, d); });
    case RequestKind::ApproveAction:
      return with<RequestKind::ApproveAction>(
          request, [&](auto& d) { return handlers::chat::answer_approval(state, d.action_id, true); });
    case RequestKind::DenyAction:
      return with<RequestKind::DenyAction>(
          request, [&](auto& d) { return handlers::chat::answer_approval(state, d.action_id, false); });
    case RequestKind::GetAutonomyMode:
      return with<RequestKind::GetAutonomyMode>(request, [&](auto& d) { return cc::get_autonomy_mode(state, d); });
    case RequestKind::SetAutonomyMode:
      return with<RequestKind::SetAutonomyMode>(request, [&](auto& d) { return cc::set_autonomy_mode(state, d); });
    case RequestKind::GetContextStatus:
      return with<RequestKind::GetContextStatus>(request, [&](auto& d) { return cc::get_context_status(state, d); });
    case RequestKind::TriggerCompaction:
      return with<RequestKind::TriggerCompaction>(request, [&](auto& d) { return cc::trigger_compaction(state, d); });
    case RequestKind::GetCacheStats:
      return with<RequestKind::GetCacheStats>(request, [&](auto& d) { return cc::get_cache_stats(state, d); });
    case RequestKind::GetKeybindings: return cc::get_keybindings(state);
    case RequestKind::SetKeybinding:
      return with<RequestKind::SetKeybinding>(request, [&](auto& d) { return cc::set_keybinding(state, d); });
    case RequestKind::ResetKeybinding:
      return with<RequestKind::ResetKeybinding>(request, [&](auto& d) { return cc::reset_keybinding(state, d); });
    case RequestKind::ResetAllKeybindings: return cc::reset_all_keybindings(state);
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
