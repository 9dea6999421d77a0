// SendChatMessage: the message is stored first, then screened (content
// filter, injection scan, budget gate); a user's message then gets its
// engine, model and context and starts a turn as a background task.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "corvanta/agent/task_tracker/task_records.h"
#include "corvanta/agent/tool_gate.h"
#include "costs/session_override.h"
#include "corvanta/config/providers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/gateway/catalogue.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "handlers/agents/providers.h"
#include "handlers/chat/budget.h"
#include "handlers/chat/chat.h"
#include "injection_scanner/injection_scanner.h"
#include "kid_protections/kid_protections.h"
#include "search/handlers.h"
#include "state/chat_turns.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::chat {

using agent::executors::ExecutorType;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat"); }

// The catalogue entry of an id; with by_model_id also the entry whose
// gateway model name it is (a turn routed through the gateway carries that
// name, not the id).
std::optional<gateway::GatewayModel> catalogue_entry(DaemonState& state, const std::string& id,
                                                     bool by_model_id = false) {
  if (!state.gateway_models || !state.gateway_client) return std::nullopt;
  try {
    // from this blocking-pool thread: the catalogue's mutex is an asynchronous
    // one, so the wait runs on a private loop here
    auto models = runtime::run_here(gateway::get_gateway_models(state.gateway_models, state.gateway_client));
    for (auto& m : models) {
      if (m.id == id) return std::move(m);
    }
    for (auto& m : models) {
      if (by_model_id && !id.empty() && m.model_id == id) return std::move(m);
    }
  } catch (const std::exception& e) {
    lg().warn("Gateway catalogue unavailable: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> setting(DaemonState& state, std::string_view key) {
  if (!state.state_db) return std::nullopt;
  try {
    return state.state_db->get_setting(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// The project folder of the session: its orchestration session's path
// when that is an existing absolute folder, else the first registered project.
std::optional<std::string> project_directory(DaemonState& state, const std::string& session_id) {
  std::optional<std::string> stored;
  if (state.session_store) {
    try {
      if (auto s = state.session_store->load(session_id)) stored = s->config.project_path.string();
    } catch (const std::exception&) {
    }
  }
  if (stored && !stored->empty() && stored->front() == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(*stored, ec)) return stored;
  }
  std::optional<std::string> fallback;
  if (state.project_registry) {
    auto registry = state.project_registry->read();
    const project_registry::ProjectMetadata* first = nullptr;
    for (const auto& [id, p] : registry->projects) {
      if (first == nullptr || p.created_at < first->created_at) first = &p;
    }
    if (first != nullptr) fallback = first->path;
  }
  if (fallback) {
    lg().warn("Session {} has invalid project_path ({}), falling back to: {}", session_id, debug_text(stored),
              *fallback);
  }
  return fallback;
}

// The engine and model of the provider the session chose in `chosen` while
// providers.json still holds it, else of the active provider.
std::pair<ExecutorType, std::optional<std::string>> provider_model(DaemonState& state,
                                                                   const std::optional<std::string>& chosen) {
  if (!state.provider_config) return {ExecutorType::ClaudeCli, std::nullopt};
  // providers.json as it is now, a hand edit made since the last request
  // included; a file that no longer reads leaves the copy last read, and
  // every providers request says the file is damaged
  {
    auto config = state.provider_config->write();
    if (auto bad = corvanta::config::sync_provider_config(*config))
      lg().warn("{}: the turn uses the providers as last read", *bad);
  }
  bool gone = false;
  const agents::ActiveProvider engine = agents::session_provider_model(*state.provider_config->read(), chosen, &gone);
  if (gone)
    lg().warn("Provider {} chosen for a session is gone from providers.json: the active provider answers", *chosen);
  return {engine.type, engine.model};
}

// Whether the chat turn's agent, the orchestrator, may use the server: a
// server that names its agents must name the orchestrator or be system-wide
// (the default filesystem server writes, which the orchestrator's policy
// forbids).
bool open_to_orchestrator(const corvanta::mcp::McpServer& s) {
  const auto& agents = s.permissions.allowed_agents;
  return agents.empty() || s.permissions.system_wide ||
         std::find(agents.begin(), agents.end(), corvanta::mcp::AgentRole::Orchestrator) != agents.end();
}

// The selected MCP servers as {"mcpServers": {...}} with their tool patterns.
void add_mcp_servers(DaemonState& state, const std::optional<std::vector<std::string>>& enabled, ChatTurnContext& ctx) {
  if (!state.mcp_config) return;
  std::vector<corvanta::mcp::McpServer> selected;
  {
    auto config = state.mcp_config->read();
    for (const auto& s : config->servers) {
      if (enabled && std::find(enabled->begin(), enabled->end(), s.id) == enabled->end()) continue;
      if (!open_to_orchestrator(s)) {
        lg().info("MCP: server {} is not offered to the orchestrator (its allowed agents leave it out)", s.id);
        continue;
      }
      selected.push_back(s);
    }
  }
  if (selected.empty()) {
    lg().info("MCP: No servers enabled for this session");
    return;
  }
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  json::Object servers;
  std::vector<std::string> patterns;
  for (const auto& s : selected) {
    json::Object env;
    for (const auto& [k, v] : s.env) {
      if (!v.empty()) env.push_back(json::Member{k, json::Value(v)});
    }
    if (!s.env.empty() && env.empty()) continue;
    std::sort(env.begin(), env.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    json::Array args;
    for (const auto& a : s.args) args.emplace_back(a);
    json::Object server{{"args", json::Value(std::move(args))}, {"command", json::Value(s.command)}};
    if (!env.empty()) server.push_back(json::Member{"env", json::Value(std::move(env))});
    servers.push_back(json::Member{s.id, json::Value(std::move(server))});
    patterns.push_back(fmt::format("mcp__{}__*", s.id));
  }
  const std::string text = json::to_string(json::Value(json::Object{{"mcpServers", json::Value(std::move(servers))}}));
  std::string listed;
  for (const auto& p : patterns) listed += (listed.empty() ? "\"" : ", \"") + p + "\"";
  lg().info("MCP: Injecting {} servers, allowed_tools=[{}], json_len={}", selected.size(), listed, text.size());
  if (text.find("\"command\"") != std::string::npos) {
    ctx.mcp_config_json = text;
    ctx.mcp_allowed_tools = std::move(patterns);
  }
}

void add_active_task(DaemonState& state, ChatTurnContext& ctx) {
  if (!state.active_tasks) return;
  auto sessions = state.active_tasks->sessions.read();
  auto it = sessions->find(ctx.session_id);
  if (it == sessions->end()) return;
  ctx.active_task_id = it->second;
  if (!state.task_store) return;
  std::optional<agent::task_tracker::Task> task;
  try {
    task = state.task_store->get_task(it->second);
  } catch (const std::exception&) {
    return;
  }
  if (!task) return;
  ctx.active_task_context = fmt::format(
      "## Active Task\nYou are currently working on the following task:\n- **ID**: {}\n- **Title**: <title>{}</title>\n"
      "- **Description**: <description>{}</description>\n- **Status**: {}\n- **Priority**: {}\n\nAs the "
      "orchestrator, delegate implementation to sub-agents via `spawn_agent`. Do NOT write code or run commands "
      "yourself.",
      sanitize_task_field(task->id), sanitize_task_field(task->title), sanitize_task_field(task->description),
      agent::task_tracker::to_string(task->status), static_cast<unsigned>(task->priority));
}

// The attachment's stand-in text for an engine that takes no attachment itself.
std::function<std::optional<std::string>()> attachment_job(DaemonState& state, const ChatTurnContext& ctx) {
  const std::string type = ctx.attachment_type.value_or("image/png");
  const std::string name = ctx.attachment_filename.value_or("attachment");
  if (type.rfind("image/", 0) != 0) {
    std::string text = fmt::format("[Attached file: {} ({})]", name, type);
    return [text] { return std::optional<std::string>(text); };
  }
  auto describe = hooks().describe_image;
  if (!describe) {
    std::string text = fmt::format("[Attached file: {} ({}) — vision analysis unavailable]", name, type);
    return [text] { return std::optional<std::string>(text); };
  }
  std::shared_ptr<DaemonState> shared = state.weak_from_this().lock();
  return [shared, describe, type, data = *ctx.attachment_base64, name]() -> std::optional<std::string> {
    if (!shared) return std::nullopt;
    return describe(*shared, type, data, name);
  };
}

// A byte limit from the settings; `fallback` when unset or not a number.
std::uint64_t limit_setting(DaemonState& state, std::string_view key, std::uint64_t fallback) {
  if (auto v = setting(state, key)) {
    try {
      return std::stoull(*v);
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace

std::string sanitize_task_field(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, text.size() - i);
    if (len == 1 && (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>')) {
      ++i;
      continue;
    }
    if (chars == 500) break;
    out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

std::optional<WsResponse> injection_warning(const std::string& session_id, std::string_view content) {
  const auto threats = injection_scanner::scan(content);
  if (!injection_scanner::should_block(threats)) return std::nullopt;
  lg().info("Injection scanner flagged {} threat(s) in session {}", threats.size(), session_id);
  protocol::InjectionWarningData warning;
  for (const auto& t : threats) {
    warning.threats.push_back({std::string(injection_scanner::level_name(t.level)), t.category, t.description});
  }
  return WsResponse{{protocol::ResponseKind::InjectionWarning, std::move(warning)}};
}

WsResponse handle_send_chat_message(DaemonState& state, const protocol::SendChatMessageData& request) {
  const std::string& session_id = request.session_id;
  // refused before anything copies it: every copy of an oversized message
  // costs its whole size again
  if (const std::uint64_t limit = limit_setting(state, kMessageLimitKey, kDefaultMessageLimit);
      request.content.size() > limit) {
    lg().info("Rejected message of {} bytes in session {}", request.content.size(), session_id);
    return protocol::error_response(
        400, fmt::format("Message too large: {} bytes (limit {})", request.content.size(), limit), true);
  }

  // 1. stored whatever the screening says: a refused message stays in the
  // history. The store is one commit before the answer: the message alone
  // when no turn starts, else with the reply's row (the next key), which
  // the turn streams into. The row's copy of the text is the one the turn
  // takes over later.
  std::int64_t user_message_id = 1;
  std::int64_t reply_message_id = 0;
  database::ChatMessageRow row;
  if (state.state_db) {
    try {
      state.state_db->ensure_chat_session(session_id);
    } catch (const std::exception& e) {
      lg().warn("Failed to ensure chat session: {}", e.what());
    }
    row.session_id = session_id;
    row.sender = request.role;
    row.content = request.content;
    row.created_at = text::now_rfc3339(text::kPlusZero);
  }
  bool stored = false;
  auto store = [&](bool with_reply) {
    if (stored || !state.state_db) return;
    stored = true;
    std::vector<database::ChatMessageRow> rows;
    rows.push_back(std::move(row));
    if (with_reply) {
      database::ChatMessageRow reply;
      reply.session_id = session_id;
      reply.sender = "assistant";
      reply.created_at = text::now_rfc3339(text::kPlusZero);
      reply.is_partial = true;
      rows.push_back(std::move(reply));
    }
    try {
      const std::vector<std::int64_t> keys = state.state_db->append_chat_messages(rows);
      user_message_id = keys.front();
      if (with_reply) reply_message_id = keys.back();
      // by its number and length: the words may hold anything, a pasted key too
      lg().info("Chat message {} in session {}: [{}] {} bytes", user_message_id, session_id, rows.front().sender,
                rows.front().content.size());
      // found by the next search, not only once a restart catches the index up
      database::ChatMessageRow indexed = rows.front();
      indexed.message_id = user_message_id;
      search::index_chat_message(state.search_engine, state.state_db, std::move(indexed));
    } catch (const std::exception& e) {
      lg().warn("Failed to save chat message: {}", e.what());
    }
    row = std::move(rows.front());
  };
  // Every way out that starts no turn, a thrown error included, stores the
  // message alone: the guard runs before the answer leaves this function.
  struct StoredOnExit {
    decltype(store)& store_now;
    ~StoredOnExit() { store_now(false); }
  } stored_on_exit{store};

  // 2. screening, at the level of this moment; the turn keeps it
  const content_filter::ContentFilterLevel level = kid_protections::current_filter_level(state);
  if (level != content_filter::ContentFilterLevel::Off) {
    const content_filter::ContentCheckResult verdict = content_filter::check_content(level, request.content);
    if (!verdict.allowed) {
      const std::string refusal = verdict.reason.value_or("");
      lg().info("Content filter blocked prompt in session {}: {}", session_id, refusal);
      return protocol::error_response(403, refusal.empty() ? "Content blocked by safety filter" : refusal, true);
    }
  }
  if (auto warning = injection_warning(session_id, request.content)) return std::move(*warning);
  // read once: the gate prices the turn on the model the turn then runs on,
  // the session's own or its provider's (an unreadable override is none)
  const std::optional<std::string> override_model = setting(state, costs::model_override_key(session_id));
  const std::optional<std::string> override_provider = setting(state, costs::provider_override_key(session_id));
  const auto [engine_type, engine_model] = provider_model(state, override_provider);
  std::shared_ptr<BudgetHold> budget_hold;
  if (const auto& gate = hooks().budget_gate) {
    BudgetVerdict verdict = gate(state, request.content, budget_model_name(override_model, engine_model));
    budget_hold = std::move(verdict.hold);
    if (const auto& refusal = verdict.refusal) {
      const std::string reason = refusal->empty() ? "Budget limit reached" : *refusal;
      lg().info("Budget enforcer blocked request in session {}: {}", session_id, reason);
      store(false);
      publish(state, protocol::WsEvent{
                         {protocol::EventKind::BudgetCheckBlocked, protocol::SessionIdReasonData{session_id, reason}}});
      return protocol::error_response(429, reason, true);
    }
  }
  if (request.role != "user") return protocol::ok_response("Message received");

  // 3. engine, model and attachment
  if (request.attachment_base64) {
    const std::uint64_t limit = limit_setting(state, kAttachmentLimitKey, kDefaultAttachmentLimit);
    if (request.attachment_base64->size() > limit) {
      lg().info("Rejected attachment of {} bytes in session {}", request.attachment_base64->size(), session_id);
      return protocol::error_response(
          400, fmt::format("Attachment too large: {} bytes (limit {})", request.attachment_base64->size(), limit), true);
    }
  }
  ChatTurnContext ctx;
  ctx.budget_hold = std::move(budget_hold);
  ctx.session_id = session_id;
  ctx.project_path = project_directory(state, session_id);
  ctx.executor_type = engine_type;
  ctx.model = engine_model;
  if (override_provider && !override_provider->empty()) ctx.provider_id = override_provider;
  if (override_model && !override_model->empty()) {
    lg().info("Using model override for session {}: {}", session_id, *override_model);
    if (auto entry = catalogue_entry(state, *override_model)) {
      auto token = state.gateway_client->get_auth_token();
      if (!token) {
        lg().warn("Gateway model {} selected but no auth token available — sign in to use gateway models",
                  entry->model_id);
        return protocol::error_response(
            401,
            fmt::format("Sign in required to use '{}'. Gateway models need authentication — please sign in via Clerk.",
                        entry->display_name),
            true);
      }
      lg().info("Routing through Corvanta AI Gateway: {} ({})", entry->model_id, entry->provider);
      ctx.executor_type = ExecutorType::Gateway;
      ctx.model = entry->model_id;
      ctx.gateway_base_url = state.gateway_client->base_url();
      ctx.gateway_token = std::move(*token);
      ctx.gateway_provider = entry->provider;
    } else {
      ctx.model = *override_model;
    }
  }
  if (request.attachment_base64) {
    if (auto entry = catalogue_entry(state, ctx.model.value_or(""), true); entry && !entry->supports_vision) {
      lg().info("Rejected attachment for non-vision model '{}' in session {}", entry->model_id, session_id);
      return protocol::error_response(400,
                                      fmt::format("Model '{}' does not support file attachments. Switch to a "
                                                  "vision-capable model or remove the attachment.",
                                                  entry->display_name),
                                      true);
    }
    lg().info("Attachment received in session {}: filename={}, type={}, size={}B", session_id,
              debug_text(request.attachment_filename), debug_text(request.attachment_type),
              request.attachment_base64->size());
    ctx.attachment_base64 = request.attachment_base64;
    ctx.attachment_type = request.attachment_type;
    ctx.attachment_filename = request.attachment_filename;
    if (ctx.executor_type != ExecutorType::Gateway) ctx.attachment_text = attachment_job(state, ctx);
  }

  std::shared_ptr<DaemonState> shared = state.weak_from_this().lock();
  if (!shared || state.turn_context == nullptr || !state.active_generations) {
    lg().warn("Chat turn not started for session {}: the daemon runs no turns", session_id);
    return protocol::error_response(500, "Chat turns are not available", true);
  }
  store(true);
  // the stored row's copy moves on (a conditional of a moved and a const
  // string would copy it once more)
  if (state.state_db) {
    ctx.content = std::move(row.content);
  } else {
    ctx.content = request.content;
  }
  ctx.user_message_id = user_message_id;
  ctx.reply_message_id = reply_message_id;

  // 4. registered for cancellation: this turn's own entry
  ctx.generation_id = state.active_generations->add(session_id, ctx.cancel);

  // 5. context: a kid or student account makes the turn a kids one, at
  // every filter level
  ctx.is_kids = kid_protections::is_kids(state);
  if (level != content_filter::ContentFilterLevel::Off) {
    ctx.check_content = [level](const std::string& text) -> std::optional<std::string> {
      content_filter::ContentCheckResult verdict = content_filter::check_content(level, text);
      if (verdict.allowed) return std::nullopt;
      return std::move(verdict.reason);
    };
    ctx.start_streamed_check = [level]() -> StreamedCheck {
      auto check = std::make_shared<content_filter::StreamedContentCheck>(level);
      return [check](std::string_view piece) -> std::optional<std::string> {
        check->add(piece);
        content_filter::ContentCheckResult verdict = check->check();
        if (verdict.allowed) return std::nullopt;
        return std::move(verdict.reason);
      };
    };
  }
  ctx.tool_limits = kid_protections::account_tool_limits(state);
  // an MCP server's tools are judged by their row as every tool is: limits
  // that refuse them (a kid account's) start no server for the turn
  const agent::GateVerdict mcp_verdict = agent::tool_gate::gate(
      {tool_table::road::mcp, agent::chat_orchestrator::kMcpToolPrefix, ctx.tool_limits, std::nullopt});
  if (std::holds_alternative<agent::Refused>(mcp_verdict)) {
    lg().info("MCP: Blocked all MCP servers for kid account");
  } else {
    add_mcp_servers(state, request.enabled_mcp_servers, ctx);
  }
  add_active_task(state, ctx);

  ctx.state = std::move(shared);
  start_chat_turn(std::move(ctx));
  return protocol::ok_response("Message received");
}

}  // namespace corvanta::daemon::handlers::chat
