// The catalogue of built-in tools offered to the model: names,
// descriptions and argument schemas. Defaults and limits live only in the
// descriptions; the dispatcher applies them.

#include <fmt/format.h>

#include "corvanta/sidekick/llm_client.h"
#include "corvanta/sidekick/tools/tools.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::sidekick::tools {

namespace {

// Decides whether a tool's schema carries a "required" key at all. With list the key is written
// even when no argument is needed, so list_directory yields "required": []. With none the key is
// left out, as for canvas_list_widget_types. The two forms are different JSON, so changing an
// entry from one to the other changes what the model is sent.
enum class Required { list, none };

// One argument of a tool. The tables below fill this struct by position, so the order of the
// fields is part of their meaning: in git_commit's "files" the {} is an empty enum_values and the
// true after it is string_items. A new field belongs at the end with a default, or the existing
// rows shift.
struct Param {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  // The allowed values, in the order the model sees them. Empty means that the schema gets no
  // "enum" key, not that no value is allowed.
  std::vector<std::string_view> enum_values = {};
  // "items" of an array, "additionalProperties" of a free object
  bool string_items = false;
  // Set for canvas_run_widget_command's "params", whose keys are free but whose values are
  // declared as strings. The positional row has to spell out {} and false first to reach this
  // field.
  bool string_values = false;
};

// One row of the catalogue, turned into a schema by definition(). The text fields are views and
// own nothing, so a row may only be built from string literals or from other text that lives as
// long as the static tables.
struct Tool {
  // the tool's row in the tool table: a name without one does not build
  tool_table::On<tool_table::road::sidekick> name;
  std::string_view description;
  std::vector<Param> params;
  // Names from params that the model must supply. Nothing here compares the two lists, so a
  // renamed parameter has to be renamed in both, or the schema demands an argument that it does
  // not describe.
  std::vector<std::string_view> required;
  // Most rows stop before this field and so get a "required" array. A row with no mandatory
  // argument that should lack the key has to say Required::none.
  Required form = Required::list;
};

json::Value string_schema() { return json::Value(json::Object{{"type", "string"}}); }

// Builds the JSON schema of one tool from its row: an object schema with one property per
// parameter, then the optional "required" list. The row is only read and its text is copied into
// owned strings, so the result does not depend on the tables.
llm_client::LlmToolDef definition(const Tool& tool) {
  json::Object properties;
  for (const Param& p : tool.params) {
    json::Object schema{{"type", json::Value(p.type)}, {"description", json::Value(p.description)}};
    // An empty array under "enum" would admit no value at all, so the key is added only when the
    // row lists values. For example, "format" of designer_export gets its four names, while "path"
    // of read_file gets no "enum".
    if (!p.enum_values.empty()) {
      json::Array values;
      for (auto v : p.enum_values) values.emplace_back(v);
      schema.push_back({"enum", json::Value(std::move(values))});
    }
    // The two flags add different keys and are independent of each other. For "files" of
    // git_commit the result is type "array" plus "items": {"type": "string"}; an object parameter
    // with neither flag, such as "tokens" of designer_set_tokens, leaves its contents undescribed.
    if (p.string_items) schema.push_back({"items", string_schema()});
    if (p.string_values) schema.push_back({"additionalProperties", string_schema()});
    properties.push_back({std::string(p.name), json::Value(std::move(schema))});
  }
  // "properties" is present for a tool without parameters too, as an empty object, so git_status
  // still yields a complete object schema.
  json::Object schema{{"type", "object"}, {"properties", json::Value(std::move(properties))}};
  // The test is on the form and not on whether the list is empty: an empty list under
  // Required::list still writes the key.
  if (tool.form == Required::list) {
    json::Array required;
    for (auto r : tool.required) required.emplace_back(r);
    schema.push_back({"required", json::Value(std::move(required))});
  }
  // The schema is brought into canonical form as the last step, after every key has been added, so
  // the order of the push_back calls above is not what fixes the final text.
  return {std::string(tool.name.text), std::string(tool.description), json::canonical(json::Value(std::move(schema)))};
}

// The tools offered in every run, whatever the context holds. The table is a function-local
// static: it is built on the first call, once even if several threads arrive together, and the
// returned reference stays valid afterwards. The order of the rows is the order in which the tools
// are offered.
const std::vector<Tool>& fixed_tools() {
  static const std::vector<Tool> tools{
      {"read_file",
       "Read the contents of a file. Returns the file content with line numbers.",
       {{"path", "string", "File path relative to the project root"},
        {"offset", "integer", "Start line (1-based). Omit to read from beginning."},
        {"limit", "integer", "Max lines to read. Omit to read entire file."}},
       {"path"}},
      {"write_file",
       "Write content to a file. Creates the file if it doesn't exist, overwrites if it does.",
       {{"path", "string", "File path relative to the project root"},
        {"content", "string", "The full content to write to the file"}},
       {"path", "content"}},
      {"list_directory",
       "List files and directories at a given path. Returns names with type indicators (/ for dirs).",
       {{"path", "string", "Directory path relative to project root. Omit or use '.' for root."}},
       {}},
      {"execute_command",
       "Execute a shell command in the project directory. Use for running tests, builds, linters, or any CLI "
       "tool. The command runs in a sandboxed environment.",
       {{"command", "string", "The shell command to execute (e.g., 'cargo test', 'npm run lint')"},
        {"timeout_secs", "integer", "Timeout in seconds (default: 30, max: 120)"}},
       {"command"}},
      {"grep_codebase",
       "Search for a pattern across the codebase. Returns matching lines with file paths and line numbers.",
       {{"pattern", "string", "Search pattern (regex supported)"},
        {"path", "string", "Subdirectory to search in (default: entire project)"},
        {"file_pattern", "string", "Only search files matching this glob (e.g., '*.rs', '*.ts')"},
        {"max_results", "integer", "Maximum results to return (default: 50)"}},
       {"pattern"}},
      {"find_files",
       "Find files by name pattern in the project. Returns matching file paths.",
       {{"pattern", "string", "Filename pattern to search for (e.g., '*.rs', 'auth*', 'Cargo.toml')"},
        {"path", "string", "Subdirectory to search in (default: entire project)"}},
       {"pattern"}},
      {"git_status", "Show the working tree status \xe2\x80\x94 modified, staged, and untracked files.", {}, {}},
      {"git_diff",
       "Show changes between working tree and index, or between commits.",
       {{"path", "string", "Specific file to diff (optional)"},
        {"staged", "boolean", "Show staged changes only (default: false)"}},
       {}},
      {"git_log",
       "Show recent commit history.",
       {{"count", "integer", "Number of commits to show (default: 10, max: 50)"},
        {"path", "string", "Show commits affecting this file/directory only"}},
       {}},
      {"git_commit",
       "Stage all changes and create a commit with the given message.",
       {{"message", "string", "Commit message"},
        {"files", "array", "Specific files to stage (default: all changed files)", {}, true}},
       {"message"}},
      {"web_fetch",
       "Fetch the content of a URL. Returns the text body (HTML stripped to readable text for web pages).",
       {{"url", "string", "The URL to fetch"}, {"max_length", "integer", "Max characters to return (default: 10000)"}},
       {"url"}},
      {"read_project_context",
       "Read Corvanta project context \xe2\x80\x94 memory, rules, and bot configs from .corvanta/ directory.",
       {{"section",
         "string",
         "Section to read: 'memory' (project rules/memory), 'bots' (bot configs), 'plans' (plan list), 'all' "
         "(overview)",
         {"memory", "bots", "plans", "all"}}},
       {}},
  };
  return tools;
}

// Kept apart from the fixed tools because it is offered only when there is a chat database to
// search; tool_definitions() makes that choice.
const Tool& chat_search_tool() {
  static const Tool tool{
      "search_chat_history",
      "Search past chat sessions for relevant messages. Uses full-text search across all sessions in the "
      "project. Returns matching message snippets grouped by session.",
      {{"query", "string", "The search query \xe2\x80\x94 natural language or keywords."},
       {"limit", "integer", "Maximum number of results to return (default: 20, max: 100)."}},
      {"query"}};
  return tool;
}

// Offered only when a canvas is attached. The widget types and commands named in the texts are
// examples; the model is told to call canvas_list_widget_types for the real ones, so widget_type
// and command carry no enum.
const std::vector<Tool>& canvas_tools() {
  static const std::vector<Tool> tools{
      {"canvas_list_widget_types",
       "List all canvas widget types the agent can add, along with their available commands.  Use this to "
       "discover what widget to add before calling canvas_add_widget.",
       {},
       {},
       Required::none},
      {"canvas_focus_widget",
       "Scroll the canvas to a specific widget tile and briefly highlight it so the user can see it.  Provide "
       "the widget_id from the canvas context.",
       {{"widget_id", "string", "The unique ID of the widget tile to focus"}},
       {"widget_id"}},
      {"canvas_add_widget",
       "Add a new widget tile to the canvas.  Use canvas_list_widget_types to discover valid widget_type values.",
       {{"widget_type", "string", "The type of widget to add (e.g. 'test', 'diff', 'logstream')"},
        {"title", "string", "Optional custom title for the widget tile"}},
       {"widget_type"}},
      {"canvas_remove_widget",
       "Close and remove a widget tile from the canvas.",
       {{"widget_id", "string", "The unique ID of the widget tile to remove"}},
       {"widget_id"}},
      {"canvas_run_widget_command",
       "Trigger a named command on an existing canvas widget (e.g. run_tests, refresh, start_server).  Use "
       "canvas_list_widget_types to see available commands per widget type.",
       {{"widget_id", "string", "The unique ID of the widget to command"},
        {"command", "string", "Command name (e.g. 'run_tests', 'generate', 'navigate')"},
        {"params", "object", "Optional key/value parameters for the command", {}, false, true}},
       {"widget_id", "command"}},
  };
  return tools;
}

// The designer's tools, offered without any condition. Templates and style guides of
// designer_generate are named only in the description, while designer_apply_style_guide lists its
// guides as an enum, so a new guide has to be added in several texts here.
const std::vector<Tool>& designer_tools() {
  // Shared by designer_generate and designer_screenshot so that both offer the same names. It must
  // be declared before the table, whose rows copy it while they are being built.
  static const std::vector<std::string_view> viewports{"desktop", "tablet", "mobile"};
  static const std::vector<Tool> tools{
      {"designer_generate",
       "Generate a new UI design from a natural language prompt. Returns a structured design document with "
       "component tree, design tokens, and metadata. Optionally start from a template (landing_page, dashboard, "
       "form_page, blog_layout, pricing_page, settings_page, login_page, profile_page).",
       {{"prompt", "string", "Natural language description of the UI to generate"},
        {"viewport", "string", "Target viewport. Defaults to desktop.", viewports},
        {"template", "string",
         "Optional template to start from: landing_page, dashboard, form_page, blog_layout, pricing_page, "
         "settings_page, login_page, profile_page"},
        {"style_guide", "string", "Optional style guide: minimal, corporate, playful, dark, glassmorphism"}},
       {"prompt"}},
      {"designer_refine",
       "Refine an existing design with natural language feedback. Provide the design_id and describe what to "
       "change.",
       {{"design_id", "string", "The ID of the design to refine"},
        {"feedback", "string", "Natural language description of changes to make"},
        {"target_node", "string", "Optional: ID of a specific node to target for changes"}},
       {"design_id", "feedback"}},
      {"designer_list_designs", "List all saved designs in the current project.", {}, {}, Required::none},
      {"designer_export",
       "Export a design in the specified format. Supported formats: react (React+Tailwind components), html "
       "(standalone HTML), tokens (design tokens JSON), json (raw design document).",
       {{"design_id", "string", "The ID of the design to export"},
        {"format", "string", "Export format", {"react", "html", "tokens", "json"}}},
       {"design_id", "format"}},
      {"designer_get_tokens",
       "Get the design tokens for a specific design or the project defaults.",
       {{"design_id", "string", "Optional design ID. If omitted, returns project default tokens."}},
       {},
       Required::none},
      {"designer_set_tokens",
       "Update design tokens for a specific design. Provide the full or partial tokens object to merge.",
       {{"design_id", "string", "The design to update tokens for"},
        {"tokens", "object", "Design tokens to merge (colors, typography, spacing, etc.)"}},
       {"design_id", "tokens"}},
      {"designer_apply_style_guide",
       "Apply a named style guide to a design. Available guides: minimal, corporate, playful, dark, glassmorphism.",
       {{"design_id", "string", "The design to apply the style guide to"},
        {"guide_name", "string", "Name of the style guide", {"minimal", "corporate", "playful", "dark", "glassmorphism"}}},
       {"design_id", "guide_name"}},
      {"designer_get_component_library",
       "Get available component types and templates for the design studio.",
       {{"category", "string", "Optional category filter", {"layout", "content", "form", "navigation", "display"}}},
       {},
       Required::none},
      {"designer_screenshot",
       "Request a screenshot/preview of a design. Returns the HTML that can be rendered in a browser for preview.",
       {{"design_id", "string", "The design to screenshot"},
        {"viewport", "string", "Viewport for the screenshot", viewports}},
       {"design_id"}},
  };
  return tools;
}

}  // namespace

// Assembles the list in a fixed order: fixed tools, chat search, canvas tools, designer tools.
// With both flags false that is 12 + 9 = 21 definitions; with both true it is 12 + 1 + 5 + 9 = 27.
// The schemas are built anew on each call, and the caller owns the result.
std::vector<llm_client::LlmToolDef> tool_definitions(bool has_canvas, bool has_chat_db) {
  std::vector<llm_client::LlmToolDef> out;
  for (const Tool& t : fixed_tools()) out.push_back(definition(t));
  if (has_chat_db) out.push_back(definition(chat_search_tool()));
  // The condition covers just the loop over the canvas tools; the designer loop after it runs in
  // either case.
  if (has_canvas)
    for (const Tool& t : canvas_tools()) out.push_back(definition(t));
  for (const Tool& t : designer_tools()) out.push_back(definition(t));
  return out;
}

// Derives the two flags from what the run really has: a canvas channel and a database pointer that
// is not null. A tool whose backing is absent is therefore never offered to the model.
std::vector<llm_client::LlmToolDef> tool_definitions(const ToolContext& context) {
  return tool_definitions(context.canvas_tx.has_value(), context.database != nullptr);
}

}  // namespace corvanta::sidekick::tools
