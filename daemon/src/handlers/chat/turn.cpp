// One chat turn, from the reserved reply row to ChatMessageComplete: the
// prompt, the orchestrator run (raced against the turn's token and the time
// limit, repeated by the recovery rules), the progress consumer, and the
// outcome stored and reported. Every exit ends with ChatMessageComplete,
// an exception included.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/agent/chat_orchestrator/changelog_sender.h"
#include "corvanta/agent/chat_orchestrator/orchestrator.h"
#include "corvanta/agent/executors/config.h"
#include "corvanta/agent/task_tracker/handover.h"
#include "corvanta/agent/task_tracker/task_records.h"
#include "corvanta/config/providers.h"
#include "corvanta/context/repo_map.h"
#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/runtime/until_cancelled.h"
#include "checkpoints_context/checkpoints_context.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/text/rfc3339.h"
#include "handlers/agents/agents.h"
#include "handlers/chat/bridges.h"
#include "handlers/chat/budget.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/recovery.h"
#include "handlers/chat/side_tasks.h"
#include "handlers/chat/spawned_agents.h"
#include "handlers/tasks/tasks.h"
#include "state/chat_turns.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {

namespace asio = boost::asio;
namespace orch = agent::chat_orchestrator;
using agent::harness::AgentProgressEvent;
using protocol::EventKind;
using protocol::WsEvent;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat"); }

constexpr const char* kOrchestratorInstruction =
    "## You are the Orchestrator\n"
    "\n"
    "**CRITICAL: You are an orchestrator. You do NOT do work yourself.**\n"
    "\n"
    "Your role is to:\n"
    "1. Understand the user's request\n"
    "2. Break it into tasks using `task_create`\n"
    "3. Spawn sub-agents to execute each task using `spawn_agent`\n"
    "4. Monitor progress and report back to the user\n"
    "\n"
    "**Hard rules (no exceptions):**\n"
    "- NEVER write, edit, or create files directly\n"
    "- NEVER run shell/bash commands directly\n"
    "- NEVER use `write_file`, `edit_file`, `bash`, or `execute_command`\n"
    "- You MAY use `read_file`, `glob`, `grep` for context gathering only\n"
    "- ALL implementation work MUST go through tasks + sub-agents\n"
    "- You MAY use `task_list` and `task_get` to check progress\n"
    "\n"
    "**Workflow:**\n"
    "1. If the request is vague → ask 1–2 clarifying questions\n"
    "2. Create task(s) with `task_create` — include clear title, description, instructions, acceptance_criteria, and "
    "relevant_files\n"
    "3. Spawn agent(s) with `spawn_agent` for each task (pass the task_id)\n"
    "4. For complex work → create multiple tasks with dependencies using `task_add_dependency`, then "
    "`bootstrap_agent_team`\n"
    "5. Report to the user what was created and spawned\n"
    "6. **AUTO-POLL**: After spawning agents, check status using `task_list` every 5 minutes. Tell the user: \"I'll "
    "check progress every 5 min and report back.\" Continue polling until all tasks are complete or failed. When "
    "done, report final results. The user can say \"check now\" or \"check every 2 min\" to adjust the frequency.\n"
    "\n"
    "**NEVER ask the user to check on status themselves. YOU are responsible for monitoring. The user delegates to "
    "you — you handle everything autonomously.**\n"
    "\n"
    "**You work with ANY provider/model.** The sub-agents handle execution using whatever CLI, API, or harness is "
    "available.";

constexpr const char* kChildSafetyInstruction =
    "IMPORTANT SAFETY INSTRUCTION: You are talking to a child (under 13). You MUST follow these rules at all times:\n"
    "- Never discuss violence, weapons, drugs, alcohol, gambling, or sexual content.\n"
    "- Never use profanity or inappropriate language.\n"
    "- Never provide instructions for dangerous or illegal activities.\n"
    "- Never share personal information or encourage sharing personal information.\n"
    "- Keep all responses age-appropriate, educational, and encouraging.\n"
    "- If asked about inappropriate topics, gently redirect to coding and learning.\n"
    "- Use simple language appropriate for a young learner.\n"
    "- Be positive, supportive, and patient.";

constexpr const char* kCancelled = "Generation cancelled by user";
constexpr const char* kRefusal = "I can't share that — let's talk about something else!";

// How the run ended.
struct RunOutcome {
  std::optional<std::string> reply;  // accepted (or guard-stopped) text
  std::optional<std::string> error;  // final error text
  bool circuit_open = false;
};

// The running attempt, as the guards see it: the consumer may stop it from
// its own thread at any moment, also between two attempts.
struct AttemptSlot {
  std::mutex mutex;
  std::optional<runtime::CancellationToken> token;
  bool stopped = false;

  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (token) token->cancel();
  }
  // Installs the next attempt's token; false when a guard already stopped the run.
  bool begin(runtime::CancellationToken next) {
    std::lock_guard lock(mutex);
    token = std::move(next);
    return !stopped;
  }
  bool was_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

struct Turn {
  std::shared_ptr<AttemptSlot> attempt = std::make_shared<AttemptSlot>();
  ChatTurnContext ctx;
  std::shared_ptr<DaemonState> state;
  std::string reply_id = crypto::new_uuid();
  std::int64_t message_id = 0;
  std::string provider;
  std::string message;  // what the orchestrator got
  // the model the engine answered with, when the run told it
  std::string answered_model;
  std::shared_ptr<TurnShared> shared = std::make_shared<TurnShared>();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The model the turn went out with, as the cost ledger keeps it: the one
// the engine answered with, else the session's or provider's, else the
// engine's default (an entry without a model still sends one).
std::string turn_model(const Turn& t) {
  if (!t.answered_model.empty()) return t.answered_model;
  if (t.ctx.model && !t.ctx.model->empty()) return *t.ctx.model;
  return agent::executors::default_model(t.ctx.executor_type).value_or("");
}

void complete(Turn& t) {
  // a cancel that comes once the client has seen the turn complete finds
  // nothing to stop, even while the turn still stores what follows
  if (t.state->active_generations) t.state->active_generations->answered(t.ctx.session_id, t.ctx.generation_id);
  publish(*t.state,
          WsEvent{{EventKind::ChatMessageComplete, protocol::SessionIdMessageIdData{t.ctx.session_id, t.reply_id}}});
}

database::ChatMessageRow row(const std::string& session, std::string sender, std::string content, bool partial) {
  database::ChatMessageRow r;
  r.session_id = session;
  r.sender = std::move(sender);
  r.content = std::move(content);
  r.created_at = text::now_rfc3339(text::kPlusZero);
  r.is_partial = partial;
  return r;
}

std::chrono::seconds time_limit(DaemonState& state) {
  if (state.state_db) {
    try {
      if (auto v = state.state_db->get_setting(kTurnTimeLimitKey)) return std::chrono::seconds(std::stoll(*v));
    } catch (const std::exception&) {
    }
  }
  return kDefaultTurnTimeLimit;
}

std::string system_prompt(const ChatTurnContext& ctx) {
  std::vector<std::string> parts;
  if (ctx.is_kids) parts.emplace_back(kChildSafetyInstruction);
  if (ctx.repo_map_context) parts.push_back(*ctx.repo_map_context);
  parts.emplace_back(kOrchestratorInstruction);
  if (ctx.active_task_context) parts.push_back(*ctx.active_task_context);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

orch::OrchestratorConfig run_config(const ChatTurnContext& ctx, std::string prompt) {
  orch::OrchestratorConfig c;
  c.allowed_tools = ctx.mcp_allowed_tools;
  c.disallowed_tools = orch::orchestrator_blocked_tools();
  // the account's limits (a kid's: no commands, no file changes, no agents,
  // no web), whichever tool or engine would act: the CLI is told the names,
  // the agent loop neither offers nor runs them, and the agents the turn
  // starts hold them
  c.limits = ctx.tool_limits;
  const std::vector<std::string> names = orch::blocked_tool_names(c.limits);
  c.disallowed_tools.insert(c.disallowed_tools.end(), names.begin(), names.end());
  c.working_dir = ctx.project_path;
  c.system_prompt = std::move(prompt);
  c.model = ctx.model;
  c.session_id = ctx.session_id;
  c.mcp_config = ctx.mcp_config_json;
  c.task_id = ctx.active_task_id;
  c.gateway_url = ctx.gateway_base_url;
  c.gateway_key = ctx.gateway_token;
  c.provider = ctx.gateway_provider;
  c.attachment_data = ctx.attachment_base64;
  c.attachment_mime = ctx.attachment_type;
  c.max_iterations = ctx.is_kids ? 10 : 50;
  c.is_first_message = ctx.user_message_id < 2;
  c.executor_type = ctx.executor_type;
  return c;
}

// The turn's project: the registered project at its folder, however the
// session spells it ("/p/", "/./p", or a link to it). Blocks on the file
// system.
std::optional<std::string> project_at(DaemonState& state, const std::optional<std::string>& project_path) {
  if (!project_path || !state.project_registry) return std::nullopt;
  auto registry = state.project_registry->read();
  for (const auto& [id, p] : registry->projects) {
    if (project_registry::same_path(p.path, *project_path)) return id;
  }
  for (const auto& [id, p] : registry->projects) {
    std::error_code ec;
    if (std::filesystem::equivalent(p.path, *project_path, ec)) return id;
  }
  return std::nullopt;
}

// Which of the turn's tool calls wait for the user: by the autonomy mode of
// the turn's project, else the global one. Blocks on the state database.
orch::ApprovalPolicy approval_policy(DaemonState& state, const std::optional<std::string>& project_id) {
  return checkpoints_context::approval_policy_in_force(state, project_id);
}

// The ranked project files, built on the blocking pool once the message was
// answered: a large project (or one whose walk the bounds cut) delays the
// turn, never the answer. The map's own lock serialises builds of one
// project; other projects build at the same time.
void add_repo_map(DaemonState& state, ChatTurnContext& ctx) {
  if (!ctx.project_path || !state.repo_map_registry) return;
  std::optional<context::repo_map::RepoMapBlock> block;
  try {
    block = context::repo_map::build_repo_map(*state.repo_map_registry, *ctx.project_path, ctx.content);
  } catch (const std::exception& e) {
    lg().warn("RepoMap: failed for {}: {}", *ctx.project_path, e.what());
  }
  if (!block) return;
  ctx.repo_map_context = block->text;
  lg().info("RepoMap: injected {} files / {} symbols for prompt context", block->file_count, block->symbol_count);
  publish(state, protocol::WsEvent{{protocol::EventKind::RepoMapReady,
                                    protocol::RepoMapReadyData{block->file_count, block->symbol_count}}});
}

// The handover entry of the session's active task, and its event.
void record_handover(Turn& t, bool success, const std::string& error) {
  if (!t.ctx.active_task_id) return;
  std::vector<std::string> files;
  {
    std::lock_guard lock(t.shared->files_mutex);
    files = t.shared->modified_files;
  }
  namespace tt = agent::task_tracker;
  tt::HandoverEntry entry =
      success ? tt::complete_handover_entry("orchestrator", 1) : tt::failed_handover_entry("orchestrator", 1, error);
  entry = tt::handover_with_files(std::move(entry), std::move(files));
  entry.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.started).count());
  entry = tt::handover_with_provider_model(std::move(entry), t.provider);
  const std::string& task_id = *t.ctx.active_task_id;
  publish(*t.state,
          WsEvent{{EventKind::TaskHandoverCreated,
                   json::Value(json::Object{{"task_id", json::Value(task_id)},
                                            {"attempt", json::Value(std::uint64_t{1})},
                                            {"handover_type", json::Value(success ? "complete" : "failed")},
                                            {"agent_id", json::Value("orchestrator")},
                                            {"timestamp", json::Value(text::now_rfc3339(text::kPlusZero))}})}});
  if (!t.state->task_store || !t.state->task_locks) return;
  // under the task's lock: a title change or another turn's entry saved in
  // between would otherwise be written over with this older copy
  try {
    tasks::update_task(*t.state->task_store, *t.state->task_locks, task_id, [&](tasks::Task& task) {
      task.handover_log.push_back(std::move(entry));
      return true;
    });
  } catch (const std::exception&) {
  }
}

// A save of the reply for the consumer's coroutine to write; `written`,
// when set, hears once it is written (or is dropped with the save).
struct ReplySave {
  std::string text;
  std::optional<runtime::UnboundedSender<int>> written;
};

// The turn's progress consumer as its sinks reach it: each record is
// handled at once on the thread that sent it, under the consumer's lock, so
// a streamed piece of the reply is published without waking another thread
// first. Partial saves block on SQLite: a save that falls due leaves its
// text to the consumer's coroutine, which writes the saves in order on the
// blocking pool.
struct ConsumerCore {
  explicit ConsumerCore(ConsumerInputs inputs) : consumer(std::move(inputs)) { consumer.defer_saves(); }
  std::mutex mutex;
  TurnProgressConsumer consumer;
  // A record the consumer failed on ends it, as a consumer task that threw
  // would have ended: later records are refused and nothing more is released.
  bool failed = false;
};

class TurnListener final : public agent::harness::ProgressListener {
 public:
  TurnListener(std::shared_ptr<ConsumerCore> core, runtime::UnboundedSender<ReplySave> saves)
      : core_(std::move(core)), saves_(std::move(saves)) {}

  runtime::SendStatus take(AgentProgressEvent record) override {
    std::lock_guard lock(core_->mutex);
    if (core_->failed) return runtime::SendStatus::closed;
    try {
      core_->consumer.handle(record);
      // sent under the lock: the saves are written in the order taken
      if (std::holds_alternative<agent::harness::progress::AssistantText>(record)) {
        if (auto text = core_->consumer.take_due_save()) (void)saves_.send(ReplySave{std::move(*text), std::nullopt});
      } else if (std::holds_alternative<agent::harness::progress::ToolCallCompleted>(record)) {
        (void)saves_.send(ReplySave{core_->consumer.take_save(), std::nullopt});
      }
    } catch (...) {
      core_->failed = true;
    }
    return runtime::SendStatus::sent;
  }

 private:
  std::shared_ptr<ConsumerCore> core_;
  // dropped with the last sink: that ends the consumer's coroutine
  runtime::UnboundedSender<ReplySave> saves_;
};

asio::awaitable<void> consume(std::shared_ptr<ConsumerCore> core, runtime::QueueReceiver<ReplySave> saves,
                              runtime::UnboundedSender<int> done) {
  for (;;) {
    auto next = saves.recv();
    auto item = co_await std::move(next);
    if (!item) break;
    auto save = [&core, &item] { core->consumer.write_partial(item->text); };
    co_await runtime::spawn_blocking(std::move(save));
    if (item->written) (void)item->written->send(1);
  }
  {
    std::lock_guard lock(core->mutex);
    if (!core->failed) core->consumer.finish();
  }
  (void)done;  // dropping it tells the turn the consumer has ended
}

// A save of the reply asked for from outside the consumer's sinks (when a
// call starts to wait for its approval), until the turn drains. The asker
// waits until it is written, in order with the consumer's own saves.
class AskedSaves {
 public:
  void open(std::shared_ptr<ConsumerCore> core, runtime::UnboundedSender<ReplySave> saves) {
    std::lock_guard lock(mutex_);
    core_ = std::move(core);
    saves_ = std::move(saves);
  }
  asio::awaitable<void> save() {
    std::optional<runtime::QueueReceiver<int>> written;
    {
      std::lock_guard lock(mutex_);
      if (!core_ || !saves_) co_return;
      std::lock_guard consumer(core_->mutex);
      if (core_->failed) co_return;
      auto [tx, rx] = runtime::make_unbounded_queue<int>();
      if (saves_->send(ReplySave{core_->consumer.take_save(), std::move(tx)}).status == runtime::SendStatus::sent)
        written = std::move(rx);
    }
    if (!written) co_return;
    auto heard = written->recv();
    (void)co_await std::move(heard);
  }
  void close() {
    std::lock_guard lock(mutex_);
    saves_.reset();
    core_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ConsumerCore> core_;
  std::optional<runtime::UnboundedSender<ReplySave>> saves_;
};

// The run with its attempts; the consumer runs beside it.
asio::awaitable<RunOutcome> run(Turn& t, orch::ChatOrchestrator& orchestrator, orch::ProgressSender progress) {
  auto& state = *t.state;
  auto ex = co_await asio::this_coro::executor;
  std::function<std::optional<std::chrono::milliseconds>(const std::string&)> recover;
  if (hooks().make_recovery) recover = hooks().make_recovery(state, t.ctx.session_id);
  const auto limit = time_limit(state);
  for (;;) {
    if (t.ctx.cancel.is_cancelled()) co_return RunOutcome{std::nullopt, kCancelled};
    runtime::CancellationToken attempt = t.ctx.cancel.child();
    if (!t.attempt->begin(attempt)) co_return RunOutcome{std::string(), std::nullopt};
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer deadline(ex, limit);
    deadline.async_wait([attempt, timed_out](const boost::system::error_code& ec) {
      if (ec) return;
      timed_out->store(true);
      attempt.cancel();
    });
    orchestrator.run_state.set_cancellation_token(attempt);
    std::optional<std::string> error;
    try {
      // named first: this compiler destroys temporaries of a co_await expression twice
      auto attempt_run = orchestrator.execute_streaming(t.message, progress);
      orch::TurnResult result = co_await std::move(attempt_run);
      deadline.cancel();
      if (result.model) t.answered_model = *result.model;
      if (t.attempt->was_stopped()) co_return RunOutcome{std::string(), std::nullopt};
      if (!t.ctx.cancel.is_cancelled()) co_return RunOutcome{std::move(result.response), std::nullopt};
      error = kCancelled;
    } catch (const std::exception& e) {
      error = e.what();
    }
    deadline.cancel();
    if (t.ctx.cancel.is_cancelled()) {
      lg().warn("Chat generation cancelled for session {}", t.ctx.session_id);
      co_return RunOutcome{std::nullopt, kCancelled};
    }
    // a guard ended the attempt: the turn is accepted with the text so far
    if (t.attempt->was_stopped()) co_return RunOutcome{std::string(), std::nullopt};
    if (timed_out->load()) {
      lg().warn("Chat generation timed out after 4h for session {}", t.ctx.session_id);
      error = "Generation timed out after 4 hours";
    }
    std::optional<std::chrono::milliseconds> delay;
    if (recover) delay = recover(*error);
    if (!delay) co_return RunOutcome{std::nullopt, error};
    if (delay->count() > 0) {
      // the user may stop the turn while it waits: that ends it now
      asio::steady_timer wait(ex, *delay);
      co_await runtime::until_cancelled(wait.async_wait(asio::use_awaitable), t.ctx.cancel);
    }
  }
}

asio::awaitable<RunOutcome> stages(Turn& t) {
  auto& state = *t.state;
  const std::string& sid = t.ctx.session_id;
  auto ex = co_await asio::this_coro::executor;

  // 1. the reply's row, stored with the user's message
  t.message_id = t.ctx.reply_message_id;
  // 2. compaction, what the run reads from the stores later (the API keys,
  // the approval policy) and the repository map: one trip to the blocking
  // pool for the four
  struct Reads {
    std::map<std::string, std::string> keys;
    orch::ApprovalPolicy policy = orch::ApprovalPolicy::acting;
    std::optional<std::string> project_id;
  };
  auto read_stores = [&] {
    if (const auto& compact = hooks().compact_history) compact(state, sid);
    Reads reads;
    // an API engine takes the key stored with the session's provider (the
    // active one, as agent runs do, unless the session chose another); the
    // environment is the fallback
    if (state.provider_config)
      reads.keys = agents::provider_api_key_env(*state.provider_config->read(), t.ctx.executor_type, t.ctx.provider_id);
    reads.project_id = project_at(state, t.ctx.project_path);
    reads.policy = approval_policy(state, reads.project_id);
    add_repo_map(state, t.ctx);
    return reads;
  };
  Reads reads = co_await runtime::spawn_blocking(std::move(read_stores));
  // 3. the provider's breaker
  t.provider = provider_display_name(t.ctx.executor_type);
  if (const auto& check = hooks().breaker_check) {
    if (auto wait = check(state, t.provider)) {
      RunOutcome o;
      o.circuit_open = true;
      o.error = fmt::format("Provider '{}' is temporarily unavailable. Retry after {}s.", t.provider, *wait);
      co_return o;
    }
  }
  // 4, 5. the prompt and the message
  std::string prompt = system_prompt(t.ctx);
  t.message = std::move(t.ctx.content);
  if (t.ctx.attachment_text) {
    auto job = t.ctx.attachment_text;
    std::optional<std::string> text;
    try {
      auto prepare = [job] { return job(); };
      text = co_await runtime::spawn_blocking(std::move(prepare));
    } catch (const std::exception&) {
    }
    if (text) t.message = *text + "\n\n" + t.message;
  }
  // 6, 7. the orchestrator and the turn's channels
  orch::OrchestratorServices services;
  services.state_db = state.state_db;
  for (auto& [name, key] : reads.keys) services.api_keys.insert_or_assign(name, std::move(key));
  // each snapshot before a file edit becomes a checkpoint of the session
  services.checkpoint_taken =
      [state = t.state, shared = t.shared,
       excluded = std::make_shared<std::atomic<bool>>(false)](const agent::checkpoints::TakenCheckpoint& taken) {
        const auto created = checkpoints_context::record_checkpoint(*state, taken);
        note_checkpoint(*shared, created.checkpoint_id, created.description, created.files_changed, taken.tool_name,
                        created.files_created.value_or(std::vector<std::string>{}));
        // the store lies inside the project: the user's repository passes it by
        // (once a turn: its checkpoints all lie in the one project)
        if (!excluded->exchange(true))
          (void)agent::autopilot_git::exclude_from_repository(taken.project_root, ".corvanta");
      };
  orch::ChatOrchestrator orchestrator(run_config(t.ctx, std::move(prompt)), std::move(services));
  orchestrator.run_state.session_id = sid;
  // the turn reads, writes and edits the project's files itself: each edit
  // is checkpointed first and waits for the user as the autonomy mode says;
  // commands and the front-end tools still go to sub-agents
  orchestrator.run_state.allow_file_writes = true;
  orchestrator.run_state.edits_files_itself = true;
  // the task tools write the daemon's task store; agents they ask for are
  // started by the spawn consumer, which outlives the turn until its
  // channel is empty
  orchestrator.run_state.task_store = state.task_store;
  // on the board of the session's project, as the tasks made there
  orchestrator.run_state.project_id = reads.project_id;
  orchestrator.task_store = state.task_store;
  auto [changelog_tx, changelog_rx] = runtime::make_unbounded_queue<persistence::ChangelogRecord>();
  // the task tools' entries (tasks created, changed, completed) and the CLI
  // road's sub-agent entries share the one channel
  orchestrator.run_state.changelog_sender = std::make_shared<orch::ChangelogSender>(orch::ChangelogSender{changelog_tx});
  orchestrator.changelog_sender = std::move(changelog_tx);
  asio::co_spawn(ex, persist_orchestrator_changelog(std::move(changelog_rx), t.state), asio::detached);
  auto [spawn_tx, spawn_rx] = runtime::make_unbounded_queue<std::string>();
  orchestrator.run_state.set_spawn_sender(std::move(spawn_tx));
  start_spawn_consumer(t.state, std::move(spawn_rx), sid, t.ctx.project_path, orchestrator.run_state.limits);
  // canvas mutations and workflow runs cross to the front end; a request
  // still pending when the turn ends can be answered afterwards
  connect_frontend_bridges(orchestrator.run_state, state, ex);
  // calls that need the user's approval ask the session's clients; the
  // call that waits is kept with the reply before the windows are asked, so
  // that a daemon killed once a window shows it still shows it (not
  // answered) after its restart
  auto save_asked = std::make_shared<AskedSaves>();
  connect_approvals(orchestrator.run_state, state, ex, sid, reads.policy,
                    [shared = t.shared, save_asked](const std::string& tool_name) -> asio::awaitable<void> {
                      note_approval_asked(*shared, tool_name);
                      co_await save_asked->save();
                    });

  t.shared->stop_run = [slot = t.attempt](const std::string& why) {
    lg().info("Stopping the run: {}", why);
    slot->stop();
  };
  auto [saves_tx, saves_rx] = runtime::make_unbounded_queue<ReplySave>();
  auto [done_tx, done_rx] = runtime::make_unbounded_queue<int>();
  ConsumerInputs inputs;
  inputs.session_id = sid;
  inputs.reply_id = t.reply_id;
  inputs.message_id = t.message_id;
  inputs.shared = t.shared;
  inputs.state = t.state.get();
  if (t.ctx.start_streamed_check) inputs.check_content = t.ctx.start_streamed_check();
  auto core = std::make_shared<ConsumerCore>(std::move(inputs));
  save_asked->open(core, saves_tx);
  orch::ProgressSender progress_tx(std::make_shared<TurnListener>(core, std::move(saves_tx)));
  asio::co_spawn(ex, consume(std::move(core), std::move(saves_rx), std::move(done_tx)), asio::detached);
  t.started = std::chrono::steady_clock::now();

  // 8. the run
  RunOutcome outcome;
  std::exception_ptr failure;
  try {
    auto attempts = run(t, orchestrator, progress_tx);
    outcome = co_await std::move(attempts);
  } catch (...) {
    failure = std::current_exception();
  }
  // 9. drain: the orchestrator's senders go with it, then the consumer ends
  { auto dropped = std::move(progress_tx); }
  orchestrator.changelog_sender.reset();
  orchestrator.run_state.changelog_sender.reset();
  orchestrator.run_state.spawn_sender.reset();
  orchestrator.run_state.canvas_sender.reset();
  orchestrator.run_state.workflow_sender.reset();
  orchestrator.run_state.approvals.reset();
  save_asked->close();  // its sender too holds the consumer open
  auto ended = done_rx.recv();
  co_await std::move(ended);
  if (failure) std::rethrow_exception(failure);
  if (outcome.reply && outcome.reply->empty()) outcome.reply = t.shared->released_text;
  co_return outcome;
}

// A turn that ends without an accepted reply has still paid for the model
// calls it made: what the provider reported is charged, and the turn's
// reservation given back after that.
void charge_reported_usage(Turn& t) {
  const std::uint64_t in = t.shared->reported_input_tokens.load(), out = t.shared->reported_output_tokens.load();
  if (in + out == 0 || t.state->turn_context == nullptr) return;
  TurnUsage usage;
  usage.session_id = t.ctx.session_id;
  usage.project_id = t.ctx.project_path.value_or("");
  usage.provider = t.provider;
  usage.model = turn_model(t);
  usage.input_tokens = in;
  usage.output_tokens = out;
  usage.is_kids = t.ctx.is_kids;
  usage.hold = std::move(t.ctx.budget_hold);
  // on the blocking pool already, with the turn's end
  try {
    account_chat_turn_now(t.state, std::move(usage));
  } catch (const std::exception& e) {
    lg().warn("Accounting of the turn in session {} failed: {}", t.ctx.session_id, e.what());
  }
}

// A reply's text as it is kept: with the daemon's secret values replaced,
// as its events had them, so that the history and what reads it later
// (search, memories) never hold a key the stream did not show.
std::string kept_text(const Turn& t, std::string text) {
  if (!t.state->redaction_values) return text;
  auto secrets = t.state->redaction_values->read();
  return redact_secrets(std::move(text), *secrets);
}

// The text a reply stores: all of it, or, when tool calls came, what came
// after the last (the calls keep the text before each).
std::string reply_text_after_calls(Turn& t, const std::string& whole) {
  std::lock_guard lock(t.shared->calls_mutex);
  return kept_text(t, t.shared->tool_calls.empty() ? whole : t.shared->text_after_calls);
}

// Keeps the turn's tool calls with its reply, once the reply is stored.
void store_tool_calls(Turn& t) {
  if (!t.state->state_db) return;
  {
    std::lock_guard lock(t.shared->calls_mutex);
    if (t.shared->tool_calls.empty()) return;
  }
  try {
    t.state->state_db->set_chat_message_tool_calls(t.ctx.session_id, t.message_id, tool_calls_json(*t.shared));
  } catch (const std::exception& e) {
    lg().warn("Failed to keep the tool calls of the reply in session {}: {}", t.ctx.session_id, e.what());
  }
}

void finish_error(Turn& t, const std::string& error) {
  auto& state = *t.state;
  const std::string& sid = t.ctx.session_id;
  lg().warn("ChatOrchestrator error (final): {}", error);
  charge_reported_usage(t);
  record_handover(t, false, error);
  // the user's stop and the turn's time limit say nothing about the provider
  if (const auto& verdict = hooks().breaker_result; verdict && counts_against_provider(error))
    verdict(state, t.provider, false);
  std::string lower = error;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool credits = lower.find("insufficient credits") != std::string::npos ||
                       lower.find("402") != std::string::npos ||
                       (lower.find("credit") != std::string::npos && lower.find("balance") != std::string::npos);
  const std::string shown = credits ? "You've run out of credits. Top up to continue using AI models. Visit Settings > "
                                      "Billing to add credits."
                                    : "Error: " + error;
  if (state.state_db) {
    // the text that streamed before the error stays with the reply (the
    // text before each tool call is kept with the call)
    try {
      state.state_db->finalize_partial_message(sid, t.message_id, reply_text_after_calls(t, t.shared->released_text));
    } catch (const std::exception& e) {
      lg().warn("Failed to complete assistant message: {}", e.what());
    }
    try {
      state.state_db->append_chat_message(row(sid, "system", shown, false));
    } catch (const std::exception&) {
    }
  }
  publish(state, WsEvent{{EventKind::ChatError, classify_chat_error(sid, error)}});
  complete(t);
}

void finish_reply(Turn& t, const std::string& whole) {
  auto& state = *t.state;
  const std::string reply = kept_text(t, whole);
  const std::string& sid = t.ctx.session_id;
  bool own_block = false;
  if (!t.shared->response_filtered && t.ctx.check_content) own_block = t.ctx.check_content(reply).has_value();
  if (t.shared->response_filtered || own_block) {
    lg().info("Content filter blocked AI response in session {}", sid);
    charge_reported_usage(t);
    try {
      if (state.state_db) state.state_db->finalize_partial_message(sid, t.message_id, kRefusal);
    } catch (const std::exception&) {
    }
    if (own_block) {
      publish(state, WsEvent{{EventKind::ChatResponseFiltered,
                              protocol::SessionIdReasonData{sid, "Response blocked by safety filter"}}});
    }
    complete(t);
    return;
  }
  record_handover(t, true, "");
  if (const auto& verdict = hooks().breaker_result) verdict(state, t.provider, true);
  const auto input_tokens = static_cast<std::uint32_t>(t.message.size() / 4);
  const auto output_tokens = static_cast<std::uint32_t>(reply.size() / 4);
  if (state.state_db) {
    // the reply and its counts in one commit
    try {
      state.state_db->finalize_reply(sid, t.message_id, reply, static_cast<std::int32_t>(input_tokens),
                                     static_cast<std::int32_t>(output_tokens));
    } catch (const std::exception& e) {
      lg().warn("Failed to complete assistant message: {}", e.what());
    }
  }
  complete(t);
  if (const auto& after = hooks().after_accepted) {
    const auto reported_in = t.shared->reported_input_tokens.load(),
               reported_out = t.shared->reported_output_tokens.load();
    const bool reported = reported_in + reported_out > 0;
    after(t.state, AcceptedTurn{sid, t.reply_id, t.message_id, std::move(t.message), reply,
                                reported ? static_cast<std::uint32_t>(reported_in) : input_tokens,
                                reported ? static_cast<std::uint32_t>(reported_out) : output_tokens, t.provider,
                                turn_model(t), t.ctx.is_kids, std::move(t.ctx.budget_hold), t.ctx.project_path});
  }
}

asio::awaitable<void> run_chat_turn(ChatTurnContext ctx) {
  Turn t;
  t.ctx = std::move(ctx);
  t.state = t.ctx.state;
  RunOutcome outcome;
  try {
    outcome = co_await stages(t);
  } catch (const std::exception& e) {
    outcome = RunOutcome{std::nullopt, std::string(e.what())};
  } catch (...) {
    outcome = RunOutcome{std::nullopt, std::string("chat turn failed")};
  }
  auto finish = [&] {
    try {
      if (outcome.circuit_open) {
        // the reply's placeholder is closed as a failed turn closes it, so
        // history does not show it streaming until the next start
        if (t.state->state_db) {
          try {
            t.state->state_db->finalize_partial_message(t.ctx.session_id, t.message_id, "");
            t.state->state_db->append_chat_message(row(t.ctx.session_id, "system", "Error: " + *outcome.error, false));
          } catch (const std::exception& e) {
            lg().warn("Failed to close the reply refused by the breaker: {}", e.what());
          }
        }
        publish(*t.state, WsEvent{{EventKind::ChatError, classify_chat_error(t.ctx.session_id, *outcome.error)}});
        complete(t);
      } else if (outcome.error) {
        store_tool_calls(t);
        finish_error(t, *outcome.error);
      } else {
        store_tool_calls(t);
        finish_reply(t, outcome.reply.value_or(""));
      }
    } catch (const std::exception& e) {
      lg().warn("Chat turn of session {} ended badly: {}", t.ctx.session_id, e.what());
      complete(t);
    }
  };
  co_await runtime::spawn_blocking(std::move(finish));
  // only now, with the reply and any error line stored: whoever waits for
  // the session's turns to end (a resend cutting the history) must find no
  // write of this turn still to come
  if (t.state->active_generations) t.state->active_generations->remove(t.ctx.session_id, t.ctx.generation_id);
}

}  // namespace

void start_chat_turn(ChatTurnContext context) {
  asio::io_context& io = *context.state->turn_context;
  // The turn and the tasks it starts (its consumer, its channels' readers)
  // share one strand: what one of them starts or wakes while it runs is
  // queued behind it on the same thread, where on the bare context each
  // start woke an idle worker thread only for it to park again.
  asio::co_spawn(asio::make_strand(io), run_chat_turn(std::move(context)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg().warn("Chat turn task failed: {}", ex.what());
    }
  });
}

}  // namespace corvanta::daemon::handlers::chat
