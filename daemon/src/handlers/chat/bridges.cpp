// The canvas and workflow bridges and the table of pending requests.

#include "handlers/chat/bridges.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <random>

#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
using protocol::EventKind;
using protocol::WsEvent;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::bridges"); }

std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

std::string make_request_id(std::string_view prefix, const runtime::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("{}-{}-{}", prefix, ms, random_u32());
}

// --- the table ---

PendingRequests::PendingRequests(std::shared_ptr<runtime::Clock> clock, std::chrono::milliseconds requester_check)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()), requester_check_(requester_check) {}

void PendingRequests::drop_abandoned_locked() {
  std::erase_if(entries_, [](const auto& item) { return item.second.abandoned(); });
}

bool PendingRequests::add(std::string id, Entry entry) {
  std::lock_guard lock(mutex_);
  drop_abandoned_locked();
  return entries_.emplace(std::move(id), std::move(entry)).second;
}

bool PendingRequests::add_workflow(std::string id, runtime::BoundedSender<WorkflowRunReply> reply) {
  return add(std::move(id), Entry{std::move(reply), std::nullopt});
}

bool PendingRequests::add_canvas(std::string id, runtime::BoundedSender<CanvasMutationReply> reply) {
  return add(std::move(id), Entry{std::nullopt, std::move(reply)});
}

bool PendingRequests::complete_workflow(std::string_view id, WorkflowRunReply report) {
  std::optional<runtime::BoundedSender<WorkflowRunReply>> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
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
  reply->try_send(std::move(report));
  return true;
}

bool PendingRequests::drop_if_abandoned(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.abandoned()) return false;
  entries_.erase(it);
  return true;
}

bool PendingRequests::is_pending(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(id) != entries_.end();
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

boost::asio::awaitable<void> await_request_end(std::shared_ptr<PendingRequests> pending, std::string id) {
  while (pending->is_pending(id)) {
    if (pending->drop_if_abandoned(id)) {
      logger().debug("Pending request {} dropped: its requester stopped waiting", id);
      co_return;
    }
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
    bus->publish(WsEvent{{EventKind::RunWorkflowRequest,
                          protocol::RunWorkflowRequestData{id, std::move(job->workflow_id), std::move(job->input)}}});
    boost::asio::co_spawn(executor, await_workflow_result(pending, std::move(id)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> forward_canvas_mutation(runtime::QueueReceiver<CanvasMutation> jobs,
                                                     std::shared_ptr<PendingRequests> pending,
                                                     std::shared_ptr<events::EventBus> bus) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (auto job = co_await jobs.recv()) {
    std::string id = make_request_id("cvm", pending->clock());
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

bool connect_frontend_bridges(agent::chat_orchestrator::RunState& tools, DaemonState& state,
                              const boost::asio::any_io_executor& executor, std::optional<std::chrono::seconds> wait) {
  namespace orch = agent::chat_orchestrator;
  if (!state.pending_requests || !state.event_bus) return false;
  auto [canvas_tx, canvas_rx] = runtime::make_unbounded_queue<CanvasMutation>();
  auto [workflow_tx, workflow_rx] = runtime::make_unbounded_queue<WorkflowRunRequest>();
  tools.canvas_sender = wait ? std::make_shared<orch::CanvasSender>(std::move(canvas_tx), *wait, *wait)
                             : std::make_shared<orch::CanvasSender>(std::move(canvas_tx));
  tools.workflow_sender = wait ? std::make_shared<orch::WorkflowSender>(std::move(workflow_tx), *wait)
                               : std::make_shared<orch::WorkflowSender>(std::move(workflow_tx));
  boost::asio::co_spawn(executor,
                        forward_canvas_mutation(std::move(canvas_rx), state.pending_requests, state.event_bus),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        forward_workflow_request(std::move(workflow_rx), state.pending_requests, state.event_bus),
                        boost::asio::detached);
  return true;
}

// --- the report arms ---

namespace {

// A report's members: request_id is required, the flags and texts optional
// (a missing flag is a failure, a null text is none).
struct ReportFields {
  std::string request_id;
  bool success = false;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<json::Value> applied;
};

std::optional<std::string> read_report(const json::Value& data, ReportFields& out) {
  if (!data.is_object()) return "invalid type: expected an object";
  const json::Value* id = data.find("request_id");
  if (id == nullptr) return "missing field `request_id`";
  if (!id->is_string()) return "invalid type for `request_id`, expected a string";
  out.request_id = id->as_string();
  if (const json::Value* v = data.find("success"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return "invalid type for `success`, expected a boolean";
    out.success = v->as_bool();
  }
  for (auto [name, slot] : {std::pair{"output", &out.output}, std::pair{"error", &out.error}}) {
    const json::Value* v = data.find(name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return fmt::format("invalid type for `{}`, expected a string", name);
    *slot = v->as_string();
  }
  if (const json::Value* v = data.find("applied"); v != nullptr && !v->is_null()) out.applied = *v;
  return std::nullopt;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

protocol::WsResponse handle_workflow_result(DaemonState& state, const json::Value& data) {
  ReportFields report;
  if (auto error = read_report(data, report)) return protocol::error_response(400, *error, true);
  const std::string shown = report.success ? report.output.value_or("") : report.error.value_or("Workflow failed");
  if (state.event_bus)
    state.event_bus->publish(WsEvent{{EventKind::WorkflowResultReceived,
                                      json::Value(json::Object{{"request_id", json::Value(report.request_id)},
                                                               {"output", json::Value(shown)}})}});
  if (state.pending_requests &&
      !state.pending_requests->complete_workflow(report.request_id, WorkflowRunReply{report.success, shown}))
    logger().debug("WorkflowResult {} matches no pending request", report.request_id);
  return protocol::ok_response("Workflow result received");
}

protocol::WsResponse handle_canvas_mutation_result(DaemonState& state, const json::Value& data) {
  ReportFields report;
  if (auto error = read_report(data, report)) return protocol::error_response(400, *error, true);
  if (state.event_bus)
    state.event_bus->publish(
        WsEvent{{EventKind::CanvasMutationApplied,
                 json::Value(json::Object{{"request_id", json::Value(report.request_id)},
                                          {"success", json::Value(report.success)},
                                          {"error", optional_text(report.error)},
                                          {"applied", report.applied ? *report.applied : json::Value(nullptr)}})}});
  if (state.pending_requests &&
      !state.pending_requests->complete_canvas(report.request_id,
                                               CanvasMutationReply{report.success, report.error, report.applied}))
    logger().debug("CanvasMutationResult {} matches no pending request", report.request_id);
  return protocol::ok_response("Canvas mutation result received");
}

}  // namespace corvanta::daemon::handlers::chat
