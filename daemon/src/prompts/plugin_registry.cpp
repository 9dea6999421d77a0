/*
 * Keeps a vector of plugin entries and answers requests by searching it from the front for an id.
 * Each public call takes the mutex first and holds it until its answer is built, so a lookup and
 * the change that follows it cannot be split by another thread. Installing fills an entry from the
 * request and fixed values, and the other calls find, edit or remove entries. The id search is
 * linear and relies on install choosing an id that no entry has.
 */
#include "prompts/plugin_registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/runtime/clock.h"
#include "prompts/clock_texts.h"

namespace corvanta::daemon::prompts {

namespace {

protocol::WsResponse not_found(const std::string& id) {
  return protocol::error_response(404, fmt::format("Plugin '{}' not found", id), true);
}

}  // namespace

// A null clock is replaced here, so install can use `clock_` without a test.
PluginRegistry::PluginRegistry(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

PluginRegistry::~PluginRegistry() = default;

// The id is not compared with those already present. If two entries share one, the lookups below
// settle on the one added first.
void PluginRegistry::add(protocol::PluginInfo entry) {
  std::lock_guard lock(mutex_);
  plugins_.push_back(std::move(entry));
}

protocol::WsResponse PluginRegistry::list() const {
  std::lock_guard lock(mutex_);
  return protocol::WsResponse{{protocol::ResponseKind::PluginList, protocol::PluginListData{plugins_}}};
}

protocol::WsResponse PluginRegistry::get(const protocol::PluginIdData& request) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_) {
    if (p.id == request.plugin_id)
      return protocol::WsResponse{{protocol::ResponseKind::PluginDetail, protocol::PluginDetailData{p}}};
  }
  return not_found(request.plugin_id);
}

protocol::WsResponse PluginRegistry::install(const protocol::InstallPluginData& request) {
  std::lock_guard lock(mutex_);
  const text::Timestamp now = not_before_epoch(clock_->now());
  // The number is raised until no entry has it: with plugin-1000 and plugin-1001 present, an
  // install at millisecond 1000 gets plugin-1002. The lock is held from this test to the
  // push_back, so the id is still free when the entry goes in.
  std::string id = unique_millis_id("plugin-", epoch_millis(now), [&](const std::string& candidate) {
    return std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p.id == candidate; });
  });
  protocol::PluginInfo entry;
  // Copied, not moved, because the answer needs the id after the entry has gone into the list.
  entry.id = id;
  entry.name = fmt::format("Plugin from {}", request.source);
  entry.version = "0.1.0";
  entry.description = fmt::format("Installed from {} ({})", request.source, request.source_type);
  entry.author = "Unknown";
  entry.capabilities = {"custom_command"};
  entry.enabled = true;
  // Marks the entry as one that uninstall may remove; a true value would make it permanent.
  entry.builtin = false;
  entry.config = json::Value(json::Object{});
  // A second clock reading, so this time can be slightly later than the one in the id; the two
  // need not match.
  entry.installed_at = plus_zero_time(not_before_epoch(clock_->now()));
  plugins_.push_back(std::move(entry));
  return protocol::WsResponse{{protocol::ResponseKind::PluginInstalled, protocol::PluginIdData{std::move(id)}}};
}

protocol::WsResponse PluginRegistry::uninstall(const protocol::PluginIdData& request) {
  std::lock_guard lock(mutex_);
  // Built-in entries never match, so zero removed covers both an unknown id and a built-in one,
  // which is why the answer names both cases.
  const auto gone = std::erase_if(plugins_, [&](const auto& p) { return p.id == request.plugin_id && !p.builtin; });
  if (gone == 0)
    return protocol::error_response(404, fmt::format("Plugin '{}' not found or is built-in", request.plugin_id), true);
  return protocol::ok_response(fmt::format("Plugin '{}' uninstalled", request.plugin_id));
}

protocol::WsResponse PluginRegistry::toggle(const protocol::PluginIdEnabledData& request) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p.id == request.plugin_id; });
  if (it == plugins_.end()) return not_found(request.plugin_id);
  // Set rather than flipped, so repeating a request is harmless, and built-in entries can be
  // switched too. A disabled entry stays listed, and only invoke turns it away.
  it->enabled = request.enabled;
  return protocol::ok_response(
      fmt::format("Plugin '{}' {}", request.plugin_id, request.enabled ? "enabled" : "disabled"));
}

protocol::WsResponse PluginRegistry::update_config(const protocol::UpdatePluginConfigData& request) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p.id == request.plugin_id; });
  if (it == plugins_.end()) return not_found(request.plugin_id);
  // the whole value, unchecked against the schema: null and arrays too
  it->config = request.config;
  return protocol::ok_response(fmt::format("Plugin '{}' config updated", request.plugin_id));
}

protocol::WsResponse PluginRegistry::invoke(const protocol::InvokePluginCommandData& request) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p.id == request.plugin_id; });
  // The checks run in a fixed order: missing, disabled, then command name. A disabled plugin asked
  // for an unknown command is therefore reported as disabled.
  if (it == plugins_.end()) return protocol::error_response(500, "Plugin not found", true);
  if (!it->enabled) return protocol::error_response(500, "Plugin is disabled", true);
  // an entry without commands takes any name
  if (!it->commands.empty() &&
      std::none_of(it->commands.begin(), it->commands.end(), [&](const auto& c) { return c.name == request.command; }))
    return protocol::error_response(500, fmt::format("Command '{}' not found", request.command), true);
  return protocol::WsResponse{
      {protocol::ResponseKind::PluginCommandResult,
       protocol::OutputData{fmt::format("Executed command '{}' on plugin '{}'", request.command, it->name)}}};
}

}  // namespace corvanta::daemon::prompts
