#pragma once
// The canvas and workflow bridges: the orchestrator's canvas mutations and
// workflow runs cross to the front end as events, and the front end's
// reports come back as requests (CanvasMutationResult, WorkflowResult).
//
// Every forwarded request is registered, under its id, in the daemon's
// table of pending requests before its event goes out; the report arms
// complete it there with every field of the report. A report reaches its
// requester however far an event subscription fell behind, the first report
// of an id wins and later ones are ignored, and a request whose requester
// stopped waiting (its tool timed out or was dropped) leaves the table: no
// entry outlives its requester for the life of the daemon.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::handlers::chat {

// The front end's report of a workflow run: a failure carries its error
// text, so the tool can report it as a failure.
struct WorkflowReport {
  bool success = false;
  std::string output;
  std::optional<std::string> error;
};

// The front end's verdict on a canvas mutation.
struct CanvasReport {
  bool success = false;
  std::optional<std::string> error;
  std::optional<json::Value> applied;
};

// A workflow run asked by the orchestrator. `reply` is a one-time slot: the
// requester keeps the receiving side and waits on it with its own limit;
// dropping that side means it stopped waiting.
struct WorkflowJob {
  std::string workflow_id;
  std::string input;
  runtime::UnboundedSender<WorkflowReport> reply;
};

// A canvas mutation asked by the orchestrator, with a one-time reply slot.
struct CanvasMutationJob {
  std::optional<std::string> session_id;
  std::optional<json::Value> op;
  bool dry_run = false;
  runtime::UnboundedSender<CanvasReport> reply;
};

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
  bool add_workflow(std::string id, runtime::UnboundedSender<WorkflowReport> reply);
  bool add_canvas(std::string id, runtime::UnboundedSender<CanvasReport> reply);

  // Hands the report to the pending request of that id and forgets it;
  // false when no such request is pending (unknown, answered already, or
  // given up), and nothing changes.
  bool complete_workflow(std::string_view id, WorkflowReport report);
  bool complete_canvas(std::string_view id, CanvasReport report);

  // Forgets the request when its requester stopped waiting; whether it did.
  bool drop_if_abandoned(std::string_view id);
  bool is_pending(std::string_view id) const;
  std::size_t size() const;

  runtime::Clock& clock() const { return *clock_; }
  std::chrono::milliseconds requester_check() const { return requester_check_; }

 private:
  struct Entry {
    std::optional<runtime::UnboundedSender<WorkflowReport>> workflow;
    std::optional<runtime::UnboundedSender<CanvasReport>> canvas;
    bool abandoned() const { return workflow ? workflow->is_closed() : canvas->is_closed(); }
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
boost::asio::awaitable<void> forward_workflow_request(runtime::QueueReceiver<WorkflowJob> jobs,
                                                      std::shared_ptr<PendingRequests> pending,
                                                      std::shared_ptr<events::EventBus> bus);
boost::asio::awaitable<void> forward_canvas_mutation(runtime::QueueReceiver<CanvasMutationJob> jobs,
                                                     std::shared_ptr<PendingRequests> pending,
                                                     std::shared_ptr<events::EventBus> bus);

// The report arms. WorkflowResult {request_id, success, output, error}
// publishes WorkflowResultReceived {request_id, output: the output, else the
// error, else "Workflow failed"}; CanvasMutationResult {request_id,
// success, error, applied} publishes CanvasMutationApplied with the four
// values; both then complete the pending request of that id and answer Ok.
protocol::WsResponse handle_workflow_result(DaemonState& state, const json::Value& data);
protocol::WsResponse handle_canvas_mutation_result(DaemonState& state, const json::Value& data);

}  // namespace corvanta::daemon::handlers::chat
