#include "corvanta/protocol/bot_info.h"

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"

namespace corvanta::protocol {

BotInfo bot_info_from_config(const bots::BotConfig& c, std::optional<BotHealthReport> health, bool has_secrets) {
  BotInfo info;
  info.id = c.id;
  info.project_id = c.project_id;
  info.name = c.name;
  info.engine = c.engine;
  info.role = c.role;
  info.status = c.status;
  info.cage_level = c.cage_level;
  info.health = std::move(health);
  info.total_cost_usd = c.total_cost_usd;
  info.total_tokens_used = c.total_tokens_used;
  info.last_active_at = c.last_active_at;
  info.created_at = c.created_at;
  info.auto_start = c.auto_start;
  info.has_secrets = has_secrets;
  info.enabled_skills_count = c.enabled_skills.size();
  info.network_mode = c.network_policy.mode;
  info.fs_mode = c.filesystem_policy.mode;
  return info;
}

BotMessageType message_type_from_column(std::string_view stored) {
  auto v = json::parse(stored);
  BotMessageType type = BotMessageType::TextResponse;
  if (!v || !v->is_string()) return type;
  for (int i = 0; i <= static_cast<int>(BotMessageType::Digest); ++i)
    if (to_string(static_cast<BotMessageType>(i)) == v->as_string()) type = static_cast<BotMessageType>(i);
  return type;
}

json::Result<BotMessageMetadata> read_bot_message_metadata_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) {
    BotMessageMetadata m;
    std::string err;
    if (!read_bot_message_metadata_data(v, m, err)) throw json::ReadError(std::move(err));
    return m;
  });
}

}  // namespace corvanta::protocol
