// Cloud bots: bots that run in sandboxes of the maker's cloud sandbox
// service. The service is asked to create, stop, pause, resume and report a
// sandbox; the bot's input and output travel over the sandbox's relay
// WebSocket (cloud_relay/), whose connection is opened in the background
// after a start or a resume. Handlers run on the blocking pool and reach the
// relay through runtime::block_on; a start runs while the router holds the
// start lock for it (router.cpp), which it waits for on the runtime.

#include <fmt/format.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud_relay/relay.h"
#include "corvanta/agent/tool_gate.h"
#include "corvanta/cloud_client/cloud_client.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/protocol/families.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/tool_table/tool_table.h"
#include "costs/ledger.h"
#include "events/event_bus.h"
#include "kid_protections/kid_protections.h"
#include "routing/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

namespace asio = boost::asio;

spdlog::logger& lg() { return log::logger(kLogTarget); }

json::Object members(std::initializer_list<std::pair<const char*, json::Value>> list) {
  json::Object o;
  for (const auto& [name, value] : list) o.push_back(json::Member{name, value});
  return o;
}

// The bearer token for the service: the request's clerk_jwt whenever it
// carries one, even an empty one (a client sending an empty token is signed
// out), else the gateway client's token. A client cannot be made without
// one: 401.
std::optional<cloud_client::CloudClient> client_for(DaemonState& state, const std::string& bot_id,
                                                    const std::optional<std::string>& clerk_jwt, WsResponse& refusal) {
  std::optional<std::string> token = state.gateway_client ? state.gateway_client->get_auth_token() : std::nullopt;
  if (clerk_jwt) token = *clerk_jwt;
  try {
    return cloud_client::new_cloud_client(token.value_or(""));
  } catch (const cloud_client::CloudClientError&) {
    refusal = protocol::error_response(
        401, fmt::format("Cloud bot {} \u2014 no auth token; please sign in first", bot_id), true);
    return std::nullopt;
  }
}

WsResponse service_failure(std::uint32_t code, const std::string& bot_id, std::string_view what,
                           const std::exception& e) {
  return protocol::error_response(code, fmt::format("Cloud bot {} \u2014 {}: {}", bot_id, what, e.what()), true);
}

// This month's cloud compute spend, 0 when no entry counts.
double month_cloud_spend(const costs::CostTracker& tracker) {
  const std::uint64_t from = costs::month_start(tracker.now_unix_secs());
  double sum = 0.0;
  for (const costs::CostEntry* e : costs::cloud_compute_entries(tracker.entries)) {
    if (e->timestamp >= from) sum += e->cost_usd;
  }
  return sum;
}

namespace {

// The tool a sandbox runs for each message it is sent.
constexpr tool_table::On<tool_table::road::cloud_bot> kSandboxTool = "chat";

// A cloud bot's sandbox runs its own tools (commands, files, the web) for
// each message: the account's limits judge it by its row, a hand-over to
// another run, as every tool is judged. Checked before anything is asked of
// the service: a refused bot is not started, resumed or sent to.
std::optional<WsResponse> refused_for_account(const DaemonState& state) {
  const agent::chat_orchestrator::ToolLimits limits = kid_protections::account_tool_limits(state);
  const agent::GateVerdict verdict =
      agent::tool_gate::gate({tool_table::road::cloud_bot, kSandboxTool.text, limits, std::nullopt});
  const auto* refused = std::get_if<agent::Refused>(&verdict);
  if (!refused) return std::nullopt;
  lg().warn("Cloud bot refused: the account may not use it");
  return protocol::error_response(403, refused->text, false);
}

}  // namespace

// Opens the sandbox's relay in the background; its outcome is only logged.
void connect_in_background(DaemonState& state, std::string bot_id, std::string sandbox_id, std::string relay_url,
                           bool after_resume) {
  if (state.turn_context == nullptr || !state.cloud_relay) return;
  auto task = [](std::shared_ptr<cloud_relay::CloudRelay> relay, std::string bot_id, std::string sandbox_id,
                 std::string relay_url, bool after_resume) -> asio::awaitable<void> {
    try {
      co_await relay->connect_sandbox(sandbox_id, std::move(relay_url));
      if (!after_resume) lg().info("cloud relay connected bot_id={} sandbox_id={}", bot_id, sandbox_id);
    } catch (const std::exception& e) {
      lg().warn("{} bot_id={} sandbox_id={} error={}",
                after_resume ? "cloud relay reconnect failed after sandbox resume"
                             : "cloud relay connect failed after sandbox start",
                bot_id, sandbox_id, e.what());
    }
  };
  asio::co_spawn(*state.turn_context,
                 task(state.cloud_relay, std::move(bot_id), std::move(sandbox_id), std::move(relay_url), after_resume),
                 asio::detached);
}

WsResponse cloud_bot_start(DaemonState& state, const protocol::CloudBotStartData& d) {
  if (state.turn_context == nullptr || !state.cloud_start_lock || !state.cost_tracker) {
    return protocol::not_available_response(RequestKind::CloudBotStart);
  }
  if (auto refusal = refused_for_account(state)) return std::move(*refusal);
  // the router holds the start lock: one start at a time, in arrival order
  {
    costs::CostTracker& tracker = *state.cost_tracker;
    std::unique_lock lock(tracker.mutex);
    if (const auto budget = tracker.budget.monthly_budget_usd) {
      if (month_cloud_spend(tracker) >= *budget) {
        return protocol::error_response(402, fmt::format("Monthly cloud spend limit of ${:.2f} reached", *budget),
                                        false);
      }
    }
  }
  WsResponse refusal;
  auto client = client_for(state, d.bot_id, d.clerk_jwt, refusal);
  if (!client) return refusal;

  std::string vm_size = "small";
  std::optional<std::string> mode;
  std::optional<std::string> local_bot_id;
  if (d.bot_config.is_object()) {
    // sizes are compared exactly: "Medium" is no size
    if (const json::Value* v = d.bot_config.find_last("vm_size");
        v != nullptr && v->is_string() &&
        (v->as_string() == "small" || v->as_string() == "medium" || v->as_string() == "large")) {
      vm_size = v->as_string();
    }
    if (const json::Value* v = d.bot_config.find_last("mode"); v != nullptr && v->is_string()) mode = v->as_string();
    if (const json::Value* v = d.bot_config.find_last("local_bot_id"); v != nullptr && v->is_string()) {
      local_bot_id = v->as_string();
    }
  }

  cloud_client::CreateSandboxResponse created;
  try {
    created = client->create_sandbox(d.bot_id, d.repo_url, d.branch.value_or("main"), vm_size);
  } catch (const std::exception& e) {
    return service_failure(502, d.bot_id, "failed to start sandbox", e);
  }
  connect_in_background(state, d.bot_id, created.sandbox_id, created.relay_url, false);
  if (mode == "sidekick" && local_bot_id && state.event_bus) {
    state.event_bus->publish(
        protocol::WsEvent{{protocol::EventKind::BotStatusChanged,
                           protocol::BotStatusChangedData{*local_bot_id, "", "Stopped", "CloudRunning"}}});
  }
  return protocol::data_response(json::Value(members({{"botId", d.bot_id},
                                                      {"relayUrl", created.relay_url},
                                                      {"sandboxId", created.sandbox_id},
                                                      {"status", created.status},
                                                      {"type", "CloudBotStarted"},
                                                      {"vpsId", created.vps_id}})));
}

// One call of the sandbox service for the bot: its answer, or in `answer`
// the refusal (no token) or the failure that ends the request.
template <class Call>
auto sandbox_call(DaemonState& state, const protocol::CloudBotIdData& d, std::string_view what, Call call,
                  WsResponse& answer) -> std::optional<decltype(call(std::declval<cloud_client::CloudClient&>()))> {
  auto client = client_for(state, d.bot_id, d.clerk_jwt, answer);
  if (!client) return std::nullopt;
  try {
    return call(*client);
  } catch (const std::exception& e) {
    answer = service_failure(502, d.bot_id, fmt::format("failed to {} sandbox", what), e);
    return std::nullopt;
  }
}

WsResponse cloud_bot_stop(DaemonState& state, const protocol::CloudBotIdData& d) {
  WsResponse answer;
  const auto stopped = sandbox_call(
      state, d, "stop", [&](cloud_client::CloudClient& c) { return c.stop_sandbox(d.bot_id); }, answer);
  if (!stopped) return answer;
  if (state.cloud_relay) state.cloud_relay->disconnect_sandbox(d.bot_id);
  return protocol::data_response(
      json::Value(members({{"botId", stopped->sandbox_id}, {"status", stopped->status}, {"type", "CloudBotStopped"}})));
}

WsResponse cloud_bot_pause(DaemonState& state, const protocol::CloudBotIdData& d) {
  WsResponse answer;
  const auto paused = sandbox_call(
      state, d, "pause", [&](cloud_client::CloudClient& c) { return c.pause_sandbox(d.bot_id); }, answer);
  if (!paused) return answer;
  return protocol::data_response(
      json::Value(members({{"botId", paused->sandbox_id}, {"status", paused->status}, {"type", "CloudBotPaused"}})));
}

WsResponse cloud_bot_resume(DaemonState& state, const protocol::CloudBotIdData& d) {
  if (auto refusal = refused_for_account(state)) return std::move(*refusal);
  WsResponse answer;
  const auto resumed = sandbox_call(
      state, d, "resume", [&](cloud_client::CloudClient& c) { return c.resume_sandbox(d.bot_id); }, answer);
  if (!resumed) return answer;
  if (resumed->relay_url) connect_in_background(state, d.bot_id, resumed->sandbox_id, *resumed->relay_url, true);
  return protocol::data_response(
      json::Value(members({{"botId", resumed->sandbox_id},
                           {"relayUrl", resumed->relay_url ? json::Value(*resumed->relay_url) : json::Value()},
                           {"status", resumed->status},
                           {"type", "CloudBotResumed"}})));
}

WsResponse cloud_bot_input(DaemonState& state, const protocol::CloudBotInputData& d) {
  if (auto refusal = refused_for_account(state)) return std::move(*refusal);
  const std::string message =
      json::to_string(json::Value(members({{"call_id", "chat-" + crypto::new_uuid()},
                                           {"params", json::Value(members({{"message", d.message}}))},
                                           {"tool", std::string(kSandboxTool.text)},
                                           {"type", "execute_tool"}})));
  try {
    if (!state.cloud_relay || state.turn_context == nullptr) {
      throw cloud_relay::RelayError(fmt::format("No relay connection for sandbox {}", d.bot_id));
    }
    runtime::block_on(*state.turn_context, state.cloud_relay->send_to_sandbox(d.bot_id, message));
  } catch (const cloud_relay::RelayError& e) {
    return protocol::error_response(503, fmt::format("Cloud bot {} \u2014 relay not connected: {}", d.bot_id, e.what()),
                                    true);
  }
  return protocol::ok_response("Message sent");
}

WsResponse get_cloud_bot_status(DaemonState& state, const protocol::CloudBotIdData& d) {
  WsResponse refusal;
  auto client = client_for(state, d.bot_id, d.clerk_jwt, refusal);
  if (!client) return refusal;
  cloud_client::SandboxStatusResponse status;
  try {
    status = client->get_sandbox_status(d.bot_id);
  } catch (const std::exception& e) {
    return service_failure(404, d.bot_id, "status fetch failed", e);
  }
  if (state.cost_tracker) {
    std::lock_guard lock(state.cost_tracker->mutex);
    costs::record_cloud_compute_cost(*state.cost_tracker, status.sandbox_id, status.compute_minutes, status.cost_usd);
  }
  return WsResponse{{protocol::ResponseKind::CloudBotStatusResult,
                     protocol::CloudBotStatusResultData{
                         status.sandbox_id, status.status, "cloud", 0.0f, 0,
                         status.created_at.empty() ? std::nullopt : std::optional<std::string>(status.created_at)}}};
}

// A ledger stamp as a session's start: RFC 3339 with "+00:00" and whole
// seconds, or its decimal digits when no date can hold it (read unsigned, so
// a stamp above 2^63-1 is no date before 1970).
std::string cloud_session_started_at(std::uint64_t stamp) {
  if (stamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto t = text::timestamp_of(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(stamp))))) {
      return text::format_rfc3339(*t, {.offset = text::Rfc3339Style::Offset::plus_zero, .fraction_digits = 0});
    }
  }
  return std::to_string(stamp);
}

WsResponse get_cloud_usage(DaemonState& state, const protocol::GetCloudUsageData& d) {
  protocol::CloudUsageResultData usage{0.0, 0.0, {}, std::nullopt};
  if (state.cost_tracker) {
    costs::CostTracker& tracker = *state.cost_tracker;
    std::lock_guard lock(tracker.mutex);
    const std::uint64_t from = costs::month_start(tracker.now_unix_secs());
    const bool all = d.period == "all";
    for (const costs::CostEntry* e : costs::cloud_compute_entries(tracker.entries)) {
      const bool this_month = e->timestamp >= from;
      if (this_month) usage.current_month_usd += e->cost_usd;
      usage.lifetime_usd += e->cost_usd;
      if (all || this_month) {
        usage.sessions.push_back(protocol::CloudSession{e->session_id, cloud_session_started_at(e->timestamp),
                                                        e->compute_minutes, e->cost_usd, "stopped"});
      }
    }
  }
  return WsResponse{{protocol::ResponseKind::CloudUsageResult, std::move(usage)}};
}

}  // namespace

WsResponse handle_cloud_bots(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::CloudBotStart:
      return with<RequestKind::CloudBotStart>(request, [&](const auto& d) { return cloud_bot_start(state, d); });
    case RequestKind::CloudBotStop:
      return with<RequestKind::CloudBotStop>(request, [&](const auto& d) { return cloud_bot_stop(state, d); });
    case RequestKind::CloudBotPause:
      return with<RequestKind::CloudBotPause>(request, [&](const auto& d) { return cloud_bot_pause(state, d); });
    case RequestKind::CloudBotResume:
      return with<RequestKind::CloudBotResume>(request, [&](const auto& d) { return cloud_bot_resume(state, d); });
    case RequestKind::CloudBotInput:
      return with<RequestKind::CloudBotInput>(request, [&](const auto& d) { return cloud_bot_input(state, d); });
    case RequestKind::ListCloudBots:
      return WsResponse{{protocol::ResponseKind::CloudBotList, protocol::CloudBotListData{}}};
    case RequestKind::GetCloudBotStatus:
      return with<RequestKind::GetCloudBotStatus>(request,
                                                  [&](const auto& d) { return get_cloud_bot_status(state, d); });
    case RequestKind::GetCloudUsage:
      return with<RequestKind::GetCloudUsage>(request, [&](const auto& d) { return get_cloud_usage(state, d); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
