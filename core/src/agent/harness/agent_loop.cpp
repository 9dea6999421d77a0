#include "corvanta/agent/harness/agent_loop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "corvanta/agent/executors/executor.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/semaphore.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::harness {

namespace asio = boost::asio;

namespace {

std::string stop_reason_text(const CompletionStopReason& stop) {
  using K = CompletionStopReason::Kind;
  switch (stop.kind) {
    case K::EndTurn: return "stop reason: end_turn";
    case K::ToolUse: return "stop reason: tool_use";
    case K::MaxTokens: return "stop reason: max_tokens";
    case K::Other: return "stop reason: " + stop.other;
  }
  return {};
}

spdlog::logger& lg() { return log::logger("corvanta_core::agent::harness::agent_loop"); }

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The call's input as the progress events show it: compact, keys sorted.
std::string input_json(const json::Value& input) {
  std::string out;
  json::Writer(out).any(input);
  return out;
}

bool is_operation_aborted(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

// Reports progress when the run has a listener; never waits.
struct Progress {
  const std::optional<ProgressSink>* sender;
  void operator()(AgentProgressEvent event) const {
    if (*sender) (void)(*sender)->send(std::move(event));
  }
};

// What one call of an answer gives back before its result is stored: the
// handler's outcome, or an error result when its arguments never parsed.
asio::awaitable<ToolOutcome> call_handler(ToolHandler& handler, const ToolCall& call, BeforeRun before_run = {}) {
  // Running a tool on arguments the model never managed to send would act
  // on an empty map; the model gets to correct itself instead.
  if (call.input_error) co_return ToolOutput{"", *call.input_error, false};
  if (before_run) co_return co_await handler.execute_changing(ToolInvocation::from_call(call), std::move(before_run));
  co_return co_await handler.execute(ToolInvocation::from_call(call));
}

// Takes the snapshot on the blocking pool; the refusal the model reads when
// it failed. (The hook and the request are the frame's own copies.)
asio::awaitable<std::optional<std::string>> take_snapshot(CheckpointHook hook, CheckpointRequest request) {
  // A named job, not a lambda in the co_await expression: g++ 12 destroys
  // such a temporary's captures twice.
  auto job = [hook, request] { hook(request); };
  try {
    co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (is_operation_aborted(e)) throw;
    lg().warn("Checkpoint snapshot failed, {} not run: {}", request.tool_name, e.what());
    co_return fmt::format("{} was not run: its checkpoint could not be taken: {}", request.tool_name, e.what());
  }
  co_return std::nullopt;
}

// How one concurrent call ended.
struct TaskEnd {
  // A handler's other errors are already results.
  enum class Kind : std::uint8_t { Result, Aborted, Crashed };
  Kind kind = Kind::Result;
  ToolCallResult result;
  std::string message;  // Aborted, Crashed
};

struct TaskShared {
  std::shared_ptr<runtime::Semaphore> permits;
  std::optional<ProgressSink> progress;
  std::string provider_name;
  std::uint32_t iteration = 0;
};

// One read-only call on its own copy of the handler. Holds a permit while
// it runs; the loop never closes the semaphore.
asio::awaitable<TaskEnd> tool_task_body(ToolCall call, std::unique_ptr<ToolHandler> handler,
                                        std::shared_ptr<const TaskShared> shared) {
  auto permit = co_await shared->permits->acquire();
  Progress emit{&shared->progress};
  std::string input = input_json(call.input);
  emit(progress::ToolCallStarted{call.name, call.id, input, shared->provider_name, shared->iteration});
  auto start = Clock::now();
  ToolOutcome outcome = co_await call_handler(*handler, call);
  if (!outcome.ok()) {
    if (is_aborted(outcome.error())) co_return TaskEnd{TaskEnd::Kind::Aborted, {}, outcome.error()};
    outcome = ToolOutput{"", outcome.error(), false};
  }
  const ToolOutput& out = outcome.output();
  emit(progress::ToolCallCompleted{call.name, call.id, result_preview(out.model_text()), std::move(input),
                                   shared->provider_name, ms_since(start), shared->iteration, out.success, out.approval});
  co_return TaskEnd{TaskEnd::Kind::Result, out.to_result(call.id), {}};
}

// Runs the body against the phase's token and reports exactly one TaskEnd,
// whatever happens, so that the loop can count them.
asio::awaitable<void> tool_task(ToolCall call, std::unique_ptr<ToolHandler> handler,
                                std::shared_ptr<const TaskShared> shared, runtime::CancellationToken phase,
                                runtime::UnboundedSender<TaskEnd> done) {
  TaskEnd end;
  try {
    auto got = co_await runtime::until_cancelled(tool_task_body(std::move(call), std::move(handler), shared), phase);
    if (got)
      end = std::move(*got);
    else
      end = {TaskEnd::Kind::Crashed, {}, "task cancelled"};
  } catch (const std::exception& e) {
    end = {TaskEnd::Kind::Crashed, {}, e.what()};
  } catch (...) {
    end = {TaskEnd::Kind::Crashed, {}, "unknown exception"};
  }
  (void)done.send(std::move(end));
}

// Cancels the tool tasks of a phase when the phase is left by any path: an
// abort, or the run's own coroutine being cancelled.
struct PhaseGuard {
  runtime::CancellationToken token;
  ~PhaseGuard() { token.cancel(); }
};

}  // namespace

asio::awaitable<ToolOutcome> ToolHandler::execute_changing(ToolInvocation invocation, BeforeRun before_run) {
  if (auto refusal = co_await before_run()) co_return ToolOutput{"", std::move(*refusal), false};
  co_return co_await execute(std::move(invocation));
}

std::optional<std::string> written_file_path(const ToolInvocation& call) {
  for (const char* key : {"file_path", "path"}) {
    auto it = call.arguments.find(key);
    if (it != call.arguments.end() && it->second.is_string()) return it->second.as_string();
  }
  return std::nullopt;
}

std::vector<std::string> snapshot_files(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  constexpr std::size_t kMaxFiles = 5000;
  constexpr std::uintmax_t kMaxBytes = 256u << 20;
  std::vector<std::string> out;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot list the project's files: {}", ec.message()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error(fmt::format("cannot list the project's files: {}", ec.message()));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    const fs::path rel = it->path().lexically_relative(root);
    if (fs::is_directory(st)) {
      // git's data and the daemon's own (the checkpoint store among them)
      if (rel == ".git" || rel == ".corvanta") it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    bytes += it->file_size(ec);
    if (out.size() == kMaxFiles || bytes > kMaxBytes)
      throw std::runtime_error(
          fmt::format("the project holds more than {} files or {} MiB to keep", kMaxFiles, kMaxBytes >> 20));
    out.push_back(rel.generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_read_only_tool(std::string_view name) {
  // the tools the loop's dispatcher runs whose rows only read
  const tool_table::Row* row = tool_table::find_on(tool_table::road::orchestrator, name);
  return row && !row->prefix && tool_table::reads_only(*row);
}

AgentLoop::AgentLoop(std::shared_ptr<const ModelProvider> provider, std::unique_ptr<ToolHandler> handler,
                     Conversation conversation, AgentLoopConfig config, CheckpointHook checkpoint)
    : provider_(std::move(provider)),
      handler_(std::move(handler)),
      conversation_(std::move(conversation)),
      config_(std::move(config)),
      checkpoint_(std::move(checkpoint)) {}

AgentLoop::~AgentLoop() = default;

// The state of one run and its steps.
struct AgentLoop::Run {
  AgentLoop& loop;
  Progress emit{&loop.config_.progress};
  std::uint32_t iteration = 0;  // 1-based in events and logs

  // Steps that may end the run give back its error.
  using Failure = std::optional<std::string>;

  asio::awaitable<Failure> wait_while_paused() {
    auto& pause = loop.config_.pause;
    if (!pause) co_return std::nullopt;
    while (pause->borrow_and_update()) {
      bool changed;
      if (loop.config_.cancel) {
        auto got = co_await runtime::until_cancelled(pause->changed(), *loop.config_.cancel);
        if (!got) co_return std::string(agent_loop_aborted_code);
        changed = *got;
      } else {
        changed = co_await pause->changed();
      }
      // Nobody can resume the run any more: go on as if it were not paused.
      if (!changed) break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> compact_if_full() {
    auto plan = plan_compaction(loop.conversation_);
    if (!plan) co_return;
    std::uint64_t tokens_before = loop.conversation_.total_tokens();
    std::string request = summary_request_text(plan->pairs);
    lg().info("Memory compaction triggered at {:.0f}% usage ({} messages to compact)", plan->usage_ratio * 100,
              plan->pairs.size());
    Conversation summary_conversation(summary_context_tokens);
    summary_conversation.push(user_text_message(std::move(request)));
    summary_conversation.trim_to_budget();
    // Not raced against the run's token: a compaction is short, and the
    // head of the next iteration looks at the token anyway.
    static const std::vector<ToolSpec> no_tools;
    runtime::CancellationToken never;
    CompletionOutcome outcome = co_await loop.provider_->complete(summary_conversation, no_tools, never);
    if (!outcome.ok()) {
      lg().warn("Memory compaction failed (non-fatal, continuing): {}", outcome.error());
      co_return;
    }
    const CompletionResponse& answer = outcome.response();
    loop.conversation_ = compact_conversation(loop.conversation_, answer.text);
    add_usage(answer.usage);
    std::uint64_t tokens_after = loop.conversation_.total_tokens();
    lg().info("Memory compacted: {} tokens \xE2\x86\x92 {} tokens ({} messages summarized)", tokens_before,
              tokens_after, plan->pairs.size());
    emit(progress::MemoryCompacted{plan->pairs.size(), tokens_before, tokens_after});
  }

  void add_usage(const std::optional<CompletionUsage>& usage) {
    if (!usage) return;
    loop.input_tokens_total_ += usage->input_tokens;
    loop.output_tokens_total_ += usage->output_tokens;
  }

  // The model call, raced against the run's token when it has one. A
  // provider whose call ends by itself when the token fires is awaited
  // directly: its failure after the token fired is the run's abort, as the
  // race would have made it.
  asio::awaitable<std::optional<CompletionOutcome>> call_model() {
    auto& cancel = loop.config_.cancel;
    if (!cancel) {
      runtime::CancellationToken never;
      co_return co_await loop.provider_->complete(loop.conversation_, loop.config_.tools, never);
    }
    if (loop.provider_->ends_when_cancelled()) {
      CompletionOutcome outcome = co_await loop.provider_->complete(loop.conversation_, loop.config_.tools, *cancel);
      if (!outcome.ok() && cancel->is_cancelled()) co_return std::nullopt;
      co_return std::move(outcome);
    }
    co_return co_await runtime::until_cancelled(
        loop.provider_->complete(loop.conversation_, loop.config_.tools, *cancel), *cancel);
  }

  // The snapshot of the file a write_file or edit_file call changes, as the
  // step the handler runs once the call may run (after the user's yes):
  // nothing when the loop keeps no checkpoints or the call changes no file.
  // A snapshot that fails keeps the call from running: no change without
  // its checkpoint.
  BeforeRun snapshot(const ToolCall& call) {
    if (!loop.checkpoint_) return {};
    // by the call's row: what it writes itself, or through what it runs
    const tool_table::Row* row = tool_table::find_on(tool_table::road::orchestrator, call.name);
    if (!row || !tool_table::reaches_any(*row, tool_table::bit(tool_table::Does::write_files))) return {};
    CheckpointRequest request;
    request.session_id = loop.config_.session_id.value_or("unknown");
    request.tag = fmt::format("cp-{}-{}", request.session_id, call.id);
    request.tool_call_id = call.id;
    request.tool_name = call.name;
    if (row->script_host) {
      request.every_file = true;
    } else if (auto path = written_file_path(ToolInvocation::from_call(call))) {
      // the path the arm writes, read by its own rule; none: the arm refuses
      request.files.push_back(std::move(*path));
    }
    if (request.files.empty() && !request.every_file) return {};
    return [hook = loop.checkpoint_, request = std::move(request)] { return take_snapshot(hook, request); };
  }

  // The read-only calls of an answer, side by side. Their results in the
  // order they finished, then an error result for each call that gave none.
  asio::awaitable<Failure> run_concurrent(const std::vector<const ToolCall*>& calls,
                                          std::vector<ToolCallResult>& results) {
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<TaskShared>();
    shared->permits = std::make_shared<runtime::Semaphore>(max_concurrent_tool_calls);
    shared->progress = loop.config_.progress;
    shared->provider_name = loop.provider_->name();
    shared->iteration = iteration;
    PhaseGuard phase;
    auto [tx, done_rx] = runtime::make_unbounded_queue<TaskEnd>();
    {
      // Only the tasks keep senders: a task that never ran then closes the
      // queue instead of leaving the loop waiting.
      auto done_tx = std::move(tx);
      for (const ToolCall* call : calls)
        asio::co_spawn(ex, tool_task(*call, loop.handler_->clone(), shared, phase.token, done_tx), asio::detached);
    }
    std::size_t first = results.size();
    for (std::size_t n = 0; n < calls.size(); ++n) {
      auto end = co_await done_rx.recv();
      if (!end) break;
      switch (end->kind) {
        case TaskEnd::Kind::Result: results.push_back(std::move(end->result)); break;
        case TaskEnd::Kind::Aborted: co_return std::move(end->message);
        case TaskEnd::Kind::Crashed: lg().warn("Concurrent tool task panicked: {}", end->message); break;
      }
    }
    for (const ToolCall* call : calls) {
      bool answered = std::any_of(results.begin() + static_cast<std::ptrdiff_t>(first), results.end(),
                                  [&](const ToolCallResult& r) { return r.tool_use_id == call->id; });
      if (answered) continue;
      lg().warn("Injecting error result for missing tool_id: {}", call->id);
      results.push_back({call->id, std::string(tool_task_panicked_text), true});
    }
    co_return std::nullopt;
  }

  // One call that changes things, on the loop's own handler.
  asio::awaitable<Failure> run_sequential(const ToolCall& call, std::vector<ToolCallResult>& results) {
    std::string provider_name = loop.provider_->name();
    std::string input = input_json(call.input);
    emit(progress::ToolCallStarted{call.name, call.id, input, provider_name, iteration});
    auto start = Clock::now();
    std::optional<ToolOutcome> outcome;
    try {
      outcome = co_await call_handler(*loop.handler_, call, snapshot(call));
    } catch (const std::exception& e) {
      if (is_operation_aborted(e)) throw;
      lg().warn("Tool call {} panicked: {}", call.id, e.what());
      outcome = ToolOutput{"", std::string(tool_task_panicked_text), false};
    }
    if (!outcome->ok()) {
      if (is_aborted(outcome->error())) co_return outcome->error();
      outcome = ToolOutput{"", outcome->error(), false};
    }
    const ToolOutput& out = outcome->output();
    emit(progress::ToolCallCompleted{call.name, call.id, result_preview(out.model_text()), std::move(input),
                                     provider_name, ms_since(start), iteration, out.success, out.approval});
    results.push_back(out.to_result(call.id));
    co_return std::nullopt;
  }

  asio::awaitable<Failure> run_tools(const std::vector<ToolCall>& calls, std::uint32_t i) {
    std::vector<const ToolCall*> read_only, sequential;
    for (const ToolCall& call : calls) (is_read_only_tool(call.name) ? read_only : sequential).push_back(&call);
    std::vector<ToolCallResult> results;
    if (!read_only.empty())
      if (auto failed = co_await run_concurrent(read_only, results)) co_return failed;
    for (const ToolCall* call : sequential)
      if (auto failed = co_await run_sequential(*call, results)) co_return failed;

    NudgeCounters& counters = loop.nudges_;
    auto count = static_cast<std::uint32_t>(calls.size());
    counters.tool_calls_total += count;
    counters.tool_calls_for_skill += count;
    if (!results.empty()) {
      std::string& last = results.back().content;
      if (auto level = append_budget_pressure_note(last, i, loop.config_.max_iterations, loop.config_.budget_pressure)) {
        std::uint64_t used = std::uint64_t{i} + 1;
        auto remaining =
            static_cast<std::uint32_t>(used >= loop.config_.max_iterations ? 0 : loop.config_.max_iterations - used);
        emit(progress::BudgetPressure{level_name(*level), remaining});
      }
      for (NudgeKind kind : decide_nudges(counters, loop.config_.nudges)) {
        last += nudge_text(kind);
        emit(progress::NudgeInjected{nudge_name(kind), counters.tool_calls_total});
      }
    }
    loop.conversation_.push_tool_messages(std::move(results));
    co_return std::nullopt;
  }

  asio::awaitable<AgentRunOutcome> run(std::string message) {
    auto run_start = Clock::now();
    const std::uint64_t message_length = message.size();
    loop.conversation_.push(user_text_message(std::move(message)));
    loop.conversation_.trim_to_budget();
    // The answer so far: the last answer's text, after the texts of the
    // answers cut off by the output limit right before it.
    std::string final_text;
    std::string cut_off_before;
    std::uint32_t continuations = 0;
    // whether any answer of the run said something or called a tool
    bool answered = false;
    std::optional<CompletionStopReason> last_stop;
    const std::uint32_t limit = loop.config_.max_iterations;

    for (std::uint32_t i = 0; i < limit; ++i) {
      iteration = i + 1;
      if (loop.config_.cancel && loop.config_.cancel->is_cancelled())
        co_return AgentRunOutcome::failure(std::string(agent_loop_aborted_code));
      if (auto failed = co_await wait_while_paused()) co_return AgentRunOutcome::failure(std::move(*failed));

      co_await compact_if_full();

      emit(progress::IterationStarted{iteration, limit});
      emit(progress::ModelRequestStarted{message_length, iteration});
      auto call_start = Clock::now();
      std::optional<CompletionOutcome> outcome = co_await call_model();
      if (!outcome) co_return AgentRunOutcome::failure(std::string(agent_loop_aborted_code));
      if (!outcome->ok())
        co_return AgentRunOutcome::failure(fmt::format("Model completion failed: {}", outcome->error()));
      CompletionResponse& answer = outcome->response();
      std::uint64_t took = ms_since(call_start);
      add_usage(answer.usage);
      if (!answer.text.empty()) emit(progress::AssistantText{answer.text, iteration});
      emit(progress::ModelResponded{answer.text.size(), took, iteration});

      using K = CompletionStopReason::Kind;
      const bool cut_off = answer.stop_reason.kind == K::MaxTokens;
      // A cut-off answer's tool calls are never run, and a request whose
      // tool_use has no result right after it is refused: keep its text only.
      static const std::vector<ToolCall> no_calls;
      ConversationMessage reply = assistant_message(answer.text, cut_off ? no_calls : answer.tool_uses);
      if (!(cut_off && reply.content.empty())) {
        loop.conversation_.push(std::move(reply));
        loop.conversation_.trim_to_budget();
      }
      final_text = cut_off_before + answer.text;
      cut_off_before = cut_off ? final_text : std::string();
      answered = answered || !answer.text.empty() || !answer.tool_uses.empty();
      last_stop = answer.stop_reason;

      switch (answer.stop_reason.kind) {
        case K::EndTurn:
          loop.nudges_.tool_calls_for_skill = 0;
          loop.nudges_.skill_nudged = false;
          lg().info("AgentLoop completed after {} iterations (EndTurn)", iteration);
          co_return finish(run_start, std::move(final_text), answered, last_stop);
        case K::ToolUse:
          if (auto failed = co_await run_tools(answer.tool_uses, i))
            co_return AgentRunOutcome::failure(std::move(*failed));
          break;
        case K::MaxTokens:
          if (continuations < max_continuations) {
            ++continuations;
            lg().info("MaxTokens hit, auto-continuing (attempt {}/{})", continuations, max_continuations);
            loop.conversation_.push(user_text_message(std::string(continuation_prompt)));
            loop.conversation_.trim_to_budget();
            break;
          }
          lg().warn("AgentLoop stopped: max_tokens after {} continuation retries at iteration {}", max_continuations,
                    iteration);
          co_return finish(run_start, std::move(final_text), answered, last_stop);
        case K::Other:
          lg().warn("AgentLoop: unexpected stop reason: {}", answer.stop_reason.other);
          co_return finish(run_start, std::move(final_text), answered, last_stop);
      }
    }
    co_return finish(run_start, std::move(final_text), answered, last_stop);
  }

  // A run whose answers said nothing and called nothing has no reply: that
  // is the model's failure, told with its stop reason, never an empty reply.
  AgentRunOutcome finish(Clock::time_point run_start, std::string final_text, bool answered,
                         const std::optional<CompletionStopReason>& stop) {
    if (!answered && stop) {
      return AgentRunOutcome::failure(fmt::format(
          "Model completion failed: {}", executors::no_content(loop.provider_->name(), stop_reason_text(*stop)).what()));
    }
    emit(progress::LoopFinished{ms_since(run_start), loop.config_.max_iterations});
    emit(progress::UsageReported{std::nullopt, static_cast<std::uint32_t>(loop.input_tokens_total_),
                                 static_cast<std::uint32_t>(loop.output_tokens_total_)});
    return AgentRunOutcome::success(std::move(final_text));
  }
};

asio::awaitable<AgentRunOutcome> AgentLoop::run(std::string message) {
  Run r{*this};
  AgentRunOutcome outcome = co_await r.run(std::move(message));
  // a run that fails or is cut after model calls has still used them: its
  // owner charges what they reported
  if (!outcome.ok() && (input_tokens_total_ > 0 || output_tokens_total_ > 0))
    r.emit(progress::UsageReported{std::nullopt, static_cast<std::uint32_t>(input_tokens_total_),
                                   static_cast<std::uint32_t>(output_tokens_total_)});
  co_return outcome;
}

}  // namespace corvanta::agent::harness
