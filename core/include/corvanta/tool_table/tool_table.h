#pragma once
// The one table of tools: every tool that any dispatcher offers or runs has
// one row here, with its names, what it does and what it reaches besides.
// The limits of an account or a run, the orchestrator's policy, the
// approvals and the output limits all read the row, so that a tool is
// judged by what it does on every road, whichever name it is called by.
//
// A dispatcher names its tools through On<road> (or Named, for lists that
// span roads), whose constructor is consteval: a name without a row on
// that road does not build.
//
//   constexpr tool_table::On<tool_table::road::sidekick> name = "designer_generate";
//   const tool_table::Row* row = tool_table::find("bash");  // execute_command's row
//   if (row && tool_table::reaches_any(*row, tool_table::acting)) ...

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvanta::tool_table {

// What a tool does, in an account's words.
enum class Does : std::uint8_t {
  read,          // reads files, the board or a store
  keep_records,  // changes the task board or a run's own notes
  ask_models,    // puts a question to models, as the turn itself does
  write_files,   // changes files (the project's, or the daemon's beside them)
  run_commands,  // starts programs of the model's choosing, or commands of the window's widgets
  fetch_web,     // reaches pages or services on the network
  delegate,      // hands work to another run: an agent, a workflow runner, an MCP server, a sandbox
  drive_window,  // changes what the user's window shows (the canvas)
};
inline constexpr unsigned kDoesCount = 8;

using DoesSet = std::uint8_t;
constexpr DoesSet bit(Does d) { return static_cast<DoesSet>(1u << static_cast<unsigned>(d)); }

// What changes the project or runs what the model chose: the calls that the
// acting approval policy asks about.
inline constexpr DoesSet acting = bit(Does::write_files) | bit(Does::run_commands) | bit(Does::delegate);

// The dispatchers whose tools have rows, as bits of a set of roads.
using Roads = std::uint16_t;
namespace road {
enum Road : Roads {
  orchestrator = 1u << 0,  // the chat orchestrator's dispatcher: chat turns, board, mission and swarm agents
  catalogue = 1u << 1,     // the orchestrator's catalogue of tool definitions
  sidekick = 1u << 2,      // the sidekick bots' dispatcher
  script = 1u << 3,        // the script host's functions (execute_script)
  claude_cli = 1u << 4,    // the Claude CLI's own tools, by its names
  engine = 1u << 5,        // names other engines give their tools (the orchestrator's blocked list)
  toolbox = 1u << 6,       // the toolbox's built-in entries
  mcp = 1u << 7,           // an MCP server's tools ("mcp__" names)
  cloud_bot = 1u << 8,     // the tool a cloud bot's sandbox runs for a message
};
// Every road, for the walks that must miss none.
inline constexpr Road kAll[] = {orchestrator, catalogue, sidekick, script, claude_cli, engine, toolbox, mcp, cloud_bot};
}  // namespace road
using road::Road;

// One tool. Its names: `name`, then `aliases` (other names that reach the
// same tool); `cli`, what the Claude CLI calls it. A `prefix` row covers
// every name that begins with `name`, each one a tool of its own (an
// agent_<name> delegation, an MCP server's tool). `reaches`: the tool a
// call of it runs besides (a delegation's agent run); `script_host`: it runs
// the script host's functions. `output_limit`: the bytes of output the
// dispatcher keeps (0: all).
struct Row {
  std::string_view name;
  Roads roads = 0;
  DoesSet does = 0;
  std::array<std::string_view, 2> aliases{};
  std::array<std::string_view, 2> cli{};
  std::string_view reaches{};
  bool script_host = false;
  bool prefix = false;
  std::uint32_t output_limit = 0;
  // work an orchestrator that must use sub-agents hands to them rather
  // than doing it itself (the files, the shell, the web, workflows, the
  // canvas), numbered from 1 in the order its CLI is told the tools it may
  // not use; 0: its own (the board, the agents, the panel)
  std::uint8_t sub_agent_work = 0;
};

namespace rows_detail {
using namespace road;
inline constexpr DoesSet nothing = 0;
inline constexpr DoesSet reads = bit(Does::read);
inline constexpr DoesSet records = bit(Does::keep_records);
inline constexpr DoesSet asks = bit(Does::ask_models);
inline constexpr DoesSet writes = bit(Does::write_files);
inline constexpr DoesSet runs = bit(Does::run_commands);
inline constexpr DoesSet web = bit(Does::fetch_web);
inline constexpr DoesSet hands_over = bit(Does::delegate);
inline constexpr DoesSet window = bit(Does::drive_window);

// Every row; a new tool is a new row. Rows that share a name with another
// dispatcher's tool are that tool on both roads: one row, one judgement.
inline constexpr Row kRows[] = {
    // files
    {.name = "read_file",
     .roads = orchestrator | catalogue | sidekick | script | toolbox,
     .does = reads,
     .cli = {"Read"},
     .sub_agent_work = 9},
    {.name = "write_file",
     .roads = orchestrator | catalogue | sidekick | script | toolbox,
     .does = writes,
     .cli = {"Write"},
     .sub_agent_work = 3},
    {.name = "edit_file",
     .roads = orchestrator | catalogue | script | toolbox,
     .does = writes,
     .cli = {"Edit", "NotebookEdit"},
     .sub_agent_work = 1},
    {.name = "list_dir",
     .roads = orchestrator | script,
     .does = reads,
     .cli = {"LS"},
     .output_limit = 10000,
     .sub_agent_work = 12},
    {.name = "glob",
     .roads = orchestrator | catalogue | toolbox,
     .does = reads,
     .cli = {"Glob"},
     .output_limit = 20000,
     .sub_agent_work = 10},
    {.name = "grep",
     .roads = orchestrator | catalogue | script | toolbox,
     .does = reads,
     .cli = {"Grep"},
     .output_limit = 20000,
     .sub_agent_work = 11},
    {.name = "glob_files", .roads = script, .does = reads},
    {.name = "file_exists", .roads = script, .does = reads},
    {.name = "path_join", .roads = script, .does = nothing},
    {.name = "list_directory", .roads = sidekick, .does = reads},
    {.name = "grep_codebase", .roads = sidekick, .does = reads},
    {.name = "find_files", .roads = sidekick, .does = reads},
    {.name = "create_file", .roads = engine, .does = writes, .cli = {"Write"}, .sub_agent_work = 2},
    {.name = "create_directory", .roads = engine, .does = writes, .sub_agent_work = 5},
    {.name = "delete_file", .roads = engine, .does = writes, .sub_agent_work = 6},
    {.name = "move_file", .roads = engine, .does = writes, .sub_agent_work = 7},
    {.name = "copy_file", .roads = engine, .does = writes, .sub_agent_work = 8},
    {.name = "notebook_edit", .roads = catalogue | toolbox, .does = writes, .cli = {"NotebookEdit"}},
    // the code graph's index is written beside the project's files
    {.name = "code_graph_index", .roads = catalogue | toolbox, .does = reads | writes},
    {.name = "code_graph_query", .roads = catalogue | toolbox, .does = reads},
    {.name = "lsp", .roads = catalogue | toolbox, .does = reads},
    // commands
    {.name = "execute_command",
     .roads = orchestrator | catalogue | sidekick | script | toolbox | engine,
     .does = runs,
     .aliases = {"bash", "shell"},
     .cli = {"Bash"},
     .output_limit = 30000,
     .sub_agent_work = 4},
    {.name = "execute_script", .roads = orchestrator | catalogue, .does = nothing, .script_host = true},
    {.name = "cloudflared_tunnel_start", .roads = catalogue | toolbox | engine, .does = runs | web},
    {.name = "cloudflared_tunnel_stop", .roads = catalogue | toolbox | engine, .does = runs},
    {.name = "cloudflared_tunnel_list", .roads = catalogue | toolbox, .does = reads},
    {.name = "cloudflared_tunnel_health", .roads = catalogue | toolbox, .does = web},
    // git as the bots run it: through the one runner, which reads the
    // repository with git's own programs; a commit changes it
    {.name = "git_status", .roads = sidekick | toolbox | engine, .does = reads, .output_limit = 20000},
    {.name = "git_diff", .roads = sidekick | toolbox | engine, .does = reads, .output_limit = 20000},
    {.name = "git_log", .roads = sidekick | toolbox | engine, .does = reads, .output_limit = 20000},
    {.name = "git_commit", .roads = sidekick | toolbox, .does = writes},
    // the web
    {.name = "web_fetch",
     .roads = orchestrator | catalogue | sidekick | toolbox,
     .does = web,
     .cli = {"WebFetch"},
     .output_limit = 25000,
     .sub_agent_work = 14},
    {.name = "web_search",
     .roads = catalogue | toolbox | engine,
     .does = web,
     .cli = {"WebSearch"},
     .output_limit = 25000,
     .sub_agent_work = 15},
    // the task board
    {.name = "task_create", .roads = orchestrator | catalogue, .does = records, .aliases = {"create_task"}},
    {.name = "task_update", .roads = orchestrator | catalogue, .does = records, .aliases = {"update_task"}},
    {.name = "task_get", .roads = orchestrator | catalogue, .does = reads},
    {.name = "task_list", .roads = orchestrator | catalogue, .does = reads},
    {.name = "task_complete", .roads = orchestrator | catalogue, .does = records},
    {.name = "task_add_dependency", .roads = orchestrator | catalogue, .does = records},
    {.name = "task_remove_dependency", .roads = orchestrator | catalogue, .does = records},
    {.name = "task_add_subtask", .roads = orchestrator | catalogue, .does = records},
    {.name = "todo_write", .roads = catalogue | toolbox, .does = records, .cli = {"TodoWrite"}},
    // agents and other runs
    {.name = "spawn_agent", .roads = orchestrator | catalogue, .does = hands_over, .cli = {"Task", "Agent"}},
    {.name = "bootstrap_agent_team", .roads = orchestrator | catalogue, .does = records, .reaches = "spawn_agent"},
    {.name = "agent_", .roads = orchestrator, .does = nothing, .reaches = "spawn_agent", .prefix = true},
    {.name = "task", .roads = engine, .does = hands_over, .cli = {"Task"}, .reaches = "spawn_agent"},
    {.name = "list_registered_agents", .roads = catalogue, .does = reads},
    // the window's runner may run anything a workflow holds
    {.name = "list_workflows", .roads = orchestrator | catalogue | toolbox, .does = reads, .sub_agent_work = 16},
    {.name = "run_workflow", .roads = orchestrator | catalogue | toolbox, .does = hands_over, .sub_agent_work = 17},
    {.name = "consult_panel", .roads = orchestrator | catalogue, .does = asks},
    // an MCP server's tool may do anything its server does
    {.name = "mcp__", .roads = mcp, .does = hands_over, .prefix = true},
    // a cloud bot's sandbox runs its own tools for each message
    {.name = "chat", .roads = cloud_bot, .does = hands_over},
    // skills, checkpoints, sessions, the toolbox
    {.name = "skill_search", .roads = orchestrator | catalogue, .does = reads},
    {.name = "skill_create", .roads = orchestrator | catalogue, .does = writes},
    {.name = "skill_improve", .roads = orchestrator | catalogue, .does = writes},
    {.name = "list_checkpoints", .roads = orchestrator | catalogue, .does = reads},
    {.name = "rollback_to_checkpoint", .roads = orchestrator | catalogue, .does = writes},
    {.name = "search_sessions", .roads = orchestrator | catalogue, .does = reads},
    {.name = "toolbox_search", .roads = orchestrator | catalogue | toolbox, .does = reads, .sub_agent_work = 13},
    {.name = "search_chat_history", .roads = sidekick, .does = reads},
    {.name = "read_project_context", .roads = sidekick, .does = reads},
    // the workflow canvas
    {.name = "canvas_add_node", .roads = orchestrator | catalogue | toolbox, .does = window, .sub_agent_work = 18},
    {.name = "canvas_connect_ports", .roads = orchestrator | catalogue | toolbox, .does = window, .sub_agent_work = 19},
    {.name = "canvas_set_node_config", .roads = orchestrator | catalogue | toolbox, .does = window, .sub_agent_work = 20},
    {.name = "canvas_set_trigger", .roads = orchestrator | catalogue | toolbox, .does = window, .sub_agent_work = 21},
    {.name = "canvas_list_nodes", .roads = orchestrator | catalogue | toolbox, .does = reads, .sub_agent_work = 22},
    {.name = "canvas_delete_node", .roads = orchestrator | catalogue | toolbox, .does = window, .sub_agent_work = 23},
    // the bots' canvas: a widget's command runs what the widget runs (tests, a build)
    {.name = "canvas_list_widget_types", .roads = sidekick, .does = reads},
    {.name = "canvas_focus_widget", .roads = sidekick, .does = window},
    {.name = "canvas_add_widget", .roads = sidekick, .does = window},
    {.name = "canvas_remove_widget", .roads = sidekick, .does = window},
    {.name = "canvas_run_widget_command", .roads = sidekick, .does = window | runs},
    // the page designer's documents in .corvanta/designs
    {.name = "designer_generate", .roads = sidekick, .does = writes},
    {.name = "designer_get_component_library", .roads = sidekick, .does = reads},
    {.name = "designer_refine", .roads = sidekick, .does = writes},
    {.name = "designer_export", .roads = sidekick, .does = reads},
    {.name = "designer_get_tokens", .roads = sidekick, .does = reads},
    {.name = "designer_set_tokens", .roads = sidekick, .does = writes},
    {.name = "designer_apply_style_guide", .roads = sidekick, .does = writes},
    {.name = "designer_screenshot", .roads = sidekick, .does = reads},
    {.name = "designer_list_designs", .roads = sidekick, .does = reads},
    // the Claude CLI's tools that none of ours stands for
    {.name = "MultiEdit", .roads = claude_cli, .does = writes, .cli = {"MultiEdit"}},
    {.name = "NotebookRead", .roads = claude_cli, .does = reads, .cli = {"NotebookRead"}},
    {.name = "BashOutput", .roads = claude_cli, .does = reads, .cli = {"BashOutput"}},
    {.name = "KillBash", .roads = claude_cli, .does = runs, .cli = {"KillBash"}},
    {.name = "KillShell", .roads = claude_cli, .does = runs, .cli = {"KillShell"}},
    {.name = "ExitPlanMode", .roads = claude_cli, .does = nothing, .cli = {"ExitPlanMode"}},
    // a slash command runs what its file says, prompts and shell alike
    {.name = "SlashCommand", .roads = claude_cli, .does = hands_over, .cli = {"SlashCommand"}},
    // a skill's file may say anything: prompts, shell, other tools
    {.name = "Skill", .roads = claude_cli, .does = hands_over, .cli = {"Skill"}},
    {.name = "Workflow", .roads = claude_cli, .does = hands_over, .cli = {"Workflow"}},
    {.name = "SendMessage", .roads = claude_cli, .does = hands_over, .cli = {"SendMessage"}},
    {.name = "ListAgents", .roads = claude_cli, .does = reads, .cli = {"ListAgents"}},
    {.name = "ToolSearch", .roads = claude_cli, .does = reads, .cli = {"ToolSearch"}},
    {.name = "ReportFindings", .roads = claude_cli, .does = records, .cli = {"ReportFindings"}},
    // a wake-up or a scheduled prompt is a later turn that nobody starts
    {.name = "ScheduleWakeup", .roads = claude_cli, .does = hands_over, .cli = {"ScheduleWakeup"}},
    {.name = "CronCreate", .roads = claude_cli, .does = hands_over, .cli = {"CronCreate"}},
    {.name = "CronDelete", .roads = claude_cli, .does = records, .cli = {"CronDelete"}},
    {.name = "CronList", .roads = claude_cli, .does = reads, .cli = {"CronList"}},
    // a worktree is a new branch and a checked-out copy in the project
    {.name = "EnterWorktree", .roads = claude_cli, .does = writes, .cli = {"EnterWorktree"}},
    {.name = "ExitWorktree", .roads = claude_cli, .does = writes, .cli = {"ExitWorktree"}},
    // watches a command it starts in the background
    {.name = "Monitor", .roads = claude_cli, .does = runs, .cli = {"Monitor"}},
    {.name = "TaskStop", .roads = claude_cli, .does = runs, .cli = {"TaskStop"}},
};
}  // namespace rows_detail

using rows_detail::kRows;
inline constexpr std::size_t kRowCount = std::size(kRows);

// Whether `name` is one of the row's own names (not its CLI names).
constexpr bool names(const Row& row, std::string_view name) {
  if (row.prefix) return name.starts_with(row.name);
  if (row.name == name) return true;
  // by reference: g++ 12 takes a copy here, in a consteval call made while
  // an array of names is initialised, for a change of the table
  for (const std::string_view& alias : row.aliases)
    if (!alias.empty() && alias == name) return true;
  return false;
}

// The compile-time checks below work on indexes into the table, not on
// pointers: g++ 12 does not take a comparison of a pointer into `kRows` with
// null as a constant expression under -fsanitize=undefined.
inline constexpr std::size_t kNoRow = kRowCount;

// The index of a name's row: the row it is a name of, else the prefix row
// it begins with; kNoRow for a name of no tool.
constexpr std::size_t find_index(std::string_view name) {
  for (std::size_t i = 0; i < kRowCount; ++i)
    if (!kRows[i].prefix && names(kRows[i], name)) return i;
  for (std::size_t i = 0; i < kRowCount; ++i)
    if (kRows[i].prefix && names(kRows[i], name)) return i;
  return kNoRow;
}

// The index of the row whose CLI names hold `name` (the first such, by
// table order); kNoRow for none.
constexpr std::size_t find_cli_index(std::string_view name) {
  for (std::size_t i = 0; i < kRowCount; ++i)
    for (const std::string_view& cli : kRows[i].cli)
      if (!cli.empty() && cli == name) return i;
  return kNoRow;
}

// The row of a name (see find_index); nullptr for a name of no tool.
constexpr const Row* find(std::string_view name) {
  const std::size_t i = find_index(name);
  return i == kNoRow ? nullptr : &kRows[i];
}

// The row whose CLI names hold `name`; nullptr for none.
constexpr const Row* find_cli(std::string_view name) {
  const std::size_t i = find_cli_index(name);
  return i == kNoRow ? nullptr : &kRows[i];
}

constexpr bool on(const Row& row, Roads road) { return (row.roads & road) != 0; }

// A name with a row, any road: for lists that name tools of several.
struct Named {
  consteval Named(const char* name) : text(name) {
    // not a constant expression: a tool without a row does not build
    if (find_index(text) == kNoRow) throw "the tool has no row in the tool table";
  }
  std::string_view text;
  constexpr operator std::string_view() const { return text; }
};

// A name with a row on the road: a dispatcher's names are these.
template <Roads R>
struct On {
  consteval On(const char* name) : text(name) {
    // a CLI name is one a row gives as its CLI's
    const std::size_t row = R == road::claude_cli ? find_cli_index(text) : find_index(text);
    const bool found = row != kNoRow && (R == road::claude_cli || on(kRows[row], R));
    // not a constant expression: a tool without a row on this road does not build
    if (!found) throw "the tool has no row on this road in the tool table";
  }
  std::string_view text;
  constexpr operator std::string_view() const { return text; }
};

// What a call of the row's tool does, with all it reaches besides (a
// delegation's agent run, a script's host functions), followed through.
DoesSet reached(const Row& row);
// Whether a call of `row` runs the tool of `other` (itself included).
bool reaches(const Row& row, const Row& other);
// Whether what a call of the row does, followed through, holds any of `what`.
inline bool reaches_any(const Row& row, DoesSet what) { return (reached(row) & what) != 0; }
// Only reads (or nothing at all), followed through: read-only.
inline bool reads_only(const Row& row) { return (reached(row) & ~bit(Does::read)) == 0; }

// Whether a call of the name hands a task to an agent: its row runs
// spawn_agent's (every agent_<name> does, bootstrap_agent_team too).
bool hands_task_over(std::string_view name);

// A name's row when it is the row of a tool the road dispatches; else none.
const Row* find_on(Roads road, std::string_view name);

// The row of a call the Claude CLI makes: an MCP server's tool by its
// "mcp__" name, any other by the CLI names the rows give; nullptr for a
// tool no row names.
const Row* find_cli_call(std::string_view name);

}  // namespace corvanta::tool_table
