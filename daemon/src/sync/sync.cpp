/*
 * Answers the daemon's requests for cloud sync, remote MCP servers and gateway usage.
 * handle_sync_request picks a handler by request kind and first checks that the part of
 * DaemonState it needs is there, since the handlers dereference it without asking. A sync push
 * gathers sessions, settings and agent configs, has the SyncManager encrypt them, and posts the
 * result through sync_call; the conflict requests use the same call. Remote MCP servers live as
 * one JSON list under a single settings key, edited through change_servers. Handlers turn the
 * failures they expect into error responses, so SyncManagerError stays internal.
 */
#include "sync/sync.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/config/config.h"
#include "corvanta/config/providers.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/json_values.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/comms.h"
#include "corvanta/protocol/families.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/sync/sync_manager.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "costs/handlers.h"
#include "costs/ledger.h"
#include "costs/summaries.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sync {

using corvanta::sync::SyncManagerError;
using corvanta::sync::SyncState;
using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sync"); }

// A variable set to the empty string counts as not set. The fallback is an ordinary argument, so
// the caller has worked it out even when the variable wins.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

template <class Record>
WsResponse respond(ResponseKind kind, Record record) {
  // The kind and the record type are paired by the caller; the client reads the record according
  // to the kind, so change both together.
  return WsResponse{{kind, protocol::VariantData(std::move(record))}};
}

// --- the sync service ---

struct Answer {
  // The HTTP status as received. sync_call does not judge it, so each caller tests it with
  // success() before it reads the body.
  long status = 0;
  std::string body;
};

// One call to the sync service with the signed-in user's token; throws
// SyncManagerError (Network) without a token or when nothing answers.
Answer sync_call(DaemonState& state, const SyncManager& manager, const char* method, const char* path,
                 const std::optional<json::Value>& body) {
  // The token is asked for on each call, not kept, so a sign-in after start-up is picked up by the
  // next request. A missing gateway client and a client without a token end in the same error.
  std::optional<std::string> token;
  if (state.gateway_client) token = state.gateway_client->get_auth_token();
  if (!token) throw SyncManagerError::network("No auth token set");
  http::Settings settings;
  // This limit covers the whole exchange. It matters because the calling thread blocks in send()
  // until the answer or the limit comes.
  settings.timeouts.total = sync_timeout();
  http::Request request = http::Client(settings).request(method, manager.server_url() + path);
  request.header("Authorization", fmt::format("Bearer {}", *token));
  // The GET calls pass no body, and then no JSON payload is set on the request.
  if (body) request.json(json::to_string(*body));
  try {
    http::Response r = request.send();
    return {r.status, std::move(r.body)};
  } catch (const http::Error& e) {
    // Transport errors become SyncManagerError here, so handlers need one catch for a missing
    // token, an unreachable service and a refused request alike.
    throw SyncManagerError::network(e.what());
  }
}

// Both ends are included: 200 and 299 pass, 300 does not, so a redirect that reaches this point
// counts as a failure.
bool success(long status) { return status >= 200 && status <= 299; }

// The body comes from the remote service, so it goes through cut_outside_text before it enters a
// message that is shown or logged.
std::string failure_text(const char* what, const Answer& a) {
  return fmt::format("{} ({}): {}", what, http::status_text(a.status), text::cut_outside_text(a.body));
}

// The one member `key` of the service's answer object (or the single value
// of a one-element array), else the reading error.
json::Value answer_member(const std::string& body, const char* key, const char* record) {
  // Two shapes are accepted. With the key "devices", both {"devices":[a,b]} and [[a,b]] give
  // [a,b]: the second is the record written as a bare list of its one field.
  auto doc = json::parse(body);
  if (!doc) throw SyncManagerError::network("Response parse: " + doc.error().to_string());
  if (doc->is_array()) {
    if (doc->as_array().size() != 1) {
      throw SyncManagerError::network(fmt::format(
          "Response parse: invalid length {}, expected struct {} with 1 element", doc->as_array().size(), record));
    }
    // Returned by value, because doc ends with this function and a reference into it would dangle.
    return doc->as_array()[0];
  }
  if (!doc->is_object())
    throw SyncManagerError::network(fmt::format("Response parse: invalid type, expected struct {}", record));
  const json::Value* found = nullptr;
  // The loop runs on after a match so that a second member of the same name is noticed. Members
  // with other names are skipped, so the service may add fields without breaking this reader.
  for (const json::Member& m : doc->as_object()) {
    if (m.name != key) continue;
    if (found != nullptr) throw SyncManagerError::network(fmt::format("Response parse: duplicate field `{}`", key));
    found = &m.value;
  }
  if (found == nullptr) throw SyncManagerError::network(fmt::format("Response parse: missing field `{}`", key));
  return *found;
}

json::Value session_record(database::StateDatabase* db, const persistence::Session& s) {
  // The title and the messages are gathered in one pass: the first message whose sender is "user"
  // gives the title, and later ones leave it alone. Without a database the record still goes out,
  // with no messages and a null title.
  json::Array messages;
  std::optional<std::string> title;
  if (db != nullptr) {
    try {
      for (const database::ChatMessageRow& m : db->list_chat_messages(s.id)) {
        if (!title && m.sender == "user") title = corvanta::utils::title_generator::fallback_title(m.content);
        messages.push_back(json::Value(json::Object{
            {"content", json::Value(m.content)},
            {"created_at", json::Value(m.created_at)},
            {"sender", json::Value(m.sender)},
            {"sender_name", m.sender_name ? json::Value(*m.sender_name) : json::Value()},
            {"tokens_used", json::Value(static_cast<std::int64_t>(m.tokens_used))},
        }));
      }
    } catch (const std::exception&) {
      // The list may already hold some rows when the read throws; clearing it and the title keeps
      // a record either whole or empty, never cut off halfway.
      messages.clear();  // a session whose messages cannot be read syncs without them
      title.reset();
    }
  }
  const text::Rfc3339Style style{.offset = text::Rfc3339Style::Offset::plus_zero};
  // folder_id is always null here, and title is null when no user message was found. The keys stay
  // in the record in both cases, so its shape does not vary from session to session.
  return json::canonical(json::Value(json::Object{
      {"created_at", json::Value(text::format_rfc3339(s.created_at, style))},
      {"folder_id", json::Value()},
      {"id", json::Value(s.id)},
      {"messages", json::Value(std::move(messages))},
      // a session without a model still syncs
      {"model", json::Value(s.config.model.value_or(""))},
      {"title", title ? json::Value(*title) : json::Value()},
      {"updated_at", json::Value(text::format_rfc3339(s.updated_at, style))},
  }));
}

// The config is loaded anew for each snapshot, so edits made since the last sync are included.
// Just the API address and four colours go out; provider entries travel separately through
// agent_configs.
std::string settings_json() {
  const config::Config c = config::load_config();
  return json::to_string(json::Value(json::Object{
      {"api_url", json::Value(c.api_url)},
      {"color_scheme", json::Value(json::Object{{"dark_bg", json::Value(c.color_scheme.dark_bg)},
                                                {"green_teal", json::Value(c.color_scheme.green_teal)},
                                                {"light_blue", json::Value(c.color_scheme.light_blue)},
                                                {"text_color", json::Value(c.color_scheme.text_color)}})},
  }));
}

std::vector<json::Value> agent_configs(DaemonState& state) {
  std::vector<json::Value> out;
  if (!state.provider_config) return out;
  // The result of read() is held in a local for the whole loop, because key and p are references
  // into what it gives access to.
  auto providers = state.provider_config->read();
  for (const auto& [key, p] : providers->providers) {
    using Kind = config::Provider::Kind;
    // Two provider kinds do not report their own fields: claude_max is listed under the fixed
    // model name "claude-max", and anthropic_api is listed as enabled whatever its flag says.
    const std::string model = p.kind == Kind::claude_max ? "claude-max" : p.model;
    const bool enabled = p.kind == Kind::anthropic_api ? true : p.enabled;
    out.push_back(json::Value(json::Object{
        {"enabled", json::Value(enabled)}, {"model", json::Value(model)}, {"provider", json::Value(key)}}));
  }
  return out;
}

// --- remote MCP servers ---

std::optional<std::vector<protocol::RemoteMcpInfo>> read_servers(const std::string& text, std::string& why) {
  // All or nothing: a single entry that cannot be read fails the whole list and leaves the reason
  // in why. A shortened list would otherwise be written back by change_servers and lose the unread
  // entries for good.
  auto doc = json::parse(text);
  if (!doc) {
    why = doc.error().to_string();
    return std::nullopt;
  }
  if (!doc->is_array()) {
    why = "not a list";
    return std::nullopt;
  }
  // Sized up front so that each entry is read straight into its slot; an empty JSON array skips
  // the loop and gives an empty list, which is not an error.
  std::vector<protocol::RemoteMcpInfo> out(doc->as_array().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!protocol::read_remote_mcp_info_data(doc->as_array()[i], out[i], why)) return std::nullopt;
  }
  return out;
}

std::string servers_text(const std::vector<protocol::RemoteMcpInfo>& servers) {
  // The counterpart of read_servers: what is written here is what it parses later. No servers give
  // "[]", two give "[a,b]" with the comma placed before every entry but the first.
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += ',';
    protocol::write_remote_mcp_info_data_object(out, servers[i]);
  }
  return out + "]";
}

// Changes the saved list in one transaction. `change` returns false to
// store nothing. An unreadable stored list is left as it is.
std::optional<WsResponse> change_servers(database::StateDatabase& db,
                                         const std::function<bool(std::vector<protocol::RemoteMcpInfo>&)>& change) {
  // Set inside the callback and looked at after the transaction, because the callback can only say
  // what to store and has no way to return a response.
  std::optional<std::string> unreadable;
  try {
    db.update_setting(kRemoteMcpSetting, [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
      // With nothing stored yet, change gets an empty list; this is how the first server is added.
      std::vector<protocol::RemoteMcpInfo> servers;
      if (stored) {
        std::string why;
        auto read = read_servers(*stored, why);
        if (!read) {
          unreadable = why;
          // Returning no value tells update_setting to write nothing, so the text that could not
          // be read stays in the database.
          return std::nullopt;
        }
        servers = std::move(*read);
      }
      // A false from change is not an error here: the function still returns no response. Callers
      // that need to know, such as the 404 cases, keep their own flag.
      if (!change(servers)) return std::nullopt;
      return servers_text(servers);
    });
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to save setting '{}': {}", kRemoteMcpSetting, e.what()),
                                    true);
  }
  if (unreadable) {
    return protocol::error_response(
        500, fmt::format("Stored setting '{}' cannot be read: {}", kRemoteMcpSetting, *unreadable), true);
  }
  // No value means no failure. The callers therefore read a returned response as the answer to
  // send at once.
  return std::nullopt;
}

WsResponse not_found(const std::string& server_id) {
  return protocol::error_response(404, fmt::format("Remote MCP server '{}' not found", server_id), true);
}

}  // namespace

std::string sync_service_url() { return env_or("CORVANTA_SYNC_URL", costs::backend_url()); }

std::chrono::milliseconds sync_timeout() {
  const char* v = std::getenv("CORVANTA_SYNC_TIMEOUT_SECS");
  if (v != nullptr) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    // The whole text must be a number from 1 to 86399. "45" gives 45 s, while "", "45s", "0" and
    // "86400" fall through to the default. A number too large for strtoul comes back as its
    // maximum and fails the upper bound too.
    if (end != v && *end == '\0' && n > 0 && n < 86'400) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(30);
}

std::string auth_service_url() { return env_or("CORVANTA_AUTH_URL", kDefaultAuthUrl); }

std::shared_ptr<SyncManager> start_sync_manager(database::StateDatabase* db) {
  // Stays empty when there is no database or the setting cannot be kept; the check further down
  // then fills it, so a manager is made in either case.
  std::string device_id;
  if (db != nullptr) {
    try {
      // A stored id that is not empty is kept by returning no new value; a missing or empty one is
      // replaced by a fresh UUID. Test and write share one update_setting call, so no other writer
      // comes between them.
      device_id = db->update_setting(kDeviceIdSetting, [](const std::optional<std::string>& stored) {
                      return stored && !stored->empty() ? std::optional<std::string>() : crypto::new_uuid();
                    }).value_or("");
    } catch (const std::exception& e) {
      lg().warn("Could not keep the sync device id: {}", e.what());
    }
  }
  // This id is not saved, so it lasts for this run and the next start counts as another device.
  // Start-up goes on regardless, as a lost id is no reason to refuse to run.
  if (device_id.empty()) device_id = crypto::new_uuid();
  return std::make_shared<SyncManager>(std::move(device_id), sync_service_url());
}

std::string sync_state_text(const SyncState& state) {
  // Error is built by hand because its message must be quoted. A message of Push failed becomes
  // error("push failed"): the lower-casing covers the message as well as the state's name.
  if (state.kind != SyncState::Kind::Error) return text::to_lower(state.debug_text());
  return text::to_lower("Error(" + text::quoted(state.message) + ")");
}

WsResponse handle_enable_sync(SyncManager& manager, const std::string& passphrase) {
  try {
    // The passphrase comes first: if it is refused, the handler returns before set_enabled, and
    // sync is not switched on without a usable one.
    manager.set_passphrase(passphrase);
  } catch (const SyncManagerError& e) {
    return protocol::error_response(400, fmt::format("Failed to enable sync: {}", e.what()), true);
  }
  manager.set_enabled(true);
  return respond(ResponseKind::SyncEnabled, protocol::SyncEnabledData{manager.device_id()});
}

WsResponse handle_disable_sync(SyncManager& manager) {
  manager.disable();
  return WsResponse{{ResponseKind::SyncDisabled, protocol::VariantData()}};
}

WsResponse handle_set_sync_passphrase(SyncManager& manager, const std::string& passphrase) {
  try {
    // Unlike handle_enable_sync this does not call set_enabled, so a client can change the
    // passphrase without asking for sync to be turned on.
    manager.set_passphrase(passphrase);
  } catch (const SyncManagerError& e) {
    return protocol::error_response(400, fmt::format("Failed to set passphrase: {}", e.what()), true);
  }
  return protocol::ok_response("Passphrase set");
}

WsResponse handle_get_sync_status(SyncManager& manager) {
  const corvanta::sync::SyncStatus s = manager.status();
  return respond(ResponseKind::SyncStatus,
                 protocol::SyncStatusData{s.enabled, s.last_synced, manager.device_id(), s.device_count,
                                          s.pending_changes, sync_state_text(s.state)});
}

std::string sessions_json(DaemonState& state) {
  // Throwing, rather than returning an empty list, makes handle_trigger_sync stop; an empty list
  // would be pushed as if the user had no sessions.
  if (!state.session_store) throw std::runtime_error("no session store");
  json::Array sessions;
  for (const persistence::Session& s : state.session_store->list())
    sessions.push_back(session_record(state.state_db.get(), s));
  return json::to_string(json::Value(std::move(sessions)));
}

WsResponse handle_trigger_sync(DaemonState& state) {
  // The pointer is not tested here. handle_sync_request calls this through with_manager, which has
  // already answered when there is no manager.
  SyncManager& manager = *state.sync_manager;
  corvanta::sync::EncryptedSnapshot snapshot;
  try {
    std::string sessions, settings;
    try {
      sessions = sessions_json(state);
      settings = settings_json();
    } catch (const SyncManagerError&) {
      // Passed on to the outer catch, which also covers the encryption step. The handler below it
      // takes other exceptions, such as a session store that cannot be listed.
      throw;
    } catch (const std::exception& e) {
      // a partial snapshot would replace the whole cloud copy
      return protocol::error_response(500, fmt::format("Sync snapshot build failed: {}", e.what()), true);
    }
    snapshot = manager.build_encrypted_snapshot(sessions, settings, agent_configs(state));
  } catch (const SyncManagerError& e) {
    return protocol::error_response(500, fmt::format("Sync snapshot build failed: {}", e.what()), true);
  }
  try {
    // Checked after the snapshot is built, so when both would fail the client hears about the
    // snapshot. Up to this point the sync state has not been touched, and a failure leaves the
    // status as it was.
    manager.ensure_enabled();
  } catch (const SyncManagerError& e) {
    return protocol::error_response(500, fmt::format("Sync push failed: {}", e.what()), true);
  }
  // From here on a status request can see that a push is running. The catch below replaces this
  // state with an error if the push fails.
  manager.set_state(SyncState::syncing());
  try {
    const json::Value body(json::Object{{"device_id", json::Value(manager.device_id())},
                                        {"encrypted_data", json::Value(snapshot.encrypted_data)},
                                        {"version_hash", json::Value(snapshot.version_hash)}});
    // device_id tells the service which device the snapshot comes from; the sessions and settings
    // themselves travel inside encrypted_data.
    const Answer a = sync_call(state, manager, "POST", "/api/sync/push", body);
    if (!success(a.status)) throw SyncManagerError::network(failure_text("Push failed", a));
  } catch (const SyncManagerError& e) {
    const std::string text = e.what();
    const std::string prefix = "Network error: ";
    // The status keeps the bare message while the response keeps the full text. "Network error: No
    // auth token set" is stored as "No auth token set", and sync_state_text then shows error("no
    // auth token set").
    manager.set_state(SyncState::error(text.starts_with(prefix) ? text.substr(prefix.size()) : text));
    return protocol::error_response(500, fmt::format("Sync push failed: {}", e.what()), true);
  }
  // Reached after a 2xx answer alone, so the last-synced time never moves for a refused push. It
  // comes before the device request so that a slow or failing count cannot hold it back.
  manager.record_push(text::now_rfc3339(text::kPlusZero));
  // the device count is a courtesy: its failure does not undo the push
  try {
    const Answer a = sync_call(state, manager, "GET", "/api/sync/devices", std::nullopt);
    if (success(a.status)) {
      const json::Value devices = answer_member(a.body, "devices", "DevicesResponse");
      // When the answer is refused, unreadable or not a list, the count known before is kept and
      // the request still reports success.
      if (devices.is_array()) manager.set_device_count(static_cast<std::uint32_t>(devices.as_array().size()));
    }
  } catch (const SyncManagerError&) {
  }
  return WsResponse{{ResponseKind::SyncTriggered, protocol::VariantData()}};
}

WsResponse handle_get_sync_conflicts(DaemonState& state) {
  protocol::SyncConflictsData out;
  try {
    const Answer a = sync_call(state, *state.sync_manager, "GET", "/api/sync/conflicts", std::nullopt);
    if (!success(a.status)) throw SyncManagerError::network(failure_text("Fetch conflicts failed", a));
    const json::Value list = answer_member(a.body, "conflicts", "ConflictsResponse");
    if (!list.is_array()) throw SyncManagerError::network("Response parse: invalid type, expected a sequence");
    // Conflicts are read into a local list and moved to the response after the last one succeeds.
    // One unreadable entry fails the request, so the client never sees a list with conflicts
    // silently left out.
    std::vector<protocol::SyncConflict> conflicts(list.as_array().size());
    std::string err;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      if (!protocol::read_sync_conflict_data(list.as_array()[i], conflicts[i], err)) {
        throw SyncManagerError::network("Response parse: " + err);
      }
    }
    out.conflicts = std::move(conflicts);
  } catch (const SyncManagerError& e) {
    // no list is no answer: an empty one would read as "no conflicts"
    lg().warn("Failed to fetch sync conflicts: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to fetch sync conflicts: {}", e.what()), true);
  }
  return respond(ResponseKind::SyncConflicts, std::move(out));
}

WsResponse handle_resolve_sync_conflict(DaemonState& state, const std::string& conflict_id,
                                        const std::string& resolution) {
  try {
    const json::Value body(
        json::Object{{"conflict_id", json::Value(conflict_id)}, {"resolution", json::Value(resolution)}});
    // The resolution text is passed on as received; which values are valid is for the service to
    // decide, and a refusal comes back as a 500 with its status and body. The body of a successful
    // answer is not read.
    const Answer a = sync_call(state, *state.sync_manager, "POST", "/api/sync/resolve", body);
    if (!success(a.status)) throw SyncManagerError::network(failure_text("Resolve conflict failed", a));
  } catch (const SyncManagerError& e) {
    return protocol::error_response(500, fmt::format("Failed to resolve conflict: {}", e.what()), true);
  }
  return respond(ResponseKind::SyncConflictResolved, protocol::SyncConflictIdData{conflict_id});
}

std::variant<std::vector<protocol::RemoteMcpInfo>, std::string> load_remote_mcp_servers(database::StateDatabase& db) {
  // The two failures, a database error and a stored text that does not parse, both come back as
  // the string alternative. A key that was never stored is no failure and gives an empty list.
  std::optional<std::string> stored;
  try {
    stored = db.get_setting(kRemoteMcpSetting);
  } catch (const std::exception& e) {
    return fmt::format("Failed to read setting '{}': {}", kRemoteMcpSetting, e.what());
  }
  if (!stored) return std::vector<protocol::RemoteMcpInfo>{};
  std::string why;
  auto servers = read_servers(*stored, why);
  if (!servers) return fmt::format("Stored setting '{}' cannot be read: {}", kRemoteMcpSetting, why);
  return std::move(*servers);
}

namespace {

constexpr std::size_t kProbeBodyBytes = 64 * 1024;

// Why the server at `url` cannot be listed as connected; none when it
// answered the first exchange of its transport (for a server that asks for
// a sign-in, a refusal of the anonymous exchange counts: it is there, and
// the sign-in comes next). Only the answer's head is read.
std::optional<std::string> remote_mcp_unreachable(const std::string& url, const std::string& transport, bool signs_in) {
  // Connecting may take at most 5 of the 10 seconds, so an address where nothing answers fails
  // sooner than a server that is merely slow. The client waits for this probe before its request
  // is answered.
  http::Settings settings;
  settings.timeouts.connect = std::chrono::seconds(5);
  settings.timeouts.total = std::chrono::seconds(10);
  settings.max_body_bytes = kProbeBodyBytes;
  const http::Client client(settings);
  // Any transport name other than "sse" is probed with a POST of an initialize message. An SSE
  // server is opened with a GET, as its stream is what the client would listen to.
  http::Request request = transport == "sse" ? client.get(url) : client.post(url);
  if (transport == "sse") {
    request.header("Accept", "text/event-stream");
  } else {
    request.header("Accept", "application/json, text/event-stream");
    // The version is spliced in by joining adjacent string literals, so CORVANTA_VERSION must
    // expand to a quoted literal and must hold nothing that needs JSON escaping.
    request.json(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                 R"("capabilities":{},"clientInfo":{"name":"corvanta","version":")" CORVANTA_VERSION R"("}}})");
  }
  http::Response head;
  try {
    // Returning false at the first piece of body ends the transfer. An event stream may stay open
    // without end, and reading on would run into the time limit although the server had already
    // answered.
    head = request.stream([](std::string_view) { return false; });
  } catch (const http::Error& e) {
    return fmt::format("Cannot reach the remote MCP server at {}: {}", text::cut_outside_text(url), e.what());
  }
  if (success(head.status)) return std::nullopt;
  // A 401 from a server added with an auth type counts as reachable; the same 401 from one added
  // with "none" is reported as a failure, because no sign-in would follow to cure it.
  if (signs_in && (head.status == 401 || head.status == 403)) return std::nullopt;
  return fmt::format("The remote MCP server at {} answered {}", text::cut_outside_text(url),
                     http::status_text(head.status));
}

}  // namespace

WsResponse handle_connect_remote_mcp(database::StateDatabase& db, const std::string& name, const std::string& url,
                                     const std::string& transport, const std::optional<std::string>& auth_type) {
  // listed "connected" only once it answered: asked before the list is
  // read, so no lock is held while it waits
  if (auto why = remote_mcp_unreachable(url, transport, auth_type.value_or("none") != "none")) {
    return protocol::error_response(502, std::move(*why), true);
  }
  protocol::RemoteMcpInfo server;
  // The id is made here and not taken from the name or URL, so two servers may share either and
  // still be told apart when authorizing or disconnecting.
  server.id = "remote-" + crypto::new_uuid();
  server.name = name;
  server.url = url;
  server.transport = transport;
  // A missing auth type is stored as "none", the same reading the probe used. Such a server counts
  // as authenticated at once; one with any other type starts as not authenticated.
  server.auth_type = auth_type.value_or("none");
  server.authenticated = server.auth_type == "none";
  server.tool_count = 0;
  server.status = "connected";
  if (auto failed = change_servers(db, [&](auto& servers) {
        // Pushed as a copy, since server.id is still needed for the response after the list has
        // been saved.
        servers.push_back(server);
        return true;
      })) {
    return *failed;
  }
  return respond(ResponseKind::RemoteMcpConnected, protocol::RemoteMcpConnectedData{server.id, name, 0});
}

WsResponse handle_authorize_mcp_oauth(database::StateDatabase& db, const std::string& server_id,
                                      const std::string& service) {
  // Set by the callback and also returned from it: an unknown id both skips the write and leads to
  // the 404 below.
  bool found = false;
  if (auto failed = change_servers(db, [&](auto& servers) {
        for (auto& s : servers) {
          if (s.id != server_id) continue;
          s.service = service;
          s.authenticated = true;
          found = true;
          break;
        }
        return found;
      })) {
    // A failed save or an unreadable list must be answered before found is looked at, because
    // found is false then too and the client would be told that the server does not exist.
    return *failed;
  }
  if (!found) return not_found(server_id);
  // Both values come from the request and are escaped, so a "&" or "=" in the service name cannot
  // add or alter a query parameter. The link is built once the list has been saved.
  const std::string url = fmt::format("{}/mcp/oauth?server={}&service={}", auth_service_url(),
                                      http::query_value(server_id), http::query_value(service));
  return respond(ResponseKind::McpOAuthUrl, protocol::McpOAuthUrlData{server_id, url});
}

WsResponse handle_disconnect_remote_mcp(database::StateDatabase& db, const std::string& server_id) {
  bool found = false;
  if (auto failed = change_servers(db, [&](auto& servers) {
        // Comparing sizes tells whether anything was erased. If not, returning false leaves the
        // stored list unwritten and the client gets a 404.
        const auto before = servers.size();
        std::erase_if(servers, [&](const protocol::RemoteMcpInfo& s) { return s.id == server_id; });
        found = servers.size() != before;
        return found;
      })) {
    return *failed;
  }
  if (!found) return not_found(server_id);
  return respond(ResponseKind::RemoteMcpDisconnected, protocol::RemoteMcpServerIdData{server_id});
}

WsResponse handle_get_gateway_usage(costs::CostTracker& tracker, const std::string& time_range) {
  // Held to the end, so the summary and the provider lookup see the same entries; a cost recorded
  // in between could otherwise add a model to one and not the other.
  std::lock_guard lock(tracker.mutex);
  const std::uint64_t now = tracker.now_unix_secs();
  const std::optional<costs::TimeWindow> window = costs::parse_time_range(time_range, now);
  const costs::CostSummary summary = costs::summarize_cost_entries(tracker.entries, window);
  // each model under the provider of its own first entry, models in name order
  std::map<std::string, std::string> provider_of;
  for (const costs::CostEntry& e : tracker.entries) {
    // Both ends of the window count: with 100 to 200, entries at 100 and 200 stay and 201 is
    // skipped. This filter has to agree with summarize_cost_entries, or a model in the summary
    // would have no provider here. Without a window all entries are used.
    if (window && (e.timestamp < window->first || e.timestamp > window->second)) continue;
    // emplace leaves an existing key alone, so the first entry wins: a model seen under provider A
    // and later under B is listed under A, with the cost of both.
    provider_of.emplace(e.model, e.provider);
  }
  json::Array entries;
  for (const auto& [model, cost] : summary.by_model) {
    entries.push_back(json::Value(json::Object{{"cost_usd", json::Value(cost)},
                                               {"model_id", json::Value(model)},
                                               {"provider", json::Value(provider_of[model])}}));
  }
  json::Value totals(json::Object{
      {"total_cost", json::Value(summary.total_cost_usd)},
      {"total_requests", json::Value(static_cast<std::uint64_t>(summary.entry_count))},
      {"total_tokens", json::Value(summary.total_input_tokens + summary.total_output_tokens)},
  });
  return respond(ResponseKind::GatewayUsageResult,
                 protocol::GatewayUsageResultData{std::move(entries), std::move(totals)});
}

WsResponse handle_sync_request(const protocol::WsRequest& request, DaemonState& state) {
  // Runs f with the manager, or answers "not available" when the daemon has none. Handlers that
  // take the whole state go through it as well, because they dereference state.sync_manager
  // themselves.
  const auto with_manager = [&](auto&& f) -> WsResponse {
    if (!state.sync_manager) return protocol::not_available_response(request.kind);
    return f(*state.sync_manager);
  };
  switch (request.kind) {
    case RequestKind::GetSyncStatus: return with_manager([](SyncManager& m) { return handle_get_sync_status(m); });
    case RequestKind::DisableSync: return with_manager([](SyncManager& m) { return handle_disable_sync(m); });
    case RequestKind::EnableSync:
    case RequestKind::SetSyncPassphrase: {
      // Both kinds carry the same record, so they share the check and differ only in the handler
      // chosen below.
      const auto* d = request.data.get_if<protocol::SyncPassphraseData>();
      if (d == nullptr) return protocol::not_available_response(request.kind);
      return with_manager([&](SyncManager& m) {
        return request.kind == RequestKind::EnableSync ? handle_enable_sync(m, d->passphrase)
                                                       : handle_set_sync_passphrase(m, d->passphrase);
      });
    }
    case RequestKind::TriggerSync: return with_manager([&](SyncManager&) { return handle_trigger_sync(state); });
    case RequestKind::GetSyncConflicts:
      return with_manager([&](SyncManager&) { return handle_get_sync_conflicts(state); });
    case RequestKind::ResolveSyncConflict:
      if (const auto* d = protocol::record_of<RequestKind::ResolveSyncConflict>(request)) {
        return with_manager(
            [&](SyncManager&) { return handle_resolve_sync_conflict(state, d->conflict_id, d->resolution); });
      }
      break;
    case RequestKind::ListRemoteMcpServers: {
      // Without a database the list is answered as empty, while connecting, authorizing and
      // disconnecting are answered as not available: reading can be served with nothing saved,
      // changing cannot.
      if (!state.state_db) return respond(ResponseKind::RemoteMcpServers, protocol::RemoteMcpServersData{});
      // a list that cannot be read is told, never shown as no server
      auto loaded = load_remote_mcp_servers(*state.state_db);
      if (auto* why = std::get_if<std::string>(&loaded)) return protocol::error_response(500, std::move(*why), true);
      return respond(ResponseKind::RemoteMcpServers,
                     protocol::RemoteMcpServersData{std::move(std::get<std::vector<protocol::RemoteMcpInfo>>(loaded))});
    }
    case RequestKind::ConnectRemoteMcp:
      // The record and the database are tested together; if either is missing, control leaves the
      // switch for the common answer at the end. The cases below follow the same pattern.
      if (const auto* d = protocol::record_of<RequestKind::ConnectRemoteMcp>(request); d && state.state_db) {
        return handle_connect_remote_mcp(*state.state_db, d->name, d->url, d->transport, d->auth_type);
      }
      break;
    case RequestKind::AuthorizeMcpOAuth:
      if (const auto* d = protocol::record_of<RequestKind::AuthorizeMcpOAuth>(request); d && state.state_db) {
        return handle_authorize_mcp_oauth(*state.state_db, d->server_id, d->service);
      }
      break;
    case RequestKind::DisconnectRemoteMcp:
      if (const auto* d = protocol::record_of<RequestKind::DisconnectRemoteMcp>(request); d && state.state_db) {
        return handle_disconnect_remote_mcp(*state.state_db, d->server_id);
      }
      break;
    case RequestKind::GetGatewayUsage:
      if (const auto* d = protocol::record_of<RequestKind::GetGatewayUsage>(request); d && state.cost_tracker) {
        return handle_get_gateway_usage(*state.cost_tracker, d->time_range);
      }
      break;
    default: break;
  }
  // Reached by kinds this switch does not handle, by requests whose data is not the expected
  // record, and by those whose database or cost tracker is absent.
  return protocol::not_available_response(request.kind);
}

}  // namespace corvanta::daemon::sync
