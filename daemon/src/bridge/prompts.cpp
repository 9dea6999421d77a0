// The prompt library, the plugin registry, chat folders and cowork pairing:
// each request goes to its part in prompts/ with the slot it works on.

#include <stdexcept>

#include "bridge/handlers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/prompts.h"
#include "prompts/chat_folders.h"
#include "prompts/cowork.h"
#include "prompts/plugin_registry.h"
#include "prompts/prompt_library.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
namespace p = corvanta::daemon::prompts;

namespace {

database::StateDatabase& database_of(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

}  // namespace

protocol::WsResponse handle_prompts(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::ListPrompts:
      return with<RequestKind::ListPrompts>(request, [&](const auto& d) { return state.prompt_library->list(d); });
    case RequestKind::CreatePrompt:
      return with<RequestKind::CreatePrompt>(request, [&](const auto& d) { return state.prompt_library->create(d); });
    case RequestKind::UpdatePrompt:
      return with<RequestKind::UpdatePrompt>(request, [&](const auto& d) { return state.prompt_library->update(d); });
    case RequestKind::DeletePrompt:
      return with<RequestKind::DeletePrompt>(request, [&](const auto& d) { return state.prompt_library->remove(d); });

    case RequestKind::ListPlugins: return state.plugin_registry->list();
    case RequestKind::GetPlugin:
      return with<RequestKind::GetPlugin>(request, [&](const auto& d) { return state.plugin_registry->get(d); });
    case RequestKind::InstallPlugin:
      return with<RequestKind::InstallPlugin>(request, [&](const auto& d) { return state.plugin_registry->install(d); });
    case RequestKind::UninstallPlugin:
      return with<RequestKind::UninstallPlugin>(request,
                                                [&](const auto& d) { return state.plugin_registry->uninstall(d); });
    case RequestKind::TogglePlugin:
      return with<RequestKind::TogglePlugin>(request, [&](const auto& d) { return state.plugin_registry->toggle(d); });
    case RequestKind::UpdatePluginConfig:
      return with<RequestKind::UpdatePluginConfig>(
          request, [&](const auto& d) { return state.plugin_registry->update_config(d); });
    case RequestKind::InvokePluginCommand:
      // the context reaches no command: nothing is run
      return with<RequestKind::InvokePluginCommand>(request,
                                                    [&](const auto& d) { return state.plugin_registry->invoke(d); });

    case RequestKind::ListChatFolders:
      return with<RequestKind::ListChatFolders>(
          request, [&](const auto& d) { return p::handle_list_chat_folders(database_of(state), d); });
    case RequestKind::CreateChatFolder:
      return with<RequestKind::CreateChatFolder>(
          request, [&](const auto& d) { return p::handle_create_chat_folder(database_of(state), d); });
    case RequestKind::RenameChatFolder:
      return with<RequestKind::RenameChatFolder>(
          request, [&](const auto& d) { return p::handle_rename_chat_folder(database_of(state), d); });
    case RequestKind::DeleteChatFolder:
      return with<RequestKind::DeleteChatFolder>(
          request, [&](const auto& d) { return p::handle_delete_chat_folder(database_of(state), d); });
    case RequestKind::MoveSessionToFolder:
      return with<RequestKind::MoveSessionToFolder>(
          request, [&](const auto& d) { return p::handle_move_session_to_folder(database_of(state), d); });
    case RequestKind::MoveChatFolder:
      return with<RequestKind::MoveChatFolder>(
          request, [&](const auto& d) { return p::handle_move_chat_folder(database_of(state), d); });

    // mode and prompt start nothing: a pairing is recorded, no model runs
    case RequestKind::StartCowork:
      return with<RequestKind::StartCowork>(request, [&](const auto& d) {
        return p::handle_start_cowork(database_of(state), p::effective_cowork_session(d.session_id, d.project_id),
                                      d.peer_model ? *d.peer_model : "auto");
      });
    case RequestKind::GetCoworkOutputs:
      return with<RequestKind::GetCoworkOutputs>(request, [&](const auto& d) {
        return p::handle_get_cowork_outputs(database_of(state), p::effective_cowork_session(d.session_id, d.project_id));
      });
    case RequestKind::SaveCoworkOutput:
      return with<RequestKind::SaveCoworkOutput>(
          request, [&](const auto& d) { return p::handle_save_cowork_output(database_of(state), d); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
