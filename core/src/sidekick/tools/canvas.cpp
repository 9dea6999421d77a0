// The canvas tools: each sends one action to the bot session's canvas
// relay, which turns it into an event for the front end. Nothing answers.

#include "corvanta/sidekick/tools/canvas.h"

#include <fmt/format.h>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace canvas {

// The types canvas_add_widget accepts, in the order canvas_list_widget_types prints them. The
// third field holds the commands separated by commas, or nothing. The size is part of the type: a
// new row without a larger number does not compile, and a larger number without a row leaves a
// blank entry that would be listed too.
const std::array<WidgetType, 31> WIDGET_TYPES{{
    {"chat", "Live AI chat", ""},
    {"plans", "Active project plans list", ""},
    {"stats", "Repo file/PR/commit stats", ""},
    {"flow", "AI Mermaid flow diagram", "generate"},
    {"test", "Test suite runner + coverage", "run_tests"},
    {"scratchpad", "Persistent notes", ""},
    {"forge", "AI React component generator", "forge_component"},
    {"city", "3-D code city explorer", ""},
    {"swarm", "Multi-agent swarm monitor", ""},
    {"uicanvas", "AI UI component canvas", "generate_ui"},
    {"orchestrator", "Visual workflow orchestrator", ""},
    {"server", "Dev server runner", "start_server, stop_server"},
    {"browser", "Embedded browser preview", "navigate, reload"},
    {"search", "Hybrid workspace search", "search"},
    {"taskgraph", "Task dependency graph", ""},
    {"diff", "Git diff viewer", "refresh"},
    {"logstream", "Daemon / agent live log stream", "clear"},
    {"env", "Project .env viewer", "refresh"},
    {"httpclient", "HTTP endpoint tester", ""},
    {"gittimeline", "Git commit timeline", "refresh"},
    {"depgraph", "Package dependency graph", ""},
    {"metrics", "Git commit frequency / contributors", ""},
    {"snippets", "Saved code snippets", ""},
    {"docs", "Markdown docs browser", ""},
    {"ports", "Active localhost port monitor", ""},
    {"regex", "Regex tester", ""},
    {"database", "Database query interface", ""},
    {"cron", "Cron job viewer", ""},
    {"bookmarks", "Saved URL bookmarks", ""},
    {"compare", "Side-by-side text comparison", ""},
    {"designstudio", "AI design studio \xe2\x80\x94 generate, edit, export UI designs",
     "generate_design, refine_design, export_code, apply_tokens, list_templates, load_design, save_design"},
}};

// The shared last step of the four tools that act on the canvas. A normal return means the channel
// took the action, not that a widget changed. ctx is held by reference, so it must outlive the
// coroutine.
boost::asio::awaitable<void> send_canvas_action(const ToolContext& ctx, CanvasAction action) {
  if (!ctx.canvas_tx) throw ToolError("Canvas tools are not available in this context (no canvas channel)");
  auto sent = co_await ctx.canvas_tx->send(std::move(action));
  if (!sent) throw ToolError("Canvas action channel closed \xe2\x80\x94 daemon may be shutting down");
}

}  // namespace canvas

namespace arms {

namespace {

// `text` padded with spaces to `width` characters (never cut).
std::string padded(std::string_view text, std::size_t width) {
  // Counts code points rather than bytes, so the three-byte dash in the designstudio description
  // takes one column. At 52 code points that description exceeds its 40 columns, stays whole and
  // pushes its commands to the right.
  const std::size_t chars = text::code_point_count(text);
  std::string out(text);
  // Without the test, the unsigned subtraction would wrap to a huge count for a text wider than
  // the column.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

json::Value action(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

}  // namespace

// Uses neither the context nor the arguments, so it works even where there is no canvas channel.
Awaitable canvas_list_widget_types(const ToolContext&, const json::Value&) {
  std::string out = "Available canvas widget types:\n\n";
  out += padded("TYPE", 16) + " " + padded("DESCRIPTION", 40) + " COMMANDS\n";
  out += std::string(80, '-');
  for (const auto& w : canvas::WIDGET_TYPES) {
    out += '\n';
    out += padded(w.type, 16) + " " + padded(w.description, 40) + " ";
    out += w.commands.empty() ? std::string_view("(none)") : w.commands;
  }
  co_return text_output(std::move(out));
}

// The id is passed on without a lookup. The reply is written once the channel has accepted the
// request, so it does not confirm that such a widget exists.
Awaitable canvas_focus_widget(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_text_arg(args, "widget_id");
  CanvasAction request = action({{"action", "focus_widget"}, {"widget_id", id}});
  co_await canvas::send_canvas_action(ctx, std::move(request));
  co_return text_output(fmt::format("Canvas: scrolled to widget {}", id));
}

// Checks the type before anything is sent. An unknown one such as "chart" ends in an error that
// names the listing tool, which lets the model find a valid type and try again.
Awaitable canvas_add_widget(const ToolContext& ctx, const json::Value& args) {
  const std::string type = required_text_arg(args, "widget_type");
  bool known = false;
  for (const auto& w : canvas::WIDGET_TYPES) known = known || w.type == type;
  if (!known)
    throw ToolError(fmt::format("Unknown widget type '{}'. Call canvas_list_widget_types to see valid types.", type));
  // A missing title becomes an empty string and is still sent as a field; the reply then leaves
  // the title out.
  const std::string title = text_arg(args, "title").value_or("");
  CanvasAction request = action({{"action", "add_widget"}, {"widget_type", type}, {"title", title}});
  co_await canvas::send_canvas_action(ctx, std::move(request));
  co_return text_output(title.empty() ? fmt::format("Canvas: adding {} widget", type)
                                      : fmt::format("Canvas: adding {} widget titled '{}'", type, title));
}

// Follows the same path as canvas_focus_widget, and its reply likewise reports a request that was
// sent.
Awaitable canvas_remove_widget(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_text_arg(args, "widget_id");
  CanvasAction request = action({{"action", "remove_widget"}, {"widget_id", id}});
  co_await canvas::send_canvas_action(ctx, std::move(request));
  co_return text_output(fmt::format("Canvas: removed widget {}", id));
}

// Sends the command as given, without comparing it with the commands in WIDGET_TYPES; that column
// informs the model and is not enforced here.
Awaitable canvas_run_widget_command(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_text_arg(args, "widget_id");
  const std::string command = required_text_arg(args, "command");
  // The front end tells requests apart by the "action" field, so its value and the other keys form
  // a contract with the receiver.
  CanvasAction request = action(
      {{"action", "run_widget_command"}, {"widget_id", id}, {"command", command}, {"params", any_arg(args, "params")}});
  co_await canvas::send_canvas_action(ctx, std::move(request));
  co_return text_output(fmt::format("Canvas: ran command '{}' on widget {}", command, id));
}

}  // namespace arms
}  // namespace corvanta::sidekick::tools
