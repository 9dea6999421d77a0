#pragma once
// The chat orchestrator's catalogue of the tools it can offer a model: the
// 30 built-in definitions, which of them are always loaded, and a ranked
// search for the `toolbox_search` tool. Memory only; unrelated to the
// daemon's toolbox registry of named shell and MCP tools.
//
//   auto box = toolbox::new_default_toolbox();
//   toolbox::load_builtin_tools(box);
//   for (const ToolDefinition* hit : toolbox::search_tools(box, "read file")) ...

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::toolbox {

struct ToolCategory {
  enum class Kind { Core, FileSystem, Git, Web, CodeIntelligence, CodeGraph, Mcp, Custom };
  Kind kind = Kind::Custom;
  std::string mcp_server;  // Mcp only; not part of the display name
  bool operator==(const ToolCategory&) const = default;
};
// "Core", "File System", "Git", "Web", "Code Intelligence", "Code Graph", "MCP", "Custom".
std::string_view display_name(const ToolCategory& category);

struct ToolDefinition {
  std::string id;
  std::string name;
  std::string description;
  ToolCategory category;
  std::optional<std::string> project_id;
  std::vector<std::string> keywords;
  bool defer_loading = true;
  std::uint32_t estimated_tokens = 100;
  std::vector<std::string> dependencies;
};
ToolDefinition make_tool_definition(std::string id, std::string name, std::string description);

struct Toolbox {
  std::vector<ToolDefinition> tools;  // registration order
  std::optional<std::string> project_id;
  std::set<std::string> active_tools;
  std::set<std::string> core_tools;
  std::uint64_t token_budget = 4000;
};

Toolbox new_default_toolbox();
void load_builtin_tools(Toolbox& toolbox);
// Replaces a definition of the same id (the new one goes last); a core
// definition loaded at once joins the core and active sets.
void register_tool(Toolbox& toolbox, ToolDefinition definition);
// The definitions offered for the toolbox's project that score above 0,
// highest first, equal scores by id.
std::vector<const ToolDefinition*> search_tools(const Toolbox& toolbox, std::string_view query);
float score_tool(const ToolDefinition& tool, std::string_view query);

}  // namespace corvanta::toolbox
