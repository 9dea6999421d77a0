#pragma once
// The handlers of the families this daemon serves, one source file each
// (routing/<family>.cpp). A handler answers every request kind of its family:
// the kinds whose subsystem part is not built yet with
// protocol::not_available_response. A family is added by writing its file,
// declaring its handler here and naming it in router.cpp's table. Handlers
// run on the blocking pool: they may wait on SQLite, files or outside
// services, and reach asynchronous parts with runtime::block_on.

#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::routing {

struct Caller;

// The log target of the router's lines. Users filter on it
// (CORVANTA_LOG=corvanta_daemon::bridge=debug), so it keeps its name
// whatever the module is called.
inline constexpr std::string_view kLogTarget = "corvanta_daemon::bridge";

using Handler = protocol::WsResponse (*)(const protocol::WsRequest& request, DaemonState& state);

// The answer to a request that only a WebSocket connection handles (its
// subscriptions, its replay, its acknowledgements), come by another road.
protocol::WsResponse connection_level(protocol::RequestKind kind);

protocol::WsResponse handle_bots(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_chat(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_cloud_bots(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_comms(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_costs(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_deploy(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_dev_servers(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_education(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_gateway(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_git(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_messaging(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_github(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_prompts(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_projects(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_repo_index(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_search(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_sessions(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_server(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_state_db(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_startup(const protocol::WsRequest& request, DaemonState& state);
// A terminal's requests reach only the terminals of the caller's sign-in,
// or every terminal for the full token.
protocol::WsResponse handle_terminals(const protocol::WsRequest& request, DaemonState& state, const Caller& caller);
protocol::WsResponse handle_test_flows(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_tasks(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_toolbox(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_tts(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_vault(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_workflow_results(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_quick_chat(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_screenshot_analysis(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_model_comparison(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_meetings(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_message_edits(const protocol::WsRequest& request, DaemonState& state);
protocol::WsResponse handle_account_profile(const protocol::WsRequest& request, DaemonState& state);

// The autopilot's five requests, answered from the tasks family's arm.
protocol::WsResponse handle_autopilot(const protocol::WsRequest& request, DaemonState& state);

// The data of a request whose record does not match its kind: only code that
// builds requests by hand can make one, the message reader cannot.
protocol::WsResponse mismatched_data(protocol::RequestKind kind);

// Calls `f` with the request's record, or refuses data of another kind.
template <protocol::RequestKind K, class F>
protocol::WsResponse with(const protocol::WsRequest& request, F&& f) {
  const auto* data = protocol::record_of<K>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  return f(*data);
}

}  // namespace corvanta::daemon::routing
