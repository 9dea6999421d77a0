#pragma once
// A sidekick bot's stored definition: BotConfig with its engine, role,
// status, cage level, policies, limits, schedule and context sources.
//
// It lives whole as compact JSON in the config_json column of the bot's
// sidekick_bots row (the source of truth) and pretty-printed in the bot
// folder's config.json. The row's role, status and cage_level columns hold
// the JSON text of those values, quotes included ("\"running\"").

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/bots/bot_records.h"
#include "corvanta/json/error.h"

namespace corvanta::bots {

// The one text of a BotConfig: members in any order, unknown ones skipped,
// none twice, bridge_targets may be missing; errors name the problem and,
// when known, end " at line L column C".
json::Result<BotConfig> parse_bot_config_json(std::string_view text);

// The same record from a JSON value (a definition turned into an object
// and patched); errors carry no position.
json::Result<BotConfig> bot_config_from_value(const json::Value& v);

// Compact and pretty (two-space) JSON, every member in declaration order,
// absent values and numbers that are not finite as null. Throw
// std::runtime_error "path contains invalid UTF-8 characters" when a path
// of the record is not UTF-8; nothing is written then.
std::string write_bot_config_json(const BotConfig& config);
std::string write_bot_config_pretty_json(const BotConfig& config);

// Every failed check, in check order (empty: valid): "id must not be
// empty", "project_id must not be empty", "name must not be empty",
// "context_budget_tokens must be > 0", "resource_limits.max_memory_mb must
// be > 0", "schedule.cron must not be empty when schedule is set".
std::vector<std::string> validate_bot_config(const BotConfig& config);

// Append the value's JSON text to `out` ("\"running\""); write_bot_role
// (record_fields.h) writes a role so, a custom one as {"custom":"x"}.
void write_bot_status(std::string& out, BotStatus status);
void write_cage_level(std::string& out, CageLevel level);
void write_content_status(std::string& out, ContentStatus status);

// How the content listing shows a status: "Draft", "AwaitingApproval",
// "Approved", "Published", "Rejected".
std::string_view content_status_display(ContentStatus status);
// The status column of generated content holds the JSON text of a status,
// quotes included; anything else (the column's unquoted default "draft"
// among them) reads as Draft, so that no item is lost to it.
ContentStatus content_status_from_column(std::string_view stored);

// The readers of the sub-records from a JSON value, for handlers that read
// loose values (creation and patches); errors as for the whole record.
json::Result<NetworkPolicy> read_network_policy(const json::Value& v);
json::Result<FilesystemPolicy> read_filesystem_policy(const json::Value& v);
json::Result<ResourceLimits> read_resource_limits(const json::Value& v);
json::Result<BotSchedule> read_bot_schedule(const json::Value& v);
json::Result<ContextSource> read_context_source(const json::Value& v);
json::Result<BotEngineKind> read_bot_engine_kind(const json::Value& v);
json::Result<BotRole> read_bot_role(const json::Value& v);
json::Result<BotStatus> read_bot_status(const json::Value& v);

}  // namespace corvanta::bots
