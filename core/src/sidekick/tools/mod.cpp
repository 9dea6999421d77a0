// The dispatcher: a tool by its exact name, its failures as "ERROR: "
// texts, its success capped.

#include <exception>
#include <map>

#include <fmt/format.h>

#include "corvanta/sidekick/tools/tools.h"
#include "corvanta/tool_table/tool_table.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace {

using Arm = arms::Awaitable (*)(const ToolContext&, const json::Value&);

using SidekickName = tool_table::On<tool_table::road::sidekick>;

// One row ties a tool's name to the coroutine that runs it. Both dispatch_table() and
// dispatched_tool_names() are built from these rows, so a tool added there is listed and callable
// at once.
struct Entry {
  SidekickName name;
  Arm arm;
};

// Every name has its row in the tool table (a name without one does not build).
constexpr Entry kArms[] = {
    {"read_file", &arms::read_file},
    {"write_file", &arms::write_file},
    {"list_directory", &arms::list_directory},
    {"grep_codebase", &arms::grep_codebase},
    {"find_files", &arms::find_files},
    {"execute_command", &arms::execute_command},
    {"git_status", &arms::git_status},
    {"git_diff", &arms::git_diff},
    {"git_log", &arms::git_log},
    {"git_commit", &arms::git_commit},
    {"canvas_list_widget_types", &arms::canvas_list_widget_types},
    {"canvas_focus_widget", &arms::canvas_focus_widget},
    {"canvas_add_widget", &arms::canvas_add_widget},
    {"canvas_remove_widget", &arms::canvas_remove_widget},
    {"canvas_run_widget_command", &arms::canvas_run_widget_command},
    {"web_fetch", &arms::web_fetch},
    {"search_chat_history", &arms::search_chat_history},
    {"read_project_context", &arms::read_project_context},
    {"designer_generate", &arms::designer_generate},
    {"designer_get_component_library", &arms::designer_get_component_library},
    {"designer_refine", &arms::designer_refine},
    {"designer_export", &arms::designer_export},
    {"designer_get_tokens", &arms::designer_get_tokens},
    {"designer_set_tokens", &arms::designer_set_tokens},
    {"designer_apply_style_guide", &arms::designer_apply_style_guide},
    {"designer_screenshot", &arms::designer_screenshot},
    {"designer_list_designs", &arms::designer_list_designs},
};

// The map is built on the first call and only read afterwards; initialization of a local static is
// thread-safe. std::less<> lets find and contains take a string_view without making a string
// first.
const std::map<std::string, Arm, std::less<>>& dispatch_table() {
  static const std::map<std::string, Arm, std::less<>> table = [] {
    std::map<std::string, Arm, std::less<>> made;
    for (const auto& [name, arm] : kArms) made.emplace(std::string(name.text), arm);
    return made;
  }();
  return table;
}

}  // namespace

// Walks kArms and not the map, so the names keep the order of the rows; the map would give them
// sorted.
std::vector<std::string_view> dispatched_tool_names() {
  std::vector<std::string_view> out;
  for (const auto& [name, arm] : kArms) out.push_back(name.text);
  return out;
}

// Asks the same map as execute_tool, so a name accepted here never gets the "Unknown tool" answer
// there.
bool dispatches(std::string_view name) { return dispatch_table().contains(name); }

// The parameters are references and a view, so the caller must keep what they refer to alive until
// the awaitable has finished.
boost::asio::awaitable<std::string> execute_tool(const ToolContext& context, std::string_view name,
                                                 const json::Value& arguments) {
  const auto& table = dispatch_table();
  const auto it = table.find(name);
  // The match is exact, case included: "Read_File" is unknown. This is answered as text too,
  // without a throw.
  if (it == table.end()) co_return fmt::format("ERROR: Unknown tool: {}", name);
  std::string failure;
  try {
    // The await has to stay inside the try: what an arm throws, even after it was suspended,
    // surfaces here.
    arms::Output out = co_await it->second(context, arguments);
    // Arms may return text of any length, such as a whole file from read_file, because it is cut
    // here.
    co_return cap_output(out, context.max_output_len);
  } catch (const ToolError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    // nothing the model sends may end the turn: an unforeseen failure is
    // one more tool failure
    failure = e.what();
  }
  // Both handlers end here. The prefix is what marks a failure in the returned string, for example
  // "ERROR: Path '../x' is outside the workspace".
  co_return "ERROR: " + failure;
}

}  // namespace corvanta::sidekick::tools
