/*
 * Turns one chat message into a repository map block and announces it. The registry in the daemon
 * state does the matching through build_repo_map; a result is logged, published on the event bus
 * if there is one, and returned.
 */
#include "repo_indexer/repo_map_turn.h"

#include "corvanta/context/repo_map.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::repo_indexer {

std::optional<std::string> repo_map_for_message(DaemonState& state, const std::string& project_dir,
                                                std::string_view content) {
  // Without a registry the turn goes on with no block, and nothing is logged or sent.
  if (!state.repo_map_registry) return std::nullopt;
  auto block = context::repo_map::build_repo_map(*state.repo_map_registry, project_dir, content);
  if (!block) return std::nullopt;
  log::logger("corvanta_daemon::handlers::chat")
      .info("RepoMap: injected {} files / {} symbols for prompt context", block->file_count, block->symbol_count);
  if (state.event_bus) {
    json::Object data;
    data.push_back({"file_count", json::Value(static_cast<std::uint64_t>(block->file_count))});
    data.push_back({"symbol_count", json::Value(static_cast<std::uint64_t>(block->symbol_count))});
    state.event_bus->publish(protocol::WsEvent{{protocol::EventKind::RepoMapReady, json::Value(std::move(data))}});
  }
  // Moved out last: a member is not moved implicitly on return.
  return std::move(block->text);
}

}  // namespace corvanta::daemon::repo_indexer
