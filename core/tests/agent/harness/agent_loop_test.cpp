// The agent loop driven by a scripted model and a recording tool handler on
// a real multi-threaded runtime: tool phases, events, budget notes, nudges,
// compaction, cut-off answers, cancellation and pause.

#include "corvanta/agent/harness/agent_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/watch.h"

namespace corvanta::agent::harness {
namespace {

namespace asio = boost::asio;
using K = CompletionStopReason::Kind;

// With no input given, the call carries an empty JSON object. Tests that need unreadable arguments
// set input_error on the result afterwards.
ToolCall call(std::string id, std::string name, json::Value input = json::Object{}) {
  return {std::move(id), std::move(name), std::move(input), std::nullopt};
}

// Usage stays absent unless a test passes one, so the token totals a test checks come from the
// steps that name their own counts.
CompletionResponse answer(std::string text, K stop, std::vector<ToolCall> calls = {},
                          std::optional<CompletionUsage> usage = std::nullopt) {
  CompletionResponse r;
  r.text = std::move(text);
  r.stop_reason = CompletionStopReason::of(stop);
  r.tool_uses = std::move(calls);
  r.usage = usage;
  return r;
}

// One step of the model's script.
struct Step {
  // The default constructor serves failure() and hanging(), which fill in a single field. The
  // converting one is deliberately not explicit, so a script can list plain answers where steps
  // are expected.
  Step() = default;
  Step(CompletionResponse r) : response(std::move(r)) {}
  // complete() turns this message into a failed CompletionOutcome; the response stays default and
  // is not looked at.
  static Step failure(std::string message) {
    Step s;
    s.error = std::move(message);
    return s;
  }
  // The call never answers and ignores its token.
  static Step hanging() {
    Step s;
    s.hang = true;
    return s;
  }
  CompletionResponse response;
  std::optional<std::string> error;  // the call fails with this
  // Tested before error, and both before response, so a hanging step never gets as far as an
  // answer.
  bool hang = false;
};

// Answers from a script, in order, and keeps a copy of every request.
class ScriptedModel final : public ModelProvider {
 public:
  // The vector is copied into a deque because complete() takes steps off the front.
  explicit ScriptedModel(std::vector<Step> script) : script_(script.begin(), script.end()) {}
  std::string name() const override { return "scripted"; }
  ExecutorType provider_type() const override { return ExecutorType::AnthropicApi; }
  std::string model() const override { return "script-1"; }
  ModelCapabilities capabilities() const override { return {200'000}; }
  bool is_available() const override { return true; }
  // The method is const in the interface, so all it changes is mutable. The token parameter has no
  // name because this model ignores cancellation on purpose.
  asio::awaitable<CompletionOutcome> complete(const Conversation& conversation, const std::vector<ToolSpec>& tools,
                                              runtime::CancellationToken) const override {
    // The step is moved out into this local so that nothing below the locked block touches the
    // shared script.
    Step step;
    {
      // The lock ends with this block, before any co_await. A suspended coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      // Recorded before the step is looked at, so calls that fail or hang count as requests too.
      requests_.push_back({conversation, tools.size()});
      // A call beyond the script gets a normal final answer instead of blocking. A loop that asks
      // too often therefore ends, and shows up in the request count or the final text.
      if (script_.empty()) {
        step.response = answer("script ended", K::EndTurn);
      } else {
        step = std::move(script_.front());
        script_.pop_front();
      }
      // Runs with mutex_ held, so the callback must not call requests(), which would lock the same
      // mutex again. The first call passes 1, as its request is already stored.
      if (before_answer_) before_answer_(requests_.size());
    }
    if (step.hang) {
      // Tells the test that the call is in flight. A promise can be fulfilled once, so a script
      // may hold a single hanging step.
      hanging_.set_value();
      // A model that never answers and does not look at the run's token:
      // only the loop's own race can end this call.
      runtime::CancellationToken never;
      co_await never.cancelled();
    }
    // Failure comes back as a value, not as an exception.
    if (step.error) co_return CompletionOutcome::failure(*step.error);
    co_return step.response;
  }

  // A copy of the conversation as it stood at the call, so later messages do not alter it.
  // tool_count tells a summary call, which offers no tools, from an ordinary one.
  struct Request {
    Conversation conversation;
    std::size_t tool_count;
  };
  // Returns a copy, so callers keep it in a local before taking references into it.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The future can be taken once per model.
  std::future<void> hanging() { return hanging_.get_future(); }
  // Runs at the start of every call with the number of requests so far.
  void before_answer(std::function<void(std::size_t)> fn) { before_answer_ = std::move(fn); }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Step> script_;
  mutable std::vector<Request> requests_;
  mutable std::promise<void> hanging_;
  std::function<void(std::size_t)> before_answer_;
};

// Shared by a handler and its copies.
struct HandlerLog {
  // Guards events and context_seen, which parallel calls write. on_call and meet are not covered:
  // tests set them before the run and leave them alone while it lasts.
  std::mutex mutex;
  std::vector<std::string> events;  // "start:<id>", "end:<id>"
  // The size of the handler's own task list as each call found it.
  std::map<std::string, std::size_t> context_seen;
  // When empty, a call succeeds with the text "out:<id>".
  std::function<ToolOutcome(const ToolInvocation&)> on_call;
  // Read-only calls wait until this many of them have arrived together.
  int meet = 0;
  // Counts the read-only calls that have arrived; a watch lets those already waiting wake up when
  // the number changes.
  runtime::WatchSender<int> arrived = runtime::make_watch(0).first;

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Copying a handler copies the log pointer and the task list. Clones thus report into one log,
// while what a clone adds to its tasks stays invisible to the original; context_seen makes that
// visible.
class RecordingHandler final : public ToolHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<HandlerLog> log) : log_(std::move(log)) {}
  // The invocation is taken by value so that it lives in the coroutine frame and stays valid
  // across the wait below.
  asio::awaitable<ToolOutcome> execute(ToolInvocation inv) override {
    log_->add("start:" + inv.id);
    {
      std::lock_guard lock(log_->mutex);
      // Taken before this call adds itself, so a fresh copy shows 0, and a list shared with an
      // earlier call would show at least 1.
      log_->context_seen[inv.id] = tasks_.size();
    }
    tasks_.push_back(inv.id);
    // A meeting point that proves parallel running: with meet at 2, a loop that ran the calls one
    // after the other would leave the first waiting for good, and the test would not end.
    if (log_->meet > 0 && is_read_only_tool(inv.name)) {
      log_->arrived.send_modify([](int& n) { return ++n, true; });
      // The wait below checks the value first, so the last call to arrive finds the count already
      // reached and goes straight on.
      auto rx = log_->arrived.subscribe();
      while (rx.borrow() < log_->meet) co_await rx.changed();
    }
    // on_call may throw. The exception then leaves the coroutine and no "end:" event is logged.
    ToolOutcome out = log_->on_call ? log_->on_call(inv) : ToolOutcome(ToolOutput{"out:" + inv.id, std::nullopt, true});
    log_->add("end:" + inv.id);
    co_return out;
  }
  // Uses the implicit copy constructor, which is what shares the log and duplicates the tasks.
  std::unique_ptr<ToolHandler> clone() const override { return std::make_unique<RecordingHandler>(*this); }

 private:
  std::shared_ptr<HandlerLog> log_;
  std::vector<std::string> tasks_;  // stands for the context's task list: copied, never shared
};

// Each tool_use of an assistant message is answered by a tool result in
// the messages right after it, before anything else.
void expect_every_tool_use_answered(const Conversation& c) {
  const auto& m = c.messages;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i].role != MessageRole::Assistant) continue;
    // Multisets compare ids regardless of order, since parallel calls finish in any order, yet
    // still notice an id that was answered twice.
    std::multiset<std::string> uses, results;
    for (const auto& b : m[i].content)
      if (b.kind == MessageContent::Kind::ToolUse) uses.insert(b.id);
    // Stops at the first message that is not a tool result, so an answer placed after a user
    // message does not count. An assistant message without tool calls must have no results behind
    // it.
    for (std::size_t j = i + 1; j < m.size() && m[j].role == MessageRole::Tool; ++j)
      for (const auto& b : m[j].content) results.insert(b.id);
    EXPECT_EQ(uses, results) << "message " << i;
  }
}

// Gives each test its own runtime, log and progress queue. Members are destroyed in reverse order
// of declaration, so loop_ goes before the queue and the log, and the runtime goes last.
class AgentLoopRun : public ::testing::Test {
 protected:
  // Four threads let read-only calls and progress events really overlap, which is why the model
  // and the log lock their state.
  AgentLoopRun() : rt_(4) { rt_.start(); }

  struct Result {
    AgentRunOutcome outcome;
    std::vector<AgentProgressEvent> events;
  };

  // The config's progress is wired to a queue drained after the run.
  AgentLoopConfig config(std::uint32_t max_iterations = 25) {
    AgentLoopConfig c;
    // A single tool is offered, yet the scripts also call bash, grep and others; the tests expect
    // those calls to reach the handler all the same.
    c.tools = {ToolSpec{"read_file", "Reads a file", {}, std::nullopt}};
    c.max_iterations = max_iterations;
    c.progress = progress_tx_;
    return c;
  }

  // Runs a whole conversation turn and blocks until it ends. A test that must act during the run,
  // such as by cancelling it, builds its own AgentLoop instead.
  Result run(std::shared_ptr<ScriptedModel> model, AgentLoopConfig cfg, std::string message = "Do the task",
             Conversation conv = Conversation(200'000), CheckpointHook hook = {}) {
    // The loop is kept in the fixture so that a test can look at its conversation and counters
    // afterwards; the next run replaces it. log_ is read here, so a fresh log has to be put in
    // place before this call.
    loop_ = std::make_unique<AgentLoop>(model, std::make_unique<RecordingHandler>(log_), std::move(conv),
                                        std::move(cfg), std::move(hook));
    AgentRunOutcome outcome = runtime::block_on(rt_, loop_->run(std::move(message)));
    // Draining comes after the run has returned, when its events are already in the queue.
    return {std::move(outcome), drain()};
  }

  // Does not wait: it takes what is queued and stops at the first empty read. It also clears the
  // queue between rounds of one test.
  std::vector<AgentProgressEvent> drain() {
    std::vector<AgentProgressEvent> out;
    while (auto r = progress_rx_.try_recv()) out.push_back(std::move(*r.value));
    return out;
  }

  // Turns events into their position in the variant, which the tests compare as numbers: 0
  // IterationStarted, 1 ModelRequestStarted, 3 AssistantText, 5 ToolCallStarted, 6
  // ToolCallCompleted, 9 LoopFinished, 11 UsageReported. Reordering the variant's alternatives
  // breaks these checks.
  static std::vector<std::size_t> kinds(const std::vector<AgentProgressEvent>& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
  }

  // Picks the events of one type, in their original order.
  template <class T>
  static std::vector<T> only(const std::vector<AgentProgressEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }

  runtime::Runtime rt_;
  std::shared_ptr<HandlerLog> log_ = std::make_shared<HandlerLog>();
  std::pair<runtime::UnboundedSender<AgentProgressEvent>, runtime::QueueReceiver<AgentProgressEvent>> progress_ =
      runtime::make_unbounded_queue<AgentProgressEvent>();
  // Names for the two halves of the pair. They must stay declared after progress_, because members
  // are initialised in declaration order.
  runtime::UnboundedSender<AgentProgressEvent>& progress_tx_ = progress_.first;
  runtime::QueueReceiver<AgentProgressEvent>& progress_rx_ = progress_.second;
  std::unique_ptr<AgentLoop> loop_;
};

// The script asks for read_file, bash and grep in that order, so bash sits between the two
// read-only calls. The run must pull those two forward and keep bash for afterwards.
TEST_F(AgentLoopRun, ReadOnlyCallsRunTogetherFirstThenTheOthersOnTheLoopsOwnHandler) {
  log_->meet = 2;  // read_file and grep must both be in flight before either ends
  auto model = std::make_shared<ScriptedModel>(std::vector<Step>{
      {answer("Looking", K::ToolUse,
              {call("a", "read_file", json::Object{{"path", "x.txt"}}),
               call("b", "bash", json::Object{{"command", "ls"}}), call("c", "grep", json::Object{{"pattern", "main"}})},
              CompletionUsage{std::nullopt, std::nullopt, 100, 20})},
      {answer("All done", K::EndTurn, {}, CompletionUsage{std::nullopt, std::nullopt, 150, 30})}});
  auto r = run(model, config(), "Find main");
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  EXPECT_EQ(r.outcome.text(), "All done");

  auto ev = log_->snapshot();
  // Three calls with a start and an end each. This also guards the position checks below, where a
  // missing event would yield the position past the end.
  ASSERT_EQ(ev.size(), 6u);
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_GT(pos("start:b"), pos("end:a"));
  EXPECT_GT(pos("start:b"), pos("end:c"));
  // each read-only call had its own copy of the context; bash ran on the
  // loop's handler, untouched by the copies
  EXPECT_EQ(log_->context_seen["a"], 0u);
  EXPECT_EQ(log_->context_seen["c"], 0u);
  EXPECT_EQ(log_->context_seen["b"], 0u);

  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& msgs = requests[1].conversation.messages;
  ASSERT_EQ(msgs.size(), 5u);  // user, assistant, three tool results
  std::vector<std::string> result_ids;
  // Messages 0 and 1 are the user's and the assistant's; the results fill 2 to 4.
  for (std::size_t i = 2; i < 5; ++i) result_ids.push_back(msgs[i].content[0].id);
  EXPECT_EQ(result_ids[2], "b");  // the read-only pair in finishing order, then bash
  EXPECT_EQ((std::set<std::string>{result_ids[0], result_ids[1]}), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(msgs[4].content[0].text, "out:b");
  expect_every_tool_use_answered(requests[1].conversation);

  using namespace progress;
  auto k = kinds(r.events);
  // iteration 1: started, request, text, responded, three calls started and
  // completed; iteration 2: started, request, text, responded; the end
  ASSERT_EQ(k.size(), 16u);
  EXPECT_EQ(std::vector<std::size_t>(k.begin(), k.begin() + 4), (std::vector<std::size_t>{0, 1, 3, 4}));
  // Positions 4 to 9 hold the events of all three calls. The two read-only calls may interleave,
  // so only the numbers of starts and completions are checked here.
  EXPECT_EQ(std::count(k.begin() + 4, k.begin() + 10, 5), 3);
  EXPECT_EQ(std::count(k.begin() + 4, k.begin() + 10, 6), 3);
  // From position 8 the order is fixed again: bash starts after the parallel pair has finished, so
  // its two events stand alone.
  EXPECT_EQ(std::vector<std::size_t>(k.begin() + 8, k.end()), (std::vector<std::size_t>{5, 6, 0, 1, 3, 4, 9, 11}));
  auto started = std::get<ModelRequestStarted>(r.events[1]);
  // The nine characters of "Find main".
  EXPECT_EQ(started.message_length, 9u);
  EXPECT_EQ(std::get<IterationStarted>(r.events[0]).max_iterations, 25u);
  auto bash_started = std::get<ToolCallStarted>(r.events[8]);
  EXPECT_EQ(bash_started.input_json, R"({"command":"ls"})");
  EXPECT_EQ(bash_started.provider_name, "scripted");
  auto bash_done = std::get<ToolCallCompleted>(r.events[9]);
  EXPECT_EQ(bash_done.result_preview, "out:b");
  EXPECT_TRUE(bash_done.success);
  EXPECT_EQ(bash_done.iteration, 1u);
  EXPECT_EQ(std::get<AssistantText>(r.events[12]).text, "All done");
  EXPECT_EQ(std::get<LoopFinished>(r.events[14]).max_iterations, 25u);
  auto usage = std::get<UsageReported>(r.events[15]);
  // Summed over both answers: 100 + 150 input and 20 + 30 output tokens.
  EXPECT_EQ(usage.input_tokens, 250u);
  EXPECT_EQ(usage.output_tokens, 50u);
  EXPECT_FALSE(usage.model);
}

// With one bash call in every iteration, the iteration number equals the number of tool calls so
// far. That lets one run check the notes, which follow the iterations left, together with the
// nudges, which follow the calls made.
TEST_F(AgentLoopRun, BudgetNotesAndNudgesGoToTheLastResultOfTheIteration) {
  std::vector<Step> script;
  // No step ends the turn, so the run can stop only at its limit of 25.
  for (int i = 1; i <= 25; ++i) script.push_back({answer("step", K::ToolUse, {call("t" + std::to_string(i), "bash")})});
  auto model = std::make_shared<ScriptedModel>(std::move(script));
  auto r = run(model, config(25));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  EXPECT_EQ(r.outcome.text(), "step");  // the iteration limit ends the run with the last answer

  // the result of iteration n is the last message of request n + 1 (and of
  // the loop's conversation for the last one)
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 25u);
  // requests is zero-based, so requests[n] is request n + 1. Iteration 25 has no request after it,
  // and its result is read from the loop itself.
  auto result_of = [&](int n) {
    const Conversation& c = n < 25 ? requests[n].conversation : loop_->conversation();
    return c.messages.back().content[0].text;
  };
  const std::string memory = nudge_text(NudgeKind::MEMORY), skill = nudge_text(NudgeKind::SKILL);
  struct Case {
    int iteration;
    std::string tail;
  };
  // The cases sit on both sides of each change: nothing at 14, INFO from 15, WARNING from 20,
  // CRITICAL from 24. Iteration 20 gets a note and a nudge, in that order.
  for (const Case& c : std::vector<Case>{
           {4, "out:t4"},
           {5, "out:t5" + skill},
           {10, "out:t10" + memory},
           {14, "out:t14"},
           {15, "out:t15\n\n[BUDGET_PRESSURE:INFO] 10 iterations remaining. Consider whether you can wrap up soon."},
           {19, "out:t19\n\n[BUDGET_PRESSURE:INFO] 6 iterations remaining. Consider whether you can wrap up soon."},
           {20,
            "out:t20\n\n[BUDGET_PRESSURE:WARNING] 5 iterations remaining. Start wrapping up \xE2\x80\x94 summarize "
            "findings and provide your answer." +
                memory},
           {23,
            "out:t23\n\n[BUDGET_PRESSURE:WARNING] 2 iterations remaining. Start wrapping up \xE2\x80\x94 summarize "
            "findings and provide your answer."},
           {24,
            "out:t24\n\n[BUDGET_PRESSURE:CRITICAL] 1 iterations remaining. This is your final iteration. Respond "
            "with your best answer now."},
           {25,
            "out:t25\n\n[BUDGET_PRESSURE:CRITICAL] 0 iterations remaining. This is your final iteration. Respond "
            "with your best answer now."},
       })
    EXPECT_EQ(result_of(c.iteration), c.tail) << "iteration " << c.iteration;
  for (const auto& req : requests) expect_every_tool_use_answered(req.conversation);

  using namespace progress;
  auto pressure = only<BudgetPressure>(r.events);
  // Iterations 15 to 25 give 11 notes: five INFO, four WARNING and two CRITICAL. Index 5 is
  // therefore iteration 20 and index 9 iteration 24.
  ASSERT_EQ(pressure.size(), 11u);
  EXPECT_EQ(pressure[0].level, "INFO");
  EXPECT_EQ(pressure[0].remaining_iterations, 10u);
  EXPECT_EQ(pressure[5].level, "WARNING");
  EXPECT_EQ(pressure[9].level, "CRITICAL");
  EXPECT_EQ(pressure[10].remaining_iterations, 0u);
  auto nudges = only<NudgeInjected>(r.events);
  // SKILL after 5 calls, then MEMORY after 10 and after 20.
  ASSERT_EQ(nudges.size(), 3u);
  EXPECT_EQ(nudges[0].kind, "SKILL");
  EXPECT_EQ(nudges[0].tool_call_count, 5u);
  EXPECT_EQ(nudges[1].kind, "MEMORY");
  EXPECT_EQ(nudges[2].tool_call_count, 20u);
  EXPECT_EQ(loop_->nudge_counters().tool_calls_total, 25u);
  // at iteration 20 the note is reported before the nudge
  auto k = kinds(r.events);
  auto twentieth = std::find_if(r.events.begin(), r.events.end(), [](const AgentProgressEvent& e) {
    auto* n = std::get_if<NudgeInjected>(&e);
    return n && n->tool_call_count == 20;
  });
  // Guards the step back to the event before the nudge, which would be out of range at the first
  // element.
  ASSERT_NE(twentieth, r.events.begin());
  EXPECT_TRUE(std::holds_alternative<BudgetPressure>(*(twentieth - 1)));
  EXPECT_EQ(k.back(), 11u);
}

TEST_F(AgentLoopRun, AFullConversationIsCompactedBeforeTheModelCall) {
  // 8 earlier messages of 70 tokens each, the prompt and the new message: 567 of 900 (63%)
  Conversation conv(900);
  // Each text is 280 characters long, which at four characters a token makes 70. The eight give
  // 560; the system prompt adds 4 and "Next step", rounded up, 3.
  for (int i = 0; i < 4; ++i) {
    conv.push(user_text_message("question " + std::to_string(i) + std::string(270, 'q')));
    conv.push(assistant_message("answer " + std::to_string(i) + std::string(272, 'a'), {}));
  }
  conv.with_system_prompt("You are careful.");
  auto model = std::make_shared<ScriptedModel>(std::vector<Step>{
      {answer("Earlier: four questions answered.", K::EndTurn, {}, CompletionUsage{std::nullopt, std::nullopt, 40, 8})},
      {answer("Final", K::EndTurn, {}, CompletionUsage{std::nullopt, std::nullopt, 100, 10})}});
  // Has to be worked out before conv is moved into the run below.
  std::uint64_t before = conv.total_tokens() + estimate_tokens("Next step");
  auto r = run(model, config(), "Next step", std::move(conv));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  EXPECT_EQ(r.outcome.text(), "Final");

  auto requests = model->requests();
  // The first request is the summary, the second the real model call.
  ASSERT_EQ(requests.size(), 2u);
  // The summary is asked for in a conversation of its own, with its own limit, no system prompt
  // and no tools, so the history travels as plain text in one user message.
  const Conversation& summary_req = requests[0].conversation;
  EXPECT_EQ(requests[0].tool_count, 0u);
  EXPECT_EQ(summary_req.max_context_tokens, 8000u);
  EXPECT_FALSE(summary_req.system_prompt);
  ASSERT_EQ(summary_req.messages.size(), 1u);
  const std::string& ask = summary_req.messages[0].content[0].text;
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(ask.rfind("Summarize the following conversation history", 0), 0u);
  EXPECT_NE(ask.find("\n\nCONVERSATION:\n[user]: question 0"), std::string::npos);
  EXPECT_NE(ask.find("[user]: question 1"), std::string::npos);
  EXPECT_EQ(ask.find("answer 1"), std::string::npos);  // the last 6 messages are kept, not summarised

  const Conversation& next = requests[1].conversation;
  EXPECT_EQ(next.system_prompt, "You are careful.");
  // The summary plus the six messages kept. The new message counts among those six, so of nine
  // messages three are summarised: question 0, answer 0 and question 1.
  ASSERT_EQ(next.messages.size(), 7u);
  EXPECT_EQ(next.messages[0].content[0].text,
            "[CONVERSATION SUMMARY \xE2\x80\x94 compacted from 3 earlier messages]\nEarlier: four questions answered.");
  EXPECT_EQ(next.messages[6].content[0].text, "Next step");

  using namespace progress;
  auto compacted = only<MemoryCompacted>(r.events);
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(compacted[0].messages_summarized, 3u);
  EXPECT_EQ(compacted[0].tokens_before, before);
  EXPECT_EQ(compacted[0].tokens_after, next.total_tokens());
  EXPECT_EQ(r.events[0].index(), 15u);  // before the iteration's model call
  auto usage = only<UsageReported>(r.events);
  // 40 for the summary and 100 for the answer.
  EXPECT_EQ(usage.at(0).input_tokens, 140u);  // the summary call counts too
}

// The first scripted step is used up by the summary request, so the failure hits that call and not
// the iteration's own.
TEST_F(AgentLoopRun, AFailedSummaryLeavesTheConversationAndTheRunGoesOn) {
  Conversation conv(100);
  for (int i = 0; i < 8; ++i) conv.push(user_text_message(std::string(36, 'x')));  // 9 each: 72 of 100
  auto model =
      std::make_shared<ScriptedModel>(std::vector<Step>{Step::failure("overloaded"), {answer("Fine", K::EndTurn)}});
  auto r = run(model, config(), "go", std::move(conv));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  // The eight earlier messages and the new one, all still there. at() throws if the second request
  // was never made.
  EXPECT_EQ(model->requests().at(1).conversation.messages.size(), 9u);
  EXPECT_TRUE(only<progress::MemoryCompacted>(r.events).empty());
}

// Answers cut off by the output limit: the text of a run is the last
// answer's, after the cut-off answers right before it; a cut-off answer's
// tool calls are neither run nor left unanswered in the next request.
TEST_F(AgentLoopRun, CutOffAnswersContinueAndOnlyTheirOwnTextsJoin) {
  // calls is the number of model requests expected; a script may hold more steps than that, to
  // show that the rest are not asked for.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string text;
    std::size_t calls;
  };
  std::vector<Case> cases{
      {"cut off with a tool call, then finished",
       {{answer("Part one, ", K::MaxTokens, {call("x", "bash")})}, {answer("part two.", K::EndTurn)}},
       "Part one, part two.",
       2},
      {"cut off, then tools, then finished",
       {{answer("draft ", K::MaxTokens)},
        {answer("checking", K::ToolUse, {call("y", "bash")})},
        {answer("done", K::EndTurn)}},
       "done",
       3},
      {"four cut-offs in a row",
       {{answer("1", K::MaxTokens)},
        {answer("2", K::MaxTokens)},
        {answer("3", K::MaxTokens)},
        {answer("4", K::MaxTokens)},
        {answer("never asked", K::EndTurn)}},
       "1234",
       4},
      {"an unknown stop reason ends the run",
       {{[] {
         auto a = answer("odd", K::EndTurn);
         // The kind given to answer() is replaced by a reason the loop has no case for.
         a.stop_reason = CompletionStopReason::other_reason("content_filter");
         return a;
       }()}},
       "odd",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh log, so the calls counted below are its own.
    log_ = std::make_shared<HandlerLog>();
    // The script is copied, not moved, because the first case's is used again after the loop.
    auto model = std::make_shared<ScriptedModel>(c.script);
    auto r = run(model, config());
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
    // In the second case "draft " is dropped, since a tool step lies between it and the final
    // answer. In the third the four pieces join to "1234".
    EXPECT_EQ(r.outcome.text(), c.text);
    auto requests = model->requests();
    // Four cut-offs in a row end the run, so the fifth step of that script is left unused.
    EXPECT_EQ(requests.size(), c.calls);
    for (const auto& req : requests) expect_every_tool_use_answered(req.conversation);
    auto ev = log_->snapshot();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "start:x"), 0);
  }
  // the continuation prompt follows the cut-off text
  log_ = std::make_shared<HandlerLog>();
  auto model = std::make_shared<ScriptedModel>(cases[0].script);
  run(model, config());
  auto requests = model->requests();
  const auto& msgs = requests.at(1).conversation.messages;
  ASSERT_EQ(msgs.size(), 3u);
  // One block only: the text stays, while the tool call "x" is taken out of the message, as it
  // would otherwise need a result.
  ASSERT_EQ(msgs[1].content.size(), 1u);
  EXPECT_EQ(msgs[1].content[0].text, "Part one, ");
  EXPECT_EQ(msgs[2].content[0].text, continuation_prompt);
  // Follows from the length of continuation_prompt, so rewording that text may change this number.
  EXPECT_EQ(msgs[2].token_estimate, 22u);
}

TEST_F(AgentLoopRun, UnreadableArgumentsCrashesAndHandlerErrorsBecomeErrorResults) {
  // Covers the ways a call can go wrong: arguments that could not be read, an exception, a failure
  // outcome, and an output marked as unsuccessful. The run must survive them all and give the
  // model a result for each.
  log_->on_call = [](const ToolInvocation& inv) -> ToolOutcome {
    // The exception comes out of a read-only call, and "fine", which belongs to the same parallel
    // phase, must still deliver its result.
    if (inv.id == "crash") throw std::runtime_error("boom");
    if (inv.id == "fails") return ToolOutcome::failure("disk full");
    if (inv.id == "soft") return ToolOutput{"partial", std::nullopt, false};
    return ToolOutput{"ok", std::nullopt, true};
  };
  auto cfg = config();
  cfg.nudges.skill_enabled = false;  // five calls: the results stay as the tools gave them
  ToolCall broken = call("broken", "bash");
  // With input_error set, the handler is not called and this text itself becomes the result.
  broken.input_error = "Invalid tool arguments (not JSON): expected value at line 1 column 1";
  auto model = std::make_shared<ScriptedModel>(std::vector<Step>{
      {answer("", K::ToolUse,
              {broken, call("crash", "grep"), call("fine", "glob"), call("fails", "write_file"), call("soft", "bash")})},
      {answer("noted", K::EndTurn)}});
  auto r = run(model, cfg);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  auto events = log_->snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "start:broken"), 0);

  auto requests = model->requests();
  const auto& msgs = requests.at(1).conversation.messages;
  // Maps a call id to its result text and error flag.
  std::map<std::string, std::pair<std::string, bool>> results;
  for (const auto& m : msgs)
    if (m.role == MessageRole::Tool) results[m.content[0].id] = {m.content[0].text, m.content[0].is_error};
  EXPECT_EQ(results["broken"], std::pair(*broken.input_error, true));
  EXPECT_EQ(results["crash"], std::pair(std::string(tool_task_panicked_text), true));
  EXPECT_EQ(results["fine"], std::pair(std::string("ok"), false));
  EXPECT_EQ(results["fails"], std::pair(std::string("disk full"), true));
  // An unsuccessful output keeps its text but is flagged as an error, just like a failure outcome.
  EXPECT_EQ(results["soft"], std::pair(std::string("partial"), true));
  expect_every_tool_use_answered(model->requests().at(1).conversation);
  auto completed = only<progress::ToolCallCompleted>(r.events);
  auto broken_done =
      std::find_if(completed.begin(), completed.end(), [](auto& c) { return c.tool_call_id == "broken"; });
  // A call that never reached the handler still reports a completion, so progress listeners see it
  // end.
  ASSERT_NE(broken_done, completed.end());
  EXPECT_FALSE(broken_done->success);
}

TEST_F(AgentLoopRun, SnapshotsComeBeforeFileEditsAndAFailedOneStopsTheEdit) {
  // The hook runs while the loop is working on a runtime thread, hence the lock around taken.
  std::mutex m;
  std::vector<CheckpointRequest> taken;
  CheckpointHook hook = [&](const CheckpointRequest& req) {
    {
      std::lock_guard lock(m);
      taken.push_back(req);
    }
    // Written to the same log as the handler's events, which is what makes the order of snapshot
    // and edit comparable.
    log_->add("snapshot:" + req.tool_call_id);
    // The request is stored before this throws, so the failed snapshot is among the three counted
    // below.
    if (req.tool_call_id == "w3") throw std::runtime_error("shadow repository is locked");
  };
  auto model = std::make_shared<ScriptedModel>(
      std::vector<Step>{{answer("", K::ToolUse,
                                {call("w1", "write_file", json::Object{{"path", "src/a.rs"}}),
                                 call("w2", "edit_file", json::Object{{"file_path", 7}, {"path", "src/b.rs"}}),
                                 call("w3", "edit_file", json::Object{{"file_path", "src/c.rs"}}),
                                 call("r1", "read_file"), call("b1", "bash")})},
                        {answer("edited", K::EndTurn)}});
  auto r = run(model, config(), "edit", Conversation(200'000), hook);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  // One for each file edit; read_file and bash take no snapshot.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].tag, "cp-unknown-w1");
  EXPECT_EQ(taken[0].session_id, "unknown");
  EXPECT_EQ(taken[0].tool_name, "write_file");
  EXPECT_EQ(taken[0].files, std::vector<std::string>{"src/a.rs"});
  // the path the arm writes: a file_path that is no string gives way to path
  EXPECT_EQ(taken[1].files, std::vector<std::string>{"src/b.rs"});
  EXPECT_EQ(taken[2].files, std::vector<std::string>{"src/c.rs"});
  auto ev = log_->snapshot();
  // An event that never happened gets the position ev.size(), which is how the check on w3 below
  // shows that it did not start.
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("snapshot:w1"), pos("start:w1"));
  EXPECT_LT(pos("snapshot:w2"), pos("start:w2"));
  // no change without its checkpoint: the edit whose snapshot failed never ran
  EXPECT_EQ(pos("start:w3"), static_cast<std::ptrdiff_t>(ev.size()));
  std::string w3_result;
  // Held in a local because the loop below refers into it.
  const auto requests = model->requests();
  for (const auto& message : requests.at(1).conversation.messages)
    for (const auto& block : message.content)
      if (block.kind == MessageContent::Kind::ToolResult && block.id == "w3") w3_result = block.text;
  EXPECT_EQ(w3_result, "edit_file was not run: its checkpoint could not be taken: shadow repository is locked");

  // with a session id the tag carries it
  taken.clear();
  auto cfg = config();
  cfg.session_id = "s42";
  auto again = std::make_shared<ScriptedModel>(std::vector<Step>{
      {answer("", K::ToolUse, {call("w9", "write_file", json::Object{{"path", "z"}})})}, {answer("ok", K::EndTurn)}});
  run(again, cfg, "edit", Conversation(200'000), hook);
  ASSERT_EQ(taken.size(), 1u);
  // The tag is built from the session id and the call id; without a session the middle part is
  // "unknown".
  EXPECT_EQ(taken[0].tag, "cp-s42-w9");
}

TEST_F(AgentLoopRun, ARunEndsOnAnAbortedToolAModelFailureOrNoIterations) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::uint32_t max_iterations;
    std::optional<std::string> error;  // none: succeeds with an empty text
  };
  // The abort marker sits inside a longer message. The run must recognise it there and return the
  // whole text as its error, whereas an ordinary failure just becomes a result for the model.
  log_->on_call = [](const ToolInvocation& inv) -> ToolOutcome {
    if (inv.name == "grep" || inv.name == "bash") return ToolOutcome::failure("E42: AGENT_LOOP_ABORTED by the user");
    return ToolOutput{"ok", std::nullopt, true};
  };
  // grep aborts in the parallel phase and bash in the sequential one, so both paths are covered.
  std::vector<Case> cases{
      {"a read-only call aborts",
       {{answer("", K::ToolUse, {call("g", "grep"), call("r", "read_file")})}},
       25,
       "E42: AGENT_LOOP_ABORTED by the user"},
      {"a sequential call aborts",
       {{answer("", K::ToolUse, {call("b", "bash"), call("w", "write_file")})}},
       25,
       "E42: AGENT_LOOP_ABORTED by the user"},
      {"the model fails", {Step::failure("HTTP 529: overloaded")}, 25, "Model completion failed: HTTP 529: overloaded"},
      {"no iterations", {}, 0, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(c.script);
    auto r = run(model, config(c.max_iterations));
    auto k = kinds(r.events);
    if (c.error) {
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_EQ(r.outcome.error(), *c.error);
      // A run that fails reports neither its finish nor its usage.
      EXPECT_EQ(std::count(k.begin(), k.end(), 9), 0);  // no LoopFinished
      EXPECT_EQ(std::count(k.begin(), k.end(), 11), 0);
    } else {
      ASSERT_TRUE(r.outcome.ok());
      EXPECT_EQ(r.outcome.text(), "");
      EXPECT_TRUE(model->requests().empty());
      // With zero iterations the model is never asked, but the closing events still come.
      EXPECT_EQ(k, (std::vector<std::size_t>{9, 11}));
    }
  }
  // The log is shared by all the cases here, so this looks across the whole test.
  auto ev = log_->snapshot();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "start:w"), 0);  // the call after the abort never ran
}

// A run whose model said nothing and called nothing failed, and says why;
// one that said nothing at the end of its work has done that work.
TEST_F(AgentLoopRun, AnAnswerWithNoContentIsAFailureWithItsStopReason) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::optional<std::string> error;  // none: succeeds with an empty text
  };
  // The reason text, not the kind, is what has to appear in the error message.
  CompletionResponse refused = answer("", K::Other);
  refused.stop_reason = CompletionStopReason::other_reason("refusal");
  std::vector<Case> cases{
      {"nothing at all",
       {{answer("", K::EndTurn)}},
       "Model completion failed: scripted answered with no content (stop reason: end_turn)"},
      {"refused", {{refused}}, "Model completion failed: scripted answered with no content (stop reason: refusal)"},
      {"cut off each time",
       {{answer("", K::MaxTokens)}, {answer("", K::MaxTokens)}, {answer("", K::MaxTokens)}, {answer("", K::MaxTokens)}},
       "Model completion failed: scripted answered with no content (stop reason: max_tokens)"},
      {"silent after its work",
       {{answer("", K::ToolUse, {call("r", "read_file")})}, {answer("", K::EndTurn)}},
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four empty cut-offs join to an empty text, so that case fails as well. In the last case the
    // earlier tool call counts as work done, and an empty ending is accepted.
    auto r = run(std::make_shared<ScriptedModel>(c.script), config());
    if (c.error) {
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_EQ(r.outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
      EXPECT_EQ(r.outcome.text(), "");
    }
  }
}

TEST_F(AgentLoopRun, CancellingDuringTheModelCallAbortsTheRun) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Step>{Step::hanging()});
  // Taken before the run starts, so the test can wait on it from its own thread.
  auto hanging = model->hanging();
  runtime::CancellationToken cancel;
  auto cfg = config();
  cfg.cancel = cancel;
  // A local loop, since run() would block this thread, which is needed to cancel. It has to
  // outlive done.get(), because the coroutine works on it.
  AgentLoop loop(model, std::make_unique<RecordingHandler>(log_), Conversation(200'000), cfg);
  auto done = asio::co_spawn(rt_.context(), loop.run("wait"), asio::use_future);
  // Cancelling before the model call is in flight could end the run at an earlier check and leave
  // the race against a hanging call untested.
  hanging.wait();
  cancel.cancel();
  AgentRunOutcome outcome = done.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "AGENT_LOOP_ABORTED");
  EXPECT_TRUE(is_aborted(outcome.error()));
  auto k = kinds(drain());
  // The iteration and its request were announced; nothing follows an abort.
  EXPECT_EQ(k, (std::vector<std::size_t>{0, 1}));

  // a token cancelled before the run: no model call at all
  auto untouched = std::make_shared<ScriptedModel>(std::vector<Step>{});
  // cfg still holds the token cancelled above.
  auto r = run(untouched, cfg);
  EXPECT_EQ(r.outcome.error(), "AGENT_LOOP_ABORTED");
  EXPECT_TRUE(untouched->requests().empty());
}

// A tool pauses the run during iteration 1; iteration 2 waits at its head
// until the pause ends one way or another.
TEST_F(AgentLoopRun, APausedRunWaitsAndThenResumesOrStops) {
  enum class End { Resume, SenderGone, Cancel };
  for (End end : {End::Resume, End::SenderGone, End::Cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [pause_tx, pause_rx] = runtime::make_watch(false);
    // Shared and optional, so that the tool callback can pause through it and the test can later
    // destroy the sender by resetting it.
    auto sender = std::make_shared<std::optional<runtime::WatchSender<bool>>>(std::move(pause_tx));
    std::promise<void> paused;
    // A new log for each round, as the callback refers to this round's locals.
    log_ = std::make_shared<HandlerLog>();
    log_->on_call = [&](const ToolInvocation&) -> ToolOutcome {
      (*sender)->send(true);
      // Comes after the pause has been sent, so when the test thread wakes the run is already
      // paused.
      paused.set_value();
      return ToolOutput{"paused", std::nullopt, true};
    };
    // Atomic because the test thread and the runtime's threads both use these flags.
    std::atomic<bool> released{false};
    std::atomic<bool> asked_while_paused{false};
    auto model = std::make_shared<ScriptedModel>(
        std::vector<Step>{{answer("", K::ToolUse, {call("p", "bash")})}, {answer("resumed", K::EndTurn)}});
    // Request 2 belongs to iteration 2. Seeing it before released is set means the loop ignored
    // the pause.
    model->before_answer([&](std::size_t n) {
      if (n == 2 && !released) asked_while_paused = true;
    });
    runtime::CancellationToken cancel;
    auto cfg = config();
    cfg.pause = pause_rx;
    cfg.cancel = cancel;
    AgentLoop loop(model, std::make_unique<RecordingHandler>(log_), Conversation(200'000), cfg);
    auto done = asio::co_spawn(rt_.context(), loop.run("pause me"), asio::use_future);
    paused.get_future().wait();
    // Set before the pause is ended, so that a request following at once is not taken for one made
    // during the pause.
    released = true;
    switch (end) {
      case End::Resume: (*sender)->send(false); break;
      // Losing the sender must not leave the run waiting for ever: it is expected to go on as if
      // resumed.
      case End::SenderGone: sender->reset(); break;
      case End::Cancel: cancel.cancel(); break;
    }
    AgentRunOutcome outcome = done.get();
    EXPECT_FALSE(asked_while_paused);
    if (end == End::Cancel) {
      EXPECT_EQ(outcome.error(), "AGENT_LOOP_ABORTED");
      // Cancelling ends the wait without a second model call.
      EXPECT_EQ(model->requests().size(), 1u);
    } else {
      EXPECT_EQ(outcome.text(), "resumed");
    }
    // Throws away this round's events so that they do not pile up in the shared queue.
    drain();
  }
}

}  // namespace
}  // namespace corvanta::agent::harness
