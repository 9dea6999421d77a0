/*
 * Manages bot definitions from creation to deletion. The database row is the authority:
 * config.json, the schedule, the search documents and the status events are brought in line only
 * after the row has been written or removed. Client mistakes travel as a thrown Refused and become
 * a 400 answer, store errors become failure answers, and trouble with a bot's folder is only
 * logged. Deletion holds the bot's session lock throughout, and an update does its read and write
 * in one transaction.
 */
#include "sidekick_bots/definitions.h"
#include "sidekick_bots/sessions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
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
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/protocol/bot_info.h"
#include "corvanta/protocol/families.h"
#include "corvanta/text/unicode_case.h"
#include "events/event_bus.h"
#include "search/engine.h"
#include "sidekick_bots/bot_folder.h"
#include "sidekick_bots/schedules.h"
#include "sidekick_bots/store_access.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

namespace fs = std::filesystem;
using protocol::WsResponse;

void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

void status_changed(DaemonState& state, const std::string& bot_id, const std::string& project_id,
                    std::string old_status, std::string new_status) {
  publish(state, protocol::WsEvent{{protocol::EventKind::BotStatusChanged,
                                    protocol::BotStatusChangedData{bot_id, project_id, std::move(old_status),
                                                                   std::move(new_status)}}});
}

// The status as events name it: its stored word without the quotes.
std::string status_word(bots::BotStatus status) {
  std::string quoted;
  bots::write_bot_status(quoted, status);
  // Cuts the first and last character, which are the quotes: a stored "paused" is 8 characters
  // long, and substr(1, 6) leaves paused. It relies on the writer giving at least the two quotes.
  return quoted.substr(1, quoted.size() - 2);
}

WsResponse bot_not_found(const std::string& bot_id) {
  return protocol::error_response(404, fmt::format("Bot not found: {}", bot_id), false);
}

protocol::BotInfo info_of(DaemonState& state, const bots::BotConfig& config) {
  return protocol::bot_info_from_config(config, std::nullopt, bot_has_secrets(state, config.id));
}

// The project's bots that hold a secret of their own, in one query for a
// whole listing; none when that cannot be told.
std::set<std::string> bots_with_secrets(DaemonState& state, const std::string& project_id) {
  std::set<std::string> ids;
  // A failure here must not fail the listing, which can do without the secrets flag, so each
  // standard exception is caught and logged at debug level.
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    SQLite::Statement q(*conn,
                        "SELECT DISTINCT bot_id FROM sidekick_secrets WHERE bot_id IN "
                        "(SELECT id FROM sidekick_bots WHERE project_id = ?1)");
    q.bind(1, project_id);
    while (q.executeStep()) ids.insert(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    store::logger().debug("Could not tell which bots of project {} have secrets: {}", project_id, e.what());
    // Drops the ids gathered before the failure; otherwise some bots would show their secrets and
    // others not, depending on where the query stopped.
    ids.clear();
  }
  return ids;
}

// An automatic start after creation is a start request's: its refusal is
// logged, the bot stays created.
std::optional<WsResponse> start_session_after_creation(DaemonState& state, const std::string& bot_id) {
  // A returned response is a refusal, and no value means the start went through. The missing
  // registry is therefore reported as a response too and takes the same path in the caller.
  if (!state.bot_sessions) return protocol::not_available_response(protocol::RequestKind::StartBot);
  return start_bot_session(state, bot_id);
}

// The role names a client may give in any case; anything else is a custom
// role holding the lower-cased text.
bots::BotRole role_of(const std::string& given) {
  static constexpr std::pair<std::string_view, bots::BotRole::Kind> kRoles[] = {
      {"storyteller", bots::BotRole::Kind::Storyteller}, {"builder", bots::BotRole::Kind::Builder},
      {"launcher", bots::BotRole::Kind::Launcher},       {"marketing", bots::BotRole::Kind::Marketing},
      {"community", bots::BotRole::Kind::Community},     {"monitor", bots::BotRole::Kind::Monitor},
      {"analyst", bots::BotRole::Kind::Analyst},
  };
  // Lowering comes first, so "Builder" and "BUILDER" both find the builder entry. "Poet" finds
  // none and becomes a custom role with the text "poet", so the client's capitals are lost.
  std::string lower = text::to_lower(given);
  for (const auto& [name, kind] : kRoles)
    if (lower == name) return bots::BotRole{kind, {}};
  return bots::BotRole{bots::BotRole::Kind::Custom, std::move(lower)};
}

// Text that names neither of the two other levels falls back to Process without a refusal, unlike
// the policies, where a value that does not read rejects the bot.
bots::CageLevel cage_of(const std::string& given) {
  const std::string lower = text::to_lower(given);
  if (lower == "wasm") return bots::CageLevel::Wasm;
  if (lower == "container") return bots::CageLevel::Container;
  return bots::CageLevel::Process;
}

// A new bot's definition before the request's members are applied.
bots::BotConfig initial_config(const protocol::BotConfigWire& wire) {
  bots::BotConfig c;
  c.id = wire.id;
  c.project_id = wire.project_id;
  c.name = wire.name;
  c.role = role_of(wire.role);
  c.created_at = persistence::utc_now();
  // The clock is read a second time, so updated_at can be a moment later than created_at on a new
  // bot.
  c.updated_at = persistence::utc_now();
  c.status = bots::BotStatus::Configured;
  c.cage_level = bots::CageLevel::Process;
  // This policy and the two values after it are filled by position. Their order must follow the
  // member order of the structs; swapping two members of the same type there would change these
  // defaults without a compile error.
  c.network_policy = {bots::NetworkMode::DenyAll, {}, {}, false, 10};
  c.filesystem_policy = {bots::FilesystemMode::ReadOnly,
                         {},
                         {},
                         {".env*", "*.key", "*.pem", "*.p12", "*.pfx", "id_rsa*", "*.secret"},
                         10485760,
                         100};
  c.resource_limits = {512, 25, std::nullopt, 1000, 60};
  c.auto_start = false;
  c.context_budget_tokens = 2000;
  c.context_sources = {bots::ContextSource{bots::ContextSource::Kind::RecentCommits, 10, 0, {}},
                       bots::ContextSource{bots::ContextSource::Kind::ActiveTasks, 0, 0, {}}};
  c.total_cost_usd = 0.0;
  c.total_tokens_used = 0;
  return c;
}

// A refusal of the client's definition: 400, not recoverable.
struct Refused {
  // Text of the 400 answer. The type does not derive from std::exception, so a handler for
  // standard exceptions does not catch it; code that calls apply_given or patched has to catch
  // Refused by name.
  std::string message;
};

// Reads a given policy or limits value; a value that does not read refuses
// the bot rather than leaving it with a default the client did not ask for.
template <class T, class Read>
void apply_given(const std::optional<json::Value>& given, std::string_view member, Read read, T& into) {
  // An absent member and a JSON null both mean "not given" and keep the default already in the
  // target.
  if (!given || given->is_null()) return;
  auto value = read(*given);
  if (!value.ok()) throw Refused{fmt::format("Invalid bot config: {}: {}", member, value.error().to_string())};
  // Replaces the whole policy or limits value; nothing is merged with the default that stood
  // there. It runs only after a successful read, so a refused value leaves the target as it was.
  into = std::move(value.value());
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Writes config.json into the bot's folder. `create` makes the folder
// first (creation); an update writes only into a folder that exists.
// Failures are logged, never answered: the row is the definition.
void write_config_file(DaemonState& state, const bots::BotConfig& c, bool create) {
  const auto where = bot_folder(state, c.project_id, c.id);
  // No folder can be named when the project is not registered or the id is no plain folder name;
  // the row then exists without a config.json.
  if (!where) return;
  std::optional<files::ProjectRoot> folder;
  try {
    if (create)
      folder.emplace(agent::own_folder::make(where->project, where->rel));
    else if (auto found = agent::own_folder::open(where->project, where->rel))
      folder.emplace(std::move(*found));
  } catch (const std::exception& e) {
    store::logger().warn("Failed to create bot directory: {}", e.what());
    return;
  }
  // Reached without a folder only on an update whose bot folder does not exist; an update does not
  // bring it back.
  if (!folder) return;
  // The full text is built before the file is touched, so a definition that cannot be written as
  // JSON leaves an earlier config.json as it was.
  std::string text;
  try {
    text = bots::write_bot_config_pretty_json(c);
  } catch (const std::runtime_error&) {
    return;
  }
  try {
    folder->write("config.json", text);
  } catch (const std::system_error& e) {
    store::logger().warn("Failed to write bot config: {}", e.what());
  }
}

}  // namespace

// False means either that the bot has no secrets or that the lookup failed, and a caller cannot
// tell which; the cause is only in the debug log.
bool bot_has_secrets(DaemonState& state, const std::string& bot_id) {
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    SQLite::Statement q(*conn, "SELECT EXISTS (SELECT 1 FROM sidekick_secrets WHERE bot_id = ?1)");
    q.bind(1, bot_id);
    return q.executeStep() && q.getColumn(0).getInt() != 0;
  } catch (const std::exception& e) {
    store::logger().debug("Could not tell whether bot {} has secrets: {}", bot_id, e.what());
    return false;
  }
}

// The steps run in a fixed order: check the definition, insert the row, write the folder, announce
// the bot, then start it. Everything before the insert works on a local value, so a refused
// request leaves no trace, and everything after it can fail without undoing the creation.
WsResponse handle_create_bot(DaemonState& state, const protocol::BotConfigWire& wire) {
  bots::BotConfig c = initial_config(wire);
  try {
    // The engine is read on each creation and has no default, so an engine value that does not
    // read refuses the bot even when all else is in order.
    auto engine = bots::read_bot_engine_kind(wire.engine);
    if (!engine.ok()) throw Refused{fmt::format("Invalid engine config: {}", engine.error().to_string())};
    c.engine = std::move(engine.value());
    // From here on a member overrides the value from initial_config only when the request carries
    // it.
    if (wire.llm_provider) c.llm_provider = wire.llm_provider;
    if (wire.llm_model) c.llm_model = wire.llm_model;
    if (wire.cage_level) c.cage_level = cage_of(*wire.cage_level);
    apply_given(
        wire.network_policy, "network_policy", [](const json::Value& v) { return bots::read_network_policy(v); },
        c.network_policy);
    apply_given(
        wire.filesystem_policy, "filesystem_policy",
        [](const json::Value& v) { return bots::read_filesystem_policy(v); }, c.filesystem_policy);
    apply_given(
        wire.resource_limits, "resource_limits", [](const json::Value& v) { return bots::read_resource_limits(v); },
        c.resource_limits);
    if (wire.custom_system_prompt) c.custom_system_prompt = wire.custom_system_prompt;
    if (wire.auto_start) c.auto_start = *wire.auto_start;
    if (wire.daily_cost_limit_usd) c.daily_cost_limit_usd = wire.daily_cost_limit_usd;
    if (wire.monthly_cost_limit_usd) c.monthly_cost_limit_usd = wire.monthly_cost_limit_usd;
    if (wire.context_budget_tokens) c.context_budget_tokens = *wire.context_budget_tokens;
    // Checks the finished definition and not the single members, so a conflict between a given
    // value and a default is found too. All problems go into one message, joined by commas.
    const auto problems = bots::validate_bot_config(c);
    if (!problems.empty()) throw Refused{fmt::format("Invalid bot config: {}", joined(problems))};
  } catch (const Refused& r) {
    return protocol::error_response(400, r.message, false);
  }

  try {
    // A throw here ends the request before the folder, the event and the start, so none of them
    // happens for a bot that was not stored.
    persistence::insert_bot_config(store::orchestration_db(state), c);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to create bot", e);
  }
  // only now that the id is ours may its folder be written
  write_config_file(state, c, true);
  store::logger().info("Created sidekick bot: {} ({})", c.name, c.id);
  // Sent before the automatic start, so the creation is announced ahead of whatever that start may
  // publish.
  status_changed(state, c.id, c.project_id, "none", "configured");

  if (c.auto_start) {
    if (auto refusal = start_session_after_creation(state, c.id)) {
      // The plain word stays only when the refusal carries no error data; otherwise the log line
      // shows its code, message and recoverable flag.
      std::string rendered = "Error";
      if (const auto* e = refusal->get_if<protocol::ErrorData>())
        rendered =
            fmt::format("Error {{ code: {}, message: \"{}\", recoverable: {} }}", e->code, e->message, e->recoverable);
      store::logger().warn("Bot created but auto-start failed: {}", rendered);
    }
  }

  // The definition built above is the fallback: if the second read throws or finds no row, the
  // client still gets the bot it created.
  bots::BotConfig shown = c;
  try {
    // a session start may have stored a new status
    if (auto stored = persistence::load_bot_config(store::orchestration_db(state), c.id)) shown = std::move(*stored);
  } catch (const persistence::OrchError&) {
  }
  return WsResponse{{protocol::ResponseKind::BotCreated, protocol::BotData{info_of(state, shown)}}};
}

WsResponse handle_get_bot(DaemonState& state, const std::string& bot_id) {
  try {
    auto config = persistence::load_bot_config(store::orchestration_db(state), bot_id);
    if (!config) return bot_not_found(bot_id);
    return WsResponse{{protocol::ResponseKind::Bot, protocol::BotData{info_of(state, *config)}}};
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get bot", e);
  }
}

WsResponse handle_list_bots(DaemonState& state, const std::string& project_id) {
  try {
    protocol::BotListData list;
    const auto bots = persistence::list_project_bots(store::orchestration_db(state), project_id);
    const std::set<std::string> with_secrets = bots_with_secrets(state, project_id);
    for (const auto& config : bots)
      list.bots.push_back(protocol::bot_info_from_config(config, std::nullopt, with_secrets.contains(config.id)));
    return WsResponse{{protocol::ResponseKind::BotList, std::move(list)}};
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to list bots", e);
  }
}

namespace {

// The stored definition with the patch's top-level members over it (a patch
// that is no object changes nothing but the time) and updated_at stamped
// now; Refused when the result does not read or is not valid.
bots::BotConfig patched(const bots::BotConfig& stored, const std::string& bot_id, const json::Value& patch) {
  // The merge works on JSON: the stored definition is written out, its members are replaced, and
  // the result is read back by the ordinary reader. A patch is thereby held to the same types as a
  // stored definition.
  std::string text;
  try {
    text = bots::write_bot_config_json(stored);
  } catch (const std::runtime_error& e) {
    // A stored definition that does not survive the round trip is not the client's mistake, so it
    // is thrown as a store error and not as Refused.
    throw persistence::error_from_json(e.what());
  }
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) throw persistence::error_from_json("the stored definition is no object");
  json::Object& members = value->as_object();
  if (patch.is_object()) {
    // The merge is one level deep: {"name": "b"} changes the name and keeps the rest, but a given
    // "network_policy" replaces the whole stored object, including members the patch leaves out. A
    // null is stored as null and does not remove the member. If the patch repeats a name, the last
    // value wins.
    for (const auto& m : patch.as_object()) {
      auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& s) { return s.name == m.name; });
      if (it != members.end())
        it->value = m.value;
      else
        members.push_back(m);
    }
  }
  const auto now = persistence::utc_now();
  // Runs after the merge, so an updated_at sent in the patch is overwritten with the current time.
  for (auto& m : members)
    if (m.name == "updated_at") m.value = json::Value(persistence::format_utc_time(now));
  auto merged = bots::bot_config_from_value(*value);
  if (!merged.ok()) throw Refused{fmt::format("Invalid config after patch: {}", merged.error().to_string())};
  // the row and the folder are chosen by the request's id; another id
  // would write over a different bot
  if (merged->id != bot_id) throw Refused{"Invalid config after patch: id cannot be changed"};
  // The whole result is checked, so a patch can be refused for a problem in a stored member that
  // it did not touch.
  const auto problems = bots::validate_bot_config(*merged);
  if (!problems.empty()) throw Refused{fmt::format("Invalid config: {}", joined(problems))};
  return std::move(merged.value());
}

}  // namespace

WsResponse handle_update_bot(DaemonState& state, const std::string& bot_id, const json::Value& patch) {
  // the row is read once and rewritten in one write transaction: a cost
  // report or a status change in between would otherwise be undone
  std::optional<persistence::PooledConnection> conn;
  // Declared after the connection, so an early return destroys the transaction first, while the
  // connection it works on is still held.
  std::optional<sqlite::ImmediateTransaction> tx;
  std::optional<bots::BotConfig> stored;
  try {
    conn.emplace(persistence::get_connection(store::orchestration_db(state)));
    try {
      tx.emplace(**conn);
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
    // Loads through the connection that holds the transaction. The overload taking the database
    // would not be tied to this one, and the read would no longer belong to the same transaction
    // as the write.
    stored = persistence::load_bot_config(**conn, bot_id);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to load bot", e);
  }
  if (!stored) return bot_not_found(bot_id);

  bots::BotConfig written;
  try {
    written = patched(*stored, bot_id, patch);
    persistence::write_bot_config(**conn, bot_id, written);
    // Inside the try so that a failed commit is answered as a failed update, with neither
    // config.json nor the schedule changed.
    tx->commit();
  } catch (const Refused& r) {
    return protocol::error_response(400, r.message, false);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to update bot", e);
  } catch (const SQLite::Exception& e) {
    return store::failed("Failed to update bot", persistence::error_from_sqlite(e));
  }
  // Ends the transaction and then gives the connection back before the slower work on the folder
  // and the schedule, so other writers need not wait for it.
  tx.reset();
  conn.reset();
  store::logger().info("Updated sidekick bot: {}", bot_id);
  write_config_file(state, written, false);
  // Gets the definition as written, not as loaded, so a schedule changed by the patch is the one
  // followed.
  follow_bot_schedule(state, written);
  return protocol::ok_response(fmt::format("Bot {} updated", bot_id));
}

WsResponse handle_delete_bot(DaemonState& state, const std::string& bot_id) {
  // no start of this bot runs while it is deleted, and a running session
  // ends first
  std::unique_lock<std::mutex> serial;
  if (state.bot_sessions) {
    // The lock must be held before the session is cancelled, or a start could slip in between. It
    // stays held until the handler returns, so it also covers the folder and the search documents.
    // Without a session registry it stays empty.
    serial = hold_bot(*state.bot_sessions, bot_id);
    cancel_bot_session(state, bot_id);
  }
  // Loaded before the deletion because the project id and the status are still needed for the
  // folder and the event once the row is gone.
  std::optional<bots::BotConfig> config;
  try {
    config = persistence::load_bot_config(store::orchestration_db(state), bot_id);
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to load bot", e);
  }
  if (!config) return bot_not_found(bot_id);

  // Lives outside the transaction's block because the search documents are removed only after the
  // commit.
  std::vector<std::int64_t> message_rows;
  try {
    auto conn = persistence::get_connection(store::orchestration_db(state));
    try {
      // the rows whose search documents go with the bot, read under the
      // same write lock as the deletion so that none is missed
      sqlite::ImmediateTransaction tx(*conn);
      SQLite::Statement rows(*conn, "SELECT rowid FROM sidekick_messages WHERE bot_id = ?1");
      rows.bind(1, bot_id);
      while (rows.executeStep()) message_rows.push_back(rows.getColumn(0).getInt64());
      SQLite::Statement del(*conn, "DELETE FROM sidekick_bots WHERE id = ?1");
      del.bind(1, bot_id);
      // The row was there a moment ago but has been removed since by someone else. This returns
      // without a commit, and without an archive or an event.
      if (del.exec() == 0) return bot_not_found(bot_id);
      tx.commit();
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to delete bot", e);
  }
  store::logger().info("Deleted sidekick bot: {}", bot_id);
  // Placed after the commit, so a bot whose deletion failed keeps its schedule.
  forget_bot_schedule(state, bot_id);

  if (const auto where = bot_folder(state, config->project_id, bot_id)) {
    // the bots folder is opened beneath the project with no link on the way;
    // the bot's folder is renamed inside it
    try {
      const auto bots = agent::own_folder::open(where->project, kBotsFolder);
      // No value when the bots folder could not be opened or holds no such entry; the archive step
      // is then skipped, as it is for an entry that is not a directory.
      const auto st = bots ? bots->status(bot_id) : std::nullopt;
      if (st && S_ISDIR(st->st_mode)) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        // The folder is renamed, not removed, so its files remain. The time in the name keeps
        // apart later deletions of a bot with the same id: b1 deleted at second 1700000000 becomes
        // ".archived-b1-1700000000".
        const std::string archived = fmt::format(".archived-{}-{}", bot_id, seconds);
        // Both names are resolved against the descriptor opened above, so the project path is not
        // walked a second time and the folder stays inside the bots folder.
        if (::renameat(bots->fd(), bot_id.c_str(), bots->fd(), archived.c_str()) != 0)
          store::logger().debug("Could not archive the folder of bot {}: {}", bot_id,
                                std::error_code(errno, std::generic_category()).message());
      }
    } catch (const std::exception& e) {
      store::logger().debug("Could not archive the folder of bot {}: {}", bot_id, e.what());
    }
  }
  if (state.search_engine) {
    // The document id joins the bot id and the message's rowid, such as "bot:b1:42". It has to
    // match the form used when messages are indexed, or the documents would stay behind.
    for (const auto row : message_rows) state.search_engine->remove_document(fmt::format("bot:{}:{}", bot_id, row));
  }
  // The old status comes from the row as loaded after the session was cancelled, so it can differ
  // from what the bot showed when the request arrived.
  status_changed(state, bot_id, config->project_id, status_word(config->status), "deleted");
  return protocol::ok_response(fmt::format("Bot {} deleted", bot_id));
}

}  // namespace corvanta::daemon::sidekick_bots
