#include "corvanta/agent/chat_orchestrator/tool_executor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "agent/chat_orchestrator/arm_table.h"
#include "agent/chat_orchestrator/reply_wait.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/task_tools.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/harness/agent_loop.h"
#include "corvanta/agent/tool_gate.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace asio = boost::asio;

namespace arms {

std::optional<std::string> string_arg(const ToolCall& call, std::string_view key) {
  auto it = call.arguments.find(std::string(key));
  if (it == call.arguments.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

std::string require_string(const ToolCall& call, std::string_view tool, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto v = string_arg(call, key)) return std::move(*v);
  }
  throw std::runtime_error(fmt::format("{} requires '{}' argument", tool, *keys.begin()));
}

std::string written_path(const ToolCall& call, std::string_view tool) {
  if (auto path = harness::written_file_path(call)) return std::move(*path);
  throw std::runtime_error(fmt::format("{} requires 'file_path' argument", tool));
}

std::optional<double> number_arg(const ToolCall& call, std::string_view key) {
  auto it = call.arguments.find(std::string(key));
  if (it == call.arguments.end()) return std::nullopt;
  const json::Value& v = it->second;
  if (v.is_number()) return v.to_f64();
  if (v.is_string()) {
    // models now and then quote numbers
    const std::string& s = v.as_string();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

std::optional<bool> bool_arg(const ToolCall& call, std::string_view key) {
  auto it = call.arguments.find(std::string(key));
  if (it == call.arguments.end()) return std::nullopt;
  if (it->second.is_bool()) return it->second.as_bool();
  if (it->second.is_string()) {
    if (it->second.as_string() == "true") return true;
    if (it->second.as_string() == "false") return false;
  }
  return std::nullopt;
}

void require_policy(const RunState& state, const PolicyAction& action) {
  if (auto refusal = check_orchestrator_policy(state, action)) throw std::runtime_error(*refusal);
}

}  // namespace arms

namespace {

using OrchestratorName = tool_table::On<tool_table::road::orchestrator>;

// The dispatcher's names and the arm behind each; every name has its row in
// the tool table (a name without one does not build).
struct ArmName {
  OrchestratorName name;
  Arm arm;
};
constexpr ArmName kArmNames[] = {
    {"read_file", Arm::read_file},
    {"write_file", Arm::write_file},
    {"edit_file", Arm::edit_file},
    {"list_dir", Arm::list_dir},
    {"glob", Arm::glob},
    {"grep", Arm::grep},
    {"bash", Arm::shell},
    {"execute_command", Arm::shell},
    {"web_fetch", Arm::web_fetch},
    {"task_create", Arm::task_create},
    {"create_task", Arm::task_create},
    {"task_update", Arm::task_update},
    {"update_task", Arm::task_update},
    {"task_get", Arm::task_get},
    {"task_list", Arm::task_list},
    {"task_complete", Arm::task_complete},
    {"task_add_dependency", Arm::task_add_dependency},
    {"task_remove_dependency", Arm::task_remove_dependency},
    {"task_add_subtask", Arm::task_add_subtask},
    {"spawn_agent", Arm::spawn_agent},
    {"bootstrap_agent_team", Arm::bootstrap_agent_team},
    {"canvas_add_node", Arm::canvas},
    {"canvas_connect_ports", Arm::canvas},
    {"canvas_set_node_config", Arm::canvas},
    {"canvas_set_trigger", Arm::canvas},
    {"canvas_list_nodes", Arm::canvas},
    {"canvas_delete_node", Arm::canvas},
    {"list_workflows", Arm::list_workflows},
    {"run_workflow", Arm::run_workflow},
    {"skill_search", Arm::skill_search},
    {"skill_create", Arm::skill_create},
    {"skill_improve", Arm::skill_improve},
    {"list_checkpoints", Arm::list_checkpoints},
    {"rollback_to_checkpoint", Arm::rollback_to_checkpoint},
    {"consult_panel", Arm::consult_panel},
    {"execute_script", Arm::execute_script},
    {"search_sessions", Arm::search_sessions},
    {"toolbox_search", Arm::toolbox_search},
};

// The prefix of the names that hand a task to a registered agent.
constexpr OrchestratorName kAgentPrefix = "agent_";

}  // namespace

std::optional<Arm> find_arm(std::string_view name) {
  for (const auto& [known, arm] : kArmNames)
    if (known.text == name) return arm;
  if (name.starts_with(kAgentPrefix.text)) return Arm::delegate_to_agent;
  return std::nullopt;
}

bool needs_approval(ApprovalPolicy policy, std::string_view tool_name) {
  // what the gate answers the dispatcher for the name, before any limit
  const ToolLimits none;
  const GateVerdict verdict = tool_gate::gate({tool_table::road::orchestrator, tool_name, none, policy});
  return std::holds_alternative<AsksFirst>(verdict) ||
         (policy != ApprovalPolicy::none && std::holds_alternative<UnknownTool>(verdict));
}

namespace {

// `text` cut to its first `limit` bytes at a character boundary, the cut marked.
std::string first_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + "\u2026";
}

}  // namespace

namespace tool_executor {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::chat_orchestrator::tool_executor"); }

// What the policy holds for a tool by its row, before its arm is reached:
// one that changes files or runs commands (itself or through what it
// reaches) needs a task first and the policy's writes, and its shell. The
// file and shell arms check it themselves, with the path or the command
// (their refusals name a missing argument first).
void check_family_policy(const RunState& state, Arm arm, std::string_view name) {
  if (arm == Arm::write_file || arm == Arm::edit_file || arm == Arm::shell) return;
  const tool_table::Row* row = tool_table::find(name);
  if (!row) return;
  const bool writes = tool_table::reaches_any(*row, tool_table::bit(tool_table::Does::write_files));
  const bool runs = tool_table::reaches_any(*row, tool_table::bit(tool_table::Does::run_commands));
  if (!writes && !runs) return;
  if (state.must_create_task_first && !state.task_id) arms::require_policy(state, PolicyAction::task_execution());
  arms::require_policy(state, PolicyAction::file_write({}));
  if (runs) arms::require_policy(state, PolicyAction::bash_command({}));
}

// Runs a blocking arm on the blocking pool. The job owns copies of what it
// reads: an abandoned call must not leave it reading freed memory.
// (Temporaries are kept out of co_await expressions: g++ 12 destroys some
// of them twice.)
using BlockingArm = ToolExecutionResult (*)(const RunState&, const ToolCall&);
asio::awaitable<ToolExecutionResult> on_blocking_pool(BlockingArm arm, const RunState& state, const ToolCall& call) {
  auto job = [arm, state, call] { return arm(state, call); };
  auto run = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(run);
}

BlockingArm blocking_arm(Arm arm) {
  switch (arm) {
    case Arm::read_file: return &arms::read_file;
    case Arm::write_file: return &arms::write_file;
    case Arm::edit_file: return &arms::edit_file;
    case Arm::list_dir: return &arms::list_dir;
    case Arm::glob: return &arms::glob;
    case Arm::grep: return &arms::grep;
    case Arm::list_workflows: return &arms::list_workflows;
    case Arm::skill_search: return &arms::skill_search;
    case Arm::skill_create: return &arms::skill_create;
    case Arm::skill_improve: return &arms::skill_improve;
    case Arm::list_checkpoints: return &arms::list_checkpoints;
    case Arm::rollback_to_checkpoint: return &arms::rollback_to_checkpoint;
    case Arm::search_sessions: return &arms::search_sessions;
    default: return nullptr;
  }
}

using TaskArm = asio::awaitable<ToolExecutionResult> (*)(const RunState&, const ToolArguments&);

TaskArm task_arm(Arm arm) {
  switch (arm) {
    case Arm::task_create: return &task_tools::task_create_tool;
    case Arm::task_update: return &task_tools::task_update_tool;
    case Arm::task_get: return &task_tools::task_get_tool;
    case Arm::task_list: return &task_tools::task_list_tool;
    case Arm::task_complete: return &task_tools::task_complete_tool;
    case Arm::task_add_dependency: return &task_tools::task_add_dependency_tool;
    case Arm::task_remove_dependency: return &task_tools::task_remove_dependency_tool;
    case Arm::task_add_subtask: return &task_tools::task_add_subtask_tool;
    case Arm::spawn_agent: return &spawn_agent_tool;
    case Arm::bootstrap_agent_team: return &bootstrap_agent_team_tool;
    default: return nullptr;
  }
}

using AsyncArm = asio::awaitable<ToolExecutionResult> (*)(const RunState&, const ToolCall&);

AsyncArm async_arm(Arm arm) {
  switch (arm) {
    case Arm::shell: return &arms::shell;
    case Arm::canvas: return &arms::canvas_tool;
    case Arm::run_workflow: return &arms::run_workflow;
    case Arm::toolbox_search: return &arms::toolbox_search;
    case Arm::execute_script: return &arms::execute_script;
    default: return nullptr;
  }
}

// `Runs` only the gate makes: no call reaches an arm past it
asio::awaitable<ToolExecutionResult> run_arm(Arm arm, const RunState& state, const ToolCall& call, const Runs&) {
  if (arm == Arm::web_fetch) co_return arms::refused("web_fetch is not available in this daemon");
  if (arm == Arm::consult_panel) co_return arms::consult_panel(state, call);
  if (arm == Arm::delegate_to_agent) {
    auto run = delegate_to_agent(state, call.name, call.arguments);
    co_return co_await std::move(run);
  }
  if (TaskArm f = task_arm(arm)) {
    auto run = f(state, call.arguments);
    co_return co_await std::move(run);
  }
  if (AsyncArm f = async_arm(arm)) {
    auto run = f(state, call);
    co_return co_await std::move(run);
  }
  auto run = on_blocking_pool(blocking_arm(arm), state, call);
  co_return co_await std::move(run);
}

// Asks the user about a call that needs approval and waits for the answer,
// at most the sender's limit or until the turn stops; not_asked when the
// policy lets the call run without asking.
asio::awaitable<agent::ApprovalAnswer> ask_user(const RunState& state, const ToolCall& call, bool needed) {
  if (!state.approvals || !needed) co_return agent::ApprovalAnswer{};
  ApprovalView view = approval_view(call.name, call.arguments);
  // a call that hands a task to an agent, by its row (every agent_<name>
  // runs spawn_agent's)
  const bool hands_over = tool_table::hands_task_over(call.name);
  if (hands_over && state.task_store && !view.target.empty()) {
    // the card says which task the agent gets; a task that cannot be read
    // is named by its id alone (the arm says what is wrong once it runs)
    auto title = [store = state.task_store, id = view.target]() -> std::optional<std::string> {
      try {
        if (auto task = store->get_task(id)) return task->title;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    };
    auto reading = runtime::spawn_blocking(std::move(title));
    std::optional<std::string> named = co_await std::move(reading);
    if (named) view.description += fmt::format(" ({})", first_bytes(*named, 200));
  }
  const std::chrono::seconds limit = state.approvals->limit;
  const std::string target = view.target;
  auto [reply_tx, reply_rx] = runtime::make_bounded_queue<ApprovalReply>(1);
  ApprovalRequest request{call.name, std::move(view.description), std::move(view.details), std::move(reply_tx),
                          std::move(view.target)};
  request.hands_over = hands_over;
  const std::shared_ptr<std::atomic<bool>> timed_out = request.timed_out;
  // noted before the question goes out: a save after it is the user's
  auto noting = agent::note_files_at_question(state.working_dir, call.name, call.arguments);
  agent::FilesAtQuestion files = co_await std::move(noting);
  agent::ApprovalAnswer answer{agent::ApprovalOutcome::nobody_to_ask, std::nullopt, {}};
  if (state.approvals->sender.send(std::move(request))) {
    const runtime::CancellationToken* stop = state.cancellation ? &*state.cancellation : nullptr;
    auto wait = agent::await_approval(reply_rx, limit, *timed_out, stop);
    answer = co_await std::move(wait);
  }
  agent::log_approval_outcome(answer.outcome, call.name, target, limit);
  answer.files = std::move(files);
  co_return answer;
}

// The result carries the approval it ran (or did not run) under.
ToolCallOutcome under(ToolCallOutcome outcome, agent::ApprovalOutcome approval) {
  if (auto* result = std::get_if<ToolExecutionResult>(&outcome)) result->approval = approval;
  return outcome;
}

}  // namespace

asio::awaitable<ToolCallOutcome> dispatch_tool(const RunState& state, const ToolCall& call,
                                               harness::BeforeRun before_run) {
  agent::ApprovalOutcome asked = agent::ApprovalOutcome::not_asked;
  // every road to an arm passes here, and the gate judges it: the row on
  // this road, the run's limits by what the arm does, the policy
  std::optional<ApprovalPolicy> policy;
  if (state.approvals) policy = state.approvals->policy;
  constexpr auto has_arm = [](std::string_view name) { return find_arm(name).has_value(); };
  GateVerdict verdict = tool_gate::gate({tool_table::road::orchestrator, call.name, state.limits, policy, has_arm});
  if (auto* refused = std::get_if<Refused>(&verdict)) {
    if (refused->text.starts_with("BLOCKED"))
      lg().warn("Tool '{}' refused: the account may not use it", call.name);
    else
      lg().warn("Tool '{}' refused: the run's limits leave it out", call.name);
    co_return arms::refused(std::move(refused->text));
  }
  if (auto* unknown = std::get_if<UnknownTool>(&verdict)) co_return arms::refused(std::move(unknown->text));
  const bool must_ask = std::holds_alternative<AsksFirst>(verdict);
  const Runs runs = must_ask ? std::get<AsksFirst>(verdict).runs : std::get<Runs>(verdict);
  try {
    // the gate answered "Unknown tool" for a name without an arm
    const Arm arm = *find_arm(call.name);
    check_family_policy(state, arm, call.name);
    auto ask = ask_user(state, call, must_ask);
    const agent::ApprovalAnswer answer = co_await std::move(ask);
    asked = answer.outcome;
    // a stop while the call waited ends the run as any stop does
    if (asked == agent::ApprovalOutcome::stopped) co_return ToolCallError{"AGENT_LOOP_ABORTED"};
    if (!agent::lets_run(asked))
      co_return under(arms::refused(agent::approval_refusal_text(answer, call.name, state.approvals->limit)), asked);
    // the yes holds for the file the question showed; the user's save after
    // it is kept, before a snapshot and again just before the write
    auto unchanged = agent::files_changed_since_question(state.working_dir, answer.files, call.name);
    if (std::optional<std::string> changed = co_await std::move(unchanged))
      co_return under(arms::refused(std::move(*changed)), asked);
    // what must come before the change (the snapshot) comes after the yes
    if (before_run) {
      auto before = before_run();
      if (std::optional<std::string> refusal = co_await std::move(before))
        co_return under(arms::refused(std::move(*refusal)), asked);
      auto still = agent::files_changed_since_question(state.working_dir, answer.files, call.name);
      if (std::optional<std::string> changed = co_await std::move(still))
        co_return under(arms::refused(std::move(*changed)), asked);
    }
    auto run = run_arm(arm, state, call, runs);
    ToolExecutionResult result = co_await std::move(run);
    result.output = runs.cut(std::move(result.output));
    co_return under(std::move(result), asked);
  } catch (const std::exception& e) {
    // an arm cut short by the run's cancellation reports the abort, not
    // whatever its interrupted wait threw
    if (state.cancellation && state.cancellation->is_cancelled()) co_return ToolCallError{"AGENT_LOOP_ABORTED"};
    // an approved call whose arm failed keeps its approval in the record
    if (asked != agent::ApprovalOutcome::not_asked && std::string_view(e.what()) != "AGENT_LOOP_ABORTED")
      co_return under(ToolExecutionResult{"", std::string(e.what()), false}, asked);
    co_return ToolCallError{e.what()};
  }
}

asio::awaitable<executors::claude::ToolVerdict> judge_cli_call(const RunState& state, std::string tool_name,
                                                               json::Value input) {
  using executors::claude::ToolVerdict;
  std::optional<ApprovalPolicy> policy;
  if (state.approvals) policy = state.approvals->policy;
  GateVerdict verdict = tool_gate::gate({tool_table::road::claude_cli, tool_name, state.limits, policy});
  if (auto* refused = std::get_if<Refused>(&verdict)) {
    lg().warn("Claude CLI tool '{}' refused by the run's limits", tool_name);
    co_return ToolVerdict{ToolVerdict::Kind::refused, std::move(refused->text)};
  }
  // the CLI's road knows every name: it runs what it has, whatever the table says
  const bool ask = std::holds_alternative<AsksFirst>(verdict);
  if (!ask) co_return ToolVerdict{ToolVerdict::Kind::no_objection, {}};
  ToolCall call;
  call.name = std::move(tool_name);
  if (input.is_object())
    for (const json::Member& member : input.as_object()) call.arguments.insert_or_assign(member.name, member.value);
  auto asking = ask_user(state, call, true);
  const agent::ApprovalAnswer answer = co_await std::move(asking);
  if (agent::lets_run(answer.outcome)) co_return ToolVerdict{ToolVerdict::Kind::approved, {}};
  co_return ToolVerdict{ToolVerdict::Kind::refused,
                        agent::approval_refusal_text(answer, call.name, state.approvals->limit)};
}

asio::awaitable<ToolCallOutcome> execute_tool_call(const RunState& state, const ToolCall& call,
                                                   harness::BeforeRun before_run) {
  // what the run's limits refuse, the dispatcher refuses in the account's
  // words; what they let through, the orchestrator's own policy may still
  // keep for its sub-agents
  if (blocked_for(state, call.name) && !std::holds_alternative<Refused>(tool_gate::gate(
                                           {tool_table::road::orchestrator, call.name, state.limits, std::nullopt}))) {
    lg().warn("ORCHESTRATOR_BLOCKED (AgentLoop): tool '{}' rejected — must delegate to sub-agent", call.name);
    co_return arms::refused(fmt::format(
        "BLOCKED: The orchestrator cannot use '{}' directly. Create a task with `task_create` and spawn a sub-agent "
        "with `spawn_agent` to do this work.",
        call.name));
  }
  ToolCallOutcome outcome;
  if (state.cancellation) {
    if (state.cancellation->is_cancelled()) co_return ToolCallError{"AGENT_LOOP_ABORTED"};
    auto race = runtime::until_cancelled(dispatch_tool(state, call, std::move(before_run)), *state.cancellation);
    auto done = co_await std::move(race);
    if (!done) co_return ToolCallError{"AGENT_LOOP_ABORTED"};
    outcome = std::move(*done);
  } else {
    auto run = dispatch_tool(state, call, std::move(before_run));
    outcome = co_await std::move(run);
  }
  co_return outcome;
}

std::vector<std::string_view> dispatched_tool_names() {
  std::vector<std::string_view> out;
  for (const auto& [name, arm] : kArmNames) out.push_back(name.text);
  out.push_back(kAgentPrefix.text);
  return out;
}

std::string truncate_tool_output(std::string_view tool_name, std::string output) {
  // the limit the gate gives a call of the name that runs
  const ToolLimits none;
  const GateVerdict verdict = tool_gate::gate({tool_table::road::orchestrator, tool_name, none, std::nullopt});
  if (const Runs* runs = std::get_if<Runs>(&verdict)) return runs->cut(std::move(output));
  return output;
}

std::variant<std::monostate, json::Value, std::string> parse_tool_arguments(const ToolArguments& arguments,
                                                                            std::string_view key) {
  auto it = arguments.find(std::string(key));
  if (it == arguments.end() || !it->second.is_string() || it->second.as_string().empty()) return std::monostate{};
  auto parsed = json::parse(it->second.as_string());
  if (!parsed) return fmt::format("Invalid JSON for '{}': {}", key, parsed.error().to_string());
  return std::move(parsed).value();
}

std::string unix_timestamp_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tool_executor
}  // namespace corvanta::agent::chat_orchestrator
