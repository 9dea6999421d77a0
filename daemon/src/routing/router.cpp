// The request router: the family of the request's kind picks the handler.

#include "routing/router.h"

#include <fmt/format.h>

#include <optional>

#include "corvanta/git_runner/repository_place.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/paths.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/async_mutex.h"
#include "corvanta/runtime/blocking.h"
#include "handlers/chat/redaction.h"
#include "handlers/git/trust.h"
#include "handlers/system/nodes.h"
#include "handlers/system/system_info.h"
#include "state/node_registry.h"
#include "routing/handlers.h"
#include "routing/paths.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
namespace asio = boost::asio;
using protocol::Family;

namespace {

// The families with a handler; every other family's kinds get the generated
// "not available" answer.
Handler handler_of(Family family) {
  switch (family) {
    case Family::bots: return handle_bots;
    case Family::chat: return handle_chat;
    case Family::cloud_bots: return handle_cloud_bots;
    case Family::comms: return handle_comms;
    case Family::costs: return handle_costs;
    case Family::deploy: return handle_deploy;
    case Family::dev_servers: return handle_dev_servers;
    case Family::education: return handle_education;
    case Family::gateway: return handle_gateway;
    case Family::git: return handle_git;
    case Family::github: return handle_github;
    case Family::messaging: return handle_messaging;
    case Family::projects: return handle_projects;
    case Family::prompts: return handle_prompts;
    case Family::repo_index: return handle_repo_index;
    case Family::search: return handle_search;
    case Family::server: return handle_server;
    case Family::sessions: return handle_sessions;
    case Family::startup: return handle_startup;
    case Family::state_db: return handle_state_db;
    case Family::tasks: return handle_tasks;
    case Family::test_flows: return handle_test_flows;
    case Family::toolbox: return handle_toolbox;
    case Family::tts: return handle_tts;
    case Family::vault: return handle_vault;
    case Family::workflow_results: return handle_workflow_results;
    case Family::quick_chat: return handle_quick_chat;
    case Family::screenshot_analysis: return handle_screenshot_analysis;
    case Family::model_comparison: return handle_model_comparison;
    case Family::meetings: return handle_meetings;
    case Family::message_edits: return handle_message_edits;
    case Family::account_profile: return handle_account_profile;
    default: return nullptr;
  }
}

}  // namespace

bool serves_family(Family family) { return family == Family::terminals || handler_of(family) != nullptr; }

protocol::WsResponse mismatched_data(protocol::RequestKind kind) {
  return protocol::error_response(
      400, fmt::format("{}: the request carries data of another kind", protocol::request_variant_name(kind)), false);
}

asio::awaitable<protocol::WsResponse> route_request(protocol::WsRequest request, std::shared_ptr<DaemonState> state,
                                                    Caller caller) {
  const Family family = protocol::request_family(request.kind);
  const Handler handler = handler_of(family);
  // a terminal is answered by whose it is: its arm takes the caller
  if (handler == nullptr && family != Family::terminals) co_return protocol::not_available_response(request.kind);
  // What waits on a timer (GetSystemInfo's 200 ms between two processor
  // samples) or on another machine (a node asked whether it answers) is a
  // coroutine on the runtime, not a pool thread held waiting.
  switch (request.kind) {
    case protocol::RequestKind::GetSystemInfo:
      co_return co_await handlers::system::handle_get_system_info(std::move(state));
    case protocol::RequestKind::RegisterNode:
    case protocol::RequestKind::ListNodes: {
      if (!state->node_registry)
        co_return protocol::error_response(
            500, fmt::format("{} failed: the node registry is not made", protocol::request_variant_name(request.kind)),
            false);
      NodeRegistry& nodes = *state->node_registry;
      if (request.kind == protocol::RequestKind::ListNodes)
        co_return co_await handlers::system::handle_list_nodes(nodes);
      // the token is read with the message and goes no further
      const auto* data = protocol::record_of<protocol::RequestKind::RegisterNode>(request);
      if (data == nullptr) co_return mismatched_data(request.kind);
      co_return co_await handlers::system::handle_register_node(nodes, data->name, data->address);
    }
    default: break;
  }
  // Cloud-bot starts run one at a time, in arrival order, each holding the
  // start lock until its answer is made. The wait for the lock is this
  // coroutine's on the runtime: starts queued behind a slow one hold no
  // pool thread.
  std::optional<runtime::AsyncMutex::Guard> start_guard;
  if (request.kind == protocol::RequestKind::CloudBotStart && state->cloud_start_lock) {
    start_guard.emplace(co_await state->cloud_start_lock->lock());
  }
  // Handlers may block (SQLite, files, git, outside HTTP services for up to
  // two minutes): they run on the blocking pool, so a slow one holds no
  // runtime thread and no other connection waits for it.
  // The job owns the request and a share of the state: a connection that
  // closes meanwhile drops the wait, not the running handler. It is a named
  // local because this compiler destroys a lambda temporary inside co_await
  // twice.
  auto job = [request = std::move(request), state, handler,
              caller = std::move(caller)]() mutable -> protocol::WsResponse {
    const bool full_token = caller.full_token;
    // every repository this request opens is opened once, judged for
    // whose request it is: the window's, or a narrower token's, held to
    // the project's folder
    git_runner::PlaceScope places(full_token ? git_runner::Reach::window : git_runner::Reach::project);
    try {
      if (auto refusal = resolve_request_paths(request, full_token, *state)) return std::move(*refusal);
      // a project whose .git leads to another repository is read, as it is
      // changed, only by the window until the user trusts it
      if (!full_token && protocol::request_family(request.kind) == protocol::Family::git) {
        for (const auto& v : protocol::request_path_values(request))
          if (v.kind == protocol::PathKind::project && v.value != nullptr)
            if (auto refusal = handlers::git::outside_refusal(*state, *v.value)) return std::move(*refusal);
      }
      protocol::WsResponse response =
          handler != nullptr ? handler(request, *state) : handle_terminals(request, *state, caller);
      // a key set or changed is redacted from the events that follow
      if (handlers::chat::may_change_secrets(request)) handlers::chat::refresh_redaction_values(*state);
      return response;
    } catch (const std::exception& e) {
      return protocol::error_response(
          500, fmt::format("{} failed: {}", protocol::request_variant_name(request.kind), e.what()), false);
    }
  };
  protocol::WsResponse response = co_await runtime::spawn_blocking(std::move(job));
  co_return response;
}

}  // namespace corvanta::daemon::routing
