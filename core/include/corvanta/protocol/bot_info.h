#pragma once
// What clients see of a stored sidekick bot, and the bot message columns of
// the orchestration database read back as message records.

#include <optional>
#include <string_view>

#include "corvanta/bots/bot_config.h"
#include "corvanta/json/error.h"
#include "corvanta/protocol/bots.h"

namespace corvanta::protocol {

// The summary of a stored bot: identity, engine, role, status, cage level,
// costs and times copied; the policies' modes; the number of enabled
// skills. `health` is what the caller measured (none: null on the wire);
// `has_secrets` whether the bot's vault holds secrets for it.
BotInfo bot_info_from_config(const bots::BotConfig& config, std::optional<BotHealthReport> health, bool has_secrets);

// The message_type column holds the JSON text of the type, quotes included;
// anything else (bare text, an unknown name) reads as TextResponse so that
// no row of the history is lost to it.
BotMessageType message_type_from_column(std::string_view stored);

// The metadata_json column: one metadata object, white space after it
// allowed; the error otherwise (the history then shows no metadata).
json::Result<BotMessageMetadata> read_bot_message_metadata_json(std::string_view text);

}  // namespace corvanta::protocol
