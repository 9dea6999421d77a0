/*
 * Moves a bot's configuration between JSON text and the BotConfig record, and checks a filled
 * record for missing essentials. Reading runs throwing field readers inside wrappers that hand the
 * caller a json::Result, while writing appends to one string and throws if a path cannot be
 * expressed as UTF-8. Validation is a separate step: neither parsing nor writing calls it, so a
 * caller that needs a usable config must ask for it.
 */
#include "corvanta/bots/bot_config.h"

#include <array>
#include <stdexcept>

#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::bots {

namespace {

bool utf8_path(const FsPath& p) { return text::is_valid_utf8(p.string()); }

// The generated writer cannot fail: paths are checked first.
void check_paths(const BotConfig& c) {
  // The binary path counts only for a custom engine, since a sidekick engine is written without
  // one. Context source paths are checked whatever the source's kind, so a bad path left in a
  // source that would not write it still stops the write.
  bool ok = c.engine.kind != BotEngineKind::Kind::Custom || utf8_path(c.engine.binary_path);
  for (const auto& p : c.filesystem_policy.read_paths) ok = ok && utf8_path(p);
  for (const auto& p : c.filesystem_policy.write_paths) ok = ok && utf8_path(p);
  for (const auto& s : c.context_sources)
    for (const auto& p : s.paths) ok = ok && utf8_path(p);
  if (!ok) throw std::runtime_error("path contains invalid UTF-8 characters");
}

template <class T>
json::Result<T> read_value(const json::Value& v, bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  // The reader reports a misfit by throwing, so it has to run inside the lambda given to try_read,
  // which gives the caller a Result instead.
  return json::try_read([&] { return json::fields::read_or_throw(v, read); });
}

void write_enum_text(std::string& out, std::string_view name) { json::fields::write_string(out, name); }

}  // namespace

json::Result<BotConfig> parse_bot_config_json(std::string_view text) {
  return json::read_document(text,
                             [](const json::Value& v) { return json::fields::read_or_throw(v, &read_bot_config); });
}

json::Result<BotConfig> bot_config_from_value(const json::Value& v) {
  return read_value<BotConfig>(v, &read_bot_config);
}

std::string write_bot_config_json(const BotConfig& config) {
  check_paths(config);
  std::string out;
  write_bot_config_object(out, config);
  return out;
}

std::string write_bot_config_pretty_json(const BotConfig& config) {
  // Reformats the compact text rather than writing the record a second time, so the path check
  // applies here too and throws the same error.
  return json::pretty_text(write_bot_config_json(config));
}

std::vector<std::string> validate_bot_config(const BotConfig& c) {
  // Problems are gathered instead of stopping at the first, so a config with an empty id and a
  // zero token budget yields two messages. An empty list means these checks passed.
  std::vector<std::string> errors;
  if (c.id.empty()) errors.emplace_back("id must not be empty");
  if (c.project_id.empty()) errors.emplace_back("project_id must not be empty");
  if (c.name.empty()) errors.emplace_back("name must not be empty");
  if (c.context_budget_tokens == 0) errors.emplace_back("context_budget_tokens must be > 0");
  if (c.resource_limits.max_memory_mb == 0) errors.emplace_back("resource_limits.max_memory_mb must be > 0");
  if (c.schedule && c.schedule->cron.empty())
    errors.emplace_back("schedule.cron must not be empty when schedule is set");
  return errors;
}

void write_bot_status(std::string& out, BotStatus status) { write_enum_text(out, to_string(status)); }
void write_cage_level(std::string& out, CageLevel level) { write_enum_text(out, to_string(level)); }
void write_content_status(std::string& out, ContentStatus status) { write_enum_text(out, to_string(status)); }

std::string_view content_status_display(ContentStatus status) {
  static constexpr std::array<std::string_view, 5> names = {"Draft", "AwaitingApproval", "Approved", "Published",
                                                            "Rejected"};
  // The enum's number is the index, so the table must keep the enum's order: value 2 gives
  // "Approved".
  return names[static_cast<std::size_t>(status)];
}

ContentStatus content_status_from_column(std::string_view stored) {
  // The column holds JSON text, so the stored name must carry its quotes. A bare word, a
  // non-string or an unknown name falls back to Draft rather than failing.
  auto v = json::parse(stored);
  if (!v || !v->is_string()) return ContentStatus::Draft;
  for (std::size_t i = 0; i < 5; ++i)
    if (to_string(static_cast<ContentStatus>(i)) == v->as_string()) return static_cast<ContentStatus>(i);
  return ContentStatus::Draft;
}

json::Result<NetworkPolicy> read_network_policy(const json::Value& v) {
  // The three-argument overload is chosen by the function pointer type read_value expects; the
  // one-argument function being defined here does not match it, so this is no recursion.
  return read_value<NetworkPolicy>(v, &bots::read_network_policy);
}
json::Result<FilesystemPolicy> read_filesystem_policy(const json::Value& v) {
  return read_value<FilesystemPolicy>(v, &bots::read_filesystem_policy);
}
json::Result<ResourceLimits> read_resource_limits(const json::Value& v) {
  return read_value<ResourceLimits>(v, &bots::read_resource_limits);
}
json::Result<BotSchedule> read_bot_schedule(const json::Value& v) {
  return read_value<BotSchedule>(v, &bots::read_bot_schedule);
}
json::Result<ContextSource> read_context_source(const json::Value& v) {
  return read_value<ContextSource>(v, &bots::read_context_source);
}
json::Result<BotEngineKind> read_bot_engine_kind(const json::Value& v) {
  return read_value<BotEngineKind>(v, &bots::read_bot_engine_kind);
}
json::Result<BotRole> read_bot_role(const json::Value& v) { return read_value<BotRole>(v, &bots::read_bot_role); }
json::Result<BotStatus> read_bot_status(const json::Value& v) {
  // the names in declaration order, as the record's own reader knows them
  std::array<std::string_view, 9> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = to_string(static_cast<BotStatus>(i));
  json::fields::Failure f;
  std::size_t i = 0;
  // On success the index lies within the nine names, which is what makes the cast below valid. A
  // failure carries the position of the value.
  if (!json::fields::read_unit_enum(v, names, i, f.text)) return json::Error(f.text, json::fields::found_at(v));
  return static_cast<BotStatus>(i);
}

}  // namespace corvanta::bots
