#pragma once
// The engines a bot can run on. Only one exists: the sidekick engine built
// into this daemon (its agent loop). Nothing is ever downloaded or
// installed; the handlers keep no state and read nothing.

#include <string_view>

#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::sidekick_bots {

// The built-in engine's names, compared exactly: "sidekick" and
// "corvanta-core".
bool is_builtin_engine(std::string_view name);

// The description of the built-in engine, the same on every call.
protocol::EngineInfoWire builtin_engine();

// AvailableEngines with the built-in engine alone.
protocol::WsResponse handle_list_available_engines();
// EngineStatus of `engine` as named: installed at the daemon's version for
// a built-in name, else not installed, no version, nothing available.
protocol::WsResponse handle_get_engine_status(const std::string& engine);
// Ok for a built-in name whatever version was asked (nothing changes);
// a 404 Error for any other name.
protocol::WsResponse handle_install_engine(const std::string& engine);

}  // namespace corvanta::daemon::sidekick_bots
