#pragma once
// The secret vault of a project's bots: values sealed with the vault key in
// sidekick_secrets, never read back; their names, scopes and times listed;
// rotations recorded in sidekick_secret_audit. No answer, log line or error
// text ever holds a value. Every call blocks: run it on the blocking pool.

#include <optional>
#include <string>

#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// Stores `value` under the project's name `key`, replacing the project's
// earlier secret of that name in the same transaction. Scope "bot_only"
// with a bot id is that bot's; "global" is global; anything else is the
// project's. Ok "Secret '{}' stored".
protocol::WsResponse handle_store_bot_secret(DaemonState& state, const protocol::StoreBotSecretData& request);

// The project's secrets by name; with a bot id, all but other bots'
// bot-only secrets.
protocol::WsResponse handle_list_bot_secrets(DaemonState& state, const std::optional<std::string>& bot_id,
                                             const std::string& project_id);

// Ok "Secret '{}' deleted", or "Bot secret not found" when the project has
// no secret of that name.
protocol::WsResponse handle_delete_bot_secret(DaemonState& state, const std::string& project_id, const std::string& key);

// Seals the new value for the project's secret of that name and records a
// "rotate" audit row (the bot, or "system"), in one transaction.
protocol::WsResponse handle_rotate_bot_secret(DaemonState& state, const protocol::RotateBotSecretData& request);

// The newest 100 audit rows of the project's present secrets (with a bot
// id: that bot's rows only).
protocol::WsResponse handle_get_bot_secret_audit(DaemonState& state, const std::optional<std::string>& bot_id,
                                                 const std::string& project_id);

}  // namespace corvanta::daemon::sidekick_bots
