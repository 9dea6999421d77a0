// The 30 built-in tool definitions, in the order they are registered.

#include <spdlog/logger.h>

#include <initializer_list>

#include "corvanta/toolbox/toolbox.h"
#include "corvanta/log/log.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::toolbox {

namespace {

using K = ToolCategory::Kind;

struct Builtin {
  // the tool's row in the tool table: an entry without one does not build
  tool_table::On<tool_table::road::toolbox> id;
  const char* name;
  K category;
  bool defer;
  std::uint32_t tokens;
  std::initializer_list<const char*> keywords;
  const char* description;
};

const std::initializer_list<const char*> kCanvas = {"canvas", "workflow", "node", "orchestrator",
                                                    "build",  "edit",     "n8n",  "comfyui"};

const Builtin kBuiltins[] = {
    {"toolbox_search",
     "Search Toolbox",
     K::Core,
     false,
     150,
     {"find", "discover", "lookup", "tools", "capabilities"},
     "Search available tools by name, description, or keywords. Use this to find and activate tools for specific tasks."},
    {"read_file",
     "Read File",
     K::Core,
     false,
     200,
     {"file", "read", "open", "view", "contents", "text", "code"},
     "Read the contents of a file from the filesystem. Supports text files, images, PDFs, and Jupyter notebooks."},
    {"execute_command",
     "Execute Command",
     K::Core,
     false,
     250,
     {"bash", "shell", "terminal", "command", "run", "exec"},
     "Execute a bash command in a persistent shell session. Use for git, npm, docker, and other CLI operations."},
    {"write_file",
     "Write File",
     K::FileSystem,
     true,
     180,
     {"file", "write", "create", "save", "output"},
     "Write content to a file, creating it if it doesn't exist or overwriting if it does."},
    {"edit_file",
     "Edit File",
     K::FileSystem,
     true,
     220,
     {"file", "edit", "modify", "replace", "change", "update"},
     "Perform exact string replacements in files. Supports targeted edits with old_string/new_string."},
    {"glob",
     "Glob Search",
     K::FileSystem,
     true,
     120,
     {"find", "search", "files", "pattern", "match", "wildcard"},
     "Fast file pattern matching using glob patterns like \"**/*.js\" or \"src/**/*.ts\"."},
    {"grep",
     "Grep Search",
     K::FileSystem,
     true,
     180,
     {"search", "find", "regex", "pattern", "content", "ripgrep"},
     "Search for patterns in file contents using regular expressions. Built on ripgrep."},
    {"git_status",
     "Git Status",
     K::Git,
     true,
     100,
     {"git", "status", "changes", "modified", "staged"},
     "Show the working tree status including staged, unstaged, and untracked files."},
    {"git_diff",
     "Git Diff",
     K::Git,
     true,
     120,
     {"git", "diff", "changes", "compare", "modified"},
     "Show changes between commits, commit and working tree, etc."},
    {"git_commit",
     "Git Commit",
     K::Git,
     true,
     150,
     {"git", "commit", "save", "checkpoint", "record"},
     "Record changes to the repository with a commit message."},
    {"git_log",
     "Git Log",
     K::Git,
     true,
     100,
     {"git", "log", "history", "commits", "timeline"},
     "Show commit logs with various formatting options."},
    {"web_fetch",
     "Web Fetch",
     K::Web,
     true,
     200,
     {"web", "fetch", "url", "http", "download", "page"},
     "Fetch content from a URL and process it. Converts HTML to markdown for analysis."},
    {"web_search",
     "Web Search",
     K::Web,
     true,
     180,
     {"web", "search", "google", "internet", "lookup", "query"},
     "Search the web and return relevant results. Use for finding current information."},
    {"lsp",
     "LSP Operations",
     K::CodeIntelligence,
     true,
     300,
     {"lsp", "language", "server", "definition", "references", "hover", "symbols", "intellisense"},
     "Interact with Language Server Protocol servers for code intelligence: go to definition, find references, hover "
     "info, etc."},
    {"code_graph_index",
     "Code Graph Index",
     K::CodeGraph,
     true,
     200,
     {"graph", "dependencies", "analysis", "index", "code"},
     "Build or rebuild the code graph index for the project. Scans source files to extract functions, classes, "
     "dependencies, and relationships."},
    {"code_graph_query",
     "Code Graph Query",
     K::CodeGraph,
     true,
     300,
     {"graph", "query", "dependencies", "callers", "callees", "impact"},
     "Query the code graph for code intelligence information. Supports finding callers/callees, dependency search, "
     "impact analysis, and identifying hotspots."},
    {"todo_write",
     "Todo Write",
     K::Custom,
     true,
     200,
     {"todo", "task", "list", "checklist", "progress", "tracking"},
     "Create and manage a structured task list for tracking progress on complex tasks."},
    {"notebook_edit",
     "Notebook Edit",
     K::Custom,
     true,
     180,
     {"jupyter", "notebook", "ipynb", "cell", "python", "data science"},
     "Edit Jupyter notebook cells. Replace, insert, or delete cells in .ipynb files."},
    {"cloudflared_tunnel_start",
     "Start Cloudflare Tunnel",
     K::Custom,
     true,
     200,
     {"tunnel", "cloudflare", "qa", "testing", "expose", "public"},
     "Expose a local port via Cloudflare quick tunnel for browser testing."},
    {"cloudflared_tunnel_stop",
     "Stop Cloudflare Tunnel",
     K::Custom,
     true,
     100,
     {"tunnel", "cloudflare", "stop", "cleanup"},
     "Terminate an active Cloudflare tunnel."},
    {"cloudflared_tunnel_list",
     "List Cloudflare Tunnels",
     K::Custom,
     true,
     100,
     {"tunnel", "cloudflare", "list"},
     "List all active tunnels."},
    {"cloudflared_tunnel_health",
     "Tunnel Health Check",
     K::Custom,
     true,
     100,
     {"tunnel", "health", "check"},
     "Check tunnel connectivity."},
    {"list_workflows",
     "List Workflows",
     K::Custom,
     true,
     100,
     {"workflow", "canvas", "pipeline", "automation", "chain", "n8n", "flow"},
     "List all saved canvas workflows — user-built node chains that automate pipelines across canvas widgets."},
    {"run_workflow",
     "Run Workflow",
     K::Custom,
     true,
     200,
     {"workflow", "run", "execute", "pipeline", "canvas", "automation"},
     "Execute a canvas workflow by ID. Runs the node chain and returns the final output."},
    {"canvas_add_node", "Canvas: Add Node", K::Custom, true, 200, kCanvas,
     "Add a workflow node to the user's canvas (live). Use this to build workflows alongside the user."},
    {"canvas_connect_ports", "Canvas: Connect Ports", K::Custom, true, 180, kCanvas,
     "Wire an output port of one canvas node to an input port of another. Requires explicit port IDs."},
    {"canvas_set_node_config", "Canvas: Set Node Config", K::Custom, true, 150, kCanvas,
     "Overwrite a canvas node's config (e.g. URL, prompt, cron) with JSON."},
    {"canvas_set_trigger", "Canvas: Set Trigger", K::Custom, true, 150, kCanvas,
     "Configure a trigger node's type (manual/event/schedule) and its params."},
    {"canvas_list_nodes", "Canvas: List Nodes", K::Custom, true, 150, kCanvas,
     "Read-only listing of every node currently on the active canvas, with ids, types, labels, and port ids."},
    {"canvas_delete_node", "Canvas: Delete Node", K::Custom, true, 120, kCanvas,
     "Remove a node from the canvas. The frontend also removes attached edges."},
};

}  // namespace

void load_builtin_tools(Toolbox& toolbox) {
  auto& lg = log::logger("corvanta_core::core::toolbox::builtins");
  lg.info("Loading builtin tool definitions");
  for (const Builtin& b : kBuiltins) {
    ToolDefinition d = make_tool_definition(std::string(b.id.text), b.name, b.description);
    d.category.kind = b.category;
    d.defer_loading = b.defer;
    d.estimated_tokens = b.tokens;
    for (const char* k : b.keywords) d.keywords.emplace_back(k);
    register_tool(toolbox, std::move(d));
  }
  lg.info("Loaded {} builtin tools ({} core, {} total active)", toolbox.tools.size(), toolbox.core_tools.size(),
          toolbox.active_tools.size());
}

}  // namespace corvanta::toolbox
