#pragma once
// Chat folders: the folders of every project in one list under the setting
// "chat_folders" (creation order), and the folder of each chat session under
// "session_folder_mappings". Every request reads them anew; every change is
// one read-change-write transaction, so concurrent requests keep each
// other's changes. A stored value that does not read is empty to a reading
// request and refuses a changing one (500), which leaves it untouched.

#include <map>
#include <string>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::prompts {

inline constexpr const char* kChatFoldersKey = "chat_folders";
inline constexpr const char* kSessionFolderMappingsKey = "session_folder_mappings";

// Session id to folder id.
using SessionFolderMappings = std::map<std::string, std::string>;

protocol::WsResponse handle_list_chat_folders(database::StateDatabase& db, const protocol::ProjectIdFieldsData& request);
protocol::WsResponse handle_create_chat_folder(database::StateDatabase& db,
                                               const protocol::CreateChatFolderData& request);
protocol::WsResponse handle_rename_chat_folder(database::StateDatabase& db,
                                               const protocol::RenameChatFolderData& request);
// Removes the folder and every folder below it, with their sessions' entries.
protocol::WsResponse handle_delete_chat_folder(database::StateDatabase& db, const protocol::FolderIdData& request);
// Files the session (or takes it out of its folder) and recounts every
// folder's session_count.
protocol::WsResponse handle_move_session_to_folder(database::StateDatabase& db,
                                                   const protocol::SessionIdFolderIdData& request);
// Refuses the folder itself and any folder below it as the new parent.
protocol::WsResponse handle_move_chat_folder(database::StateDatabase& db, const protocol::MoveChatFolderData& request);

// The stored values; empty when missing or unreadable.
std::vector<protocol::ChatFolder> load_chat_folders(database::StateDatabase& db);
SessionFolderMappings load_session_folder_mappings(database::StateDatabase& db);

}  // namespace corvanta::daemon::prompts
