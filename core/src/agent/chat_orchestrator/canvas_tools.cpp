// The canvas and workflow tools. The canvas and its workflows live in the
// front end: each tool sends one message on the run's channel and waits a
// bounded time for the front end's answer through the message's reply.

#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/chat_orchestrator/reply_wait.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace corvanta::agent::chat_orchestrator::arms {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// config_json: nothing, the parsed value, or the reader's refusal.
std::variant<std::monostate, json::Value, std::string> config_arg(const ToolCall& call) {
  return tool_executor::parse_tool_arguments(call.arguments, "config_json");
}

// JSON has no way to write NaN or an infinity, so such a coordinate becomes null.
json::Value coordinate(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// A number sent as a string, such as "12", counts as absent.
std::optional<double> json_number(const ToolCall& call, std::string_view key) {
  auto it = call.arguments.find(std::string(key));
  if (it == call.arguments.end() || !it->second.is_number()) return std::nullopt;
  return it->second.to_f64();
}

json::Object op_object(std::string_view op) {
  json::Object o;
  o.push_back({"op", json::Value(op), 0});
  return o;
}

}  // namespace

// Sends one operation and waits for its one answer, turning each way this can fail into a refusal
// the model can read. The coroutine starts only when awaited, so `state` must still be alive then.
asio::awaitable<ToolExecutionResult> queue_canvas_mutation(const RunState& state, std::optional<std::string> session_id,
                                                           json::Value op, bool dry_run,
                                                           std::optional<std::chrono::seconds> limit) {
  if (!state.canvas_sender) {
    co_return refused("Canvas mutation channel is not connected. Canvas tools require an active frontend session.");
  }
  const CanvasSender& canvas = *state.canvas_sender;
  // A limit from the caller wins; otherwise a dry run gets the listing's limit and a change its
  // own.
  const std::chrono::seconds wait = limit.value_or(dry_run ? canvas.list_limit : canvas.change_limit);
  // Room for one is enough, as a message gets a single reply. The sending end moves into the
  // message, so a receiver that drops it unanswered closes the queue and ends the wait early.
  auto [reply_tx, reply_rx] = runtime::make_bounded_queue<CanvasMutationReply>(1);
  CanvasMutation m{std::move(session_id), std::move(op), std::move(reply_tx), dry_run};
  if (!canvas.sender.send(std::move(m))) co_return refused("Failed to queue canvas mutation — bridge is down.");
  auto recv = recv_within(reply_rx, wait);
  // Two layers of optional: the outer one is empty when time ran out, the inner one when the queue
  // closed without a reply. They must be tested in that order before the reply is read.
  std::optional<std::optional<CanvasMutationReply>> got = co_await std::move(recv);
  if (!got)
    co_return refused(fmt::format("Canvas mutation timed out after {}s — is the canvas view open?", wait.count()));
  if (!*got) co_return refused("Canvas mutation channel closed before a reply arrived.");
  CanvasMutationReply& reply = **got;
  if (!reply.success) co_return refused(reply.error.value_or("Canvas mutation failed with no message."));
  // A success without details still needs some text for the model, hence "ok"; with details the
  // answer is their JSON.
  if (!reply.applied) co_return succeeded("ok");
  co_return succeeded(json::to_string(*reply.applied, json::Style::pretty));
}

// Picks the operation by tool name and checks its arguments before anything is sent, so a bad call
// is refused without reaching the front end. The branches only build `op`; the one send at the end
// serves them all.
asio::awaitable<ToolExecutionResult> canvas_tool(const RunState& state, const ToolCall& call) {
  const std::string& name = call.name;
  json::Object op;
  bool dry_run = false;
  std::optional<std::string> session = string_arg(call, "session_id");
  if (name == "canvas_add_node") {
    auto widget = string_arg(call, "widget_type");
    if (!widget) co_return refused("canvas_add_node: missing required parameter 'widget_type'.");
    const std::optional<double> x = json_number(call, "x");
    const std::optional<double> y = json_number(call, "y");
    auto config = config_arg(call);
    if (auto* e = std::get_if<std::string>(&config)) co_return refused(*e);
    op = op_object("addNode");
    op.push_back({"widgetType", json::Value(*widget), 0});
    // The position needs both numbers. With only x given the key is left out, and the node is
    // still added.
    if (x && y) {
      json::Object pos;
      pos.push_back({"x", coordinate(*x), 0});
      pos.push_back({"y", coordinate(*y), 0});
      op.push_back({"position", json::Value(std::move(pos)), 0});
    }
    // An absent config is fine here and leaves the key out, unlike in canvas_set_node_config,
    // where it is refused.
    if (auto* v = std::get_if<json::Value>(&config)) op.push_back({"config", std::move(*v), 0});
  } else if (name == "canvas_connect_ports") {
    // Pairs each argument name with the key the message uses; the loop below checks and copies
    // them in one pass.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ports = {{
        {"from_node_id", "fromNodeId"},
        {"from_port_id", "fromPortId"},
        {"to_node_id", "toNodeId"},
        {"to_port_id", "toPortId"},
    }};
    op = op_object("connectPorts");
    for (const auto& [arg, key] : ports) {
      auto v = string_arg(call, arg);
      if (!v || v->empty()) {
        co_return refused(
            "canvas_connect_ports: all of from_node_id, from_port_id, to_node_id, to_port_id are required.");
      }
      op.push_back({std::string(key), json::Value(*v), 0});
    }
  } else if (name == "canvas_set_node_config") {
    auto node = string_arg(call, "node_id");
    if (!node) co_return refused("canvas_set_node_config: missing required parameter 'node_id'.");
    auto config = config_arg(call);
    if (auto* e = std::get_if<std::string>(&config)) co_return refused(*e);
    auto* v = std::get_if<json::Value>(&config);
    if (!v) co_return refused("canvas_set_node_config: 'config_json' is required.");
    op = op_object("setNodeConfig");
    op.push_back({"nodeId", json::Value(*node), 0});
    op.push_back({"config", std::move(*v), 0});
  } else if (name == "canvas_set_trigger") {
    auto node = string_arg(call, "node_id");
    if (!node) co_return refused("canvas_set_trigger: missing required parameter 'node_id'.");
    auto trigger = string_arg(call, "trigger_type");
    if (!trigger || (*trigger != "manual" && *trigger != "event" && *trigger != "schedule")) {
      co_return refused("canvas_set_trigger: 'trigger_type' must be one of 'manual','event','schedule'.");
    }
    auto config = config_arg(call);
    if (auto* e = std::get_if<std::string>(&config)) co_return refused(*e);
    auto* v = std::get_if<json::Value>(&config);
    op = op_object("setTrigger");
    op.push_back({"nodeId", json::Value(*node), 0});
    op.push_back({"triggerType", json::Value(*trigger), 0});
    // An absent config becomes an empty object, so this operation has the key in every case.
    op.push_back({"config", v ? std::move(*v) : json::Value(json::Object{}), 0});
  } else if (name == "canvas_list_nodes") {
    op = op_object("listNodes");
    // The listing goes out without a session, even if the call named one, and as a dry run, which
    // also selects the shorter-named list_limit in queue_canvas_mutation.
    session.reset();
    dry_run = true;
  } else {  // canvas_delete_node
    // The last branch takes every name not matched above, so a new canvas tool needs its own
    // branch before this one.
    auto node = string_arg(call, "node_id");
    if (!node) co_return refused("canvas_delete_node: missing required parameter 'node_id'.");
    op = op_object("deleteNode");
    op.push_back({"nodeId", json::Value(*node), 0});
  }
  auto run = queue_canvas_mutation(state, std::move(session), json::Value(std::move(op)), dry_run, std::nullopt);
  co_return co_await std::move(run);
}

namespace {

// The listing's line for a workflow file, or nullopt for one that does not parse.
std::optional<std::string> workflow_line(std::string_view text) {
  // Only text that is not JSON drops the file. A valid value with missing or mistyped fields still
  // gets a line: "{}" shows "?" for name and id, trigger manual and 0 nodes.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Value& w = *parsed;
  auto field = [&](std::string_view key) -> const json::Value* { return w.is_object() ? w.find(key) : nullptr; };
  auto text_of = [&](std::string_view key, std::string_view fallback) {
    const json::Value* v = field(key);
    return v && v->is_string() ? v->as_string() : std::string(fallback);
  };
  std::string trigger = "manual";
  // The trigger is read from the "type" inside the "trigger" object; a plain string there keeps
  // "manual".
  if (const json::Value* t = field("trigger"); t && t->is_object()) {
    if (const json::Value* type = t->find("type"); type && type->is_string()) trigger = type->as_string();
  }
  std::size_t nodes = 0;
  if (const json::Value* n = field("nodes"); n && n->is_array()) nodes = n->as_array().size();
  return fmt::format("• {} (id: {}) — {} | trigger: {} | {} nodes", text_of("name", "?"), text_of("id", "?"),
                     text_of("description", ""), trigger, nodes);
}

}  // namespace

// Reports success on every path: a folder that is missing or cannot be listed reads the same as
// one without workflows.
ToolExecutionResult list_workflows(const RunState& state, const ToolCall&) {
  constexpr std::string_view none = "No workflows found. Create workflows in the canvas Workflow panel.";
  std::vector<std::string> lines;
  try {
    // beneath the project's folder, never through a .corvanta or a
    // workflows folder that is a link
    const auto dir = agent::own_folder::open(state.working_dir, ".corvanta/workflows");
    if (!dir) return succeeded(std::string(none));
    for (const files::BeneathEntry& entry : dir->list("")) {
      // "x.json" only: ".json" alone is a hidden file without an extension
      if (fs::path(entry.name).extension() != ".json" || entry.is_directory) continue;
      std::string text;
      try {
        // Has its own try block so that one unreadable file is skipped and the others are still
        // listed.
        text = dir->read(entry.name, files::max_file_bytes());
      } catch (const std::exception&) {
        continue;
      }
      if (auto line = workflow_line(text)) lines.push_back(std::move(*line));
    }
  } catch (const std::exception&) {
    return succeeded(std::string(none));
  }
  if (lines.empty()) return succeeded(std::string(none));
  return succeeded(fmt::format("Available workflows ({}):\n{}", lines.size(), fmt::join(lines, "\n")));
}

// Works like queue_canvas_mutation: one request, a reply queue with room for one, and a bounded
// wait, with the same two layers of optional telling a time-out from a closed queue.
asio::awaitable<ToolExecutionResult> run_workflow(const RunState& state, const ToolCall& call) {
  auto id = string_arg(call, "workflow_id");
  if (!id) co_return refused("Missing required parameter: workflow_id");
  // Handed on as text without being parsed here; a call without input sends an empty JSON object.
  std::string input = string_arg(call, "input").value_or("{}");
  if (!state.workflow_sender) {
    co_return refused(
        "Workflow execution is not available — no canvas connection. Workflows run on the frontend canvas.");
  }
  // Read again after the wait, for the time-out text, so the run's state has to stay alive until
  // this call has finished.
  const WorkflowSender& workflows = *state.workflow_sender;
  auto [reply_tx, reply_rx] = runtime::make_bounded_queue<WorkflowRunReply>(1);
  if (!workflows.sender.send(WorkflowRunRequest{*id, std::move(input), std::move(reply_tx)})) {
    co_return refused("Failed to send workflow execution request to frontend.");
  }
  auto recv = recv_within(reply_rx, workflows.run_limit);
  std::optional<std::optional<WorkflowRunReply>> got = co_await std::move(recv);
  if (!got)
    co_return refused(fmt::format("Workflow '{}' timed out after {} seconds.", *id, workflows.run_limit.count()));
  if (!*got) co_return refused("Workflow execution channel closed unexpectedly.");
  WorkflowRunReply& reply = **got;
  // a failed run must not read to the model as the workflow's output
  if (!reply.success) co_return refused(reply.output.empty() ? std::string("Workflow failed") : reply.output);
  co_return succeeded(std::move(reply.output));
}

}  // namespace corvanta::agent::chat_orchestrator::arms
