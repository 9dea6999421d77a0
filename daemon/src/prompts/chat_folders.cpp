/*
 * Turns each chat folder request into a change function and runs it between reading a stored JSON
 * text and writing it back. The two transaction helpers do that shared work: they decode the
 * values, let the change function edit local copies, then either write the result or pass on a
 * refusal. Requests that touch only folders use the helper for one setting; those that also touch
 * session entries use the helper for two, so that both values move together. Listing takes no
 * transaction and filters a fresh copy.
 */
#include "prompts/chat_folders.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "prompts/clock_texts.h"
#include "prompts/settings_values.h"

namespace corvanta::daemon::prompts {

namespace {

using protocol::ChatFolder;
using protocol::ResponseKind;
using protocol::WsResponse;
using Folders = std::vector<ChatFolder>;

bool read_folders(const std::optional<std::string>& stored, Folders& out, std::string& err) {
  return read_record_list<ChatFolder>(stored, protocol::read_chat_folder_data, out, err);
}

std::string write_folders(const Folders& list) {
  return write_record_list(list, protocol::write_chat_folder_data_object);
}

// An object of strings; a session named twice keeps its last folder.
bool read_mappings(const std::optional<std::string>& stored, SessionFolderMappings& out, std::string& err) {
  // Cleared before the missing-value test, so an absent setting gives success with an empty map
  // even when the caller passes a used one.
  out.clear();
  if (!stored) return true;
  auto doc = json::parse(*stored);
  if (!doc) {
    err = doc.error().to_string();
    return false;
  }
  if (!doc.value().is_object()) {
    err = json::fields::invalid_type(doc.value(), "a map");
    return false;
  }
  for (const json::Member& m : doc.value().as_object()) {
    if (!m.value.is_string()) {
      err = json::fields::field_invalid_type(m.value, "a string");
      // Entries before the bad one are already in the map; dropping them keeps a caller from
      // seeing half of the stored value.
      out.clear();
      return false;
    }
    out[m.name] = m.value.as_string();
  }
  return true;
}

std::string write_mappings(const SessionFolderMappings& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The map iterates in session id order, so equal maps give the same text whatever order the
  // sessions were filed in.
  for (const auto& [session, folder] : map) w.key(session).value(folder);
  w.end_object();
  return out;
}

WsResponse not_found(const std::string& folder_id) {
  return protocol::error_response(404, fmt::format("Chat folder '{}' not found", folder_id), true);
}

WsResponse folder_id_response(ResponseKind kind, std::string folder_id) {
  return WsResponse{{kind, protocol::FolderIdData{std::move(folder_id)}}};
}

Folders::iterator find_folder(Folders& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const ChatFolder& f) { return f.id == id; });
}

// Changes the folder list in one transaction. `change` returns an answer to
// refuse with (nothing is written), or none to write the changed list.
WsResponse change_folders(database::StateDatabase& db, const std::function<std::optional<WsResponse>(Folders&)>& change,
                          WsResponse ok) {
  // Set inside the callback and read after it, because the callback's own return value can only
  // say "write this" or "write nothing", not why.
  std::optional<WsResponse> refused;
  try {
    db.update_setting(kChatFoldersKey, [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
      Folders list;
      std::string why;
      if (!read_folders(stored, list, why)) {
        refused = unreadable_setting(kChatFoldersKey, why);
        return std::nullopt;
      }
      // The change function works on a local list, so it may refuse after editing it: the edits
      // are dropped with the list and the stored text stays.
      refused = change(list);
      if (refused) return std::nullopt;
      return write_folders(list);
    });
  } catch (const std::exception& e) {
    // A throw wins over both other answers, so the prepared `ok` never goes out for a change that
    // failed to save.
    return failed_save(kChatFoldersKey, e.what());
  }
  return refused ? std::move(*refused) : std::move(ok);
}

// Both values in one transaction, for the requests that change a folder and
// the sessions filed in it together.
WsResponse change_folders_and_mappings(
    database::StateDatabase& db,
    const std::function<std::optional<WsResponse>(Folders&, SessionFolderMappings&)>& change, WsResponse ok) {
  std::optional<WsResponse> refused;
  try {
    // The values arrive in the order of the keys: v[0] is the folder list and v[1] the session
    // entries. Changing the key order means changing the indexes below as well.
    db.update_settings({kChatFoldersKey, kSessionFolderMappingsKey}, [&](std::vector<std::optional<std::string>>& v) {
      Folders list;
      SessionFolderMappings map;
      std::string why;
      if (!read_folders(v[0], list, why)) {
        refused = unreadable_setting(kChatFoldersKey, why);
        return false;
      }
      if (!read_mappings(v[1], map, why)) {
        refused = unreadable_setting(kSessionFolderMappingsKey, why);
        return false;
      }
      refused = change(list, map);
      if (refused) return false;
      // Both texts are written even when the change touched one of them; the other is its decoded
      // value encoded again.
      v[0] = write_folders(list);
      v[1] = write_mappings(map);
      return true;
    });
  } catch (const database::SettingWriteError& e) {
    // This handler stands before the general one because its error knows which of the two keys
    // failed. Any other exception carries no key, and the answer then names the folder list.
    return failed_save(e.key(), e.what());
  } catch (const std::exception& e) {
    return failed_save(kChatFoldersKey, e.what());
  }
  return refused ? std::move(*refused) : std::move(ok);
}

}  // namespace

std::vector<ChatFolder> load_chat_folders(database::StateDatabase& db) {
  Folders list;
  std::string why;
  try {
    // A false return and an exception both fall through to the empty result below; `why` is
    // dropped, since a reading caller has no way to receive it.
    if (read_folders(db.get_setting(kChatFoldersKey), list, why)) return list;
  } catch (const std::exception&) {
  }
  return {};
}

SessionFolderMappings load_session_folder_mappings(database::StateDatabase& db) {
  SessionFolderMappings map;
  std::string why;
  try {
    if (read_mappings(db.get_setting(kSessionFolderMappingsKey), map, why)) return map;
  } catch (const std::exception&) {
  }
  return {};
}

WsResponse handle_list_chat_folders(database::StateDatabase& db, const protocol::ProjectIdFieldsData& request) {
  Folders list = load_chat_folders(db);
  // The stored list holds the folders of all projects, so the others are removed from this copy
  // only. An unreadable setting gives an empty answer here, not an error.
  std::erase_if(list, [&](const ChatFolder& f) { return f.project_id != request.project_id; });
  return WsResponse{{ResponseKind::ChatFolderList, protocol::ChatFolderListData{std::move(list)}}};
}

WsResponse handle_create_chat_folder(database::StateDatabase& db, const protocol::CreateChatFolderData& request) {
  // Built before the transaction, because the success answer is made as an argument of
  // change_folders and needs the id by then. The new folder goes to the end of the list, which
  // keeps creation order.
  ChatFolder folder{
      "folder-" + crypto::new_uuid(), request.project_id, request.name, request.parent_id, 0, plus_zero_now()};
  const std::string id = folder.id;
  return change_folders(
      db,
      [&](Folders& list) -> std::optional<WsResponse> {
        list.push_back(folder);
        return std::nullopt;
      },
      folder_id_response(ResponseKind::ChatFolderCreated, id));
}

WsResponse handle_rename_chat_folder(database::StateDatabase& db, const protocol::RenameChatFolderData& request) {
  return change_folders(
      db,
      [&](Folders& list) -> std::optional<WsResponse> {
        auto it = find_folder(list, request.folder_id);
        // Refusing here leaves the setting unwritten, so renaming an unknown id has no effect on
        // the stored text.
        if (it == list.end()) return not_found(request.folder_id);
        it->name = request.name;
        return std::nullopt;
      },
      folder_id_response(ResponseKind::ChatFolderRenamed, request.folder_id));
}

WsResponse handle_move_chat_folder(database::StateDatabase& db, const protocol::MoveChatFolderData& request) {
  return change_folders(
      db,
      [&](Folders& list) -> std::optional<WsResponse> {
        auto it = find_folder(list, request.folder_id);
        if (it == list.end()) return not_found(request.folder_id);
        // Without a parent the folder moves to the top level, where no circle can arise, so the
        // walk is skipped.
        if (request.parent_id) {
          // up from the new parent: meeting the folder means the parent lies
          // below it, and the links would go round in a circle
          std::set<std::string> seen;
          // With A above B above C, moving A under C walks C, B, A and is refused at A. Moving C
          // under A walks only A, finds no further parent and is allowed. Naming the folder as its
          // own parent is refused on the first step.
          std::optional<std::string> up = request.parent_id;
          // `seen` ends the walk if the stored links already form a circle: with X and Y as each
          // other's parent it visits X, then Y, and stops when X comes up again. Without it the
          // loop would run forever inside the transaction.
          while (up && seen.insert(*up).second) {
            if (*up == request.folder_id)
              return protocol::error_response(400, "Cannot move a folder into itself", true);
            // A parent id with no entry in the list ends the chain; nothing above it can be known,
            // so the folder cannot be met there.
            auto parent = find_folder(list, *up);
            if (parent == list.end()) break;
            up = parent->parent_id;
          }
        }
        // Assigned after the walk, so the chain is checked against the links as stored. The
        // iterator is still valid because the walk only reads the list.
        it->parent_id = request.parent_id;
        return std::nullopt;
      },
      folder_id_response(ResponseKind::ChatFolderMoved, request.folder_id));
}

WsResponse handle_delete_chat_folder(database::StateDatabase& db, const protocol::FolderIdData& request) {
  return change_folders_and_mappings(
      db,
      [&](Folders& list, SessionFolderMappings& map) -> std::optional<WsResponse> {
        // the folder and every folder below it, following parent links
        std::unordered_multimap<std::string, std::string> children;
        // Folders store only their parent, so the links are turned round once here; otherwise each
        // step down would search the whole list. Top-level folders are nobody's child and get no
        // entry.
        for (const ChatFolder& f : list) {
          if (f.parent_id) children.emplace(*f.parent_id, f.id);
        }
        std::set<std::string> doomed{request.folder_id};
        // With F1 above F2 above F3, deleting F2 marks F2, then F3, and leaves F1.
        std::deque<std::string> queue{request.folder_id};
        while (!queue.empty()) {
          // Moved out before pop_front, which destroys the element that front() refers to.
          const std::string id = std::move(queue.front());
          queue.pop_front();
          auto [from, to] = children.equal_range(id);
          for (auto c = from; c != to; ++c) {
            // Only an id marked for the first time is queued, so the loop ends even when the
            // stored parent links run in a circle.
            if (doomed.insert(c->second).second) queue.push_back(c->second);
          }
        }
        // The count covers every marked folder, so zero means that neither the requested id nor
        // anything below it was in the list.
        const auto removed = std::erase_if(list, [&](const ChatFolder& f) { return doomed.contains(f.id); });
        if (removed == 0) return not_found(request.folder_id);
        // The folders that stay need no recount: a session maps to one folder, and the entries
        // removed here all pointed at deleted ones.
        std::erase_if(map, [&](const auto& entry) { return doomed.contains(entry.second); });
        return std::nullopt;
      },
      folder_id_response(ResponseKind::ChatFolderDeleted, request.folder_id));
}

WsResponse handle_move_session_to_folder(database::StateDatabase& db, const protocol::SessionIdFolderIdData& request) {
  return change_folders_and_mappings(
      db,
      [&](Folders& list, SessionFolderMappings& map) -> std::optional<WsResponse> {
        if (request.folder_id) {
          if (find_folder(list, *request.folder_id) == list.end()) return not_found(*request.folder_id);
          // Assignment replaces an earlier entry, so a session is in at most one folder. The
          // folder is looked up first, which keeps entries from being made for ids that do not
          // exist.
          map[request.session_id] = *request.folder_id;
        } else {
          // Erasing a session that is in no folder does nothing and still answers as moved.
          map.erase(request.session_id);
        }
        // every folder of every project, from the map as it now stands
        std::unordered_map<std::string_view, std::uint32_t> counts;
        for (const auto& [session, folder] : map) ++counts[folder];
        for (ChatFolder& f : list) {
          auto c = counts.find(f.id);
          f.session_count = c == counts.end() ? 0 : c->second;
        }
        return std::nullopt;
      },
      WsResponse{{ResponseKind::SessionMoved, protocol::SessionIdFolderIdData{request.session_id, request.folder_id}}});
}

}  // namespace corvanta::daemon::prompts
