/*
 * Answers client questions about bot engines from values fixed at build time. The handlers share
 * one name check and one version constant, so the status and install answers agree with the
 * listing on what is present.
 */
#include "sidekick_bots/engines.h"

#include <fmt/format.h>

namespace corvanta::daemon::sidekick_bots {
namespace {

// The engine is this daemon: its version is the build's.
constexpr std::string_view kVersion = CORVANTA_VERSION;

}  // namespace

bool is_builtin_engine(std::string_view name) { return name == "sidekick" || name == "corvanta-core"; }

// Lists the engine under "sidekick"; the other accepted name, "corvanta-core", does not appear
// here.
protocol::EngineInfoWire builtin_engine() {
  return protocol::EngineInfoWire{
      .name = "sidekick",
      .display_name = "Sidekick",
      .language = "C++",
      .description = "Corvanta's embedded AI agent engine. Zero-overhead, ReAct loop.",
      .min_ram_mb = 4,
      .security_rating = 95,
      .installed = true,
      .installed_version = std::string(kVersion),
      .available_versions = {std::string(kVersion)},
  };
}

protocol::WsResponse handle_list_available_engines() {
  return protocol::WsResponse{
      {protocol::ResponseKind::AvailableEngines, protocol::AvailableEnginesData{{builtin_engine()}}}};
}

// The answer carries the name as asked: "corvanta-core" comes back under that name, not as
// "sidekick".
protocol::WsResponse handle_get_engine_status(const std::string& engine) {
  protocol::EngineStatusData status{engine, false, std::nullopt, {}};
  if (is_builtin_engine(engine)) {
    status.installed = true;
    status.version = std::string(kVersion);
    status.available_versions = {std::string(kVersion)};
  }
  return protocol::WsResponse{{protocol::ResponseKind::EngineStatus, std::move(status)}};
}

protocol::WsResponse handle_install_engine(const std::string& engine) {
  if (is_builtin_engine(engine))
    return protocol::ok_response(fmt::format("Engine '{}' is built-in at version {}", engine, kVersion));
  // The closing false marks the error as final: the names are fixed in the build, so a retry gets
  // the same answer.
  return protocol::error_response(404, fmt::format("Unknown engine: '{}'. Only 'sidekick' is available.", engine),
                                  false);
}

}  // namespace corvanta::daemon::sidekick_bots
