#pragma once
// The shared handles of a RunState that belong to the orchestrator's task,
// canvas, workflow and toolbox tools (the changelog's is in
// changelog_sender.h). Whoever starts a run creates them and keeps the other
// end: it forwards canvas operations and workflow runs to the front end and
// answers through each message's reply. A tool call that needs the user's
// approval asks through the approval channel the same way.
//
//   auto [tx, rx] = runtime::make_unbounded_queue<CanvasMutation>();
//   state.canvas_sender = std::make_shared<CanvasSender>(tx);
//   auto m = co_await rx.recv();             // the front end's bridge
//   m->reply.try_send(CanvasMutationReply{.success = true});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/agent/approvals.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/task_tracker/tracker.h"
#include "corvanta/toolbox/toolbox.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/async_mutex.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::chat_orchestrator {

// The run's task board. The tracker locks each operation itself; `lock`
// keeps a group of operations (a listing and its progress line, a task's
// changes) together against other tool calls.
struct SharedTaskTracker {
  runtime::AsyncMutex lock;
  task_tracker::TaskTracker tracker;
};

// The catalogue toolbox_search searches; a run without one searches the
// built-in definitions.
struct SharedToolbox {
  runtime::AsyncMutex lock;
  corvanta::toolbox::Toolbox toolbox;
};

// The front end's verdict on one canvas operation.
struct CanvasMutationReply {
  bool success = false;
  std::optional<std::string> error;
  std::optional<json::Value> applied;
};

// One canvas operation ({"op": "addNode", ...}) for the front end. `reply`
// takes one verdict; dropping it unanswered tells the tool the bridge went away.
struct CanvasMutation {
  std::optional<std::string> session_id;  // the model's grouping id for undo, not the chat session
  json::Value op;
  runtime::BoundedSender<CanvasMutationReply> reply;
  bool dry_run = false;
};

struct CanvasSender {
  explicit CanvasSender(runtime::UnboundedSender<CanvasMutation> sender,
                        std::chrono::seconds change_limit = std::chrono::seconds(10),
                        std::chrono::seconds list_limit = std::chrono::seconds(5))
      : sender(std::move(sender)), change_limit(change_limit), list_limit(list_limit) {}
  runtime::UnboundedSender<CanvasMutation> sender;
  // How long a tool waits for the verdict: changes, and canvas_list_nodes.
  std::chrono::seconds change_limit;
  std::chrono::seconds list_limit;
};

// The front end's answer to one workflow run.
struct WorkflowRunReply {
  bool success = false;
  std::string output;  // the workflow's output, or its error text when it failed
};

struct WorkflowRunRequest {
  std::string workflow_id;
  std::string input;  // JSON text for the entry nodes, passed on unparsed
  runtime::BoundedSender<WorkflowRunReply> reply;
};

struct WorkflowSender {
  explicit WorkflowSender(runtime::UnboundedSender<WorkflowRunRequest> sender,
                          std::chrono::seconds run_limit = std::chrono::seconds(120))
      : sender(std::move(sender)), run_limit(run_limit) {}
  runtime::UnboundedSender<WorkflowRunRequest> sender;
  std::chrono::seconds run_limit;
};

// The approvals of a turn's calls are the agent's own (approvals.h), shared
// with the bots.
using agent::ApprovalPolicy;
using agent::ApprovalReply;
using agent::ApprovalRequest;
using agent::ApprovalSender;
using agent::ApprovalView;
using agent::approval_view;
using agent::kDefaultApprovalLimit;

// Whether a call of this tool waits for approval under the policy. Handing
// a task to an agent (spawn_agent, bootstrap_agent_team, agent_<name>) is
// acting: the agent runs commands and writes files with no one to ask.
bool needs_approval(ApprovalPolicy policy, std::string_view tool_name);

}  // namespace corvanta::agent::chat_orchestrator
