#pragma once
// The plugin registry: the daemon's list of plugin entries, in install
// order, in memory only (empty at every start), behind one lock that each
// request holds for its whole run. Installing records an entry made from
// the request's texts; invoking a command checks the entry and answers a
// confirmation: nothing is fetched or run. The toolbox's plugins are a
// registry of their own and share nothing with this one.

#include <memory>
#include <mutex>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::daemon::prompts {

class PluginRegistry {
 public:
  // Ids and install times come from `clock` (the system's when null).
  explicit PluginRegistry(std::shared_ptr<runtime::Clock> clock = nullptr);
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // The seven requests. An unknown id is 404 ("Plugin '<id>' not found",
  // "... not found or is built-in" for uninstall), except for invoke,
  // whose refusals are all 500.
  protocol::WsResponse list() const;
  protocol::WsResponse get(const protocol::PluginIdData& request) const;
  protocol::WsResponse install(const protocol::InstallPluginData& request);
  protocol::WsResponse uninstall(const protocol::PluginIdData& request);
  protocol::WsResponse toggle(const protocol::PluginIdEnabledData& request);
  protocol::WsResponse update_config(const protocol::UpdatePluginConfigData& request);
  protocol::WsResponse invoke(const protocol::InvokePluginCommandData& request) const;

  // Adds an entry as it is (built-in entries and entries with commands
  // come this way; no request makes them).
  void add(protocol::PluginInfo entry);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<runtime::Clock> clock_;
  std::vector<protocol::PluginInfo> plugins_;
};

}  // namespace corvanta::daemon::prompts
