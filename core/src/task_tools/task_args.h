#pragma once
// What the task and delegation tools share: their strict argument readers,
// the store run on the blocking pool, and their log target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/runtime/blocking.h"

namespace corvanta::agent::chat_orchestrator::task_args {

// A task the run creates belongs to the run's project, when it has one, and
// holds the run's limits: the runs started for it later (a swarm's, the
// board's) hold them too.
inline void file_under_project(const RunState& state, task_tracker::Task& task) {
  if (state.project_id && !state.project_id->empty())
    task.metadata.insert_or_assign(std::string(task_tracker::kProjectKey), json::Value(*state.project_id));
  carry_limits(task.metadata, state.limits);
}

// A JSON string; any other value counts as absent.
inline std::optional<std::string> text(const ToolArguments& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

// The string elements of a JSON array, in order; anything else is empty.
inline std::vector<std::string> list(const ToolArguments& args, std::string_view key) {
  std::vector<std::string> out;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_array()) return out;
  for (const json::Value& v : it->second.as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

// The number of elements of a JSON array of any types (0 otherwise).
inline std::size_t array_size(const ToolArguments& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() || !it->second.is_array() ? 0 : it->second.as_array().size();
}

// A JSON boolean; "true" as text is false.
inline bool flag(const ToolArguments& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->second.is_bool() && it->second.as_bool();
}

// A JSON number written as a non-negative integer; 10.0, -1 and "5" are absent.
inline std::optional<std::uint64_t> integer(const ToolArguments& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  if (it->second.is_u64()) return it->second.as_u64();
  if (it->second.is_i64() && it->second.as_i64() >= 0) return static_cast<std::uint64_t>(it->second.as_i64());
  return std::nullopt;
}

// Runs fn(store) on the blocking pool; its exceptions reach the awaiter.
// The job holds its own reference to the store.
template <class F>
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&, persistence::SqliteTaskStore&>>> on_store(
    std::shared_ptr<persistence::SqliteTaskStore> store, F fn) {
  auto job = [store = std::move(store), fn = std::move(fn)]() mutable { return fn(*store); };
  auto run = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(run);
}

// The session a read-change-save files the task under: the run's, else the
// one the row already has.
inline std::optional<std::string> filing_session(const persistence::SqliteTaskStore& store,
                                                 const std::optional<std::string>& session, std::string_view id) {
  if (session) return session;
  return store.get_task_session_id(id);
}

inline spdlog::logger& task_log() { return log::logger("corvanta_core::agent::chat_orchestrator::task_tools"); }
inline spdlog::logger& executor_log() { return log::logger("corvanta_core::agent::chat_orchestrator::tool_executor"); }

}  // namespace corvanta::agent::chat_orchestrator::task_args
