#include "costs/session_override.h"
#include "agent_worker/agent_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "corvanta/text/plain_line.h"
#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/agent/chat_orchestrator/changelog_sender.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/agent/chat_orchestrator/tool_definitions.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/harness/agent_loop.h"
#include "corvanta/agent/harness/model_provider.h"
#include "corvanta/agent/tool_gate.h"
#include "corvanta/agent/task_tracker/handover.h"
#include "corvanta/config/providers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/agent_worker.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/rfc3339.h"
#include "costs/pricing.h"
#include "events/event_bus.h"
#include "handlers/agents/agents.h"
#include "state/task_board.h"

namespace corvanta::daemon::agent_worker {
namespace asio = boost::asio;
namespace ex = agent::executors;
namespace harness = agent::harness;
namespace orch = agent::chat_orchestrator;
namespace tt = agent::task_tracker;
using agent_dispatcher::send_report;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::agent_worker"); }

// Every awaitable here is made in a statement of its own and then awaited:
// g++ 12 destroys some temporaries of a co_await's full expression twice
// (a captured handle was released twice and its executor freed mid-run).

// What a path ends with: the output text, a failure's error, or a stop;
// and what the engine reported using on the way (none: it reported nothing).
struct PathOutcome {
  enum class Kind { success, failure, cancelled, ended } kind = Kind::ended;
  std::string text;
  std::optional<ex::ExecutionUsage> usage;
  std::optional<double> cost_usd;  // the engine's own figure
};

// A CLI run's end as a path outcome: its output, a stop, or its error.
asio::awaitable<PathOutcome> outcome_of(asio::awaitable<ex::ExecutionResult> run, runtime::CancellationToken cancel) {
  try {
    ex::ExecutionResult r = co_await std::move(run);
    co_return PathOutcome{PathOutcome::Kind::success, std::move(r.output), r.usage, r.cost_usd};
  } catch (const ex::ExecutorError& e) {
    if (e.cancelled() || cancel.is_cancelled())
      co_return PathOutcome{PathOutcome::Kind::cancelled, {}, std::nullopt, std::nullopt};
    co_return PathOutcome{PathOutcome::Kind::failure, e.what(), std::nullopt, std::nullopt};
  }
}

std::vector<std::string> tool_names(const std::vector<harness::ToolSpec>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// The tools a run under `limits` is offered: those the limits let run.
std::vector<harness::ToolSpec> filtered_tool_registry(const orch::ToolLimits& limits) {
  std::vector<harness::ToolSpec> tools = orch::build_tool_registry();
  std::erase_if(tools, [&](const harness::ToolSpec& t) {
    const agent::GateVerdict verdict = agent::tool_gate::gate(
        {tool_table::road::catalogue | tool_table::road::orchestrator, t.name, limits, std::nullopt});
    return !std::holds_alternative<agent::Runs>(verdict);
  });
  return tools;
}

void persist_handover_entry(const WorkerContext& ctx, const std::string& task_id, tt::HandoverEntry entry) {
  if (ctx.events) {
    ctx.events->publish(protocol::WsEvent{
        {protocol::EventKind::TaskHandoverCreated,
         protocol::TaskHandoverCreatedData{
             task_id, entry.attempt_number, std::string(tt::to_string(entry.handover_type)), entry.agent_id,
             text::format_rfc3339(std::chrono::system_clock::now(), {.offset = text::Rfc3339Style::Offset::plus_zero})}}});
  }
  if (!ctx.records.tasks || !ctx.records.locks) return;
  const auto u = handlers::tasks::update_task(*ctx.records.tasks, *ctx.records.locks, task_id, [&](Task& t) {
    t.handover_log.push_back(entry);
    return true;
  });
  if (u.outcome == handlers::tasks::TaskUpdate::Outcome::not_found ||
      u.outcome == handlers::tasks::TaskUpdate::Outcome::load_failed) {
    lg().warn("Cannot persist handover entry: task {} not found", task_id);
  } else if (u.outcome == handlers::tasks::TaskUpdate::Outcome::save_failed) {
    lg().warn("Failed to persist handover entry for task {}: {}", task_id, u.error);
  }
}

// Sends Complete (marked failed when the run failed) and the end state.
// The end is the run's status first: the supervisor may forward the
// completion before the end state is queued, and a client told of it lists
// the runs at once.
asio::awaitable<void> finish(const ReportSender& out, const std::string& task_id, std::string summary,
                             AgentRunState end, std::optional<RunUsage> usage = std::nullopt) {
  const bool failed = end.kind == AgentRunState::Kind::Failed;
  agent_dispatcher::record_end(out, end);
  AgentReport complete = AgentReport::complete(task_id, std::move(summary), failed);
  complete.usage = usage;
  auto first = send_report(out, std::move(complete));
  co_await std::move(first);
  auto second = send_report(out, AgentReport::state_changed(std::move(end)));
  co_await std::move(second);
}

// A run that could not start: its reason to the task and its end state;
// the path has nothing more to say.
asio::awaitable<PathOutcome> not_started(const ReportSender& out, const std::string& task_id, std::string summary,
                                         const char* reason) {
  auto finishing = finish(out, task_id, std::move(summary), AgentRunState::failed(reason));
  co_await std::move(finishing);
  co_return PathOutcome{};
}

// Forwards the loop's progress as reports, and keeps the run's usage: the
// loop reports its totals so far, so the last report is the run's.
asio::awaitable<void> forward_loop_progress(runtime::QueueReceiver<harness::AgentProgressEvent> events,
                                            ReportSender out, std::string task_id,
                                            std::shared_ptr<std::optional<ex::ExecutionUsage>> usage) {
  while (auto ev = co_await events.recv()) {
    if (const auto* u = std::get_if<harness::progress::UsageReported>(&*ev)) {
      *usage = ex::ExecutionUsage{u->input_tokens, u->output_tokens, std::nullopt, std::nullopt};
      continue;
    }
    std::optional<AgentReport> r = progress_report(task_id, *ev);
    if (!r) continue;
    auto sending = send_report(out, std::move(*r));
    co_await std::move(sending);
  }
}

asio::awaitable<void> mirror_pause_state(runtime::WatchReceiver<AgentRunState> state, runtime::WatchSender<bool> paused) {
  for (;;) {
    const bool now = state.borrow_and_update().kind == AgentRunState::Kind::Paused;
    if (paused.borrow() != now) paused.send(now);
    if (!co_await state.changed()) break;  // unregistered: the flag's sender goes with us
  }
}

std::shared_ptr<const ex::Executor> make_executor(ExecutorType type, const ex::ExecutorConfig& config,
                                                  std::string& error) {
  try {
    return ex::create_executor(type, config);
  } catch (const ex::ExecutorError& e) {
    error = e.what();
    return nullptr;
  }
}

template <class T>
asio::awaitable<T> blocking(std::function<T()> fn) {
  return runtime::spawn_blocking(std::move(fn));
}

// Records the handover on the blocking pool: the task store is SQLite.
asio::awaitable<void> record_handover(const WorkerContext& ctx, const std::string& task_id, tt::HandoverEntry entry) {
  auto persisting = blocking<bool>([&] {
    persist_handover_entry(ctx, task_id, std::move(entry));
    return true;
  });
  co_await std::move(persisting);
}

// The run's usage as the board and the hand-over log keep it: the engine's
// own cost, else the ledger's price of the model; none when the
// engine reported neither tokens nor a cost.
std::optional<RunUsage> run_usage(const PathOutcome& outcome, const std::string& model) {
  if (!outcome.usage && !outcome.cost_usd) return std::nullopt;
  RunUsage u;
  if (outcome.usage) {
    u.input_tokens = outcome.usage->input_tokens;
    u.output_tokens = outcome.usage->output_tokens;
  }
  if (u.input_tokens + u.output_tokens == 0 && !outcome.cost_usd) return std::nullopt;
  u.cost_usd = outcome.cost_usd ? *outcome.cost_usd : costs::model_cost_usd(model, u.input_tokens, u.output_tokens);
  return u;
}

asio::awaitable<PathOutcome> run_claude_path(const AgentRunRequest& request, const ex::ExecutorConfig& config,
                                             const Resolution& resolution, const std::string& prompt,
                                             const std::optional<std::string>& system_context,
                                             const std::string& working_dir, const runtime::CancellationToken& cancel,
                                             const ReportSender& out) {
  ex::claude::ClaudeCliExecutor exec(config);
  // the path found here is the one the run starts: one lookup per run
  auto check = blocking<std::optional<std::string>>([exec]() -> std::optional<std::string> {
    try {
      return ex::claude::check_claude_cli(exec);
    } catch (const ex::ExecutorError&) {
      return std::nullopt;
    }
  });
  exec.cli_path = co_await std::move(check);
  if (!exec.cli_path) {
    auto ended = not_started(out, request.task_id, "Claude CLI not available. Install @anthropic-ai/claude-code.",
                             "claude cli missing");
    co_return co_await std::move(ended);
  }
  ex::claude::ClaudeSessionOptions options;
  const orch::ToolLimits& limits = request.limits;
  options.allowed_tools =
      orch::cli_tool_names(limits.allowed ? *limits.allowed : tool_names(filtered_tool_registry(limits)));
  // the CLI runs its own tools: it is told what the limits refuse
  std::vector<std::string> refused = orch::blocked_tool_names(limits);
  refused.insert(refused.end(), limits.denied.begin(), limits.denied.end());
  options.disallowed_tools = orch::cli_tool_names(refused);
  // the CLI takes nothing but a UUID as a session id
  options.session_id = orch::cli_session_id(fmt::format("worker-{}-{}", request.agent_id, request.task_id));
  options.model = resolution.model;
  options.is_first_message = true;
  // the result object carries the run's usage and what it cost
  options.json_result = true;
  // every call the CLI makes is judged by its row under the run's limits;
  // no one is asked: approving the hand-over approved the agent's work
  auto judged = std::make_shared<orch::RunState>();
  judged->limits = limits;
  options.judge = [judged](std::string tool, json::Value input) {
    return orch::tool_executor::judge_cli_call(*judged, std::move(tool), std::move(input));
  };
  auto run = outcome_of(ex::claude::run_claude_cli_session(exec, prompt, system_context, working_dir, options, cancel),
                        cancel);
  co_return co_await std::move(run);
}

asio::awaitable<PathOutcome> run_cli_path(const AgentRunRequest& request, ExecutorType type,
                                          const ex::ExecutorConfig& config, const std::string& prompt,
                                          const std::optional<std::string>& system_context,
                                          const std::string& working_dir, const runtime::CancellationToken& cancel,
                                          const ReportSender& out) {
  if (!request.limits.blocked.empty() && orch::runs_unlisted_tools(type)) {
    auto ended =
        not_started(out, request.task_id,
                    fmt::format("{} runs its own tools and cannot hold this account's limits.", ex::text_form(type)),
                    "limits not held");
    co_return co_await std::move(ended);
  }
  std::string create_error;
  std::shared_ptr<const ex::Executor> exec = make_executor(type, config, create_error);
  if (!exec) co_return PathOutcome{PathOutcome::Kind::failure, create_error, std::nullopt, std::nullopt};
  auto check = blocking<bool>([exec] { return exec->is_available(); });
  const bool available = co_await std::move(check);
  if (!available) {
    auto ended =
        not_started(out, request.task_id, fmt::format("{} is not available.", ex::text_form(type)), "cli unavailable");
    co_return co_await std::move(ended);
  }
  auto run = outcome_of(exec->execute(prompt, system_context, working_dir, cancel), cancel);
  co_return co_await std::move(run);
}

asio::awaitable<PathOutcome> run_harness_path(const AgentRunRequest& request, ExecutorType type,
                                              const ex::ExecutorConfig& config,
                                              const std::map<std::string, std::string>& keys, const std::string& prompt,
                                              const std::optional<std::string>& system_context,
                                              const std::string& working_dir, const std::shared_ptr<WorkerContext>& ctx,
                                              const std::weak_ptr<agent_dispatcher::AgentDispatcher>& dispatcher,
                                              const runtime::CancellationToken& cancel,
                                              const runtime::WatchReceiver<AgentRunState>& state,
                                              const ReportSender& out) {
  std::shared_ptr<harness::ModelProvider> provider;
  try {
    provider = harness::create_model_provider(type, config, harness::ApiKeys(keys.begin(), keys.end()));
  } catch (const std::exception& e) {
    co_return PathOutcome{PathOutcome::Kind::failure, e.what(), std::nullopt, std::nullopt};
  }
  auto check = blocking<bool>([provider] { return provider->is_available(); });
  const bool available = co_await std::move(check);
  if (!available) {
    auto ended = not_started(
        out, request.task_id,
        fmt::format("Provider '{}' is not available (check API keys / gateway token).", ex::text_form(type)),
        "provider unavailable");
    co_return co_await std::move(ended);
  }
  harness::Conversation conversation(provider->capabilities().context_window);
  if (system_context) conversation.with_system_prompt(*system_context);

  auto executor = co_await asio::this_coro::executor;
  auto [progress_tx, progress_rx] = runtime::make_unbounded_queue<harness::AgentProgressEvent>();
  auto [paused_tx, paused_rx] = runtime::make_watch<bool>(false);
  asio::co_spawn(executor, mirror_pause_state(state, std::move(paused_tx)), asio::detached);

  // sub-agents of this run: its spawn_agent calls come here
  auto [spawn_tx, spawn_rx] = runtime::make_unbounded_queue<std::string>();
  if (auto d = dispatcher.lock()) {
    handlers::agents::SpawnSource source;
    source.session_id = request.session_id;
    source.fallback_working_dir = working_dir;
    source.actor = "SubAgent";
    source.log_prefix = "spawn_agent (worker)";
    source.period = ctx->supervisor_period;
    // a sub-agent never has more than this run
    source.limits = request.limits;
    handlers::agents::Supervision s{nullptr, ctx->records, ctx->events};
    asio::co_spawn(executor,
                   handlers::agents::consume_spawn_requests(std::move(spawn_rx), dispatcher, std::move(s), ctx->db,
                                                            std::move(source)),
                   asio::detached);
  }

  orch::RunState tools;
  tools.working_dir = working_dir;
  tools.task_id = request.task_id;
  tools.session_id = request.session_id;
  tools.task_store = ctx->records.tasks;
  // what the run's task tools create, change or complete goes to the changelog
  auto [changelog_tx, changelog_rx] = runtime::make_unbounded_queue<persistence::ChangelogRecord>();
  tools.changelog_sender = std::make_shared<orch::ChangelogSender>(orch::ChangelogSender{std::move(changelog_tx)});
  asio::co_spawn(executor, handlers::agents::store_changelog_entries(std::move(changelog_rx), ctx->records.changelog),
                 asio::detached);
  tools.set_spawn_sender(std::move(spawn_tx));
  tools.set_cancellation_token(cancel);
  tools.allow_file_writes = true;
  tools.allow_bash = true;
  tools.must_create_task_first = false;
  tools.must_use_registered_agents = false;
  tools.must_use_sub_agents = false;
  tools.limits = request.limits;

  harness::AgentLoopConfig loop_config;
  loop_config.tools = filtered_tool_registry(request.limits);
  loop_config.working_directory = working_dir;
  loop_config.session_id = request.session_id;
  loop_config.progress = std::move(progress_tx);
  loop_config.cancel = cancel;
  loop_config.pause = std::move(paused_rx);
  loop_config.max_iterations = 25;

  // the loop (holding the progress sender and the tool handler with the
  // spawn sender) ends inside this coroutine, which closes both channels:
  // the forwarder then ends, and the spawn consumer after its queue
  auto run_loop = [&]() -> asio::awaitable<harness::AgentRunOutcome> {
    harness::AgentLoop loop(provider, orch::make_tool_handler(std::move(tools)), std::move(conversation),
                            std::move(loop_config));
    auto running = loop.run(prompt);
    co_return co_await std::move(running);
  };
  using namespace asio::experimental::awaitable_operators;
  auto usage = std::make_shared<std::optional<ex::ExecutionUsage>>();
  auto both = run_loop() && forward_loop_progress(std::move(progress_rx), out, request.task_id, usage);
  harness::AgentRunOutcome outcome = co_await std::move(both);
  // a run that failed or was stopped has still paid for what it asked
  if (outcome.ok()) co_return PathOutcome{PathOutcome::Kind::success, outcome.text(), *usage, std::nullopt};
  if (outcome.error() == "AGENT_LOOP_ABORTED" || cancel.is_cancelled()) {
    co_return PathOutcome{PathOutcome::Kind::cancelled, {}, *usage, std::nullopt};
  }
  co_return PathOutcome{PathOutcome::Kind::failure, outcome.error(), *usage, std::nullopt};
}

}  // namespace

orch::ToolLimits run_limits(const AgentRunRequest& request, const Task& task, const WorkerContext& ctx) {
  orch::ToolLimits own;
  if (!request.allowed_tools.empty()) own.allowed = request.allowed_tools;
  orch::ToolLimits limits = own.within(request.limits);
  // whoever starts it (a swarm, the board, mission control), a task's run
  // holds the limits of the run that made the task
  limits = limits.within(orch::carried_limits(task.metadata));
  if (ctx.account_limits) limits = limits.within(ctx.account_limits());
  return limits;
}

std::optional<AgentReport> progress_report(const std::string& task_id, const harness::AgentProgressEvent& event) {
  namespace p = harness::progress;
  if (const auto* e = std::get_if<p::IterationStarted>(&event)) {
    const float d = e->max_iterations >= 2 ? static_cast<float>(e->max_iterations) : 1.0f;
    return AgentReport::progress(task_id, fmt::format("Iteration {}/{}", e->iteration, e->max_iterations),
                                 static_cast<float>(e->iteration) / d * 100.0f);
  }
  if (const auto* e = std::get_if<p::AssistantText>(&event)) {
    // a line a person reads beside the run, not the answer's Markdown: the
    // whole answer is the run's report
    std::string text = text::plain_line(e->text, 400);
    if (text.empty()) return std::nullopt;
    return AgentReport::progress(task_id, std::move(text), std::nullopt);
  }
  if (const auto* e = std::get_if<p::ToolCallStarted>(&event)) {
    return AgentReport::progress(task_id, fmt::format("Using {}", e->tool_name), std::nullopt);
  }
  if (const auto* e = std::get_if<p::ToolCallCompleted>(&event)) {
    return AgentReport::progress(task_id,
                                 fmt::format("Tool done: {} \u2014 {} \u2014 {}", e->tool_name,
                                             e->success ? "ok" : "failed", first_chars(e->result_preview, 200)),
                                 std::nullopt);
  }
  if (const auto* e = std::get_if<p::ErrorOccurred>(&event)) {
    return AgentReport::progress(task_id, fmt::format("Error: {}", e->message), std::nullopt);
  }
  return std::nullopt;
}

std::shared_ptr<agent_dispatcher::AgentWorkerDeps> make_worker_deps(std::shared_ptr<WorkerContext> context) {
  auto deps = std::make_shared<agent_dispatcher::AgentWorkerDeps>();
  deps->run = run_agent_on_task;
  deps->context = std::move(context);
  return deps;
}

asio::awaitable<void> run_agent_on_task(AgentRunRequest request, std::shared_ptr<agent_dispatcher::AgentWorkerDeps> deps,
                                        runtime::CancellationToken cancel, runtime::WatchReceiver<AgentRunState> state,
                                        ReportSender out) {
  auto ctx = std::static_pointer_cast<WorkerContext>(deps->context);
  const std::string task_id = request.task_id;
  const std::string agent_id = request.agent_id;
  {
    // the screens word a run's first report themselves, from its kind and percent
    AgentReport starting =
        AgentReport::progress(task_id, fmt::format("Agent {} starting on task {}", agent_id, task_id), 0.0f);
    auto sending = send_report(out, std::move(starting));
    co_await std::move(sending);
  }
  // the pause gate: a paused run waits before it loads its task; every
  // wait here also ends on cancellation (unregistering drops the sender)
  while (state.borrow_and_update().kind == AgentRunState::Kind::Paused && !cancel.is_cancelled()) {
    auto waiting = runtime::until_cancelled(state.changed(), cancel);
    auto changed = co_await std::move(waiting);
    if (!changed || !*changed) break;
  }
  if (cancel.is_cancelled()) {
    AgentReport stopped = AgentReport::state_changed(AgentRunState::stopped());
    auto sending = send_report(out, std::move(stopped));
    co_await std::move(sending);
    co_return;
  }

  struct Loaded {
    std::optional<Task> task;
    std::string error;
    std::optional<std::string> session_override;
    std::optional<std::string> session_provider;
    std::string working_dir;
    config::ProviderConfig providers;
  };
  auto loading = blocking<Loaded>([&]() {
    Loaded l;
    try {
      if (!ctx->records.tasks) throw std::runtime_error("[DB_QUERY_FAILED] Task store not available");
      l.task = ctx->records.tasks->get_task(task_id);
    } catch (const std::exception& e) {
      l.error = e.what();
      return l;
    }
    if (request.session_id && ctx->state_db) {
      try {
        l.session_override = ctx->state_db->get_setting(costs::model_override_key(*request.session_id));
        l.session_provider = ctx->state_db->get_setting(costs::provider_override_key(*request.session_id));
      } catch (const std::exception&) {
        // a settings read that fails counts as no override
      }
    }
    if (ctx->projects) {
      auto registry = ctx->projects->read();
      l.working_dir = resolve_working_dir(&*registry, request);
    } else {
      l.working_dir = resolve_working_dir(nullptr, request);
    }
    if (ctx->providers) l.providers = *ctx->providers->read();
    return l;
  });
  Loaded loaded = co_await std::move(loading);
  if (!loaded.error.empty() || !loaded.task) {
    std::string summary = loaded.error.empty() ? fmt::format("Task '{}' not found in store", task_id)
                                               : fmt::format("Failed to load task: {}", loaded.error);
    AgentRunState end = AgentRunState::failed(loaded.error.empty() ? std::string("task not found") : loaded.error);
    auto finishing = finish(out, task_id, std::move(summary), std::move(end));
    co_await std::move(finishing);
    co_return;
  }
  const Task& task = *loaded.task;
  request.limits = run_limits(request, task, *ctx);
  const std::string prompt = build_task_prompt(task, request);
  const std::optional<std::string> system_context = request.system_context ? request.system_context : task.agent_prompt;

  const Resolution resolution =
      resolve_model(request, task, loaded.providers, loaded.session_override, loaded.session_provider);
  ex::ExecutorConfig config = worker_executor_config(resolution);
  const std::map<std::string, std::string> keys =
      provider_api_key_env(loaded.providers, resolution.type, resolution.provider_id);
  config.environment = keys;
  const std::string label = provider_label(resolution);
  lg().info("Running agent worker agent_id={} task_id={} provider={} model={}", agent_id, task_id,
            ex::text_form(resolution.type), resolution.model.value_or(""));

  const std::uint32_t attempt = next_attempt(task);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> files = handover_files(task, request.focus_files);
  {
    auto entry = tt::new_handover_entry(agent_id, attempt);
    entry = tt::handover_with_context_snapshot(std::move(entry), build_context_snapshot(task, request.focus_files));
    entry = tt::handover_with_files(std::move(entry), files);
    entry = tt::handover_with_provider_model(std::move(entry), label);
    auto recording = record_handover(*ctx, task_id, std::move(entry));
    co_await std::move(recording);
  }

  PathOutcome outcome;
  std::string error_prefix;
  switch (resolution.type) {
    case ExecutorType::ClaudeCli:
      error_prefix = "Claude CLI error: {}";
      outcome = co_await run_claude_path(request, config, resolution, prompt, system_context, loaded.working_dir,
                                         cancel, out);
      break;
    case ExecutorType::Gemini:
    case ExecutorType::Codex:
    case ExecutorType::Ollama:
      error_prefix = "CLI error: {}";
      outcome = co_await run_cli_path(request, resolution.type, config, prompt, system_context, loaded.working_dir,
                                      cancel, out);
      break;
    default:
      error_prefix = "Agent loop error: {}";
      outcome = co_await run_harness_path(request, resolution.type, config, keys, prompt, system_context,
                                          loaded.working_dir, ctx, deps->dispatcher, cancel, state, out);
      break;
  }
  if (outcome.kind == PathOutcome::Kind::ended) co_return;  // the path reported its own end
  if (outcome.kind == PathOutcome::Kind::cancelled || cancel.is_cancelled()) {
    AgentReport stopped = AgentReport::state_changed(AgentRunState::stopped());
    auto sending = send_report(out, std::move(stopped));
    co_await std::move(sending);
    co_return;
  }
  const std::string priced_model = resolution.model && !resolution.model->empty()
                                       ? *resolution.model
                                       : ex::default_model(resolution.type).value_or("");
  // the run keeps its usage (end entry, report, board); the ledger holds
  // the chat turns' calls only, so an agent's work is never counted twice
  const std::optional<RunUsage> used = run_usage(outcome, priced_model);
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // the run's summary, or its error with the path's prefix
  const bool succeeded = outcome.kind == PathOutcome::Kind::success;
  std::string said = succeeded ? first_chars(outcome.text, 8000) : fmt::format(fmt::runtime(error_prefix), outcome.text);
  auto entry = succeeded ? tt::handover_with_result(tt::complete_handover_entry(agent_id, attempt), said)
                         : tt::failed_handover_entry(agent_id, attempt, said);
  entry = tt::handover_with_files(std::move(entry), files);
  entry.duration_ms = duration_ms;
  entry = tt::handover_with_provider_model(std::move(entry), label);
  if (used) entry = tt::handover_with_usage(std::move(entry), used->input_tokens, used->output_tokens, used->cost_usd);
  auto recording = record_handover(*ctx, task_id, std::move(entry));
  co_await std::move(recording);
  AgentRunState end = succeeded ? AgentRunState::completed() : AgentRunState::failed(outcome.text);
  auto finishing = finish(out, task_id, std::move(said), std::move(end), used);
  co_await std::move(finishing);
}

}  // namespace corvanta::daemon::agent_worker
