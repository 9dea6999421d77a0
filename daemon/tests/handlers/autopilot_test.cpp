// The autopilot's runs on a real task store, event bus and cost ledger, with
// turns played by a scripted turn runner and every wait shortened: what a
// run reports, how it ends, and what stop, pause and a second start do to a
// run in the middle of a turn or a back-off.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/database/state_database.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/broadcast.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/temp.h"
#include "costs/ledger.h"
#include "events/event_bus.h"
#include "handlers/autopilot/autopilot.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::autopilot {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsEvent;

// Whole autopilot runs are played in one process: the stores, the event bus and the cost ledger
// are real and live in a temporary folder, while a scripted runner answers each turn. A test
// scripts its turns and adds tasks first, then starts a run and reads the published events in
// order as short texts. Where a request must hit a turn in progress, the test first waits until
// the runner has been called. The fixture keeps every run it starts and ends it before the
// scripted turns go away. This limit bounds the waits and is reached only when something expected
// does not happen.
constexpr auto kWait = 20s;

// backoff_millisecond is how long one reported millisecond of back-off really lasts: at 1 us, a
// back-off reported as 5,000 ms takes about 5 ms, and the event still says 5,000.
AutopilotTimers quick_timers() {
  AutopilotTimers t;
  t.pause_poll = 5ms;
  t.iteration_gap = 1ms;
  t.watchdog_period = 5ms;
  t.backoff_millisecond = 1us;
  return t;
}

// A turn runner whose turns the test plays: each call takes the next
// scripted outcome; a turn marked to hang waits until it is cancelled.
class ScriptedTurns {
 public:
  // With hang set, the outcome is given only after release(); a cancelled turn answers with an
  // error of its own instead, so the outcome of a turn meant to be cancelled can stay empty.
  struct Step {
    TurnOutcome outcome;
    bool hang = false;
  };
  // Steps are taken in the order pushed, so they belong in place before the run that needs them
  // starts.
  void push(Step s) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(s));
  }
  // The returned function keeps a pointer to this object, so the object must outlive every run
  // that can still call it. The lock is given up between taking a step and waiting, and again
  // during the wait, so the test can look at the calls while a turn hangs.
  TurnRunner runner() {
    return [this](const TurnRequest& request, const runtime::CancellationToken& cancel) {
      Step step;
      {
        std::unique_lock lock(mutex_);
        // The request is noted before a step is looked for, so calls() also counts a turn for
        // which nothing was scripted.
        requests_.push_back(request);
        // Running out of steps gives a failed turn and does not block, so one turn too many shows
        // up as an unexpected event.
        if (next_ < steps_.size())
          step = steps_[next_++];
        else
          step.outcome = TurnOutcome{std::nullopt, "no more scripted turns"};
        cv_.notify_all();
      }
      if (step.hang) {
        std::unique_lock lock(mutex_);
        // next_ is the number of turns taken, this one included: the first hanging turn gets 1 and
        // waits while released_ is 0. If release() runs before this line, released_ is already 1
        // and the wait ends at once, so no wake-up is lost.
        const std::size_t me = next_;
        // The wait returns the predicate's value, so false means that a stop was requested while
        // the turn was still unreleased.
        if (!cv_.wait(lock, cancel.stop_token(), [&] { return released_ >= me; })) {
          // Counted only here, so wait_cancelled proves that a hanging turn itself saw the
          // cancellation.
          ++cancelled_;
          cv_.notify_all();
          return TurnOutcome{std::nullopt, "cancelled"};
        }
      }
      return step.outcome;
    };
  }
  // Lets the hanging turns taken so far end with their scripted outcome.
  void release() {
    std::lock_guard lock(mutex_);
    // Only turns taken by now are let go; one that hangs later gets a higher number and needs
    // another release.
    released_ = next_;
    cv_.notify_all();
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Returns a copy, so the caller can read it without the lock while the run goes on adding
  // requests.
  std::vector<TurnRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // True means that the n-th turn has reached the runner; false means that kWait passed first.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return requests_.size() >= n; });
  }
  bool wait_cancelled(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return cancelled_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  // The _any variant is needed because only it can wait on a stop token; std::condition_variable
  // has no such wait.
  std::condition_variable_any cv_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<TurnRequest> requests_;
  int cancelled_ = 0;
  std::size_t released_ = 0;
};

// The cached count is fixed at 7, which the ledger test looks for. It plays no part in the
// expected prices, which come from the input and output tokens alone.
TurnOutcome ok_turn(std::string response, std::optional<std::string> model, std::uint64_t in, std::uint64_t out) {
  TurnResult r;
  r.response = std::move(response);
  r.model = std::move(model);
  r.input_tokens = in;
  r.output_tokens = out;
  r.cached_tokens = 7;
  return TurnOutcome{r, ""};
}

class Autopilot : public ::testing::Test {
 public:
  // Sends the config through the real message reader, so the cases use the field names and missing
  // fields of the wire. It is public and static because the plain AutopilotConfig tests call it
  // without a fixture object. The text must be a JSON object, as it is pasted into the frame,
  // whose three closing braces end the data, the payload and the message.
  static protocol::AutopilotConfig parse_config(const std::string& text) {
    const std::string frame =
        R"({"id":"r","payload":{"type":"Request","kind":"StartAutopilot","data":{"session_id":"x","config":)" + text +
        "}}}";
    auto m = protocol::read_ws_message(frame);
    EXPECT_TRUE(m.ok());
    // The failure is already recorded; an empty config avoids reading a message that is not there.
    if (!m.ok()) return {};
    const auto* d =
        protocol::record_of<protocol::RequestKind::StartAutopilot>(std::get<protocol::WsRequest>(m->payload));
    return d->config.value_or(protocol::AutopilotConfig{});
  }

 protected:
  Autopilot() {
    persistence::OrchestrationDbConfig config;
    config.db_path = dir_ / "orch.db";
    db_ = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    // The tables must exist before the task store built on this database is used.
    persistence::migrate_orchestration_db(*db_);
    state_->task_store = std::make_shared<persistence::task_store::SqliteTaskStore>(*db_);
    state_->state_db = database::StateDatabase::open(dir_ / "state.db");
    state_->cost_tracker = std::make_shared<costs::CostTracker>(dir_ / "cost_entries.json");
    state_->autopilot_registry = std::make_shared<AutopilotRegistry>(turns_.runner(), quick_timers());
    // The folder has to exist, since a start is refused for a session whose folder is missing.
    fs::create_directories(dir_ / "project");
    add_chat_session("s1");
  }
  // Members are destroyed in reverse order, so turns_ goes before state_, whose registry holds a
  // runner pointing into it. Each run is therefore stopped and waited for here, while all members
  // still exist. The list also has runs that have ended or left the registry.
  ~Autopilot() override {
    for (auto& r : runs_) {
      r->stop();
      r->wait_finished();
    }
  }

  AutopilotRegistry& registry() { return *state_->autopilot_registry; }

  void add_chat_session(const std::string& id, std::optional<std::string> folder = std::nullopt) {
    database::ChatSessionRow row;
    row.id = id;
    row.project_path = folder.value_or((dir_ / "project").string());
    row.title = "t";
    row.model = "m";
    row.created_at = row.updated_at = "2025-01-01 00:00:00";
    state_->state_db->insert_chat_session(row);
  }

  // Without a session the task belongs to none in particular. Title and description are the same
  // text, so a turn's prompt can be compared with the string passed here.
  std::string add_task(const std::string& description, std::optional<std::string> session, std::uint8_t priority = 1,
                       persistence::task_store::TaskStatus status = persistence::task_store::TaskStatus::Pending) {
    auto t = persistence::task_store::new_task();
    t.title = description;
    t.description = description;
    t.priority = priority;
    t.status = status;
    state_->task_store->save_task(t, session);
    return t.id;
  }

  // Starts a run and keeps its control, so that no run outlives the test.
  protocol::WsResponse start(const std::string& config_json = "{}", const std::string& session = "s1") {
    auto r = handle_start_autopilot(*state_, session, parse_config(config_json));
    std::lock_guard lock(registry().mutex);
    // The mutex is held around get_mut and while the pointer is copied. A refused start for a
    // session without a run finds no entry and keeps nothing; after a second start the list has
    // both the old run and the new one.
    if (auto* s = registry().get_mut(session)) runs_.push_back(s->run);
    return r;
  }

  // Waits for the next event of one of the autopilot's kinds (or
  // CostUpdated), in publishing order.
  std::optional<WsEvent> next_event() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Asks the bus for what came after the last event read, so events published before this call
      // are not missed. Any other answer than a list of entries counts as nothing yet and is asked
      // again until the deadline.
      auto got = state_->event_bus->events_since(seen_);
      if (auto* entries = std::get_if<std::vector<events::EventBus::Entry>>(&got); entries && !entries->empty()) {
        // Just the first entry is taken, even when several are waiting: with seen_ at 4 and events
        // 5 and 6 there, this call returns 5 and the next one 6.
        seen_ = entries->front().seq;
        return entries->front().event;
      }
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  // "<Kind> <fields>" of the next event, for compact expectations.
  std::string next() {
    // Unlike a search for one kind, this takes whatever event is next, so each expectation also
    // says that nothing else came before it.
    auto e = next_event();
    if (!e) return "none";
    switch (e->kind) {
      case EventKind::AutopilotIterationStarted: {
        const auto* d = protocol::record_of<EventKind::AutopilotIterationStarted>(*e);
        return "Started " + std::to_string(d->iteration);
      }
      case EventKind::AutopilotIterationCompleted: {
        const auto* d = protocol::record_of<EventKind::AutopilotIterationCompleted>(*e);
        return "Completed " + std::to_string(d->iteration) + " " + d->summary;
      }
      case EventKind::AutopilotRetrying: {
        const auto* d = protocol::record_of<EventKind::AutopilotRetrying>(*e);
        // For example "Retrying 1/3 5000 orchestrator error": the failure count, the limit, the
        // back-off in reported milliseconds and the reason.
        return "Retrying " + std::to_string(d->retry_count) + "/" + std::to_string(d->max_retries) + " " +
               std::to_string(d->backoff_ms) + " " + d->reason;
      }
      case EventKind::AutopilotStopped: {
        const auto* d = protocol::record_of<EventKind::AutopilotStopped>(*e);
        return "Stopped " + d->reason;
      }
      case EventKind::AutopilotPaused: {
        const auto* d = protocol::record_of<EventKind::AutopilotPaused>(*e);
        return "Paused " + d->reason;
      }
      case EventKind::CostUpdated: {
        const auto* d = protocol::record_of<EventKind::CostUpdated>(*e);
        return fmt::format("Cost {} {} {:.6f} {:.6f}", d->input_tokens, d->output_tokens, d->cost_usd, d->total_cost);
      }
      // Events of other kinds are not skipped, so an unexpected one fails the comparison.
      default: return "other";
    }
  }

  protocol::AutopilotInfo status(const std::string& session = "s1") {
    // The handler answers with a status record for unknown sessions too, saying idle, so the
    // record is used without a null check.
    auto r = handle_get_autopilot_status(registry(), session);
    return protocol::record_of<ResponseKind::AutopilotStatus>(r)->status;
  }

  // The pointer is copied under the mutex and waited on without it, so the registry stays usable
  // meanwhile and the run stays alive if it is removed. It works only while the run is registered;
  // after a stop, use the pointer in runs_. A failed ASSERT here leaves this helper but not the
  // calling test.
  void wait_finished(const std::string& session = "s1") {
    std::shared_ptr<AutopilotRun> run;
    {
      std::lock_guard lock(registry().mutex);
      if (auto* s = registry().get_mut(session)) run = s->run;
    }
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->wait_finished(kWait));
  }

  static std::string message(const protocol::WsResponse& r) {
    if (const auto* ok = protocol::record_of<ResponseKind::Ok>(r)) return ok->message;
    if (const auto* e = protocol::record_of<ResponseKind::Error>(r)) return std::to_string(e->code) + " " + e->message;
    return "?";
  }

  // Declared first and so destroyed last, after the members whose files lie in it.
  testkit::TempDir dir_;
  std::shared_ptr<persistence::OrchestrationDb> db_;
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
  ScriptedTurns turns_;
  // Shared ownership keeps a run reachable after a stop or a second start has taken it out of the
  // registry.
  std::vector<std::shared_ptr<AutopilotRun>> runs_;
  // The sequence number of the last event read, starting below the first one expected.
  std::uint64_t seen_ = 0;
};

TEST(AutopilotConfig, EffectiveValues) {
  struct Case {
    std::string json;
    EffectiveConfig want;
  };
  // The wanted values are, in order, iterations, cost, retries, back-off cap in ms, stall limit in
  // seconds and the two flags. Values out of range are moved to the nearest bound: iterations to 1
  // to 100, cost to 0.1 to 1,000, retries to at most 10, the cap to 5,000 to 600,000 and the stall
  // limit to 30 to 3,600. A max_retries of 0 is kept as 0 and not taken as missing.
  const Case cases[] = {
      {"{}", {10, 10.0, 3, 300'000, 300, false, false}},
      {R"({"max_iterations":0,"max_cost":0,"max_backoff_ms":1,"stall_timeout_secs":10})",
       {1, 0.1, 3, 5'000, 30, false, false}},
      {R"({"max_iterations":500,"max_cost":5000,"max_retries":25,"max_backoff_ms":900000,"stall_timeout_secs":7200})",
       {100, 1000.0, 10, 600'000, 3'600, false, false}},
      {R"({"max_iterations":250,"max_cost":0.01,"max_retries":0,"max_backoff_ms":100,"stall_timeout_secs":5})",
       {100, 0.1, 0, 5'000, 30, false, false}},
      {R"({"max_cost":5,"auto_approve":true,"continue_thread":true,"model":"m"})",
       {10, 5.0, 3, 300'000, 300, true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_config(Autopilot::parse_config(c.json)), c.want) << c.json;
  // No config at all gives the same kind of result as an empty one: the defaults.
  EXPECT_EQ(effective_config(std::nullopt), EffectiveConfig{});
}

TEST(AutopilotConfig, BackoffDoublesFromTwentySecondsUpToTheCap) {
  // No failure means no wait.
  EXPECT_EQ(backoff_ms(0, 300'000), 0u);
  EXPECT_EQ(backoff_ms(1, 300'000), 20'000u);
  EXPECT_EQ(backoff_ms(2, 300'000), 40'000u);
  // The fifth value would be 20,000 x 16 = 320,000, which the cap brings down to 300,000.
  EXPECT_EQ(backoff_ms(5, 300'000), 300'000u);
  // The cap applies to the first step too.
  EXPECT_EQ(backoff_ms(1, 5'000), 5'000u);
  // A count this large would overflow a plain doubling or shift; the result must still be the cap
  // and not a wrapped small number.
  EXPECT_EQ(backoff_ms(4'000'000'000u, 600'000), 600'000u);
}

TEST_F(Autopilot, AnEmptyBoardCompletesEveryIterationAndEndsAtTheLimit) {
  // a pending task of another session is not this run's
  add_task("someone else's", "other-session");
  EXPECT_EQ(message(start(R"({"max_iterations":3})")), "Autopilot started for session s1");
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(next(), "Started " + std::to_string(i));
    EXPECT_EQ(next(), "Completed " + std::to_string(i) + " No pending tasks");
  }
  EXPECT_EQ(next(), "Stopped completed");
  wait_finished();
  // Taking the other session's task would have called the runner, so zero calls shows that it was
  // left alone.
  EXPECT_EQ(turns_.calls(), 0u);
  const auto info = status();
  EXPECT_EQ(info.status, "stopped");
  // The last event was for iteration 2; the status counts finished iterations.
  EXPECT_EQ(info.iteration, 3u);
  EXPECT_EQ(info.max_iterations, std::optional<std::uint32_t>(3));
  EXPECT_EQ(info.total_cost, 0.0);
  EXPECT_FALSE(info.thread_id);
  // stopping an ended run removes it without a second end report
  EXPECT_EQ(message(handle_stop_autopilot(*state_, "s1")), "Autopilot stopped for session s1");
  EXPECT_EQ(status().status, "idle");
  EXPECT_EQ(message(handle_stop_autopilot(*state_, "s1")), "404 Autopilot session s1 not found");
}

TEST_F(Autopilot, TurnsArePricedRecordedAndReportedWithTheirTokens) {
  add_task("low", std::nullopt, 1);
  add_task("mine", "s1", 5);
  // 300 characters are answered, and the completion event below carries only the first 200.
  turns_.push({ok_turn(std::string(300, 'x'), "Claude-Opus-4", 1'000, 2'000)});
  turns_.push({ok_turn("second", std::nullopt, 1'000'000, 0)});
  start(R"({"max_iterations":2})");
  EXPECT_EQ(next(), "Started 0");
  // opus: 15 x 1,000 / 1e6 + 75 x 2,000 / 1e6
  EXPECT_EQ(next(), "Cost 1000 2000 0.165000 0.165000");
  EXPECT_EQ(next(), "Completed 0 " + std::string(200, 'x'));
  EXPECT_EQ(next(), "Started 1");
  // no model: the fallback price; the total includes the turn
  EXPECT_EQ(next(), "Cost 1000000 0 3.000000 3.165000");
  EXPECT_EQ(next(), "Completed 1 second");
  EXPECT_EQ(next(), "Stopped completed");
  wait_finished();
  const auto requests = turns_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // the highest-priority pending task of the session, given again: the
  // autopilot changes no task itself
  EXPECT_EQ(requests[0].prompt, "mine");
  EXPECT_EQ(requests[1].prompt, "mine");
  EXPECT_EQ(requests[0].working_dir, (dir_ / "project").string());
  // Only the run's first turn is marked as the first message; the second is not, although it has
  // the same prompt.
  EXPECT_TRUE(requests[0].first_message);
  EXPECT_FALSE(requests[1].first_message);
  // The ledger's entries are read under its own mutex, as the tracker is shared with the run.
  std::lock_guard lock(state_->cost_tracker->mutex);
  ASSERT_EQ(state_->cost_tracker->entries.size(), 2u);
  const costs::CostEntry& e = state_->cost_tracker->entries[0];
  EXPECT_EQ(e.model, "Claude-Opus-4");
  EXPECT_EQ(e.provider, "anthropic");
  EXPECT_EQ(e.agent_role, std::optional<std::string>("autopilot"));
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.cached_tokens, 7u);
  // A turn that names no model is stored as "unknown" and priced at 3 dollars a million input
  // tokens.
  EXPECT_EQ(state_->cost_tracker->entries[1].model, "unknown");
  EXPECT_DOUBLE_EQ(status().total_cost, 3.165);
}

// The turn costs 2,000 x 75 / 1e6 = 0.15, above the limit of 0.1. The limit does not cut the turn
// off: its cost and completion are still reported, and the run ends before another begins. The
// default of ten iterations is far from used up, so the cost must be what ended it.
TEST_F(Autopilot, ACostLimitEndsTheRunAtTheNextLoopHead) {
  add_task("t", "s1");
  turns_.push({ok_turn("a", "opus", 0, 2'000)});  // 0.15
  start(R"({"max_cost":0.1})");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Cost 0 2000 0.150000 0.150000");
  EXPECT_EQ(next(), "Completed 0 a");
  EXPECT_EQ(next(), "Stopped completed");
  wait_finished();
  EXPECT_EQ(turns_.calls(), 1u);
}

TEST_F(Autopilot, FailingTurnsBackOffThenEndInErrorWithOneStop) {
  add_task("t", "s1");
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  // Uncapped, the two back-offs would be 20,000 and 40,000 ms; the cap makes both 5,000. Retries
  // stay at the default of 3.
  start(R"({"max_backoff_ms":5000})");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Retrying 1/3 5000 orchestrator error");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Retrying 2/3 5000 orchestrator error");
  // A failed iteration is tried again under the same number, so all three turns start as 0. The
  // third failure reaches the limit and gets no retry event.
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Stopped max retries exceeded");
  wait_finished();
  const auto info = status();
  EXPECT_EQ(info.status, "error");  // stays until a stop or a new start
  EXPECT_EQ(info.retry_count, std::optional<std::uint32_t>(3));
  EXPECT_EQ(info.iteration, 0u);
  // nothing else was reported: the next event is the pause below
  EXPECT_EQ(message(handle_pause_autopilot(*state_, "s1")), "Autopilot paused for session s1");
  EXPECT_EQ(next(), "Paused user request");
  EXPECT_EQ(turns_.calls(), 3u);
}

// With no retries allowed, the first failure ends the run, without a retry event or a back-off.
TEST_F(Autopilot, NoRetriesEndTheRunAtTheFirstFailure) {
  add_task("t", "s1");
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  start(R"({"max_retries":0})");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Stopped max retries exceeded");
  wait_finished();
  EXPECT_EQ(status().status, "error");
}

TEST_F(Autopilot, StopDuringATurnCancelsItAndReportsOnce) {
  add_task("t", "s1");
  turns_.push({TurnOutcome{}, true});
  start();
  EXPECT_EQ(next(), "Started 0");
  // "Started 0" does not prove that the runner was called; this wait makes sure that the stop
  // meets a turn in progress.
  ASSERT_TRUE(turns_.wait_calls(1));
  const auto during = status();
  EXPECT_EQ(during.status, "running");
  // A missing flag is read as true, so the check also fails if the status leaves it out.
  EXPECT_FALSE(during.stall_detected.value_or(true));
  EXPECT_EQ(message(handle_stop_autopilot(*state_, "s1")), "Autopilot stopped for session s1");
  // The entry is gone as soon as the stop has answered, so the status is idle at once.
  EXPECT_EQ(status().status, "idle");
  ASSERT_TRUE(turns_.wait_cancelled(1));
  EXPECT_EQ(next(), "Stopped user request");
  // a marker event: nothing of the stopped run comes before it
  state_->event_bus->publish(WsEvent{{EventKind::AutopilotPaused, protocol::SessionIdReasonData{"marker", "m"}}});
  EXPECT_EQ(next(), "Paused m");
  EXPECT_EQ(turns_.calls(), 1u);
}

// A back-off millisecond lasting a second: an uninterrupted back-off would
// outlast every wait of the test.
AutopilotTimers endless_backoff() {
  AutopilotTimers t = quick_timers();
  // The first back-off of 20,000 reported milliseconds would now last 20,000 seconds, against the
  // 20 seconds of kWait.
  t.backoff_millisecond = 1s;
  return t;
}

TEST_F(Autopilot, PauseCutsABackOffShortAndResumeRetriesAtOnce) {
  // The registry must be replaced before the start, since the run takes its timers from the
  // registry that starts it.
  state_->autopilot_registry = std::make_shared<AutopilotRegistry>(turns_.runner(), endless_backoff());
  add_task("t", "s1");
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  turns_.push({ok_turn("second try", "haiku", 0, 0)});
  start(R"({"max_iterations":1})");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Retrying 1/3 20000 orchestrator error");
  EXPECT_EQ(message(handle_pause_autopilot(*state_, "s1")), "Autopilot paused for session s1");
  EXPECT_EQ(next(), "Paused user request");
  EXPECT_EQ(message(handle_resume_autopilot(registry(), "s1")), "Autopilot resumed for session s1");
  // The retry keeps iteration number 0, and it arrives within kWait only because the pause ended
  // the back-off.
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Cost 0 0 0.000000 0.000000");
  EXPECT_EQ(next(), "Completed 0 second try");
  EXPECT_EQ(next(), "Stopped completed");
  wait_finished();
  // The successful second try does not set the count back to 0.
  EXPECT_EQ(status().retry_count, std::optional<std::uint32_t>(1));
}

TEST_F(Autopilot, StopCutsABackOffShort) {
  state_->autopilot_registry = std::make_shared<AutopilotRegistry>(turns_.runner(), endless_backoff());
  add_task("t", "s1");
  turns_.push({TurnOutcome{std::nullopt, "boom"}});
  start();
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Retrying 1/3 20000 orchestrator error");
  EXPECT_EQ(message(handle_stop_autopilot(*state_, "s1")), "Autopilot stopped for session s1");
  EXPECT_EQ(next(), "Stopped user request");
  // The stop took the run out of the registry, so the wait goes through the pointer kept by
  // start().
  ASSERT_TRUE(runs_.back()->wait_finished(kWait));
  EXPECT_EQ(turns_.calls(), 1u);
}

TEST_F(Autopilot, PauseHoldsTheLoopAfterItsTurnAndResumeLetsItGoOn) {
  add_task("t", "s1");
  // This turn hangs but has a real outcome, so the test can pause the run in the middle of it and
  // then let it succeed.
  turns_.push({ok_turn("first", "haiku", 0, 0), true});
  turns_.push({ok_turn("second", "haiku", 0, 0)});
  start(R"({"max_iterations":2})");
  EXPECT_EQ(next(), "Started 0");
  ASSERT_TRUE(turns_.wait_calls(1));
  EXPECT_EQ(message(handle_pause_autopilot(*state_, "s1")), "Autopilot paused for session s1");
  EXPECT_EQ(next(), "Paused user request");
  turns_.release();  // the running turn ends: pausing does not cut it short
  EXPECT_EQ(next(), "Cost 0 0 0.000000 0.000000");
  EXPECT_EQ(next(), "Completed 0 first");
  // while paused no iteration starts: the marker comes before the next one
  state_->event_bus->publish(WsEvent{{EventKind::AutopilotPaused, protocol::SessionIdReasonData{"marker", "m"}}});
  EXPECT_EQ(next(), "Paused m");
  // A paused run still says "running"; the status has no separate word for the pause here.
  EXPECT_EQ(status().status, "running");
  EXPECT_EQ(message(handle_resume_autopilot(registry(), "s1")), "Autopilot resumed for session s1");
  EXPECT_EQ(next(), "Started 1");
  EXPECT_EQ(next(), "Cost 0 0 0.000000 0.000000");
  EXPECT_EQ(next(), "Completed 1 second");
  EXPECT_EQ(next(), "Stopped completed");
  EXPECT_EQ(message(handle_resume_autopilot(registry(), "nope")), "404 Autopilot session nope not found");
  EXPECT_EQ(message(handle_pause_autopilot(*state_, "nope")), "404 Autopilot session nope not found");
}

// The second start returns only after the old run has ended, so the two runs' events cannot mix:
// the old stop comes before the new "Started 0". The second scripted step is therefore left for
// the new run.
TEST_F(Autopilot, ASecondStartEndsTheRunningLoopAndItsTurnFirst) {
  add_task("t", "s1");
  turns_.push({TurnOutcome{}, true});
  turns_.push({ok_turn("fresh", "sonnet", 0, 0)});
  start();
  EXPECT_EQ(next(), "Started 0");
  ASSERT_TRUE(turns_.wait_calls(1));
  EXPECT_EQ(message(start(R"({"max_iterations":1})")), "Autopilot started for session s1");
  // the old turn was cancelled and the old run reported its end before the
  // new run began
  EXPECT_TRUE(turns_.wait_cancelled(1));
  EXPECT_EQ(next(), "Stopped user request");
  EXPECT_EQ(next(), "Started 0");
  EXPECT_EQ(next(), "Cost 0 0 0.000000 0.000000");
  EXPECT_EQ(next(), "Completed 0 fresh");
  EXPECT_EQ(next(), "Stopped completed");
  wait_finished();
  // Together with the limit below, this shows that the status describes the new run and not the
  // replaced one.
  EXPECT_EQ(status().iteration, 1u);
  EXPECT_EQ(status().max_iterations, std::optional<std::uint32_t>(1));
  EXPECT_EQ(turns_.calls(), 2u);
}

TEST_F(Autopilot, ASessionWithoutAProjectFolderIsRefused) {
  // This session has no row in the database; the one below has a row, but its folder was never
  // created. Both get the same refusal.
  EXPECT_EQ(message(start("{}", "unknown")), "404 Autopilot session unknown has no project folder");
  add_chat_session("gone", (dir_ / "missing").string());
  EXPECT_EQ(message(start("{}", "gone")), "404 Autopilot session gone has no project folder");
  EXPECT_EQ(status("unknown").status, "idle");
}

TEST_F(Autopilot, TheWatchdogStopsARunThatStaysStill) {
  // Time on this clock moves only when the test advances it, so the stall limit cannot pass early
  // however slowly the test runs.
  auto clock = std::make_shared<runtime::ManualClock>();
  state_->autopilot_registry = std::make_shared<AutopilotRegistry>(turns_.runner(), quick_timers(), clock);
  add_task("t", "s1");
  turns_.push({TurnOutcome{}, true});
  // 30 seconds is the smallest stall limit accepted, and advancing the clock by 31 goes just past
  // it.
  start(R"({"stall_timeout_secs":30})");
  EXPECT_EQ(next(), "Started 0");
  ASSERT_TRUE(turns_.wait_calls(1));
  // what a client that reads the status on the stop event is told (the
  // bus's redactor sees each event as it is published)
  std::mutex seen_mutex;
  std::string status_at_stop;
  // The redactor runs inside publish, so it sees the status at the very moment the stop is
  // reported; asking after next() would come too late to show the order.
  state_->event_bus->set_redactor([&](WsEvent& e) {
    if (e.kind != EventKind::AutopilotStopped) return;
    // The status is read before seen_mutex is taken, so that lock is not held during the handler's
    // call.
    const std::string now = status().status;
    std::lock_guard lock(seen_mutex);
    status_at_stop = now;
  });
  clock->advance(31s);
  EXPECT_TRUE(turns_.wait_cancelled(1));
  EXPECT_EQ(next(), "Stopped stall timeout exceeded");
  // The redactor refers to local variables of this test while the bus lives on in the fixture, so
  // it is taken off before they go out of scope.
  state_->event_bus->set_redactor({});
  {
    std::lock_guard lock(seen_mutex);
    // Idle at this point means that the watchdog removed the run before it published the stop
    // event.
    EXPECT_EQ(status_at_stop, "idle");
  }
  EXPECT_EQ(status().status, "idle");
}

TEST_F(Autopilot, StatusOfAnUnknownSessionIsIdle) {
  const auto info = status("nobody");
  // The whole record is compared: the retry count and the stall flag are present as 0 and false,
  // while the iteration limit and the thread id are left empty.
  EXPECT_EQ(info, (protocol::AutopilotInfo{"nobody", "idle", 0, std::nullopt, 0.0, 0u, false, std::nullopt}));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::autopilot
