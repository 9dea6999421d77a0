#include "corvanta/agent/chat_orchestrator/tool_definitions.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::chat_orchestrator {

namespace {

using harness::ParamSpec;
using harness::ParamType;

// Builds one definition; a parameter added twice replaces the first. The
// tool's name has its row in the tool table (a name without one does not
// build).
class Tool {
 public:
  Tool(tool_table::On<tool_table::road::catalogue> name, std::string description) {
    spec_.name = std::string(name.text);
    spec_.description = std::move(description);
  }
  Tool& str(std::string name, std::string description, bool required = false) {
    return add(std::move(name), param(ParamType::String, std::move(description)), required);
  }
  Tool& num(std::string name, std::string description) {
    return add(std::move(name), param(ParamType::Number, std::move(description)), false);
  }
  // Integer parameters are always required.
  Tool& integer(std::string name, std::string description) {
    return add(std::move(name), param(ParamType::Integer, std::move(description)), true);
  }
  Tool& boolean(std::string name, std::string description, bool required = false) {
    return add(std::move(name), param(ParamType::Boolean, std::move(description)), required);
  }
  Tool& one_of(std::string name, std::string description, std::vector<std::string> values, bool required = false) {
    ParamSpec p = param(ParamType::String, std::move(description));
    p.enum_values = std::move(values);
    return add(std::move(name), std::move(p), required);
  }
  Tool& strings(std::string name, std::string description) {
    ParamSpec p = param(ParamType::Array, std::move(description));
    p.items = std::make_shared<const ParamSpec>(param(ParamType::String, ""));
    return add(std::move(name), std::move(p), false);
  }
  Tool& objects(std::string name, std::string description, std::string item_description) {
    ParamSpec p = param(ParamType::Array, std::move(description));
    p.items = std::make_shared<const ParamSpec>(param(ParamType::Object, std::move(item_description)));
    return add(std::move(name), std::move(p), true);
  }
  ToolSpec finish() {
    spec_.cache_control = "ephemeral";
    return std::move(spec_);
  }

 private:
  static ParamSpec param(ParamType type, std::string description) {
    ParamSpec p;
    p.param_type = type;
    p.description = std::move(description);
    return p;
  }
  Tool& add(std::string name, ParamSpec p, bool required) {
    if (required) spec_.input_schema.required.push_back(name);
    spec_.input_schema.properties.insert_or_assign(std::move(name), std::move(p));
    return *this;
  }
  ToolSpec spec_;
};

std::vector<ToolSpec> catalogue() {
  std::vector<ToolSpec> t;
  t.reserve(45);
  t.push_back(Tool("toolbox_search",
                   "Search available tools by name, description, or keywords. Returns matching tool IDs that can be "
                   "activated for use.")
                  .str("query", "Search query (keywords or regex pattern)", true)
                  .one_of("category", "Optional category filter", {"filesystem", "git", "web", "mcp", "custom"})
                  .finish());
  t.push_back(Tool("read_file",
                   "Read contents of a file from the local filesystem. Supports text files, images (PNG, JPG), PDFs, "
                   "and Jupyter notebooks (.ipynb). For large files, use offset and limit parameters to read specific "
                   "portions.")
                  .str("file_path", "Absolute path to the file to read", true)
                  .num("offset", "Line number to start reading from (1-based)")
                  .num("limit", "Maximum number of lines to read")
                  .finish());
  t.push_back(Tool("write_file",
                   "Write content to a file on the local filesystem. Creates the file if it doesn't exist, overwrites "
                   "if it does. Use edit_file for partial modifications to existing files.")
                  .str("file_path", "Absolute path to the file to write", true)
                  .str("content", "The content to write to the file", true)
                  .finish());
  t.push_back(Tool("edit_file",
                   "Perform exact string replacements in a file. The old_string must be unique in the file or the edit "
                   "will fail. Use replace_all to replace all occurrences of a string.")
                  .str("file_path", "Absolute path to the file to edit", true)
                  .str("old_string", "The exact text to replace (must be unique)", true)
                  .str("new_string", "The text to replace it with", true)
                  .boolean("replace_all", "Replace all occurrences of old_string (default: false)")
                  .finish());
  t.push_back(Tool("execute_command",
                   "Execute a shell command in a persistent shell session. Use for terminal operations like git, npm, "
                   "docker, etc. Commands timeout after 2 minutes by default (max 10 minutes).")
                  .str("command", "The shell command to execute", true)
                  .str("description", "Brief description of what the command does")
                  .num("timeout", "Optional timeout in milliseconds (max 600000)")
                  .boolean("run_in_background", "Run command in background without waiting for result")
                  .finish());
  t.push_back(Tool("glob",
                   "Fast file pattern matching using glob patterns. Returns matching file paths sorted by modification "
                   "time. Use patterns like '**/*.rs' or 'src/**/*.ts'.")
                  .str("pattern", "Glob pattern to match files against", true)
                  .str("path", "Directory to search in (defaults to current working directory)")
                  .finish());
  t.push_back(Tool("grep",
                   "Search file contents using regular expressions. Supports full regex syntax, file filtering, and "
                   "multiple output modes. Runs a fast line-oriented search in-process, suited to large codebases.")
                  .str("pattern", "Regular expression pattern to search for", true)
                  .str("path", "File or directory to search in (defaults to current working directory)")
                  .str("glob", "Glob pattern to filter files (e.g., '*.js', '*.{ts,tsx}')")
                  .str("type", "File type to search (e.g., 'js', 'py', 'rust', 'go')")
                  .one_of("output_mode",
                          "Output format: content (matching lines), files_with_matches (file paths only), count "
                          "(match counts)",
                          {"content", "files_with_matches", "count"})
                  .num("-A", "Lines to show after each match")
                  .num("-B", "Lines to show before each match")
                  .num("-C", "Lines to show before and after each match")
                  .boolean("-i", "Case insensitive search")
                  .boolean("-n", "Show line numbers in output")
                  .boolean("multiline", "Enable multiline mode for patterns spanning lines")
                  .num("head_limit", "Limit output to first N entries")
                  .finish());
  t.push_back(Tool("web_fetch",
                   "Fetch content from a URL and process it using AI. Converts HTML to markdown and analyzes content "
                   "based on the prompt. Includes 15-minute cache for faster repeated access.")
                  .str("url", "The fully-formed URL to fetch content from", true)
                  .str("prompt", "Description of what information to extract from the page", true)
                  .finish());
  t.push_back(Tool("web_search",
                   "Search the web and return results with up-to-date information. Useful for current events, recent "
                   "data, and information beyond knowledge cutoff. Always include sources in response.")
                  .str("query", "The search query to use", true)
                  .strings("allowed_domains", "Only include results from these domains")
                  .strings("blocked_domains", "Never include results from these domains")
                  .finish());
  t.push_back(Tool("lsp",
                   "Interact with Language Server Protocol servers for code intelligence. Supports go-to-definition, "
                   "find references, hover info, symbols, and call hierarchy. Requires LSP server configured for the "
                   "file type.")
                  .one_of("operation", "The LSP operation to perform",
                          {"goToDefinition", "findReferences", "hover", "documentSymbol", "workspaceSymbol",
                           "goToImplementation", "prepareCallHierarchy", "incomingCalls", "outgoingCalls"},
                          true)
                  .str("filePath", "Absolute or relative path to the file", true)
                  .integer("line", "Line number (1-based)")
                  .integer("character", "Character offset (1-based)")
                  .finish());
  t.push_back(
      Tool("todo_write",
           "Create and manage a structured task list for the coding session. Helps track progress on complex "
           "multi-step tasks. Use for tasks requiring 3+ steps or when user provides multiple tasks.")
          .objects("todos", "The updated todo list with task items", "A todo item with content, status, and activeForm")
          .finish());
  t.push_back(Tool("notebook_edit",
                   "Replace, insert, or delete cells in a Jupyter notebook (.ipynb). Cell numbers are 0-indexed. Use "
                   "for modifying interactive Python notebooks.")
                  .str("notebook_path", "Absolute path to the Jupyter notebook file", true)
                  .str("new_source", "The new source content for the cell", true)
                  .str("cell_id", "ID of the cell to edit (for insert, new cell goes after this)")
                  .one_of("cell_type", "Type of the cell (required for insert)", {"code", "markdown"})
                  .one_of("edit_mode", "Type of edit to make (default: replace)", {"replace", "insert", "delete"})
                  .finish());
  t.push_back(Tool("code_graph_index",
                   "Build or rebuild the code graph index for the project. Scans source files to extract functions, "
                   "classes, dependencies, and relationships. Returns the number of entities indexed and any errors "
                   "encountered.")
                  .str("path", "Root directory to index (defaults to current working directory)")
                  .strings("languages", "Programming languages to include (e.g., [\"rust\", \"typescript\"])")
                  .boolean("reindex", "Force a full rebuild of the index (default: false)")
                  .finish());
  t.push_back(
      Tool("code_graph_query",
           "Query the code graph for code intelligence information. Supports finding callers/callees, "
           "dependency search, impact analysis, and identifying hotspots. Use this to understand code "
           "structure, trace dependencies, and analyze change impact.")
          .one_of("operation", "The type of query to perform",
                  {"list", "detail", "search", "callees", "callers", "impact", "cycles", "hotspots"}, true)
          .str("entity_key", "The function, class, or symbol to query (required for detail, callees, callers, impact)")
          .str("pattern", "Search pattern for finding entities (used with search operation)")
          .str("entity_type", "Filter by entity type (function, class, module, variable)")
          .num("max_hops", "Maximum traversal depth for callers/callees/impact queries (default: 3)")
          .finish());
  t.push_back(Tool("list_registered_agents",
                   "List all registered agents available for delegation. Returns agent names, types, scopes, "
                   "capabilities, and current status. Use this to discover what agents are available before spawning "
                   "them.")
                  .one_of("scope_filter", "Filter agents by scope", {"all", "global", "project", "disposable"})
                  .one_of("type_filter", "Filter agents by base type",
                          {"orchestrator", "planner", "coder", "tester", "reviewer", "custom"})
                  .boolean("include_disabled", "Include disabled agents in results (default: false)")
                  .finish());
  t.push_back(Tool("spawn_agent",
                   "Spawn an agent execution for an existing persisted task. The orchestrator must always create the "
                   "task first, then call this tool with that task ID. Any additional fields are advisory metadata "
                   "written onto the task before execution starts.")
                  .str("task_id", "ID of the persisted task to execute", true)
                  .str("agent_id", "Optional registered agent/profile hint (e.g., 'coder', 'planner', 'tester')")
                  .str("context", "Additional context or constraints (file paths, requirements, etc.)")
                  .str("instructions", "Detailed step-by-step instructions for the agent")
                  .strings("files_to_touch", "List of files the agent should work on")
                  .strings("considerations", "Things the agent should keep in mind while working")
                  .strings("acceptance_criteria", "Criteria that must be met for task completion")
                  .finish());
  t.push_back(Tool("bootstrap_agent_team",
                   "Bootstrap a team of agents for a complex multi-step task. Creates a coordinated workflow with "
                   "planner, coder, tester, and reviewer agents. Use for large features or refactoring that needs "
                   "multiple specialized agents.")
                  .str("objective", "High-level objective for the agent team", true)
                  .strings("agent_types", "Types of agents to include in the team (e.g., ['planner', 'coder', 'tester'])")
                  .boolean("auto_coordinate", "Let agents automatically coordinate handoffs (default: true)")
                  .finish());
  t.push_back(
      Tool("task_create",
           "Create a new task in the project's task board (Kanban). Tasks can have subtasks, dependencies, and "
           "detailed execution context for agents. Use this to break down work into trackable units.")
          .str("title", "Task title (required)", true)
          .str("description", "Detailed description of what needs to be done")
          .str("instructions",
               "Step-by-step instructions for agent execution (be specific: file paths, function names, "
               "expected behavior)")
          .strings("acceptance_criteria", "List of criteria that define 'done' for this task")
          .strings("relevant_files", "Files that need to be modified or referenced")
          .strings("test_commands", "Commands to run to verify the task is complete (e.g., 'cargo test', 'npm test')")
          .str("context", "Background context - why this task exists, related decisions")
          .strings("labels", "Labels/tags for categorization (e.g., 'backend', 'urgent', 'bug')")
          .one_of("task_type", "Type of task", {"feature", "bug", "docs", "test", "refactor"})
          .one_of("column", "Initial column/status", {"todo", "in_progress", "done"})
          .num("priority", "Priority (1-5, 1 is highest)")
          .str("parent_task_id", "Parent task ID if this is a subtask")
          .strings("depends_on", "Task IDs this task depends on (must complete before this can start)")
          .str("assigned_agent", "Agent name/ID to assign this task to")
          .str("estimated_time", "Time estimate (e.g., '2h', '30m', '1d')")
          .str("project_phase_id", "Project phase ID (e.g., 'P01', 'P02')")
          .finish());
  t.push_back(Tool("task_update",
                   "Update an existing task. Use this to change status, add notes, update progress, add/remove "
                   "dependencies, or modify any task field. Partial updates are supported.")
                  .str("task_id", "ID of the task to update (required)", true)
                  .str("title", "New title")
                  .str("description", "New description")
                  .str("instructions", "Updated instructions")
                  .strings("acceptance_criteria", "Updated acceptance criteria")
                  .one_of("column", "Move task to column", {"todo", "in_progress", "done"})
                  .one_of("test_status", "Update test status", {"not_tested", "running", "passed", "failed", "skipped"})
                  .str("test_output", "Output from test run")
                  .str("agent_notes", "Add notes from agent execution")
                  .strings("add_dependencies", "Task IDs to add as dependencies")
                  .strings("remove_dependencies", "Task IDs to remove from dependencies")
                  .strings("modified_files", "Files modified during execution")
                  .str("assigned_agent", "Assign to agent")
                  .num("priority", "Update priority (1-5)")
                  .finish());
  t.push_back(Tool("task_list",
                   "List tasks from the project's task board with optional filtering. Returns task summaries including "
                   "ID, title, status, dependencies, and blocked status.")
                  .one_of("column", "Filter by column", {"todo", "in_progress", "done"})
                  .str("phase_id", "Filter by project phase ID")
                  .str("assigned_agent", "Filter by assigned agent")
                  .boolean("only_blocked", "Only show blocked tasks")
                  .boolean("only_ready", "Only show tasks ready to start (no incomplete dependencies)")
                  .boolean("include_subtasks", "Include subtasks in results")
                  .strings("labels", "Filter by labels (any match)")
                  .num("limit", "Maximum number of tasks to return")
                  .finish());
  t.push_back(Tool("task_get",
                   "Get full details of a specific task by ID. Returns all fields including instructions, acceptance "
                   "criteria, dependencies, subtasks, test results, and execution history.")
                  .str("task_id", "ID of the task to retrieve (required)", true)
                  .boolean("include_subtasks", "Include full subtask details")
                  .boolean("include_history", "Include task history/comments")
                  .finish());
  t.push_back(Tool("task_add_subtask",
                   "Add a subtask to an existing parent task. Subtasks help break down complex tasks into smaller, "
                   "manageable pieces.")
                  .str("parent_task_id", "ID of the parent task (required)", true)
                  .str("title", "Subtask title (required)", true)
                  .str("description", "Subtask description")
                  .str("instructions", "Instructions for completing the subtask")
                  .strings("acceptance_criteria", "Acceptance criteria for the subtask")
                  .finish());
  t.push_back(Tool("task_add_dependency",
                   "Add a dependency between tasks. The task will be blocked until the dependency is complete. Use "
                   "this to enforce task ordering and prevent working on tasks before prerequisites are done.")
                  .str("task_id", "ID of the task that has the dependency (required)", true)
                  .str("depends_on_id", "ID of the task that must be completed first (required)", true)
                  .finish());
  t.push_back(Tool("task_remove_dependency",
                   "Remove a dependency from a task, unblocking it if all other dependencies are complete.")
                  .str("task_id", "ID of the task to update (required)", true)
                  .str("depends_on_id", "ID of the dependency to remove (required)", true)
                  .finish());
  t.push_back(Tool("task_complete",
                   "Mark a task as complete. Use this when you've finished working on a task. Include any notes, "
                   "modified files, and test results.")
                  .str("task_id", "ID of the task to complete (required)", true)
                  .str("agent_notes", "Summary of what was done")
                  .strings("modified_files", "List of files that were modified")
                  .one_of("test_status", "Final test status", {"passed", "failed", "skipped", "not_tested"})
                  .str("test_output", "Test output/results")
                  .finish());
  t.push_back(Tool("cloudflared_tunnel_start",
                   "Start a temporary Cloudflare tunnel to expose a local port to the internet. Returns a public "
                   "https://*.trycloudflare.com URL. The tunnel lives until explicitly stopped. Use this to give "
                   "cloud-based browser agents access to locally-running dev servers.")
                  .integer("port", "Local port to tunnel (e.g., 3000, 8080)")
                  .one_of("tunnel_type", "Type of tunnel (default: quick)", {"quick", "named"})
                  .str("name", "Tunnel name (only for named tunnels, requires human approval)")
                  .finish());
  t.push_back(Tool("cloudflared_tunnel_stop", "Stop a running Cloudflare tunnel and clean up resources.")
                  .str("tunnel_id", "ID of the tunnel session to stop", true)
                  .finish());
  t.push_back(
      Tool("cloudflared_tunnel_list", "List all active Cloudflare tunnels with their public URLs and local ports.")
          .finish());
  t.push_back(Tool("cloudflared_tunnel_health", "Check if a tunnel is healthy and accepting connections.")
                  .str("tunnel_id", "ID of the tunnel to check", true)
                  .finish());
  t.push_back(Tool("list_workflows",
                   "List all saved canvas workflows. Returns workflow IDs, names, descriptions, trigger types, and "
                   "node counts. Use this to discover workflows before running them. Workflows are node chains that "
                   "users build on the canvas, connecting widgets into automated pipelines.")
                  .finish());
  t.push_back(Tool("run_workflow",
                   "Execute a canvas workflow by its ID. The workflow runs its node chain (source → transform → sink) "
                   "and returns the final output. Use `list_workflows` or `toolbox_search` first to find available "
                   "workflows.")
                  .str("workflow_id", "ID of the workflow to execute", true)
                  .str("input",
                       "JSON-encoded input data for the workflow's entry nodes (optional — some workflows have no "
                       "required input)")
                  .finish());
  t.push_back(
      Tool("canvas_add_node",
           "Add a workflow node to the canvas at an optional position. Use `canvas_list_nodes` first to see "
           "what's already there. Returns the new node's id on success so you can `canvas_connect_ports` it. "
           "Must be one of the MVP workflow node types (e.g. trigger_manual, http_client, slack_send, "
           "condition, transform_map, etc.).")
          .str("widget_type", "The widget/node type key (e.g. 'trigger_manual', 'http_client', 'slack_send').", true)
          .num("x", "Canvas x coordinate (default 100).")
          .num("y", "Canvas y coordinate (default 100).")
          .str("config_json",
               "Optional JSON-encoded initial config for the node (e.g. {\"url\": \"https://example.com\"}).")
          .str("session_id", "Optional session id grouping a batch of orchestrator ops for undo/HUD.")
          .finish());
  t.push_back(Tool("canvas_connect_ports",
                   "Connect an output port of one node to an input port of another. Both ports must be "
                   "schema-compatible or the call fails with a structured error. Use `canvas_list_nodes` to discover "
                   "port ids.")
                  .str("from_node_id", "Source node id.", true)
                  .str("from_port_id", "Output port id on the source node.", true)
                  .str("to_node_id", "Target node id.", true)
                  .str("to_port_id", "Input port id on the target node.", true)
                  .str("session_id", "Optional session id for HUD grouping.")
                  .finish());
  t.push_back(Tool("canvas_set_node_config",
                   "Replace a node's config block with the supplied JSON. Use this to fill in URLs, prompts, cron "
                   "schedules, API endpoints, etc. The config must be a JSON object (not array, not null).")
                  .str("node_id", "Target node id.", true)
                  .str("config_json", "JSON-encoded config object.", true)
                  .str("session_id", "Optional session id for HUD grouping.")
                  .finish());
  t.push_back(Tool("canvas_set_trigger",
                   "Configure a trigger node's trigger type and params. The target node must be a trigger node "
                   "(trigger_manual / trigger_event / trigger_schedule) and `trigger_type` must match its widget "
                   "type.")
                  .str("node_id", "Target trigger node id.", true)
                  .one_of("trigger_type", "Trigger kind.", {"manual", "event", "schedule"}, true)
                  .str("config_json", "JSON-encoded trigger config (e.g. {\"cron\": \"*/5 * * * *\"}).")
                  .str("session_id", "Optional session id for HUD grouping.")
                  .finish());
  t.push_back(Tool("canvas_list_nodes",
                   "List every workflow node currently on the active canvas, including their ids, widget types, "
                   "labels, and available input/output port ids. Use this before `canvas_connect_ports` or "
                   "`canvas_set_node_config` so you reference real ids.")
                  .finish());
  t.push_back(Tool("canvas_delete_node",
                   "Delete a node from the canvas. Attached edges are removed by the frontend. Use sparingly — prefer "
                   "reconfiguring to replacing.")
                  .str("node_id", "Target node id.", true)
                  .str("session_id", "Optional session id for HUD grouping.")
                  .finish());
  t.push_back(Tool("skill_search",
                   "Search saved skills for reusable patterns matching the current task. Returns matching skills with "
                   "name, description, success rate, and full instructions for the top match.")
                  .str("query", "What you're trying to do", true)
                  .finish());
  t.push_back(Tool("skill_create",
                   "Save the current multi-step sequence as a reusable skill in .corvanta/skills/. The skill will be "
                   "searchable in future sessions. Tools used are auto-populated from session history.")
                  .str("name", "Kebab-case skill name (e.g. deploy-cloudflare)", true)
                  .str("description", "One-line description of what this skill does", true)
                  .str("steps", "Markdown steps, gotchas, and notes", true)
                  .finish());
  t.push_back(Tool("skill_improve",
                   "Update an existing skill with improved steps, new gotchas, or success/fail tracking. Increments "
                   "the skill version.")
                  .str("name", "Name of the skill to improve", true)
                  .str("updates", "What to add or change in the skill body")
                  .boolean("success", "Did the skill work this time?", true)
                  .finish());
  t.push_back(Tool("search_sessions",
                   "Search past chat sessions for relevant context. Uses full-text search across all stored "
                   "conversations. Returns summarized results, not raw transcripts.")
                  .str("query", "What to search for in past conversations", true)
                  .num("limit", "Maximum results to return (default 5, max 10)")
                  .finish());
  t.push_back(Tool("rollback_to_checkpoint",
                   "Undo file changes from a specific tool call by restoring the pre-mutation snapshot. Checkpoints "
                   "are automatically created before each write/edit operation.")
                  .str("checkpoint_id", "The checkpoint ID to rollback to (format: cp-{session}-{tool_call})", true)
                  .finish());
  t.push_back(Tool("list_checkpoints",
                   "List available rollback checkpoints from this session. Each checkpoint corresponds to a file "
                   "mutation (write_file or edit_file) that can be undone.")
                  .finish());
  t.push_back(Tool("execute_script",
                   "Run a Lua 5.4 script that calls the sidekick tools as native functions. Use for multi-step file "
                   "operations to collapse many tool calls into one turn. Write Lua syntax: `local x = ...`, "
                   "`for i, v in ipairs(t) do ... end`, `if c then ... end`, `..` joins strings, tables are `{}`. "
                   "Available functions: read_file(path), write_file(path, content), edit_file(path, old, new), "
                   "grep(pattern, path), glob_files(pattern), list_dir(path), bash(command), file_exists(path), "
                   "path_join(a, b), print(msg). Sandboxed: no imports, max 50 tool calls, max 10M operations.")
                  .str("script", "Lua source code of the script to run", true)
                  .num("timeout_seconds", "Execution timeout (default 30, max 120)")
                  .finish());
  t.push_back(Tool("consult_panel",
                   "Consult multiple AI models for diverse perspectives on a hard problem. Fans out the question to "
                   "3-4 models in parallel, then synthesizes with an aggregator. Use for architecture decisions, "
                   "complex debugging, or high-confidence answers.")
                  .str("question", "The question or problem to get multiple perspectives on", true)
                  .finish());
  return t;
}

// The tools a selection offers are the orchestrator dispatcher's: their rows say so.
std::vector<ToolSpec> select(const std::vector<ToolSpec>& all,
                             std::initializer_list<tool_table::On<tool_table::road::orchestrator>> names) {
  std::vector<ToolSpec> out;
  for (const ToolSpec& spec : all) {
    for (std::string_view name : names)
      if (name == spec.name) out.push_back(spec);
  }
  std::sort(out.begin(), out.end(), [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return out;
}

// The selections, made once: the catalogue is fixed, and building all of it
// to pick ten tools cost a small turn more than its model call's request.
struct Selections {
  Selections() {
    const std::vector<ToolSpec> all = catalogue();
    orchestrator =
        select(all, {"task_create", "task_update", "task_list", "task_get", "task_complete", "task_add_subtask",
                     "task_add_dependency", "task_remove_dependency", "spawn_agent", "bootstrap_agent_team"});
    files = select(all, {"read_file", "write_file", "edit_file", "glob", "grep"});
    agent = select(all, {"read_file",
                         "write_file",
                         "edit_file",
                         "execute_command",
                         "glob",
                         "grep",
                         "web_fetch",
                         "task_complete",
                         "task_update",
                         "task_get",
                         "list_workflows",
                         "run_workflow",
                         "canvas_add_node",
                         "canvas_connect_ports",
                         "canvas_set_node_config",
                         "canvas_set_trigger",
                         "canvas_list_nodes",
                         "canvas_delete_node",
                         "skill_search",
                         "skill_create",
                         "skill_improve",
                         "search_sessions",
                         "rollback_to_checkpoint",
                         "list_checkpoints",
                         "execute_script",
                         "consult_panel"});
  }
  std::vector<ToolSpec> orchestrator, files, agent;
};

const Selections& selections() {
  static const Selections made;
  return made;
}

}  // namespace

std::map<std::string, ToolSpec> tool_definitions() {
  std::map<std::string, ToolSpec> out;
  for (ToolSpec& spec : catalogue()) {
    std::string name = spec.name;
    out.insert_or_assign(std::move(name), std::move(spec));
  }
  return out;
}

const std::vector<ToolSpec>& orchestrator_tool_registry() { return selections().orchestrator; }

const std::vector<ToolSpec>& file_tool_registry() { return selections().files; }

const std::vector<ToolSpec>& build_tool_registry() { return selections().agent; }

}  // namespace corvanta::agent::chat_orchestrator
