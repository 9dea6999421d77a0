// Fork, export and import of chats, and pinned messages.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <chrono>
#include <limits>

#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/persistence/json_values.h"
#include "corvanta/text/utf8.h"
#include "sessions/sessions.h"
#include "sessions/sessions_internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sessions {
using database::ChatMessageRow;
using database::ChatSessionRow;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// Throws when no database is open, so the callers in this file invoke it inside a try block and
// answer with an error instead of letting it escape.
database::StateDatabase& state_db(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

// The cast to nanoseconds fixes the type passed on, since the tick of system_clock differs between
// standard libraries.
std::string now_text() {
  return persistence::format_utc_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// The first 8 bytes of an id, or all of it when it is shorter or byte 8
// does not start a character.
std::string short_id(const std::string& id) {
  // A byte of the form 10xxxxxx continues a UTF-8 character. With seven ASCII letters followed by
  // a two-byte character, byte 8 is such a byte, and cutting there would leave half a character in
  // the title.
  if (id.size() <= 8 || (static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return id;
  return id.substr(0, 8);
}

// The pinned ids of a settings value: a JSON array of strings, else none.
std::vector<std::string> pinned_list(const std::optional<std::string>& value) {
  if (!value) return {};
  auto doc = json::parse(*value);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> out;
  for (const json::Value& v : doc->as_array()) {
    // One element of another type voids the whole list: ["3", 4] reads as no pins, not as a list
    // with "3" in it.
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  return out;
}

// The counterpart of pinned_list: what this writes, that reads back unchanged and in the same
// order. No ids give "[]".
std::string pinned_text(const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& id : ids) w.value(id);
  w.end_array();
  return out;
}

// Changes the session's pin list in one settings transaction; `change`
// returns false to leave it as it is.
void change_pins(DaemonState& state, const std::string& session_id,
                 const std::function<bool(std::vector<std::string>&)>& change) {
  // Each session has its own setting, keyed by its id. The list is read, changed and written
  // inside the one callback, so do not load it beforehand: a change made in between would be lost.
  state_db(state).update_setting("pinned_messages:" + session_id,
                                 [&](const std::optional<std::string>& value) -> std::optional<std::string> {
                                   std::vector<std::string> ids = pinned_list(value);
                                   if (!change(ids)) return std::nullopt;
                                   return pinned_text(ids);
                                 });
}

}  // namespace

// Turns a message reference into the highest message_id to keep. For session "s1", both "s1-5" and
// "5" give 5. Text that is not entirely a number, such as "5x", or one that does not fit 64 bits,
// gives the maximum, which keeps the whole chat.
std::int64_t fork_cut(std::string_view session_id, std::string_view from_message_id) {
  constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
  std::string_view text = from_message_id;
  // The size test comes first so that indexing the byte after the prefix stays in range. The
  // prefix is removed by length and not by searching for a dash, since the session id may contain
  // dashes itself.
  if (text.size() > session_id.size() && text.substr(0, session_id.size()) == session_id &&
      text[session_id.size()] == '-')
    text.remove_prefix(session_id.size() + 1);
  bool negative = false;
  // std::from_chars accepts no plus sign, nor a minus for an unsigned type, so the sign is taken
  // off by hand.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return kAll;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Checking the end pointer rejects trailing text, which from_chars would otherwise leave unread
  // while reporting success.
  if (ec != std::errc() || end != text.data() + text.size()) return kAll;
  if (negative) {
    // The negative range reaches one further than the positive one. Its lowest value,
    // -9223372036854775808, has no positive counterpart in int64, so it is returned directly and
    // not by negation.
    if (magnitude > static_cast<std::uint64_t>(kAll) + 1) return kAll;
    return magnitude == static_cast<std::uint64_t>(kAll) + 1 ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(kAll)) return kAll;
  return static_cast<std::int64_t>(magnitude);
}

// Uses the sender's name as the heading when there is one, else the sender itself. Content is
// written as it stands, so Markdown inside a message stays Markdown. A chat without messages gives
// just the title.
std::string export_markdown(std::string_view session_id, const std::vector<ChatMessageRow>& messages) {
  std::string out = fmt::format("# Chat Export — Session {}\n\n", session_id);
  for (const auto& m : messages)
    out += fmt::format("## {}\n\n{}\n\n", m.sender_name ? *m.sender_name : m.sender, m.content);
  return out;
}

// import_chat can read this array back, but takes only content, sender and sender_name from it;
// numbers, times, thinking, token counts and tool calls do not survive the round trip.
std::string export_json(const std::vector<ChatMessageRow>& messages) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_array();
  for (const auto& m : messages) {
    w.begin_object();
    w.field("content", m.content);
    w.field("created_at", m.created_at);
    w.field("message_id", m.message_id);
    w.field("sender", m.sender);
    w.field("sender_name", m.sender_name);
    w.field("thinking", m.thinking);
    w.field("tokens_used", m.tokens_used);
    w.field("tool_calls", m.tool_calls_json);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Copies a session's messages up to a cut into a new session with the same config. The fork is
// written to two stores, first the orchestration one and then the chat database, so a failure of
// the second has to undo the first. Everything that can reject the request is checked before the
// first write.
WsResponse fork_session(DaemonState& state, const protocol::SessionIdFromMessageIdData& request) {
  std::optional<persistence::Session> source;
  try {
    source = persistence::load_orch_session(orchestration(state), request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load session: {}", e.what()), true);
  }
  if (!source) return protocol::error_response(404, fmt::format("Session {} not found", request.session_id), true);
  std::vector<ChatMessageRow> messages;
  try {
    messages = state_db(state).list_chat_messages(request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load chat messages: {}", e.what()), true);
  }
  const std::int64_t cut = fork_cut(request.session_id, request.from_message_id);
  // The cut is inclusive: with ids 1 to 5 and a cut of 3, messages 1, 2 and 3 stay.
  std::erase_if(messages, [&](const ChatMessageRow& m) { return m.message_id > cut; });
  if (messages.empty()) return protocol::error_response(400, "No messages found up to the specified message", true);

  const persistence::Session fork = new_session(source->config);
  try {
    persistence::save_orch_session(orchestration(state), fork);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to create forked session: {}", e.what()), true);
  }
  // Only the project path comes from this row, so a failure to read it does not stop the fork.
  std::optional<std::string> project_path;
  try {
    if (auto row = state_db(state).get_chat_session(request.session_id)) project_path = row->project_path;
  } catch (const std::exception&) {
    // an unreadable source row leaves the fork without a path
  }
  const std::string now = now_text();
  ChatSessionRow row{fork.id,
                     project_path,
                     "Fork of " + short_id(request.session_id),
                     source->config.model.value_or(""),
                     source->config.system_prompt,
                     0,
                     0,
                     false,
                     now,
                     now};
  // Copies are numbered afresh from 1, so kept ids 2, 5 and 9 become 1, 2 and 3. They are also
  // marked complete, as nothing will go on writing to them in the fork.
  std::int64_t n = 0;
  for (auto& m : messages) {
    m.session_id = fork.id;
    m.message_id = ++n;
    m.is_partial = false;
  }
  try {
    state_db(state).insert_chat_session_with_messages(row, messages);
  } catch (const std::exception& e) {
    // nothing of the fork may remain: its orchestration row goes too
    try {
      // A failure of the cleanup is caught here so that the reply below still reports the first
      // error and not this one.
      delete_orch_row(state, fork.id);
    } catch (const std::exception& cleanup) {
      logger().warn("Failed to remove forked session {}: {}", fork.id, cleanup.what());
    }
    return protocol::error_response(500, fmt::format("Failed to create forked session: {}", e.what()), true);
  }
  logger().info("Forked session {} from {} (copied {} messages up to message_id {})", fork.id, request.session_id,
                messages.size(), cut);
  // Announced only after both stores hold the fork, so a client that reacts by loading it finds
  // its messages.
  announce_created(state, fork);
  return WsResponse{
      {ResponseKind::SessionForked,
       protocol::SessionForkedData{request.session_id, fork.id, static_cast<std::uint32_t>(messages.size())}}};
}

// Builds the whole export as one string in the reply. The format is sent back as it was asked for,
// so "md" stays "md" and does not become "markdown".
WsResponse export_chat(DaemonState& state, const protocol::ExportChatData& request) {
  std::vector<ChatMessageRow> messages;
  bool known = true;
  try {
    messages = state_db(state).list_chat_messages(request.session_id);
    // an id nobody made is no empty chat: the export would read as one
    if (messages.empty()) known = state_db(state).get_chat_session(request.session_id).has_value();
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load chat messages: {}", e.what()), true);
  }
  if (!known) return protocol::error_response(404, fmt::format("Session {} not found", request.session_id), true);
  std::string data;
  if (request.format == "md" || request.format == "markdown") {
    data = export_markdown(request.session_id, messages);
  } else if (request.format == "json") {
    data = export_json(messages);
  } else {
    return protocol::error_response(
        400, fmt::format("Unsupported export format: {}. Use 'json' or 'markdown'.", request.format), true);
  }
  // rows kept before their values were redacted leave without them too
  data = redaction::redact_secret_values(std::move(data));
  logger().info("Exported {} messages from session {} as {}", messages.size(), request.session_id, request.format);
  return WsResponse{
      {ResponseKind::ChatExported, protocol::ChatExportedData{request.session_id, std::move(data), request.format}}};
}

// Read anew for each import. The whole value must be a positive decimal number: "5000" gives 5000,
// while "5MB", "0", "-1" or a number beyond 64 bits falls back to the default.
std::uint64_t import_max_bytes() {
  const auto text = text::utf8_env(kImportMaxBytesVariable);
  if (!text || text->empty()) return kDefaultImportMaxBytes;
  std::uint64_t n = 0;
  const auto [rest, err] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (err != std::errc{} || rest != text->data() + text->size() || n == 0) return kDefaultImportMaxBytes;
  return n;
}

namespace {

// One message of an import as read, before it becomes a row.
struct ImportedMessage {
  // Stays in place when an item has no string "sender". Items that are not objects are kept too:
  // 42 in the array becomes an empty message from "user" and counts towards the total.
  std::string sender = "user";
  std::optional<std::string> sender_name;
  std::string content;
};

// The string member `name` of an object, taken out of it; null when absent
// or not a string.
std::string* string_member(json::Value& item, std::string_view name) {
  // The pointer leads into the item's own tree, so it must be used before the item is overwritten.
  if (!item.is_object()) return nullptr;
  json::Value* v = nullptr;
  // The type is checked only after the last duplicate is chosen. With "content" given first as a
  // string and then as a number, the result is null, not the earlier string.
  for (auto& mb : item.as_object())
    if (mb.name == name) v = &mb.value;  // the last of duplicates
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Reads the array into plain records, then feeds them to the database in batches under a new
// session id. Input errors are answered with 400 before anything is written.
WsResponse import_chat(DaemonState& state, const protocol::ImportChatData& request) {
  if (request.format != "json")
    return protocol::error_response(400, fmt::format("Unsupported import format: {}. Use 'json'.", request.format),
                                    true);
  // the text is held three times over while it is read: bound it first
  const std::uint64_t max_bytes = import_max_bytes();
  if (request.data.size() > max_bytes)
    return protocol::error_response(400,
                                    fmt::format("Import too large: {} bytes, more than the limit of {} bytes ({})",
                                                request.data.size(), max_bytes, kImportMaxBytesVariable),
                                    true);
  std::vector<ImportedMessage> records;
  {
    // The inner block ends the life of the parsed tree before the rows are built, so the two are
    // not held in memory together.
    auto doc = json::parse(request.data);
    if (!doc) return protocol::error_response(400, fmt::format("Invalid JSON: {}", doc.error().to_string()), true);
    if (!doc->is_array())
      return protocol::error_response(
          400, fmt::format("Invalid JSON: {}", json::invalid_type(json::describe(*doc), "a sequence")), true);
    json::Array& items = doc->as_array();
    if (items.empty()) return protocol::error_response(400, "No messages to import", true);
    // the texts move out of the tree, which goes as soon as they are out
    records.reserve(items.size());
    for (json::Value& item : items) {
      ImportedMessage m;
      if (std::string* s = string_member(item, "sender")) m.sender = std::move(*s);
      if (std::string* s = string_member(item, "sender_name")) m.sender_name = std::move(*s);
      if (std::string* s = string_member(item, "content")) m.content = std::move(*s);
      // Frees what is left of this item at once, including members that are not imported, so
      // memory falls as the loop moves on.
      item = json::Value{};
      records.push_back(std::move(m));
    }
  }

  const std::string id = crypto::new_uuid();
  std::optional<std::string> project_path;
  // An unknown project id is no error here: the chat is imported without a path.
  for (const auto& [project_id, path] : project_paths(state))
    if (project_id == request.project_id) project_path = path;
  const std::string now = now_text();
  ChatSessionRow row{
      id,  project_path, fmt::format("Imported chat ({} messages)", records.size()), "", std::nullopt, 0, 0, false,
      now, now};
  std::size_t next = 0;
  // Hands out the next run of records on each call and an empty batch once they are used up.
  // `next` lives outside the lambda to carry the position between calls. The texts are moved out,
  // so the records can be gone through only once.
  const auto next_batch = [&] {
    std::vector<ChatMessageRow> batch;
    std::size_t bytes = 0;
    // The size is tested before a message is added, so a batch may pass the byte limit by its last
    // message. One message larger than the limit therefore still goes through instead of stalling
    // the import.
    while (next < records.size() && batch.size() < kImportBatchRows && bytes < kImportBatchBytes) {
      ImportedMessage& r = records[next];
      ChatMessageRow m;
      m.session_id = id;
      // The increment both advances the position and gives ids from 1: records[0] becomes message
      // 1.
      m.message_id = static_cast<std::int64_t>(++next);
      m.sender = std::move(r.sender);
      m.sender_name = std::move(r.sender_name);
      m.content = std::move(r.content);
      m.tool_calls_json = "";
      m.images_json = "";
      // The time of the import, as times in the imported data are not read.
      m.created_at = now_text();
      // Measured on the row, since the record's strings have already been moved from.
      bytes += m.content.size() + m.sender.size() + (m.sender_name ? m.sender_name->size() : 0);
      batch.push_back(std::move(m));
    }
    return batch;
  };
  try {
    state_db(state).insert_chat_session_in_batches(row, next_batch);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to create chat session: {}", e.what()), true);
  }
  // records.size() is still the full count here: the batches emptied the strings but removed no
  // elements.
  logger().info("Imported {} messages into new session {} for project {}", records.size(), id, request.project_id);
  return WsResponse{
      {ResponseKind::ChatImported, protocol::ChatImportedData{id, static_cast<std::uint32_t>(records.size())}}};
}

// Pinning a message twice is harmless: the second call finds the id, writes nothing and gives the
// same answer. New pins go to the end, so the list keeps the order of pinning.
WsResponse pin_message(DaemonState& state, const protocol::SessionIdMessageIdData& request) {
  try {
    change_pins(state, request.session_id, [&](std::vector<std::string>& ids) {
      if (std::find(ids.begin(), ids.end(), request.message_id) != ids.end()) return false;
      ids.push_back(request.message_id);
      return true;
    });
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save pinned messages: {}", e.what()), true);
  }
  logger().info("Pinned message {} in session {}", request.message_id, request.session_id);
  return WsResponse{
      {ResponseKind::MessagePinned, protocol::SessionIdMessageIdData{request.session_id, request.message_id}}};
}

// Removes each copy of the id. When it was not pinned, nothing is written and the reply is the
// same, so a client may repeat the request. Removing the last pin stores an empty list.
WsResponse unpin_message(DaemonState& state, const protocol::SessionIdMessageIdData& request) {
  try {
    change_pins(state, request.session_id,
                [&](std::vector<std::string>& ids) { return std::erase(ids, request.message_id) > 0; });
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save pinned messages: {}", e.what()), true);
  }
  logger().info("Unpinned message {} in session {}", request.message_id, request.session_id);
  return WsResponse{
      {ResponseKind::MessageUnpinned, protocol::SessionIdMessageIdData{request.session_id, request.message_id}}};
}

}  // namespace corvanta::daemon::sessions
