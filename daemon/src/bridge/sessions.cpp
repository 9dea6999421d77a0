// Chat sessions, memory and checkpoints: the checkpoint, approval,
// autonomy-mode, context, compaction, cache and key-binding requests; the
// rest of the family is not built yet.

#include "bridge/handlers.h"
#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/sessions.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;
namespace cc = checkpoints_context;

namespace {

// Calls f with the request's record of kind K.
template <RequestKind K, class F>
WsResponse with(const protocol::WsRequest& request, F&& f) {
  const auto* data = protocol::record_of<K>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  return f(*data);
}

}  // namespace

WsResponse handle_sessions(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListCheckpoints:
      return with<RequestKind::ListCheckpoints>(request, [&](auto& d) { return cc::list_checkpoints(state, d); });
    case RequestKind::DiffCheckpoint:
      return with<RequestKind::DiffCheckpoint>(request, [&](auto& d) { return cc::diff_checkpoint(state, d); });
    case RequestKind::RevertCheckpoint:
      return with<RequestKind::RevertCheckpoint>(request, [&](auto& d) { return cc::revert_checkpoint(state, d); });
    case RequestKind::ApproveAction:
      return with<RequestKind::ApproveAction>(request, [&](auto& d) { return cc::approve_action(d); });
    case RequestKind::DenyAction:
      return with<RequestKind::DenyAction>(request, [&](auto& d) { return cc::deny_action(d); });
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
