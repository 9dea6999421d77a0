// Context status, compaction, cache statistics and key bindings, over the
// state database's session totals, token-usage log, chat messages and
// settings.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::checkpoints_context {
using database::ChatMessageRow;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// Context window assumed when no usage log row of the session gives one.
constexpr std::uint64_t kDefaultTokenLimit = 200000;
constexpr std::size_t kKeyPointBytes = 100;
constexpr std::size_t kKeyPointLines = 10;
// The setting holds one JSON object that maps an action name to its keys. An action without a
// member there uses its built-in default.
constexpr std::string_view kKeybindingsKey = "custom_keybindings";

spdlog::logger& logger() {
  // A function-local static, so the logger is looked up once, at the first call, and not during
  // static initialization.
  static auto& lg = log::logger("corvanta_daemon::checkpoints_context");
  return lg;
}

// Throws instead of returning null. The key-binding functions call it inside a try and turn the
// exception into an answer; context_status and get_cache_stats call it outside theirs, so there it
// reaches the caller.
database::StateDatabase& state_db(DaemonState& state) {
  if (!state.state_db) throw std::runtime_error("the state database is not open");
  return *state.state_db;
}

// Without an event bus the event is dropped and the request still gets its answer.
void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

// --- context status ---

protocol::ContextStatusData context_status(DaemonState& state, const std::string& session_id) {
  auto& db = state_db(state);
  protocol::ContextStatusData status;
  status.session_id = session_id;
  std::uint64_t tokens = 0;
  bool messages_counted = false;
  try {
    if (auto totals = db.get_session_token_totals(session_id)) {
      // A negative stored total counts as 0; casting it directly to unsigned would give a huge
      // token count.
      tokens = totals->total_tokens > 0 ? static_cast<std::uint64_t>(totals->total_tokens) : 0;
      // A stored total of 0 messages leaves messages_counted false, so the message rows are
      // counted instead.
      if (totals->total_messages > 0) {
        status.messages_total = count32(static_cast<std::size_t>(totals->total_messages));
        messages_counted = true;
      }
    }
  } catch (const std::exception& e) {
    logger().warn("Failed to get session context stats: {}", e.what());
  }
  // the messages are read once, for the count and for the estimate
  std::optional<std::vector<ChatMessageRow>> messages;
  // Loads on first use, so a session with both totals stored never reads its messages. A failed
  // load leaves an empty list in place: it is not tried again, and the count and the estimate both
  // come out as 0.
  auto load_messages = [&]() -> const std::vector<ChatMessageRow>* {
    if (!messages) {
      try {
        messages = db.list_chat_messages(session_id);
      } catch (const std::exception&) {
        messages.emplace();
      }
    }
    return &*messages;
  };
  if (!messages_counted) status.messages_total = count32(load_messages()->size());
  // No usable total: estimate one token per four bytes of content. Messages of 7 and 9 bytes give
  // 1 + 2 = 3.
  if (tokens < 1) {
    // each message's estimate rounds down by itself
    for (const auto& m : *load_messages()) tokens += m.content.size() / 4;
  }
  status.tokens_used = tokens;
  status.token_limit = kDefaultTokenLimit;
  try {
    for (const auto& row : db.list_token_usage_logs(session_id))
      if (row.context_window_size) {
        // The first row that has a window size decides, in the order the database returns them. A
        // negative size becomes 0, which the percentage below treats as its own case.
        status.token_limit = static_cast<std::uint64_t>(std::max<std::int32_t>(*row.context_window_size, 0));
        break;
      }
  } catch (const std::exception&) {
  }
  // A limit of 0 gives 0.0 and avoids a division by zero. The result is not capped: 50000 of
  // 200000 tokens is 25.0, 300000 of 200000 is 150.0.
  status.percentage =
      status.token_limit == 0 ? 0.0 : static_cast<double>(tokens) / static_cast<double>(status.token_limit) * 100.0;
  return status;
}

WsResponse get_context_status(DaemonState& state, const protocol::SessionIdData& request) {
  return WsResponse{{ResponseKind::ContextStatusResult,
                     protocol::ContextStatusResultData{context_status(state, request.session_id)}}};
}

std::vector<std::string> compaction_key_points(std::span<const ChatMessageRow> messages, std::size_t compacted,
                                               std::size_t max_lines) {
  std::vector<std::string> lines;
  // `compacted` may exceed the number of messages; the smaller of the two bounds the scan.
  // Messages skipped for their sender use up none of max_lines.
  for (std::size_t i = 0; i < std::min(compacted, messages.size()) && lines.size() < max_lines; ++i) {
    const auto& m = messages[i];
    if (m.sender != "user" && m.sender != "assistant") continue;
    std::string_view cut = text::utf8_prefix(m.content, kKeyPointBytes);
    // A prefix shorter than the content means something was cut. Content of exactly 100 bytes
    // therefore gets no "...".
    lines.push_back(fmt::format("[{}] {}{}", m.sender, cut, cut.size() < m.content.size() ? "..." : ""));
  }
  return lines;
}

// The stored messages stay as they are: the plan of a compaction is logged
// and the events and the answer report that nothing was compacted.
WsResponse trigger_compaction(DaemonState& state, const protocol::SessionIdData& request) {
  // Taken before anything is published, because both events report this token count.
  const auto status = context_status(state, request.session_id);
  const std::uint64_t before = status.tokens_used;
  publish(state, protocol::WsEvent{{protocol::EventKind::CompactionTriggered,
                                    protocol::CompactionTriggeredData{request.session_id, "auto_threshold", before,
                                                                      status.token_limit}}});
  std::vector<ChatMessageRow> messages;
  try {
    messages = state_db(state).list_chat_messages(request.session_id);
  } catch (const std::exception& e) {
    logger().error("Failed to load messages for compaction: {}", e.what());
    return protocol::error_response(500, fmt::format("Compaction failed: {}", e.what()), true);
  }
  const std::size_t n = messages.size();
  // A quarter of the messages, but at least two, would stay, counted from the end of the list.
  // With 20 messages 5 stay and 15 are planned; with 5 messages 2 stay and 3 are planned.
  const std::size_t kept = std::max<std::size_t>(n / 4, 2);
  // The comparison keeps the unsigned subtraction from wrapping: a session with 1 message has kept
  // = 2 and plans 0.
  const std::size_t planned = n > kept ? n - kept : 0;
  if (planned > 0) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < planned; ++i) bytes += messages[i].content.size();
    // Bytes are summed first and divided once, so this figure can exceed the per-message estimate
    // of context_status: 7 and 9 bytes give 4 here, 3 there.
    const std::uint64_t freed = bytes / 4;
    const auto points = compaction_key_points(messages, planned, kKeyPointLines);
    // The summary is built for its size in the log line; its text is neither stored nor sent.
    const std::string summary =
        fmt::format("[Context Compaction] {} messages compacted. Key points:\n{}", planned, fmt::join(points, "\n"));
    logger().info("Compaction of session {} not applied: {} messages, ~{} tokens, a summary of {} bytes",
                  request.session_id, planned, freed, summary.size());
  }
  // The same token count is passed twice, as the figure before and after, with 0 messages
  // compacted.
  publish(state, protocol::WsEvent{{protocol::EventKind::CompactionCompleted,
                                    protocol::CompactionCompletedData{request.session_id, before, before, 0}}});
  return protocol::ok_response("Compacted 0 messages, freed ~0 tokens");
}

WsResponse get_cache_stats(DaemonState& state, const protocol::SessionIdFieldsData& request) {
  // Stays 0 when the request names no session or when neither source below yields a count.
  std::uint64_t requests = 0;
  if (request.session_id) {
    auto& db = state_db(state);
    try {
      if (auto totals = db.get_session_token_totals(*request.session_id); totals && totals->request_count >= 1)
        requests = static_cast<std::uint64_t>(totals->request_count);
    } catch (const std::exception&) {
    }
    // No usable count in the totals, or reading them failed: each row of the usage log counts as
    // one request.
    if (requests == 0) {
      try {
        requests = db.list_token_usage_logs(*request.session_id).size();
      } catch (const std::exception&) {
      }
    }
  }
  protocol::CacheStatsData stats;
  stats.total_requests = requests;
  stats.cache_misses = requests;
  return WsResponse{{ResponseKind::CacheStatsResult, protocol::CacheStatsResultData{stats}}};
}

// --- key bindings ---

namespace {

using CustomKeys = std::map<std::string, std::string, std::less<>>;

// Built on the first call and kept until the program ends, so the span from default_keybindings
// stays valid. Initialization of the static is thread-safe.
const std::array<protocol::KeyBinding, 12>& builtin() {
  static const std::array<protocol::KeyBinding, 12> table = [] {
    struct Row {
      const char *action, *keys, *category, *description;
    };
    // The number of rows must match the 12 in the array types: the loop below copies t.size()
    // rows. Each row's keys fill both the current and the default keys of its binding.
    constexpr Row rows[] = {
        {"newChat", "Ctrl+N", "Chat", "Start a new chat session"},
        {"sendMessage", "Enter", "Chat", "Send the current message"},
        {"newLine", "Shift+Enter", "Chat", "Insert a new line in the message"},
        {"toggleSidebar", "Ctrl+B", "Navigation", "Toggle the sidebar"},
        {"commandPalette", "Ctrl+K", "Navigation", "Open the command palette"},
        {"settings", "Ctrl+,", "Navigation", "Open settings"},
        {"focusChat", "Ctrl+L", "Chat", "Focus the chat input"},
        {"stopGeneration", "Escape", "Chat", "Stop the current AI generation"},
        {"searchMessages", "Ctrl+F", "Chat", "Search within chat messages"},
        {"switchProject", "Ctrl+P", "Navigation", "Switch between open projects"},
        {"closeTab", "Ctrl+W", "Navigation", "Close the current tab"},
        {"copyLastResponse", "Ctrl+Shift+C", "Chat", "Copy the last AI response"},
    };
    std::array<protocol::KeyBinding, 12> t;
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i] = protocol::KeyBinding{rows[i].action,   rows[i].keys,        rows[i].keys,
                                  rows[i].category, rows[i].description, false};
    return t;
  }();
  return table;
}

// The stored map: none stored is empty; text that is not an object of
// strings is an error, so that no change overwrites it.
std::optional<CustomKeys> parse_custom(const std::optional<std::string>& text, std::string& why) {
  CustomKeys keys;
  // An absent setting returns an empty map, which is a success. Failure is nullopt, with the
  // reason in `why`; callers must tell the two apart.
  if (!text) return keys;
  auto value = json::parse(*text);
  if (!value) {
    why = value.error().message;
    return std::nullopt;
  }
  if (!value->is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  for (const auto& m : value->as_object()) {
    if (!m.value.is_string()) {
      why = fmt::format("the keys of `{}` are not a string", m.name);
      return std::nullopt;
    }
    // Assignment lets a later member replace an earlier one of the same name.
    keys[m.name] = m.value.as_string();
  }
  return keys;
}

// The inverse of parse_custom. The map iterates in sorted order, so equal bindings always give the
// same member order.
std::string write_custom(const CustomKeys& keys) {
  json::Object o;
  for (const auto& [action, chord] : keys) o.push_back({action, json::Value(chord)});
  return json::to_string(json::Value(std::move(o)));
}

// Reads, changes and writes the map in one transaction of the state
// database, so concurrent changes never lose each other. `change` returns
// the answer and leaves the map changed, or returns an answer with no
// change to store.
WsResponse change_custom(DaemonState& state,
                         const std::function<std::optional<WsResponse>(CustomKeys&)>& change_or_refuse,
                         WsResponse success) {
  // Carries an answer out of the callback, whose own return value can only say what to store. It
  // stays empty when the map was written.
  std::optional<WsResponse> refused;
  try {
    state_db(state).update_setting(
        kKeybindingsKey, [&](const std::optional<std::string>& text) -> std::optional<std::string> {
          std::string why;
          auto keys = parse_custom(text, why);
          if (!keys) {
            refused = protocol::error_response(500, fmt::format("Stored key bindings cannot be read: {}", why), true);
            return std::nullopt;
          }
          // A refusal, such as a key conflict, returns nullopt so that the stored text is left
          // alone.
          refused = change_or_refuse(*keys);
          if (refused) return std::nullopt;
          return write_custom(*keys);
        });
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save key bindings: {}", e.what()), true);
  }
  // `success` was prepared by the caller beforehand; it is given only once the update has returned
  // without an exception.
  return refused ? std::move(*refused) : std::move(success);
}

}  // namespace

std::span<const protocol::KeyBinding> default_keybindings() { return builtin(); }

WsResponse get_keybindings(DaemonState& state) {
  std::string why;
  std::optional<CustomKeys> custom;
  try {
    // Reading is more lenient than changing: where change_custom refuses with a 500, this falls
    // back to the defaults, so the client still gets a full list.
    custom = parse_custom(state_db(state).get_setting(kKeybindingsKey), why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!custom) {
    logger().warn("Stored key bindings cannot be read, listing the defaults: {}", why);
    custom.emplace();
  }
  protocol::KeybindingListData list;
  list.bindings.assign(builtin().begin(), builtin().end());
  // The loop runs over the built-in table, so a stored entry for some other action name is not
  // listed.
  for (auto& b : list.bindings)
    if (auto it = custom->find(b.action); it != custom->end()) {
      b.keys = it->second;
      // Set for every stored entry, even one whose keys equal the default.
      b.is_custom = true;
    }
  return WsResponse{{ResponseKind::KeybindingList, std::move(list)}};
}

WsResponse set_keybinding(DaemonState& state, const protocol::ActionKeysData& request) {
  return change_custom(
      state,
      [&](CustomKeys& keys) -> std::optional<WsResponse> {
        // the first other built-in action whose keys in force are the same text
        for (const auto& row : builtin()) {
          // The action's own row is skipped, so setting it to the keys it already has is no
          // conflict.
          if (row.action == request.action) continue;
          auto it = keys.find(row.action);
          // Custom keys hide the default: once newChat is moved to Ctrl+J, Ctrl+N is free for
          // another action. The comparison is by exact text, so "ctrl+n" and "Ctrl+N" count as
          // different.
          const std::string& in_force = it != keys.end() ? it->second : row.default_keys;
          if (in_force == request.keys)
            return WsResponse{{ResponseKind::KeybindingConflict,
                               protocol::KeybindingConflictData{request.action, row.action, request.keys}}};
        }
        // Reached only when no other built-in action holds these keys. The check and the write
        // share one transaction, so no other change can take the keys in between.
        keys[request.action] = request.keys;
        return std::nullopt;
      },
      WsResponse{{ResponseKind::KeybindingSet, protocol::ActionKeysData{request.action, request.keys}}});
}

WsResponse reset_keybinding(DaemonState& state, const protocol::ActionData& request) {
  return change_custom(
      state,
      [&](CustomKeys& keys) -> std::optional<WsResponse> {
        // With its entry gone the action uses its default again. Erasing an absent entry does
        // nothing, and the answer is still a success.
        keys.erase(request.action);
        return std::nullopt;
      },
      WsResponse{{ResponseKind::KeybindingReset, protocol::ActionData{request.action}}});
}

// Replaces whatever is stored, also a value that does not read: that is
// how a user recovers from a damaged setting.
WsResponse reset_all_keybindings(DaemonState& state) {
  try {
    // Bypasses change_custom, which would refuse a value it cannot parse. An empty object reads
    // back as no custom keys.
    state_db(state).set_setting(kKeybindingsKey, "{}");
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save key bindings: {}", e.what()), true);
  }
  return WsResponse{{ResponseKind::KeybindingsResetAll, {}}};
}

}  // namespace corvanta::daemon::checkpoints_context
