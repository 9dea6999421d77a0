// The canvas and workflow bridges and the table of pending requests.

#include "handlers/chat/bridges.h"

#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <charconv>
#include <random>

#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/workflow_results.h"
#include "checkpoints_context/checkpoints_context.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
using protocol::EventKind;
using protocol::WsEvent;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::bridges"); }

// The generator is thread_local, so threads share no state and need no lock; each thread seeds its
// own once, on first use.
std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

// The time comes from the clock passed in, so a table built on another clock stamps its ids with
// that clock too. With prefix "wfr", 1700000000000 ms and a draw of 42 the id is
// "wfr-1700000000000-42". A repeat is unlikely but not excluded, which is why callers still check
// what add returns.
std::string make_request_id(std::string_view prefix, const runtime::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("{}-{}-{}", prefix, ms, random_u32());
}

// --- the table ---

PendingRequests::PendingRequests(std::shared_ptr<runtime::Clock> clock, std::chrono::milliseconds requester_check)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()), requester_check_(requester_check) {}

// The caller must already hold mutex_, which is not recursive. The sweep covers requests of all
// three kinds, not only the kind being added.
void PendingRequests::drop_abandoned_locked() {
  std::erase_if(entries_, [](const auto& item) { return item.second.abandoned(); });
}

// Sweeping first lets an id held by an abandoned entry be taken again. emplace never overwrites:
// on a duplicate the waiting entry stays as it was, and the new one is destroyed on return
// together with its reply sender.
bool PendingRequests::add(std::string id, Entry entry) {
  std::lock_guard lock(mutex_);
  drop_abandoned_locked();
  return entries_.emplace(std::move(id), std::move(entry)).second;
}

bool PendingRequests::add_workflow(std::string id, runtime::BoundedSender<WorkflowRunReply> reply) {
  // Exactly one of the three senders must be set in an entry: abandoned() falls through to
  // approval when the other two are empty and would dereference an empty optional.
  Entry entry;
  entry.workflow = std::move(reply);
  return add(std::move(id), std::move(entry));
}

bool PendingRequests::add_canvas(std::string id, runtime::BoundedSender<CanvasMutationReply> reply) {
  Entry entry;
  entry.canvas = std::move(reply);
  return add(std::move(id), std::move(entry));
}

bool PendingRequests::add_approval(std::string id, std::string session_id, runtime::BoundedSender<ApprovalReply> reply,
                                   std::shared_ptr<const std::atomic<bool>> timed_out) {
  Entry entry;
  entry.approval = std::move(reply);
  entry.session_id = std::move(session_id);
  // The flag is shared with the call, not copied, so a timeout marked after registration is still
  // seen when the entry is dropped.
  entry.timed_out = std::move(timed_out);
  return add(std::move(id), std::move(entry));
}

// The returned session lets the caller address the result event without a second look-up, which
// would fail because the entry is gone by then.
std::optional<std::string> PendingRequests::complete_approval(std::string_view id, ApprovalReply answer) {
  std::optional<runtime::BoundedSender<ApprovalReply>> reply;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // Unlike the workflow and canvas versions this also refuses an abandoned entry, so a user is
    // not told "approved" for a call that has stopped waiting. The entry stays in the table, where
    // its waiter can still find it and report the reason.
    if (it == entries_.end() || !it->second.approval || it->second.abandoned()) return std::nullopt;
    // Sender and session are moved out before the erase destroys the entry. Erasing under the same
    // lock as the look-up makes the first answer win: a second one finds no entry.
    reply = std::move(it->second.approval);
    session = std::move(it->second.session_id);
    entries_.erase(it);
  }
  // Sent after the lock is released, so nothing that the send wakes runs into a held mutex_.
  reply->try_send(answer);
  return session;
}

bool PendingRequests::complete_workflow(std::string_view id, WorkflowRunReply report) {
  std::optional<runtime::BoundedSender<WorkflowRunReply>> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // An id registered for another kind counts as not found, and that entry keeps waiting for its
    // own kind of answer.
    if (it == entries_.end() || !it->second.workflow) return false;
    reply = std::move(it->second.workflow);
    entries_.erase(it);
  }
  // the slot holds this one reply; a requester that gave up meanwhile gets
  // nothing and the report is dropped
  reply->try_send(std::move(report));
  return true;
}

bool PendingRequests::complete_canvas(std::string_view id, CanvasMutationReply report) {
  std::optional<runtime::BoundedSender<CanvasMutationReply>> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.canvas) return false;
    reply = std::move(it->second.canvas);
    entries_.erase(it);
  }
  // The result of the send is ignored: true means that the entry was found and removed, not that
  // the requester took the report.
  reply->try_send(std::move(report));
  return true;
}

// The check and the erase share one lock, so a completion cannot slip in between and lose its
// entry halfway.
bool PendingRequests::drop_if_abandoned(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.abandoned()) return false;
  entries_.erase(it);
  return true;
}

std::optional<PendingRequests::DroppedApproval> PendingRequests::drop_abandoned_approval(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.approval || !it->second.abandoned()) return std::nullopt;
  // Built before the erase because it takes the session from the entry. A missing flag reads as
  // false, so the drop is then reported as a stopped call rather than a timeout.
  DroppedApproval dropped{std::move(it->second.session_id), it->second.timed_out && it->second.timed_out->load()};
  entries_.erase(it);
  return dropped;
}

// Only a snapshot: the request may be answered as soon as the lock is released, so callers must
// cope with the entry being gone at their next call.
bool PendingRequests::is_pending(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(id) != entries_.end();
}

// Counts abandoned entries too, until a waiter or the next add removes them.
std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Both parameters are taken by value because the coroutine runs detached: it keeps the table alive
// and owns its id across each suspension, where references could dangle.
boost::asio::awaitable<void> await_request_end(std::shared_ptr<PendingRequests> pending, std::string id) {
  while (pending->is_pending(id)) {
    if (pending->drop_if_abandoned(id)) {
      logger().debug("Pending request {} dropped: its requester stopped waiting", id);
      co_return;
    }
    // Nothing wakes the waiter early. With the default check of one second, a requester that gives
    // up 0.2 s after a look is noticed about 0.8 s later, and an answered request's waiter also
    // lingers until its next look.
    co_await pending->clock().sleep(pending->requester_check());
  }
}

// --- the forwarders ---

boost::asio::awaitable<void> forward_workflow_request(runtime::QueueReceiver<WorkflowRunRequest> jobs,
                                                      std::shared_ptr<PendingRequests> pending,
                                                      std::shared_ptr<events::EventBus> bus) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (auto job = co_await jobs.recv()) {
    std::string id = make_request_id("wfr", pending->clock());
    if (!pending->add_workflow(id, std::move(job->reply))) continue;  // the sender's slot closes: it sees no reply
    // The event gets a copy of the id, since the original is still needed for the waiter below and
    // is moved only there.
    bus->publish(WsEvent{{EventKind::RunWorkflowRequest,
                          protocol::RunWorkflowRequestData{id, std::move(job->workflow_id), std::move(job->input)}}});
    // The waiter is spawned rather than awaited, so a long workflow does not hold back the next
    // job in the queue.
    boost::asio::co_spawn(executor, await_workflow_result(pending, std::move(id)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> forward_canvas_mutation(runtime::QueueReceiver<CanvasMutation> jobs,
                                                     std::shared_ptr<PendingRequests> pending,
                                                     std::shared_ptr<events::EventBus> bus) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (auto job = co_await jobs.recv()) {
    std::string id = make_request_id("cvm", pending->clock());
    // A duplicate id must not reach the event: the windows' report would complete the older
    // request that already holds that id.
    if (!pending->add_canvas(id, std::move(job->reply))) continue;
    protocol::CanvasMutationRequestData request;
    request.request_id = id;
    request.op = std::move(job->op);
    request.origin = "orchestrator";
    request.session_id = std::move(job->session_id);
    request.dry_run = job->dry_run;
    bus->publish(WsEvent{{EventKind::CanvasMutationRequest, std::move(request)}});
    boost::asio::co_spawn(executor, await_canvas_mutation_result(pending, std::move(id)), boost::asio::detached);
  }
}

namespace {

// Waits while the approval is pending; when its call stopped waiting, the
// windows learn that it was not approved and why.
boost::asio::awaitable<void> await_approval_end(std::shared_ptr<PendingRequests> pending,
                                                std::shared_ptr<events::EventBus> bus, std::string id,
                                                std::chrono::seconds limit) {
  // The look and the drop take the lock separately. If the user answers in between, the drop finds
  // nothing, no refusal is published, and the loop ends after one more sleep.
  while (pending->is_pending(id)) {
    if (auto dropped = pending->drop_abandoned_approval(id)) {
      // The limit only words the message here; this coroutine does not enforce it. With a limit of
      // 300 s and the flag set, the text is "approval timed out after 300 s".
      std::string reason = dropped->timed_out ? fmt::format("approval timed out after {} s", limit.count())
                                              : std::string("the call stopped waiting");
      logger().info("Action {} not approved: {}", id, reason);
      bus->publish(WsEvent{{EventKind::ApprovalResult, protocol::ApprovalResultData{std::move(dropped->session_id), id,
                                                                                    false, std::move(reason)}}});
      co_return;
    }
    co_await pending->clock().sleep(pending->requester_check());
  }
}

}  // namespace

boost::asio::awaitable<void> forward_approval_request(runtime::QueueReceiver<ApprovalRequest> jobs,
                                                      std::shared_ptr<PendingRequests> pending,
                                                      std::shared_ptr<events::EventBus> bus, std::string session_id,
                                                      std::chrono::seconds limit, ApprovalAsked asked) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (auto job = co_await jobs.recv()) {
    std::string id = make_request_id("apr", pending->clock());
    // The session id is copied because each later job of this forwarder needs it again, while the
    // reply belongs to this job alone and is moved.
    if (!pending->add_approval(id, session_id, std::move(job->reply), job->timed_out)) continue;
    logger().info("Tool call {} waits for approval as {}", job->tool_name, id);
    // Awaited in the loop, so later calls stay queued until it finishes. It must come before the
    // tool name is moved into the event data below.
    if (asked) co_await asked(job->tool_name);
    // An empty target becomes an absent one, so clients need not tell an empty string from no
    // target.
    std::optional<std::string> target;
    if (!job->target.empty()) target = std::move(job->target);
    // From here to the end of the loop body this name hides the callback parameter of the same
    // name; the callback can only be used above this line.
    protocol::ApprovalRequiredData asked{session_id,
                                         id,
                                         std::move(job->tool_name),
                                         std::move(job->description),
                                         std::move(job->details),
                                         std::move(target),
                                         std::nullopt,
                                         std::nullopt};
    if (job->hands_over) asked.hands_over = true;
    // the call's own limit runs from about now: the windows count it down
    asked.expires_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + limit);
    bus->publish(WsEvent{{EventKind::ApprovalRequired, std::move(asked)}});
    // Started after the event is published, so a refusal from this waiter cannot reach the windows
    // before the request it refers to.
    boost::asio::co_spawn(executor, await_approval_end(pending, bus, std::move(id), limit), boost::asio::detached);
  }
}

bool connect_approvals(agent::chat_orchestrator::RunState& tools, DaemonState& state,
                       const boost::asio::any_io_executor& executor, const std::string& session_id,
                       agent::chat_orchestrator::ApprovalPolicy policy, ApprovalAsked asked) {
  // Checked before `tools` is touched, so a false return leaves the run state as it was.
  if (!state.pending_requests || !state.event_bus) return false;
  // Read once and given to both sides: the sender gets it as the call's limit, and the forwarder
  // uses it for the expiry time and the timeout text. Separate reads could make the countdown
  // disagree with the real wait.
  const std::chrono::seconds limit = checkpoints_context::approval_time_limit();
  auto [tx, rx] = runtime::make_unbounded_queue<ApprovalRequest>();
  tools.approvals = std::make_shared<agent::chat_orchestrator::ApprovalSender>(std::move(tx), policy, limit);
  // The coroutine receives its own shared pointers and a copy of the session id, so it does not
  // depend on `state` or the caller's string after this function returns.
  boost::asio::co_spawn(executor,
                        forward_approval_request(std::move(rx), state.pending_requests, state.event_bus, session_id,
                                                 limit, std::move(asked)),
                        boost::asio::detached);
  return true;
}

protocol::WsResponse answer_approval(DaemonState& state, const std::string& action_id, bool approved) {
  std::optional<std::string> session;
  if (state.pending_requests)
    session = state.pending_requests->complete_approval(action_id, ApprovalReply{approved, std::nullopt});
  // Unknown, already answered and given-up actions all end here, as does a daemon without a table;
  // no event is published for them.
  if (!session) return protocol::error_response(404, fmt::format("Action {} not found", action_id), true);
  const char* said = approved ? "approved" : "denied";
  logger().info("Action {} {}", action_id, said);
  // Published only after the table accepted the answer, so a second click on the same action gets
  // the 404 and sends no second result to the windows.
  if (state.event_bus)
    state.event_bus->publish(
        WsEvent{{EventKind::ApprovalResult, protocol::ApprovalResultData{*session, action_id, approved, std::nullopt}}});
  return protocol::ok_response(fmt::format("Action {} {}", action_id, said));
}

bool connect_frontend_bridges(agent::chat_orchestrator::RunState& tools, DaemonState& state,
                              const boost::asio::any_io_executor& executor, std::optional<std::chrono::seconds> wait) {
  namespace orch = agent::chat_orchestrator;
  if (!state.pending_requests || !state.event_bus) return false;
  auto [canvas_tx, canvas_rx] = runtime::make_unbounded_queue<CanvasMutation>();
  auto [workflow_tx, workflow_rx] = runtime::make_unbounded_queue<WorkflowRunRequest>();
  // The canvas sender takes two limits and `wait` sets both; without it the sender's own defaults
  // apply.
  tools.canvas_sender = wait ? std::make_shared<orch::CanvasSender>(std::move(canvas_tx), *wait, *wait)
                             : std::make_shared<orch::CanvasSender>(std::move(canvas_tx));
  tools.workflow_sender = wait ? std::make_shared<orch::WorkflowSender>(std::move(workflow_tx), *wait)
                               : std::make_shared<orch::WorkflowSender>(std::move(workflow_tx));
  // Each channel has its own forwarder, so a backlog of one kind does not delay the other.
  boost::asio::co_spawn(executor, forward_canvas_mutation(std::move(canvas_rx), state.pending_requests, state.event_bus),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        forward_workflow_request(std::move(workflow_rx), state.pending_requests, state.event_bus),
                        boost::asio::detached);
  return true;
}

// --- the report arms ---

protocol::WsResponse handle_workflow_result(DaemonState& state, const protocol::WorkflowResultData& report) {
  const std::string shown = report.success ? report.output : report.error.value_or("Workflow failed");
  // Published before the table is consulted and whatever it says, so windows also see reports
  // whose requester has gone or was never registered.
  if (state.event_bus)
    state.event_bus->publish(
        WsEvent{{EventKind::WorkflowResultReceived, protocol::WorkflowResultReceivedData{report.request_id, shown}}});
  // A late or repeated report is only logged at debug level, and the window still gets Ok. The
  // tool receives the same text as the event, so a failure without an error text reaches both as
  // "Workflow failed".
  if (state.pending_requests &&
      !state.pending_requests->complete_workflow(report.request_id, WorkflowRunReply{report.success, shown}))
    logger().debug("WorkflowResult {} matches no pending request", report.request_id);
  return protocol::ok_response("Workflow result received");
}

protocol::WsResponse handle_canvas_mutation_result(DaemonState& state, const protocol::CanvasMutationResultData& report) {
  if (state.event_bus) state.event_bus->publish(WsEvent{{EventKind::CanvasMutationApplied, report}});
  // The event above holds a copy of the report, so its fields are still intact here to build the
  // tool's reply.
  if (state.pending_requests && !state.pending_requests->complete_canvas(
                                    report.request_id, CanvasMutationReply{report.success, report.error, report.applied}))
    logger().debug("CanvasMutationResult {} matches no pending request", report.request_id);
  return protocol::ok_response("Canvas mutation result received");
}

}  // namespace corvanta::daemon::handlers::chat
