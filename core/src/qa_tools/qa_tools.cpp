// The tunnel clean-up of the QA tools.

#include "corvanta/qa_tools/qa_tools.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <vector>

#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/blocking.h"

namespace corvanta::qa_tools {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::core::qa_tools"); }

void stop_one(const TunnelInfo& info) {
  if (!info.process_id) return;
  if (info.reaped && info.reaped()) return;  // gone already; its pid may be reused
  lg().info("Stopping tunnel {} (PID {})", info.id, *info.process_id);
  process::Command kill{"kill", {"-TERM", std::to_string(*info.process_id)}};
  // Bounds the run of the kill command, not the time the tunnel takes to exit after the signal.
  kill.time_limit = std::chrono::seconds(10);
  try {
    (void)process::run(kill);
  } catch (const process::Error& e) {
    throw Error(fmt::format("Failed to kill process {}: {}", *info.process_id, e.what()));
  }
}

}  // namespace

void QaTools::add_tunnel(TunnelInfo info) {
  // The key is a separate copy because info is moved into the map in the same call. An entry with
  // the same id is replaced.
  std::string id = info.id;
  tunnels_.insert_or_assign(std::move(id), std::move(info));
}

void QaTools::stop_tunnel(const std::string& id) {
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) throw Error(fmt::format("Tunnel not found: {}", id));
  TunnelInfo info = std::move(it->second);
  // The entry goes before the signal is sent, so a tunnel whose kill fails is no longer in the
  // table either.
  tunnels_.erase(it);
  stop_one(info);
}

void QaTools::stop_all_tunnels() {
  // stop_tunnel erases from the map, which would invalidate the iterator of a loop running over
  // it, so the ids are copied first.
  std::vector<std::string> ids;
  ids.reserve(tunnels_.size());
  for (const auto& [id, info] : tunnels_) ids.push_back(id);
  for (const auto& id : ids) {
    try {
      stop_tunnel(id);
    } catch (const std::exception& e) {
      lg().warn("Failed to destroy tunnel {}: {}", id, e.what());
    }
  }
}

void stop_tunnels(std::map<std::string, TunnelInfo> tunnels) {
  QaTools tools;
  for (auto& [id, info] : tunnels) tools.add_tunnel(std::move(info));
  // Leaves the table empty even when kills fail, so the destructor of tools returns at once and
  // submits no further job.
  tools.stop_all_tunnels();
}

QaTools::~QaTools() {
  if (tunnels_.empty()) return;
  // Shared between the job and this function, so the catch below can still reach the tunnels when
  // submit throws.
  auto table = std::make_shared<std::map<std::string, TunnelInfo>>(std::move(tunnels_));
  tunnels_.clear();
  try {
    runtime::blocking_pool().submit([table]() mutable { stop_tunnels(std::move(*table)); });
  } catch (const std::exception&) {
    // the pool is shut down (the process is ending): stop them here
    stop_tunnels(std::move(*table));
  }
}

}  // namespace corvanta::qa_tools
