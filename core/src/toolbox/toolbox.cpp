// The toolbox: registration and the ranked search.

#include "corvanta/toolbox/toolbox.h"

#include <spdlog/logger.h>

#include <algorithm>

#include "corvanta/text/unicode_case.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::toolbox {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::core::toolbox::toolbox"); }

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string_view display_name(const ToolCategory& category) {
  switch (category.kind) {
    case ToolCategory::Kind::Core: return "Core";
    case ToolCategory::Kind::FileSystem: return "File System";
    case ToolCategory::Kind::Git: return "Git";
    case ToolCategory::Kind::Web: return "Web";
    case ToolCategory::Kind::CodeIntelligence: return "Code Intelligence";
    case ToolCategory::Kind::CodeGraph: return "Code Graph";
    case ToolCategory::Kind::Mcp: return "MCP";
    case ToolCategory::Kind::Custom: return "Custom";
  }
  return "Custom";
}

ToolDefinition make_tool_definition(std::string id, std::string name, std::string description) {
  ToolDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.description = std::move(description);
  return d;
}

Toolbox new_default_toolbox() {
  lg().info("Creating new Toolbox with default settings");
  return Toolbox{};
}

void register_tool(Toolbox& toolbox, ToolDefinition definition) {
  lg().debug("Registering tool: {} ({})", definition.name, definition.id);
  if (definition.category.kind == ToolCategory::Kind::Core && !definition.defer_loading) {
    toolbox.core_tools.insert(definition.id);
    toolbox.active_tools.insert(definition.id);
  }
  std::erase_if(toolbox.tools, [&](const ToolDefinition& d) { return d.id == definition.id; });
  toolbox.tools.push_back(std::move(definition));
}

// Every sum is taken in 32-bit floats, as the scores are compared and shown.
float score_tool(const ToolDefinition& tool, std::string_view query) {
  const std::string lowered_query = text::to_lower(query);
  const std::vector<std::string_view> terms = text::split_unicode_whitespace(lowered_query);
  if (terms.empty()) return 0.0F;
  float score = 0.0F;
  std::size_t matches = 0;
  for (std::string_view term : terms) {
    const std::string id = text::to_lower(tool.id);
    if (id == term) {
      score += 10.0F;
      ++matches;
    } else if (contains(id, term)) {
      score += 5.0F;
      ++matches;
    }
    if (contains(text::to_lower(tool.name), term)) {
      score += 4.0F;
      ++matches;
    }
    for (const auto& keyword : tool.keywords) {
      const std::string k = text::to_lower(keyword);
      if (k == term) {
        score += 3.0F;
        ++matches;
      } else if (contains(k, term)) {
        score += 1.5F;
        ++matches;
      }
    }
    if (contains(text::to_lower(tool.description), term)) {
      score += 1.0F;
      ++matches;
    }
    if (contains(text::to_lower(display_name(tool.category)), term)) {
      score += 0.5F;
      ++matches;
    }
  }
  if (matches >= terms.size()) score *= 1.5F;
  return score;
}

std::vector<const ToolDefinition*> search_tools(const Toolbox& toolbox, std::string_view query) {
  lg().debug("Searching tools with a query of {} bytes", query.size());
  std::vector<std::pair<float, const ToolDefinition*>> scored;
  for (const auto& tool : toolbox.tools) {
    if (tool.project_id && tool.project_id != toolbox.project_id) continue;
    const float s = score_tool(tool, query);
    if (s > 0.0F) scored.emplace_back(s, &tool);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<const ToolDefinition*> out;
  out.reserve(scored.size());
  for (const auto& [s, t] : scored) out.push_back(t);
  return out;
}

}  // namespace corvanta::toolbox
