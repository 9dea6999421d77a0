#pragma once
// The arms behind the tool names: what the dispatcher runs for a name, and
// what the limits judge a call by.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::agent::chat_orchestrator {

enum class Arm : std::uint8_t {
  read_file,
  write_file,
  edit_file,
  list_dir,
  glob,
  grep,
  shell,
  web_fetch,
  task_create,
  task_update,
  task_get,
  task_list,
  task_complete,
  task_add_dependency,
  task_remove_dependency,
  task_add_subtask,
  spawn_agent,
  bootstrap_agent_team,
  delegate_to_agent,
  canvas,
  list_workflows,
  run_workflow,
  skill_search,
  skill_create,
  skill_improve,
  list_checkpoints,
  rollback_to_checkpoint,
  consult_panel,
  execute_script,
  search_sessions,
  toolbox_search,  // the last: kLastArm
};

// The limits walk every arm up to this one: a new arm goes before it.
inline constexpr Arm kLastArm = Arm::toolbox_search;

// The arm for a name: its own, else delegation for any "agent_" name.
std::optional<Arm> find_arm(std::string_view name);

}  // namespace corvanta::agent::chat_orchestrator
