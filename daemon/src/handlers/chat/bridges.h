#pragma once
// The bridges between a turn's tools and the windows: the orchestrator's
// canvas mutations, workflow runs and tool calls that wait for approval
// cross to the front end as events (CanvasMutationRequest,
// RunWorkflowRequest, ApprovalRequired), and the answers come back as
// requests (CanvasMutationResult, WorkflowResult; ApproveAction and
// DenyAction through answer_approval, declared in chat.h with the other
// request handlers and defined in bridges.cpp).
//
// Every forwarded request is registered, under its id, in the daemon's
// table of pending requests before its event goes out; the report arms
// complete it there with every field of the report. A report reaches its
// requester however far an event subscription fell behind, the first report
// of an id wins and later ones are ignored, and a request whose requester
// stopped waiting (its tool timed out or was dropped) leaves the table: no
// entry outlives its requester for the life of the daemon.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::protocol {
struct WorkflowResultData;
struct CanvasMutationResultData;
}  // namespace corvanta::protocol
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::handlers::chat {

// The bridges carry the tools' own messages (tool_channels.h): a
// CanvasMutation or WorkflowRunRequest with its one-time reply, which the
// tool waits on with its own limit; dropping that side means it stopped
// waiting. A workflow's reply holds its output, or its error text when it
// failed.
using agent::chat_orchestrator::ApprovalReply;
using agent::chat_orchestrator::ApprovalRequest;
using agent::chat_orchestrator::CanvasMutation;
using agent::chat_orchestrator::CanvasMutationReply;
using agent::chat_orchestrator::WorkflowRunReply;
using agent::chat_orchestrator::WorkflowRunRequest;

// A request id: "<prefix>-<ms since the epoch>-<random u32>", so that two
// requests of one millisecond differ.
std::string make_request_id(std::string_view prefix, const runtime::Clock& clock);

class PendingRequests {
 public:
  // The waiters look at their requester every `requester_check` on `clock`.
  explicit PendingRequests(std::shared_ptr<runtime::Clock> clock = nullptr,
                           std::chrono::milliseconds requester_check = std::chrono::seconds(1));

  // Registers a request before its event goes out; false when the id is
  // pending already. Requests whose requester stopped waiting are dropped
  // on the way.
  bool add_workflow(std::string id, runtime::BoundedSender<WorkflowRunReply> reply);
  bool add_canvas(std::string id, runtime::BoundedSender<CanvasMutationReply> reply);
  // A tool call that waits for the user's approval, in its chat session;
  // `timed_out` is the call's mark that it stopped waiting at its limit.
  bool add_approval(std::string id, std::string session_id, runtime::BoundedSender<ApprovalReply> reply,
                    std::shared_ptr<const std::atomic<bool>> timed_out = nullptr);

  // Hands the report to the pending request of that id and forgets it;
  // false when no such request is pending (unknown, answered already, or
  // given up), and nothing changes.
  bool complete_workflow(std::string_view id, WorkflowRunReply reply);
  bool complete_canvas(std::string_view id, CanvasMutationReply reply);
  // The session of the answered approval; nullopt as the others' false.
  std::optional<std::string> complete_approval(std::string_view id, ApprovalReply reply);

  // Forgets the request when its requester stopped waiting; whether it did.
  bool drop_if_abandoned(std::string_view id);
  // The same for an approval: its session, and whether the call stopped
  // waiting at its time limit (else it was stopped); nullopt when it waits.
  struct DroppedApproval {
    std::string session_id;
    bool timed_out = false;
  };
  std::optional<DroppedApproval> drop_abandoned_approval(std::string_view id);
  bool is_pending(std::string_view id) const;
  std::size_t size() const;

  runtime::Clock& clock() const { return *clock_; }
  std::chrono::milliseconds requester_check() const { return requester_check_; }

 private:
  struct Entry {
    std::optional<runtime::BoundedSender<WorkflowRunReply>> workflow;
    std::optional<runtime::BoundedSender<CanvasMutationReply>> canvas;
    std::optional<runtime::BoundedSender<ApprovalReply>> approval;
    std::string session_id;                              // an approval's
    std::shared_ptr<const std::atomic<bool>> timed_out;  // an approval's
    bool abandoned() const {
      if (workflow) return workflow->is_closed();
      if (canvas) return canvas->is_closed();
      return approval->is_closed();
    }
  };
  bool add(std::string id, Entry entry);
  void drop_abandoned_locked();

  std::shared_ptr<runtime::Clock> clock_;
  std::chrono::milliseconds requester_check_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A request's waiter: ends once the request is no longer pending (answered)
// or its requester stopped waiting (then it forgets the request).
boost::asio::awaitable<void> await_request_end(std::shared_ptr<PendingRequests> pending, std::string id);
inline boost::asio::awaitable<void> await_workflow_result(std::shared_ptr<PendingRequests> pending, std::string id) {
  return await_request_end(std::move(pending), std::move(id));
}
inline boost::asio::awaitable<void> await_canvas_mutation_result(std::shared_ptr<PendingRequests> pending,
                                                                 std::string id) {
  return await_request_end(std::move(pending), std::move(id));
}

// The forwarders of one turn: for each job, in order, an id "wfr-..." or
// "cvm-...", registration, the event (RunWorkflowRequest, or
// CanvasMutationRequest with origin "orchestrator"), and a waiter that runs
// on by itself. They end when their channel is closed and drained.
boost::asio::awaitable<void> forward_workflow_request(runtime::QueueReceiver<WorkflowRunRequest> jobs,
                                                      std::shared_ptr<PendingRequests> pending,
                                                      std::shared_ptr<events::EventBus> bus);
boost::asio::awaitable<void> forward_canvas_mutation(runtime::QueueReceiver<CanvasMutation> jobs,
                                                     std::shared_ptr<PendingRequests> pending,
                                                     std::shared_ptr<events::EventBus> bus);

// The forwarder of one turn's approvals: for each call that waits, an id
// "apr-...", registration, ApprovalRequired on the session's channel
// (action_type the tool's name, target what it acts on, details its input),
// and a waiter that ends when the user answers or the call stops waiting:
// at its time limit or with its turn, which ApprovalResult (not approved,
// with the reason) tells every window.
// `asked`, when set, hears the tool of each call that waits, and the event
// goes out once what it awaits is done (the reply kept with the call).
using ApprovalAsked = std::function<boost::asio::awaitable<void>(const std::string& tool_name)>;
boost::asio::awaitable<void> forward_approval_request(runtime::QueueReceiver<ApprovalRequest> jobs,
                                                      std::shared_ptr<PendingRequests> pending,
                                                      std::shared_ptr<events::EventBus> bus, std::string session_id,
                                                      std::chrono::seconds limit, ApprovalAsked asked = {});

// Connects one turn's calls that need approval to the session's clients
// under the policy, each waiting at most
// checkpoints_context::approval_time_limit(); false (and
// no call asks) without a table of pending requests or an event bus.
bool connect_approvals(agent::chat_orchestrator::RunState& tools, DaemonState& state,
                       const boost::asio::any_io_executor& executor, const std::string& session_id,
                       agent::chat_orchestrator::ApprovalPolicy policy, ApprovalAsked asked = {});

// Connects one run's canvas and workflow tools to the front end: both
// channels are made, their senders go into `tools` (each tool waiting at
// most `wait` when given, else its own limit), and a forwarder per channel
// runs on `executor` until the run has dropped the senders and the channel
// is drained. Without a table of pending requests or an event bus nothing
// is connected (false) and the tools say so when called.
bool connect_frontend_bridges(agent::chat_orchestrator::RunState& tools, DaemonState& state,
                              const boost::asio::any_io_executor& executor,
                              std::optional<std::chrono::seconds> wait = std::nullopt);

// The report arms, given the reports as the message reader typed them (a
// report without `success`, or a workflow's without `output`, never gets
// here). WorkflowResult publishes WorkflowResultReceived {request_id,
// output: the output, or for a failure its error, else "Workflow failed"},
// the text the tool gets too; CanvasMutationResult publishes
// CanvasMutationApplied with its four values; both then complete the
// pending request of that id and answer Ok.
protocol::WsResponse handle_workflow_result(DaemonState& state, const protocol::WorkflowResultData& report);
protocol::WsResponse handle_canvas_mutation_result(DaemonState& state, const protocol::CanvasMutationResultData& report);

}  // namespace corvanta::daemon::handlers::chat
