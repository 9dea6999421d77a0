#pragma once
// A bot's stored definition as clients manage it: create, fetch, list,
// patch and delete. The row of sidekick_bots is the definition's home; the
// bot folder's config.json (<project>/.corvanta/bots/<id>/) is a copy
// written after each successful write of the row. Every call blocks (SQLite,
// files): run it on the blocking pool.

#include <string>

#include "corvanta/json/value.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// BotCreated with the new bot, or Error: 400 (final) for an engine, a
// policy or limits that do not read and for a definition that fails
// validation, 500 (recoverable) when the row cannot be inserted (an id in
// use among them). The folder and config.json are written only once the
// row is in, so a refused id never touches another bot's file.
protocol::WsResponse handle_create_bot(DaemonState& state, const protocol::BotConfigWire& config);

// Bot, or 404 "Bot not found: {}" / 500 "Failed to get bot: {}".
protocol::WsResponse handle_get_bot(DaemonState& state, const std::string& bot_id);

// BotList of the project's bots, oldest first (unknown project: empty), or
// 500 "Failed to list bots: {}".
protocol::WsResponse handle_list_bots(DaemonState& state, const std::string& project_id);

// Merges the patch's top-level members into the stored definition, stamps
// updated_at, reads and validates the result and writes it, all in one
// write transaction that reads the row once; then rewrites config.json
// when the bot's folder exists. Ok "Bot {} updated", or 404, 400 "Invalid
// config after patch: {}" / "Invalid config: {}" (final), 500.
protocol::WsResponse handle_update_bot(DaemonState& state, const std::string& bot_id, const json::Value& patch);

// Ends the bot's session, deletes its row (its messages, tool calls,
// content and metrics go with it; its secrets stay), removes its messages'
// search documents, moves its folder aside as ".archived-{id}-{seconds}"
// and announces "deleted". Ok "Bot {} deleted", or 404 / 500.
protocol::WsResponse handle_delete_bot(DaemonState& state, const std::string& bot_id);

// Whether a secret row was stored with this bot's id.
bool bot_has_secrets(DaemonState& state, const std::string& bot_id);

}  // namespace corvanta::daemon::sidekick_bots
