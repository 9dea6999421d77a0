/*
 * Answers two requests for a bot's past: its stored messages, from the database, and its log
 * entries, from files in the project's folder. Messages come from one query, newest first, and
 * carry the name and role the bot's row holds now. For logs the path runs from the bot's config to
 * its project and on to the log folder, whose files are read in turn, split into lines and
 * filtered until the limit is met. An unknown bot or project gives an empty log answer, while a
 * store or folder that fails to read gives an error.
 */
#include "sidekick_bots/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/bots/bot_config.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/log_entry.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/protocol/bot_info.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "sidekick_bots/bot_folder.h"
#include "sidekick_bots/store_access.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

namespace fs = std::filesystem;
using protocol::WsResponse;

constexpr std::uint64_t kDefaultMessages = 50;
constexpr std::uint64_t kDefaultLogEntries = 100;

// The name and role the bot's row holds; "" and builder when there is no
// row or its role does not read.
struct Speaker {
  std::string name;
  bots::BotRole role{bots::BotRole::Kind::Builder, {}};
};

// Starts from the fallback and overwrites only what reads, name and role independently: a row with
// a good name and a broken role gives that name with builder. Database errors pass through to the
// caller, which converts them.
Speaker speaker_of(SQLite::Database& conn, const std::string& bot_id) {
  Speaker s;
  SQLite::Statement q(conn, "SELECT name, role FROM sidekick_bots WHERE id = ?1");
  q.bind(1, bot_id);
  if (!q.executeStep()) return s;
  if (q.getColumn(0).isText()) s.name = q.getColumn(0).getString();
  if (q.getColumn(1).isText()) {
    if (auto v = json::parse(q.getColumn(1).getString()); v.ok())
      if (auto role = bots::read_bot_role(*v); role.ok()) s.role = std::move(role.value());
  }
  return s;
}

// Reads by position, so the order must match the SELECT in handle_get_bot_messages: bot id, type,
// content, metadata, time. A column that does not read gives none instead of an exception, and
// metadata that does not parse is left out of an otherwise good message.
std::optional<protocol::BotChatMessage> message_of(const SQLite::Statement& row, const Speaker& speaker) {
  try {
    protocol::BotChatMessage m;
    m.bot_id = sqlite::text(row, 0);
    m.message_type = protocol::message_type_from_column(sqlite::text(row, 1));
    m.content = sqlite::text(row, 2);
    if (auto metadata = sqlite::optional_text(row, 3)) {
      if (auto read = protocol::read_bot_message_metadata_json(*metadata); read.ok())
        m.metadata = std::move(read.value());
    }
    m.timestamp = persistence::stored_time_or_now(sqlite::text(row, 4));
    m.bot_name = speaker.name;
    m.bot_role = speaker.role;
    return m;
  } catch (const sqlite::ColumnError&) {
    return std::nullopt;
  }
}

// The level a filter names, or none (the filter is off).
std::optional<persistence::LogLevel> level_filter(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  // Case does not matter, and a name outside this list turns the filter off rather than matching
  // nothing: "WARNING" keeps warnings, "verbose" keeps every level.
  const std::string lower = text::to_lower(*level);
  if (lower == "debug") return persistence::LogLevel::Debug;
  if (lower == "info") return persistence::LogLevel::Info;
  if (lower == "warn" || lower == "warning") return persistence::LogLevel::Warn;
  if (lower == "error") return persistence::LogLevel::Error;
  return std::nullopt;
}

struct LogFile {
  std::string name;
  fs::path path;                         // for messages
  std::optional<std::int64_t> modified;  // nanoseconds since the epoch
  // Stays 0 when the status cannot be read; such a file passes the size check, and the capped read
  // decides.
  std::uintmax_t size = 0;
};

// The bot's log files, newest first; files whose time cannot be read last,
// in listing order. Throws std::system_error when the folder cannot be listed.
std::vector<LogFile> log_files_of(const files::ProjectRoot& folder, const std::string& bot_id) {
  std::vector<LogFile> files;
  std::vector<files::BeneathEntry> entries;
  try {
    entries = folder.list("");
  } catch (const std::system_error& e) {
    store::logger().warn("Failed to list log files for bot {}: {}", bot_id, e.code().message());
    throw;
  }
  // The underscore ends the id: bot b1 takes "b1_a.log" but not "b12_a.log".
  const std::string prefix = bot_id + "_";
  for (const files::BeneathEntry& entry : entries) {
    const std::string& name = entry.name;
    if (!text::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".log")) continue;
    LogFile f{name, folder.path() / name, std::nullopt, 0};
    try {
      if (const auto st = folder.status(name)) {
        // Seconds and nanoseconds become one number to compare: 2 s and 5 ns give 2000000005.
        f.modified = std::int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec;
        f.size = static_cast<std::uintmax_t>(st->st_size);
      }
    } catch (const std::exception&) {
      // a link that leads out: its read fails below
    }
    files.push_back(std::move(f));
  }
  // Two files without a time compare as equal, which keeps the ordering consistent and, as the
  // sort is stable, leaves them as listed. Times 5, none, 9 sort to 9, 5, none.
  std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  return files;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

WsResponse handle_get_bot_messages(DaemonState& state, const std::string& bot_id, std::optional<std::uint64_t> limit) {
  // The cap must come before the cast to a signed number below: a huge request could turn negative
  // there, and SQLite reads a negative LIMIT as no limit. A request without a limit gets up to 50
  // rows, and a limit of 0 gets none.
  const std::uint64_t rows_wanted = std::min(limit.value_or(kDefaultMessages), kMaxHistoryMessages);
  std::vector<protocol::BotChatMessage> messages;
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    // Declared after the connection, so the statement is destroyed first, and outside the inner
    // try, since its rows are stepped after that block.
    std::optional<SQLite::Statement> rows;
    Speaker speaker;
    try {
      speaker = speaker_of(*conn, bot_id);
      rows.emplace(*conn,
                   "SELECT bot_id, message_type, content, metadata_json, timestamp FROM sidekick_messages "
                   "WHERE bot_id = ?1 ORDER BY timestamp DESC LIMIT ?2");
      rows->bind(1, bot_id);
      rows->bind(2, static_cast<std::int64_t>(rows_wanted));
    } catch (const SQLite::Exception& e) {
      // Converted because the outer catch handles OrchError alone.
      throw persistence::error_from_sqlite(e);
    }
    messages = store::collect<protocol::BotChatMessage>(
        *rows, [&](const SQLite::Statement& row) { return message_of(row, speaker); });
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get bot messages", e);
  }
  return WsResponse{{protocol::ResponseKind::BotMessages, protocol::BotMessagesData{std::move(messages)}}};
}

WsResponse handle_get_bot_logs(DaemonState& state, const std::string& bot_id, const std::optional<std::string>& since,
                               std::optional<std::uint64_t> limit, const std::optional<std::string>& level) {
  const std::uint64_t wanted = std::min(limit.value_or(kDefaultLogEntries), kMaxLogEntries);
  std::optional<text::Timestamp> not_before;
  if (since) not_before = text::parse_rfc3339(*since);
  const auto only_level = level_filter(level);

  protocol::BotLogsData answer;
  // Moves the answer out, so it may be called only on the way out, as each use here does.
  auto answer_now = [&] { return WsResponse{{protocol::ResponseKind::BotLogs, std::move(answer)}}; };
  if (wanted == 0 || !state.orchestration_db) return answer_now();

  // what cannot be read is told: no logs would read as a bot that logged nothing
  std::optional<bots::BotConfig> config;
  try {
    config = persistence::load_bot_config(*state.orchestration_db, bot_id);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get bot logs", e);
  }
  if (!config) return answer_now();
  const auto project = lookup_project_path(state, config->project_id);
  if (!project) return answer_now();
  // the logs folder is the project's own, opened beneath it with no link on
  // the way: a cloned repository may ship it as a link to a place elsewhere
  std::optional<files::ProjectRoot> folder;
  std::vector<LogFile> files;
  try {
    // When no folder is found, `folder` stays empty and the answer is empty; one that cannot be
    // opened or listed throws and gives the 500.
    if (auto found = agent::own_folder::open(*project, ".corvanta/agents/logs")) folder.emplace(std::move(*found));
    if (folder) files = log_files_of(*folder, bot_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to get bot logs: {}", e.what()), true);
  }
  if (!folder) return answer_now();

  for (const auto& file : files) {
    // The limit counts kept entries across files: with 100 wanted and 70 from the newest file, at
    // most 30 more come from the older ones.
    if (answer.entries.size() >= wanted) break;
    if (file.size > kMaxLogFileBytes) {
      store::logger().warn("Skipping log file {} of bot {}: {} bytes, more than {}", file.path.string(), bot_id,
                           file.size, kMaxLogFileBytes);
      continue;
    }
    std::string content;
    try {
      // Capped again, as the size seen at listing may be outdated or unknown. Only the too-large
      // case is logged; other read errors skip the file silently.
      content = folder->read(file.name, kMaxLogFileBytes);
    } catch (const std::system_error& e) {
      if (e.code() == files::ReadError::too_large)
        store::logger().warn("Skipping log file {} of bot {}: {}", file.path.string(), bot_id, e.what());
      continue;
    }
    // One invalid byte sequence drops the whole file, not just its line.
    if (!text::is_valid_utf8(content)) continue;
    std::string_view rest = content;
    while (!rest.empty() && answer.entries.size() < wanted) {
      // Cuts off one line: "a\r\nb" gives "a", its carriage return removed below, then "b". A last
      // line without a newline is handled apart because npos + 1 wraps to 0, which would hand back
      // the same text again.
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (blank(line)) continue;
      auto entry = persistence::read_log_entry(line);
      // Lines skipped here or by the filters below do not count toward the limit. An entry stamped
      // exactly at the `since` time is kept.
      if (!entry.ok()) continue;
      if (only_level && entry->level != *only_level) continue;
      if (not_before && entry->timestamp < *not_before) continue;
      answer.entries.push_back(protocol::BotLogEntryWire{persistence::format_utc_time(entry->timestamp),
                                                         std::string(persistence::to_string(entry->level)),
                                                         std::move(entry->message), std::move(entry->agent_id)});
    }
  }
  return answer_now();
}

}  // namespace corvanta::daemon::sidekick_bots
