// The stored conversation: history, clearing, cancelling the running turns
// of a session, and the search over every stored message.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tool_table/tool_table.h"
#include "handlers/chat/chat.h"
#include "search/handlers.h"
#include "state/chat_turns.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {

using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// Answers the requests that read, clear, cancel and search a session's chat. Rows from the
// database pass through chat_message_from_row, which also decodes their stored tool calls, before
// they go out as protocol messages. Clearing commits the row deletion first and touches the search
// index after it, while cancelling works on the running generations alone and leaves the database
// as it is. Exceptions from loading, clearing and searching are logged and turned into a 500
// answer.
spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat"); }

// The stored tool calls; none when the text does not read as a list of
// calls or the list is empty.
std::optional<std::vector<protocol::ToolCallInfo>> tool_calls(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_array() || v->as_array().empty()) return std::nullopt;
  std::vector<protocol::ToolCallInfo> out;
  for (const auto& item : v->as_array()) {
    protocol::ToolCallInfo info;
    std::string err;
    // One unreadable item discards the whole list: of three calls with a broken second one, none
    // is shown rather than two.
    if (!protocol::read_tool_call_info_data(item, info, err)) return std::nullopt;
    // told by the row as the call is read, not kept: the table may learn more
    info.hands_over = tool_table::hands_task_over(info.name) ? std::optional<bool>(true) : std::nullopt;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

protocol::ChatMessage chat_message_from_row(const database::ChatMessageRow& row) {
  protocol::ChatMessage m;
  // Message 7 of session "s1" becomes "s1-7", so the id carries the session as well as the row's
  // key.
  m.id = fmt::format("{}-{}", row.session_id, row.message_id);
  m.session_id = row.session_id;
  m.role = row.sender;
  m.content = row.content;
  m.tool_calls = tool_calls(row.tool_calls_json);
  if (auto t = protocol::parse_chat_date_time(row.created_at)) {
    m.created_at = *t;
  } else {
    // A stored time that does not parse is replaced by the current one, so such a row shows a
    // different time on each load instead of failing the history.
    m.created_at.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // The row holds a single count, which goes to the output side for "assistant" and to the input
  // side for every other sender. Zero or less sets neither, which also keeps a negative number
  // from wrapping to a huge unsigned one.
  if (row.tokens_used > 0) {
    (row.sender == "assistant" ? m.token_output : m.token_input) = static_cast<std::uint32_t>(row.tokens_used);
  }
  m.is_partial = row.is_partial;
  return m;
}

WsResponse handle_get_chat_history(database::StateDatabase& db, const std::string& session_id,
                                   std::optional<std::uint32_t> limit) {
  protocol::ChatHistoryData history;
  try {
    // only the last `limit` rows are read: a client that asks for the end of
    // a long session waits for no more
    const auto rows = db.list_chat_messages(session_id, limit);
    history.messages.reserve(rows.size());
    // The conversion sits inside the try as well, so a row that throws here fails the whole
    // request and no shortened history is sent.
    for (const auto& row : rows) history.messages.push_back(chat_message_from_row(row));
  } catch (const std::exception& e) {
    // an unread history is no empty chat: the window would show none
    lg().warn("Failed to load chat history for {}: {}", session_id, e.what());
    return protocol::error_response(500, fmt::format("Failed to load chat history: {}", e.what()), true);
  }
  return WsResponse{{ResponseKind::ChatHistory, std::move(history)}};
}

WsResponse handle_clear_chat_history(DaemonState& state, const std::string& session_id) {
  lg().info("Chat history clear requested for session {}", session_id);
  std::vector<std::int64_t> message_ids;  // they name the messages' search documents
  try {
    // one transaction: a counter left at the old count never outlives the rows
    state.state_db->transaction([&](SQLite::Database& db) {
      // Keeps the callback repeatable: were it run a second time, keys gathered by the first run
      // would not remain in the list.
      message_ids.clear();
      // The keys must be read before the DELETE below, since afterwards nothing would tell which
      // search documents belonged to the session.
      SQLite::Statement keys(db, "SELECT message_id FROM chat_messages WHERE session_id = ?1");
      keys.bind(1, session_id);
      while (keys.executeStep()) message_ids.push_back(keys.getColumn(0).getInt64());
      SQLite::Statement del(db, "DELETE FROM chat_messages WHERE session_id = ?1");
      del.bind(1, session_id);
      del.exec();
      // The session's own row stays; its message count returns to 0 and its update time moves to
      // now.
      SQLite::Statement reset(
          db, "UPDATE chat_sessions SET total_messages = 0, updated_at = datetime('now') WHERE id = ?1");
      reset.bind(1, session_id);
      reset.exec();
    });
  } catch (const std::exception& e) {
    lg().warn("Failed to clear chat history: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to clear chat history: {}", e.what()), true);
  }
  // Reached only when the transaction went through: a failed clear has returned above, so rows
  // that are still stored keep their search documents.
  search::remove_chat_documents(state.search_engine, session_id, std::move(message_ids));
  return protocol::ok_response(fmt::format("Chat history cleared for session {}", session_id));
}

WsResponse handle_cancel_chat_message(DaemonState& state, const std::string& session_id) {
  lg().info("Cancel chat generation requested for session {}", session_id);
  // Having nothing to cancel is no error: a missing generation table and a count of 0 both lead to
  // the ok answer below, which differs only in its text.
  if (state.active_generations && state.active_generations->cancel(session_id) > 0) {
    return protocol::ok_response(fmt::format("Chat generation cancelled for session {}", session_id));
  }
  return protocol::ok_response(fmt::format("No active generation for session {}", session_id));
}

WsResponse handle_search_chat_history(DaemonState& state, const std::string& query,
                                      const std::optional<std::string>& project_id, std::optional<std::uint32_t> limit) {
  // Trimming works on Unicode whitespace and so needs valid UTF-8; a query with broken bytes is
  // searched as it came.
  const std::string trimmed(text::is_valid_utf8(query) ? text::trim_unicode_whitespace(query) : query);
  // A blank query gets an empty result before the database is looked at, so it succeeds even when
  // there is none.
  if (trimmed.empty()) return WsResponse{{ResponseKind::ChatSearchResults, protocol::ChatSearchResultsData{}}};
  std::optional<std::string> project_path;
  if (project_id && state.project_registry) {
    // The registry is locked for this block only; the path is copied out as text, and the search
    // below runs without the lock.
    auto registry = state.project_registry->read();
    if (auto it = registry->projects.find(*project_id); it != registry->projects.end()) {
      project_path = text::utf8_lossy(it->second.path);
    }
  }
  // A request for 250 hits gets at most 100, one for 5 keeps 5, and a missing limit means 20.
  const std::uint32_t capped = limit ? std::min<std::uint32_t>(*limit, 100) : 20;
  if (!state.state_db) return protocol::error_response(500, "Search failed: the state database is not available", true);
  try {
    protocol::ChatSearchResultsData out;
    for (auto& hit : state.state_db->search_chat_messages(trimmed, project_path, capped)) {
      out.results.push_back({std::move(hit.session_id), std::move(hit.session_title), std::move(hit.message_id),
                             std::move(hit.snippet), std::move(hit.sender), std::move(hit.created_at)});
    }
    return WsResponse{{ResponseKind::ChatSearchResults, std::move(out)}};
  } catch (const std::exception& e) {
    lg().warn("Chat search failed: {}", e.what());
    return protocol::error_response(500, fmt::format("Search failed: {}", e.what()), true);
  }
}

}  // namespace corvanta::daemon::handlers::chat
