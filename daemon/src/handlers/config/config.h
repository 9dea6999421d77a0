#pragma once
// The configuration requests: the model providers (list, update, the
// built-in model table of each kind), the front end's settings sections
// with the legacy config.json, and the MCP servers (list, edit).
//
// Each update holds its configuration's write lock across its file write,
// so every write holds every earlier change. A write that fails leaves the
// change in memory (the running daemon uses it) and answers Error 500 with
// the failure, so that the client learns now that it will be gone after a
// restart. They block on files and SQLite: run them on the blocking pool.

#include <map>
#include <string>
#include <string_view>

#include "corvanta/config/provider.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::config {

using protocol::WsResponse;
using Updates = std::map<std::string, json::Value>;

// What clients see of a kind: "Anthropic", "OpenAI", "Google Gemini",
// "MiniMax", "Claude Max", "Anthropic API".
std::string_view provider_label(corvanta::config::ProviderKind kind);

WsResponse handle_get_providers(DaemonState& state);
// An entry of the same kind keeps what `config` does not name; a new entry
// or a change of kind is built from `config` alone and needs its `name`.
WsResponse handle_update_provider(DaemonState& state, const std::string& provider_id, const Updates& config);
WsResponse handle_fetch_models(DaemonState& state, const std::string& provider_id);

WsResponse handle_get_config(database::StateDatabase& db);
// Keys other than the legacy two, the sections and the tunables of
// database/settings_keys.h are skipped.
WsResponse handle_update_config(database::StateDatabase& db, const Updates& updates);

WsResponse handle_get_mcp_servers(DaemonState& state);
// The edited or new entry must pass the launch checks (Error 400, nothing
// stored): the model CLI starts what is stored here.
WsResponse handle_update_mcp_server(DaemonState& state, const std::string& server_id, const Updates& config);

}  // namespace corvanta::daemon::handlers::config
