// The two turn operations and their roads: the Claude CLI (streamed, or as
// a session run), one executor run, the gateway's vision request, and the
// harness agent loop over the orchestrator's tools.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/chat_orchestrator/turn_support.h"
#include "corvanta/agent/chat_orchestrator/attachments.h"
#include "corvanta/agent/chat_orchestrator/cli_progress.h"
#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/agent/chat_orchestrator/tool_definitions.h"
#include "corvanta/agent/approvals.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/agent/context/memory_snapshot.h"
#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/harness/agent_loop.h"
#include "corvanta/agent/sessions/store.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::chat_orchestrator {

namespace asio = boost::asio;
namespace p = harness::progress;
using executors::ExecutionResult;
using executors::ExecutorError;
using executors::ExecutorType;
using executors::claude::ClaudeCliExecutor;
using executors::claude::ClaudeSessionOptions;
using executors::claude::CliStreamEvent;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::chat_orchestrator::orchestrator"); }
spdlog::logger& stream_lg() { return log::logger("corvanta_core::agent::chat_orchestrator::streaming"); }

constexpr std::string_view kCliNotFound =
    "Claude CLI not found. Please install: npm install -g @anthropic-ai/claude-code";

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The progress records of one turn; a turn without a channel reports
// nothing. A consumer that went away costs one debug line, then silence.
class Reporter {
 public:
  explicit Reporter(std::optional<ProgressSender> tx) : tx_(std::move(tx)) {}
  void send(harness::AgentProgressEvent event) {
    if (!tx_) return;
    auto r = tx_->send(std::move(event));
    if (r.status == runtime::SendStatus::closed && first_) {
      stream_lg().debug("Progress receiver closed (UI may have disconnected)");
    }
    first_ = false;
  }
  const std::optional<ProgressSender>& sender() const { return tx_; }
  // The turn gives up its sender when it returns.
  void release() { tx_.reset(); }

 private:
  std::optional<ProgressSender> tx_;
  bool first_ = true;
};

// Fires the token when the turn's frame goes away, finished or dropped, so
// that a CLI run the turn started never outlives it.
struct CancelOnExit {
  runtime::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

void add_usage(TurnResult& r, const std::optional<executors::ExecutionUsage>& usage) {
  if (!usage) return;
  r.input_tokens = usage->input_tokens;
  r.output_tokens = usage->output_tokens;
  r.cached_tokens = usage->cached_input_tokens.value_or(0);
}

// The agent loop's snapshots before file edits, one at a time.
struct Snapshots {
  explicit Snapshots(std::filesystem::path root) : manager(std::move(root)) {}
  std::mutex mutex;
  checkpoints::CheckpointManager manager;
  // snapshots taken before a call ran, by the call's id, until the call
  // ended: only a call that changed its file leaves a checkpoint
  std::map<std::string, checkpoints::TakenCheckpoint> pending;

  std::optional<checkpoints::TakenCheckpoint> take_pending(const std::string& call_id) {
    std::lock_guard lock(mutex);
    auto it = pending.find(call_id);
    if (it == pending.end()) return std::nullopt;
    checkpoints::TakenCheckpoint note = std::move(it->second);
    pending.erase(it);
    return note;
  }
};

// The tool handler of a run that keeps checkpoints: a snapshot taken before
// a file call becomes the session's checkpoint once the call has written;
// a call that failed (a folder that is not there, an edit that matched
// nothing) wrote nothing, and no checkpoint of it is told or kept.
class CheckpointSettling final : public harness::ToolHandler {
 public:
  using Taken = std::function<void(const checkpoints::TakenCheckpoint&)>;
  CheckpointSettling(std::unique_ptr<harness::ToolHandler> inner, std::shared_ptr<Snapshots> snapshots, Taken taken)
      : inner_(std::move(inner)), snapshots_(std::move(snapshots)), taken_(std::move(taken)) {}

  asio::awaitable<harness::ToolOutcome> execute(harness::ToolInvocation invocation) override {
    // named first: this compiler destroys temporaries of a co_await expression twice
    auto run = inner_->execute(std::move(invocation));
    co_return co_await std::move(run);
  }

  asio::awaitable<harness::ToolOutcome> execute_changing(harness::ToolInvocation invocation,
                                                         harness::BeforeRun before_run) override {
    const std::string call_id = invocation.id;
    auto run = inner_->execute_changing(std::move(invocation), std::move(before_run));
    harness::ToolOutcome outcome = co_await std::move(run);
    std::optional<checkpoints::TakenCheckpoint> note = snapshots_->take_pending(call_id);
    if (note && taken_ && outcome.ok() && outcome.output().success) {
      // the checkpoint's row is written on the blocking pool
      auto job = [taken = taken_, note = std::move(*note)] { taken(note); };
      co_await runtime::spawn_blocking(std::move(job));
    }
    co_return outcome;
  }

  std::unique_ptr<harness::ToolHandler> clone() const override {
    return std::make_unique<CheckpointSettling>(inner_->clone(), snapshots_, taken_);
  }

 private:
  std::unique_ptr<harness::ToolHandler> inner_;
  std::shared_ptr<Snapshots> snapshots_;
  Taken taken_;
};

// What ended one CLI run started by the stream task.
struct CliTaskEnd {
  std::optional<ExecutionResult> result;
  std::string error;
  bool cancelled = false;
  bool panicked = false;
};

// The body of the task a streaming turn spawns for the CLI: one streaming
// run, whose sender closes the event channel when the run ends, then the
// run's end on `done`.
asio::awaitable<void> run_claude_cli_stream_task(ClaudeCliExecutor executor, std::string message,
                                                 std::optional<std::string> system_prompt,
                                                 std::optional<std::string> working_dir, ClaudeSessionOptions options,
                                                 runtime::BoundedSender<CliStreamEvent> events,
                                                 runtime::CancellationToken cancel,
                                                 runtime::BoundedSender<CliTaskEnd> done) {
  CliTaskEnd end;
  try {
    auto run = executors::claude::run_claude_cli_streaming(std::move(executor), std::move(message),
                                                           std::move(system_prompt), std::move(working_dir),
                                                           std::move(options), std::move(events), cancel);
    end.result = co_await std::move(run);
  } catch (const ExecutorError& e) {
    end.error = e.what();
    end.cancelled = e.cancelled();
  } catch (const std::exception& e) {
    end.error = e.what();
    end.panicked = true;
  }
  done.try_send(std::move(end));
}

}  // namespace

// ---------------------------------------------------------------------------

struct ChatOrchestrator::Turn {
  ChatOrchestrator& orch;
  Reporter report;
  runtime::CancellationToken cancel;
  bool streaming = false;

  OrchestratorConfig& config() { return orch.config; }
  std::string text_form() const { return std::string(executors::text_form(orch.config.executor_type)); }

  [[noreturn]] void fail_cancelled() { throw TurnError("Turn cancelled", TurnError::Reason::cancelled); }

  // "Provider '{}' not available. Check API key ({}) is set.", after the
  // shorter record on a streaming turn.
  [[noreturn]] void fail_unavailable() {
    const std::string name = text_form();
    report.send(p::ErrorOccurred{fmt::format("Provider '{}' not available. Check API key.", name), 0, false});
    throw TurnError(fmt::format("Provider '{}' not available. Check API key ({}) is set.", name,
                                api_key_variable(orch.config.executor_type)));
  }

  // The system prompt with the project's memory snapshot; reads files.
  static std::optional<std::string> build_system_prompt(const std::optional<std::string>& prompt,
                                                        const std::optional<std::string>& working_dir) {
    std::optional<std::filesystem::path> dir;
    if (working_dir) dir = std::filesystem::path(*working_dir);
    return context::memory_snapshot::build_memory_snapshot(prompt, dir);
  }

  asio::awaitable<std::optional<std::string>> system_prompt() {
    auto build = runtime::spawn_blocking(
        [sp = orch.config.system_prompt, wd = orch.config.working_dir] { return build_system_prompt(sp, wd); });
    co_return co_await std::move(build);
  }

  // --- Claude CLI ----------------------------------------------------------

  // The tool's path once check_cli found it: every run of the turn (a
  // retry too) starts that one rather than looking it up again.
  std::optional<std::string> cli_path = std::nullopt;

  ClaudeCliExecutor cli_executor() const {
    ClaudeCliExecutor e;
    e.cli_path = cli_path ? cli_path : orch.services_.claude_cli_path;
    e.timeout_secs = 86400;
    return e;
  }

  // Whether a CLI run of this conversation succeeded before: the settings
  // mark when the daemon keeps one (a caller's "first message" guess is
  // not asked: a failed first run leaves no session to resume), else this
  // orchestrator's own flag, cleared by a successful run only.
  asio::awaitable<bool> cli_session_started() {
    if (!orch.config.session_id) co_return false;
    if (auto db = orch.services_.state_db) {
      auto read = runtime::spawn_blocking(
          [db, key = cli_session_setting_key(*orch.config.session_id)]() { return db->get_setting(key); });
      try {
        auto mark = co_await std::move(read);
        co_return mark.has_value();
      } catch (const std::exception& e) {
        lg().debug("CLI session mark unreadable (non-fatal): {}", e.what());
      }
    }
    co_return !orch.config.is_first_message;
  }

  asio::awaitable<void> mark_cli_session_started(const ClaudeSessionOptions& options) {
    orch.config.is_first_message = false;
    auto db = orch.services_.state_db;
    if (!db || !orch.config.session_id) co_return;
    auto write = runtime::spawn_blocking([db, key = cli_session_setting_key(*orch.config.session_id),
                                          value = options.session_id.value_or("")]() { db->set_setting(key, value); });
    try {
      co_await std::move(write);
    } catch (const std::exception& e) {
      lg().debug("CLI session mark not saved (non-fatal): {}", e.what());
    }
  }

  asio::awaitable<ClaudeSessionOptions> cli_options() {
    ClaudeSessionOptions o;
    o.allowed_tools = cli_tool_names(orch.config.allowed_tools);
    o.disallowed_tools = cli_blocked_names(orch.config);
    if (orch.config.session_id) o.session_id = cli_session_id(*orch.config.session_id);
    o.model = orch.config.model;
    o.mcp_config = orch.config.mcp_config;
    // the CLI's own tools and its MCP servers' are judged as the loop's calls
    // are: the run's limits, then the user's approval
    o.judge = [state = &orch.run_state](std::string tool, json::Value input) {
      return tool_executor::judge_cli_call(*state, std::move(tool), std::move(input));
    };
    o.judge_time_limit = orch.run_state.approvals ? orch.run_state.approvals->limit + std::chrono::seconds(60)
                                                  : std::chrono::seconds(3600);
    auto started = cli_session_started();
    o.is_first_message = !(co_await std::move(started));
    o.continue_session = false;
    co_return o;
  }

  asio::awaitable<void> check_cli() {
    auto check = runtime::spawn_blocking([e = cli_executor()] { return executors::claude::check_claude_cli(e); });
    try {
      cli_path = co_await std::move(check);
    } catch (const std::exception&) {
      report.send(p::ErrorOccurred{std::string(kCliNotFound), 0, false});
      throw TurnError(std::string(kCliNotFound));
    }
  }

  TurnResult cli_result(std::string response, const ExecutionResult& run) {
    TurnResult r;
    r.executor = "Claude";
    r.response = std::move(response);
    r.model = orch.config.model ? *orch.config.model : std::string(executors::claude::kClaudeCliModel);
    r.provider = text_form();
    add_usage(r, run.usage);
    return r;
  }

  void send_changelog(SubAgentNote note) {
    note.session_id = orch.config.session_id;
    orch.changelog_sender(note);
  }

  // One streaming CLI run in its own task; its events become progress.
  // An error event that names a session conflict is held back while a
  // retry may still clear it.
  asio::awaitable<CliTaskEnd> stream_attempt(const std::string& message, const std::optional<std::string>& sys,
                                             const ClaudeSessionOptions& options, CliProgress& progress, bool may_retry,
                                             std::vector<std::string>& held) {
    auto [events_tx, events_rx] =
        runtime::make_bounded_queue<CliStreamEvent>(executors::claude::cli_stream_queue_capacity);
    auto [done_tx, done_rx] = runtime::make_bounded_queue<CliTaskEnd>(1);
    CancelOnExit stop{cancel.child()};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   run_claude_cli_stream_task(cli_executor(), message, sys, orch.config.working_dir, options,
                                              std::move(events_tx), stop.token, std::move(done_tx)),
                   asio::detached);
    std::vector<harness::AgentProgressEvent> out;
    std::vector<SubAgentNote> notes;
    for (;;) {
      auto next = events_rx.recv();
      std::optional<CliStreamEvent> event = co_await std::move(next);
      if (!event) break;
      if (auto* error = std::get_if<CliStreamEvent::Error>(&event->event);
          error && may_retry && cli_session_retry(error->message) != CliRetry::none) {
        held.push_back(error->message);
        continue;
      }
      out.clear();
      notes.clear();
      const bool more = progress.on_event(*event, out, notes);
      for (auto& record : out) report.send(std::move(record));
      for (auto& note : notes) send_changelog(std::move(note));
      if (!more) break;
    }
    auto end_wait = done_rx.recv();
    std::optional<CliTaskEnd> end = co_await std::move(end_wait);
    if (!end) co_return CliTaskEnd{std::nullopt, "the task ended without a result", false, true};
    co_return std::move(*end);
  }

  asio::awaitable<TurnResult> cli_streaming(const std::string& message) {
    auto check = check_cli();
    co_await std::move(check);
    auto opts = cli_options();
    ClaudeSessionOptions options = co_await std::move(opts);
    auto sp = system_prompt();
    std::optional<std::string> sys = co_await std::move(sp);
    const auto start = start_;
    CliProgress progress(options.disallowed_tools);
    bool retried = false;
    for (;;) {
      std::vector<std::string> held;
      auto attempt = stream_attempt(message, sys, options, progress, !retried && options.session_id.has_value(), held);
      CliTaskEnd end = co_await std::move(attempt);
      if (end.panicked) throw TurnError(fmt::format("Executor task panicked: {}", end.error));
      if (end.cancelled || cancel.is_cancelled()) fail_cancelled();
      if (!end.result && !retried && options.session_id) {
        if (CliRetry retry = cli_session_retry(end.error); retry != CliRetry::none) {
          options.is_first_message = retry == CliRetry::fresh;
          retried = true;
          lg().info("Claude CLI session {}: retrying once with {}", *options.session_id,
                    options.is_first_message ? "--session-id" : "--resume");
          continue;
        }
      }
      for (auto& h : held) report.send(p::ErrorOccurred{std::move(h), 0, false});
      const std::uint64_t took = ms_since(start);
      report.send(p::ModelResponded{progress.text().size(), took, 1});
      report.send(p::LoopFinished{took, 1});
      if (!end.result) {
        lg().warn("Claude CLI streaming execution failed: {}", end.error);
        throw TurnError(end.error);
      }
      auto mark = mark_cli_session_started(options);
      co_await std::move(mark);
      std::string answer = progress.text().empty() ? end.result->output : progress.text();
      // a run that said nothing and did nothing has no reply to give
      if (answer.empty() && progress.tool_calls() == 0) {
        const std::string why = executors::no_content("Claude CLI").what();
        lg().warn("Claude CLI streaming execution failed: {}", why);
        throw TurnError(why);
      }
      lg().info("Claude CLI responded in {}ms with {} chars", took, answer.size());
      TurnResult r = cli_result(std::move(answer), *end.result);
      if (!end.result->usage && (progress.input_tokens() || progress.output_tokens())) {
        r.input_tokens = progress.input_tokens();
        r.output_tokens = progress.output_tokens();
      }
      co_return r;
    }
  }

  // --- one executor run ----------------------------------------------------

  asio::awaitable<TurnResult> executor_road(const std::string& message) {
    const ExecutorType type = orch.config.executor_type;
    if (!orch.run_state.limits.blocked.empty() && runs_unlisted_tools(type)) {
      const std::string why = fmt::format("{} runs its own tools and cannot hold this account's limits.", text_form());
      report.send(p::ErrorOccurred{why, 0, true});
      throw TurnError(why);
    }
    std::shared_ptr<executors::Executor> executor;
    try {
      executors::ExecutorConfig config = executors::executor_config_for_session(session_settings(orch.config));
      // the key saved with the provider reaches the model tool, as in the
      // agent loop, in its environment only (never its command line)
      for (const auto& [variable, key] : orch.services_.api_keys) config.environment.insert_or_assign(variable, key);
      executor = executors::create_executor(type, config);
    } catch (const ExecutorError& e) {
      report.send(p::ErrorOccurred{e.what(), 0, true});
      throw TurnError(e.what());
    }
    auto available = runtime::spawn_blocking([executor] { return executor->is_available(); });
    if (!(co_await std::move(available))) fail_unavailable();
    lg().debug("Executing with {} (model: {})...", text_form(), debug_opt(orch.config.model));
    std::optional<ExecutionResult> result;
    std::string error;
    try {
      auto run = executor->execute(message, orch.config.system_prompt, orch.config.working_dir, cancel);
      result = co_await std::move(run);
    } catch (const ExecutorError& e) {
      if (e.cancelled() || cancel.is_cancelled()) fail_cancelled();
      error = e.what();
    }
    if (!result) {
      report.send(p::ErrorOccurred{error, 0, true});
      lg().warn("{} execution failed: {}", text_form(), error);
      throw TurnError(error);
    }
    const std::uint64_t took = ms_since(start_);
    report.send(p::AssistantText{result->output, 1});
    report.send(p::ModelResponded{result->output.size(), took, 1});
    report.send(p::LoopFinished{took, 1});
    lg().info("{} responded in {}ms with {} chars", text_form(), result->duration_ms, result->output.size());
    TurnResult r;
    r.executor = text_form();
    r.response = std::move(result->output);
    r.model = orch.config.model ? *orch.config.model : executor->model();
    r.provider = text_form();
    add_usage(r, result->usage);
    co_return r;
  }

  // --- the gateway's vision request ------------------------------------------

  bool vision_applies() const {
    return orch.config.executor_type == ExecutorType::Gateway && orch.config.attachment_data && orch.config.gateway_url;
  }

  // The answer, or nullopt after the warning that hands the turn to the
  // agent loop (text only).
  asio::awaitable<std::optional<TurnResult>> vision(const std::string& message) {
    const OrchestratorConfig& c = orch.config;
    std::string failure;
    std::optional<std::string> answer;
    if (!c.gateway_key) {
      failure = "Gateway API key not configured";
    } else {
      VisionRequest request;
      request.url = vision_url(*c.gateway_url, c.provider.value_or("anthropic"));
      request.key = *c.gateway_key;
      request.body = vision_body(c, message);
      request.timeout = orch.services_.vision_timeout;
      auto send = runtime::spawn_blocking(
          [request = std::move(request), stop = cancel.stop_token()] { return send_vision_request(request, stop); });
      VisionAnswer got = co_await std::move(send);
      if (cancel.is_cancelled()) fail_cancelled();
      if (got.text) {
        answer = std::move(got.text);
      } else {
        failure = std::move(got.failure);
      }
    }
    if (!answer) {
      lg().warn("Gateway vision call failed, falling back to text-only: {}", failure);
      co_return std::nullopt;
    }
    const std::uint64_t took = ms_since(start_);
    report.send(p::AssistantText{*answer, 1});
    report.send(p::ModelResponded{answer->size(), took, 1});
    report.send(p::LoopFinished{took, 1});
    lg().info("Gateway (vision) responded in {}ms with {} chars", took, answer->size());
    TurnResult r;
    r.executor = text_form();
    r.response = std::move(*answer);
    r.model = c.model ? *c.model : std::string(kVisionDefaultModel);
    r.provider = c.provider ? *c.provider : std::string("anthropic");
    co_return r;
  }

  // --- the harness agent loop ------------------------------------------------

  asio::awaitable<TurnResult> agent_loop(const std::string& message) {
    const ExecutorType type = orch.config.executor_type;
    harness::ApiKeys keys(orch.services_.api_keys.begin(), orch.services_.api_keys.end());
    std::shared_ptr<harness::ModelProvider> provider;
    try {
      provider = harness::create_model_provider(
          type, executors::executor_config_for_session(session_settings(orch.config)), keys);
    } catch (const ExecutorError& e) {
      report.send(p::ErrorOccurred{e.what(), 0, true});
      throw TurnError(e.what());
    }
    // the provider's check and, when it passes, the prompt: one trip to the
    // blocking pool for the two
    struct Prepared {
      bool available = false;
      std::optional<std::string> prompt;
    };
    auto prepare = runtime::spawn_blocking([provider, sp = orch.config.system_prompt, wd = orch.config.working_dir] {
      Prepared p;
      p.available = provider->is_available();
      if (p.available) p.prompt = build_system_prompt(sp, wd);
      return p;
    });
    Prepared prepared = co_await std::move(prepare);
    if (!prepared.available) fail_unavailable();

    harness::Conversation conversation(provider->capabilities().context_window);
    if (prepared.prompt) conversation.with_system_prompt(std::move(*prepared.prompt));

    harness::AgentLoopConfig settings;
    settings.tools = orchestrator_tool_registry();
    // a run whose policy lets it change files itself is offered the file tools
    if (orch.run_state.allow_file_writes && orch.run_state.edits_files_itself)
      for (const auto& tool : file_tool_registry()) settings.tools.push_back(tool);
    // what the account may not use is not offered at all
    std::erase_if(settings.tools, [&](const auto& tool) { return forbidden_for(orch.run_state, tool.name); });
    settings.working_directory = orch.config.working_dir;
    settings.session_id = orch.config.session_id;
    settings.budget_pressure = harness::BudgetPressureConfig{0.6f, 0.8f, 0.95f, true};
    settings.nudges = harness::NudgeConfig{10, 5, true, true};
    if (streaming && report.sender()) settings.progress = *report.sender();
    settings.cancel = cancel;
    settings.max_iterations = orch.config.max_iterations;

    // the caller's handles reach the tools; the policy stays the
    // orchestrator's
    RunState tools = orch.run_state;
    tools.working_dir = orch.config.working_dir.value_or(".");
    if (!tools.task_store) tools.task_store = orch.task_store;
    tools.set_cancellation_token(cancel);

    harness::CheckpointHook checkpoint;
    std::unique_ptr<harness::ToolHandler> handler = make_tool_handler(std::move(tools));
    if (orch.config.working_dir) {
      auto snapshots = std::make_shared<Snapshots>(*orch.config.working_dir);
      const bool told = static_cast<bool>(orch.services_.checkpoint_taken);
      if (told)
        handler = std::make_unique<CheckpointSettling>(std::move(handler), snapshots, orch.services_.checkpoint_taken);
      checkpoint = [snapshots, told](const harness::CheckpointRequest& request) {
        checkpoints::CheckpointRecord record;
        record.tag = request.tag;
        record.session_id = request.session_id;
        record.tool_call_id = request.tool_call_id;
        record.tool_name = request.tool_name;
        std::vector<std::string> named = request.files;
        if (request.every_file) named = harness::snapshot_files(snapshots->manager.project_root);
        for (const auto& f : named) record.files.emplace_back(f);
        std::lock_guard lock(snapshots->mutex);
        std::vector<std::filesystem::path> created;
        checkpoints::create_checkpoint(snapshots->manager, record.files, record, &created);
        if (!told) return;
        checkpoints::TakenCheckpoint note{record.tag,
                                          record.session_id,
                                          record.tool_name,
                                          snapshots->manager.project_root,
                                          named,
                                          checkpoints::checkpoint_commit(snapshots->manager.shadow_dir, record.tag),
                                          {}};
        for (const auto& f : created) note.created.push_back(f.string());
        snapshots->pending.insert_or_assign(request.tool_call_id, std::move(note));
      };
    }

    lg().debug("Executing with {} via AgentLoop ({}model: {})...", text_form(), streaming ? "streaming progress, " : "",
               debug_opt(orch.config.model));
    harness::AgentLoop loop(provider, std::move(handler), std::move(conversation), std::move(settings),
                            std::move(checkpoint));
    auto run = loop.run(message);
    harness::AgentRunOutcome outcome = co_await std::move(run);
    if (streaming) orch.config.is_first_message = false;
    if (!outcome.ok()) {
      if (cancel.is_cancelled()) fail_cancelled();
      report.send(p::ErrorOccurred{outcome.error(), 0, true});
      lg().warn("{} AgentLoop failed: {}", text_form(), outcome.error());
      throw TurnError(outcome.error());
    }
    lg().info("{} AgentLoop completed with {} chars", text_form(), outcome.text().size());
    TurnResult r;
    r.executor = text_form();
    r.response = outcome.text();
    r.model = orch.config.model ? *orch.config.model : provider->model();
    r.provider = text_form();
    r.input_tokens = loop.input_tokens_total();
    r.output_tokens = loop.output_tokens_total();
    co_return r;
  }

  // --- the session database of execute ---------------------------------------

  asio::awaitable<void> record_message(const std::string& message) {
    if (!orch.config.working_dir) co_return;
    auto job = runtime::spawn_blocking([dir = *orch.config.working_dir, known = orch.session_db_,
                                        session = orch.config.session_id.value_or("default"), message]() {
      std::optional<std::filesystem::path> path = known;
      if (!path) {
        try {
          path = sessions::store::open_session_store(dir).db_path;
        } catch (const std::exception& e) {
          lg().debug("Session store init failed (non-fatal): {}", e.what());
          return path;
        }
      }
      sessions::store::AgentSessionStore store{*path};
      try {
        sessions::store::ensure_session(store, session, dir);
        sessions::store::append_message(store, session, "user", message);
      } catch (const std::exception& e) {
        lg().debug("Session message save failed (non-fatal): {}", e.what());
      }
      return path;
    });
    std::optional<std::filesystem::path> path = co_await std::move(job);
    if (path) orch.session_db_ = std::move(path);
  }

  // Engines that run a turn by themselves rather than in the agent loop.
  bool own_engine() const {
    const ExecutorType t = orch.config.executor_type;
    return t == ExecutorType::ClaudeCli || t == ExecutorType::Gemini || t == ExecutorType::Codex ||
           t == ExecutorType::Ollama;
  }

  // The engine's road; a streaming turn with an attachment for a vision
  // engine tries the vision request first, falling back to the agent loop.
  asio::awaitable<TurnResult> road(std::string message) {
    if (orch.config.executor_type == ExecutorType::ClaudeCli) {
      auto cli = cli_streaming(message);
      co_return co_await std::move(cli);
    }
    if (own_engine()) {
      auto run = executor_road(message);
      co_return co_await std::move(run);
    }
    if (streaming && vision_applies()) {
      auto seen = vision(message);
      if (std::optional<TurnResult> r = co_await std::move(seen)) co_return std::move(*r);
    }
    auto loop = agent_loop(message);
    co_return co_await std::move(loop);
  }

  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------------------

asio::awaitable<TurnResult> ChatOrchestrator::execute(std::string message) {
  Turn turn{*this, Reporter(std::nullopt),
            run_state.cancellation ? run_state.cancellation->child() : runtime::CancellationToken(), false};
  auto record = turn.record_message(message);
  co_await std::move(record);
  // the Claude CLI's stream-json run with its progress dropped: only its
  // result line carries the run's token usage, which the caller prices
  auto road = turn.road(std::move(message));
  co_return co_await std::move(road);
}

asio::awaitable<TurnResult> ChatOrchestrator::execute_streaming(std::string message, ProgressSender progress) {
  Turn turn{*this, Reporter(std::move(progress)),
            run_state.cancellation ? run_state.cancellation->child() : runtime::CancellationToken(), true};
  if (turn.own_engine() || turn.vision_applies()) {
    turn.report.send(p::IterationStarted{1, 1});
    turn.report.send(p::ModelRequestStarted{message.size(), 1});
  }
  turn.start_ = std::chrono::steady_clock::now();
  auto road = turn.road(std::move(message));
  co_return co_await std::move(road);
}

}  // namespace corvanta::agent::chat_orchestrator
