#pragma once
// The sidekick's built-in tools: the context every call runs in, the
// dispatcher that runs a tool by name, and the catalogue of tools offered to
// the model.
//
//   ToolContext ctx{.project_root = root, .canvas_tx = canvas_sender};
//   std::string out = co_await execute_tool(ctx, "read_file", args);
//   auto defs = tool_definitions(ctx.canvas_tx.has_value(), ctx.database != nullptr);
//
// A call never throws for anything the model sends: every failure comes
// back as a text that begins with "ERROR: ". Successful results are cut to
// max_output_len bytes (head and tail kept, cut on character boundaries).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/json/value.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::sidekick::llm_client {
struct LlmToolDef;
}

namespace corvanta::sidekick::tools {

// One request of a canvas tool to the user's canvas: a JSON object whose
// member "action" names the kind ("add_widget", "focus_widget",
// "remove_widget", "run_widget_command") beside that kind's members.
using CanvasAction = json::Value;
using CanvasSender = runtime::BoundedSender<CanvasAction>;

// The default of ToolContext::commit_email, the address of the commit
// trailer that names the sidekick as co-author.
inline constexpr std::string_view default_commit_email = "sidekick@corvanta.local";

// One per bot session, shared read-only by every call of that session.
struct ToolContext {
  // The project's root folder: relative paths, child processes and design
  // documents are all anchored here.
  std::filesystem::path project_root;
  // Cap, in bytes, on a successful result.
  std::size_t max_output_len = 50'000;
  // execute_command's time limit when the call gives none (at most 120).
  std::uint64_t default_timeout_secs = 30;
  // The session's canvas channel; absent means no canvas tools.
  std::optional<CanvasSender> canvas_tx;
  // The state database, for search_chat_history only; bot sessions give none.
  std::shared_ptr<database::StateDatabase> database;

  // The address in the commit trailer of git_commit.
  std::string commit_email = std::string(default_commit_email);
  // Time limit of grep, find and git (their whole process group is killed
  // when it passes).
  std::chrono::seconds search_time_limit{120};
  // Where the designer's exported and preview pages load their styling
  // script from; empty means designer::default_style_url().
  std::string designer_style_url;
  // The run's stop: child processes are killed (their whole group) once it
  // is requested.
  std::stop_token stop;
};

// Fills the context's settings from the state database: the commit
// trailer's address ("sidekick_commit_email"), the time limit of grep, find
// and git ("git_time_limit_secs", as the git requests read it) and the
// designer's styling script (CORVANTA_DESIGNER_STYLE_URL). A setting that
// is missing, unreadable or not usable keeps the default.
void apply_tool_settings(ToolContext& context, database::StateDatabase& db);

// Runs the tool `name` with the call's arguments and returns its text:
// the output (capped) or "ERROR: {message}". Names are matched exactly;
// an unknown one gives "ERROR: Unknown tool: {name}".
boost::asio::awaitable<std::string> execute_tool(const ToolContext& context, std::string_view name,
                                                 const json::Value& arguments);

// Every name the dispatcher runs a tool for; each has its row in the tool table.
std::vector<std::string_view> dispatched_tool_names();
// Whether the dispatcher has an arm of that exact name (an alias another
// road gives the tool is none of its names).
bool dispatches(std::string_view name);

// The tools offered to the model, in catalogue order: the canvas tools only
// with a canvas channel, search_chat_history only with a chat database.
std::vector<llm_client::LlmToolDef> tool_definitions(bool has_canvas, bool has_chat_db);

// The same, with presence taken from a context.
std::vector<llm_client::LlmToolDef> tool_definitions(const ToolContext& context);

}  // namespace corvanta::sidekick::tools
