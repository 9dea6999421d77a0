#pragma once
// The tools behind the dispatcher's table. Each one answers its success
// text as pieces, or throws ToolError with the message the model gets
// after "ERROR: ".

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/sidekick/tools/support.h"
#include "corvanta/sidekick/tools/tools.h"

namespace corvanta::sidekick::tools::git {

// git with `args` in the project: its standard output, or its standard
// error when the output is empty. ToolError "git failed: {error}" when it
// cannot start, "git {args} failed:\n{stderr}" when it ends otherwise than
// with status 0 (a time-out included). A bot's project is the user's
// trusted one only when the user said so: git runs as the project's trust
// says, held to the project's folder.
boost::asio::awaitable<std::string> run_git(const ToolContext& ctx, std::vector<std::string> args);

}  // namespace corvanta::sidekick::tools::git

namespace corvanta::sidekick::tools::arms {

using Output = std::vector<OutputPiece>;
using Awaitable = boost::asio::awaitable<Output>;

inline Output text_output(std::string text) { return Output{OutputPiece{std::move(text), 0}}; }

Awaitable read_file(const ToolContext& ctx, const json::Value& args);
Awaitable write_file(const ToolContext& ctx, const json::Value& args);
Awaitable list_directory(const ToolContext& ctx, const json::Value& args);
Awaitable grep_codebase(const ToolContext& ctx, const json::Value& args);
Awaitable find_files(const ToolContext& ctx, const json::Value& args);
Awaitable execute_command(const ToolContext& ctx, const json::Value& args);
Awaitable git_status(const ToolContext& ctx, const json::Value& args);
Awaitable git_diff(const ToolContext& ctx, const json::Value& args);
Awaitable git_log(const ToolContext& ctx, const json::Value& args);
Awaitable git_commit(const ToolContext& ctx, const json::Value& args);
Awaitable canvas_list_widget_types(const ToolContext& ctx, const json::Value& args);
Awaitable canvas_focus_widget(const ToolContext& ctx, const json::Value& args);
Awaitable canvas_add_widget(const ToolContext& ctx, const json::Value& args);
Awaitable canvas_remove_widget(const ToolContext& ctx, const json::Value& args);
Awaitable canvas_run_widget_command(const ToolContext& ctx, const json::Value& args);
Awaitable web_fetch(const ToolContext& ctx, const json::Value& args);
Awaitable search_chat_history(const ToolContext& ctx, const json::Value& args);
Awaitable read_project_context(const ToolContext& ctx, const json::Value& args);
Awaitable designer_generate(const ToolContext& ctx, const json::Value& args);
Awaitable designer_get_component_library(const ToolContext& ctx, const json::Value& args);
Awaitable designer_refine(const ToolContext& ctx, const json::Value& args);
Awaitable designer_export(const ToolContext& ctx, const json::Value& args);
Awaitable designer_get_tokens(const ToolContext& ctx, const json::Value& args);
Awaitable designer_set_tokens(const ToolContext& ctx, const json::Value& args);
Awaitable designer_apply_style_guide(const ToolContext& ctx, const json::Value& args);
Awaitable designer_screenshot(const ToolContext& ctx, const json::Value& args);
Awaitable designer_list_designs(const ToolContext& ctx, const json::Value& args);

}  // namespace corvanta::sidekick::tools::arms
