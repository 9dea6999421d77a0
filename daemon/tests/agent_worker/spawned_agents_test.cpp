// The chat turn's spawn consumer and supervisors with the real dispatcher
// and worker, a real orchestration database and a stand-in `claude` first
// on PATH: the task row, its audit and changelog rows, the events in report
// order, the registry empty afterwards (Completed and Failed alike), one
// agent per task, and where an agent works.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "agent_dispatcher/agent_dispatcher.h"
#include "agent_worker/agent_worker.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"
#include "events/event_bus.h"
#include "handlers/chat/spawned_agents.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::chat {
namespace {

namespace fs = std::filesystem;
using agent::task_tracker::TaskStatus;

// Fixture that wires the spawn path from the chat consumer to the worker over one temporary
// database. Members are built in declaration order and destroyed in reverse, so the folders
// outlive the database, state and runtime that use them.
class SpawnConsumer : public ::testing::Test {
 protected:
  SpawnConsumer() : rt_(2) {
    persistence::OrchestrationDbConfig config;
    config.db_path = data_.path() / "orch.db";
    db_ = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    persistence::migrate_orchestration_db(*db_);
    // The same database object goes to the state, both stores and the worker context, so rows
    // written during a run are the ones the tests read back through state_.
    state_->orchestration_db = db_;
    state_->task_store = std::make_shared<persistence::task_store::SqliteTaskStore>(*db_);
    state_->changelog_store = std::make_shared<persistence::ChangelogStore>(*db_);
    auto ctx = std::make_shared<agent_worker::WorkerContext>();
    ctx->db = db_;
    ctx->records = tasks::task_records(*state_);
    ctx->events = state_->event_bus;
    auto deps = agent_worker::make_worker_deps(ctx);
    state_->agent_dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps);
    // The dispatcher is built from deps and deps refers back to the dispatcher, so this link can
    // only be set in a second step. It has to happen before the runtime starts and any agent can
    // run.
    deps->dispatcher = state_->agent_dispatcher;
    // Subscribed before anything can be spawned, so the first report of a run is already captured.
    events_.emplace(state_->event_bus->subscribe());
    // the orchestration session of the chat session, with its project folder
    persistence::Session s;
    s.id = "chat-1";
    s.config = persistence::fallback_session_config(project_.path().string());
    persistence::save_orch_session(*db_, s);
    // Started last, once the state, stores and session that its threads will read are in place.
    rt_.start();
  }
  // The threads are stopped and joined here, before any member is destroyed, because their
  // coroutines still use the state and the dispatcher.
  ~SpawnConsumer() override {
    rt_.stop();
    rt_.join();
  }

  void claude(const std::string& body) {
    const fs::path p = bin_.path() / "claude";
    testkit::write_file(
        p, "#!/bin/bash\ncat > /dev/null\npwd >> \"" + (bin_.path() / "cwd").string() + "\"\n" + body + "\n");
    // A file found through PATH must be executable to be started.
    fs::permissions(p, fs::perms::owner_all);
  }

  // Saves a new task straight through the store and returns its id; nothing is spawned until a
  // test passes that id on.
  std::string add_task(agent::task_tracker::AgentRole role = agent::task_tracker::AgentRole::Coder) {
    auto t = persistence::task_store::new_task();
    t.title = "task";
    t.agent = role;
    state_->task_store->save_task(t, std::nullopt);
    return t.id;
  }

  // Feeds the ids to the consumer, closes the channel and waits for it.
  void consume(const std::vector<std::string>& ids, std::string session = "chat-1",
               std::optional<std::string> turn_folder = std::nullopt) {
    // The queue has no bound, so every id can be sent before a consumer exists. Moving tx into the
    // short inner block destroys the sender, which closes the channel and lets the consumer finish
    // after the last id.
    auto [tx, rx] = runtime::make_unbounded_queue<std::string>();
    for (const auto& id : ids) tx.send(id);
    { auto gone = std::move(tx); }
    // get() blocks the test thread until the consumer ends and rethrows what it threw. It does not
    // wait for the agents, which may still be running afterwards.
    boost::asio::co_spawn(rt_.context(), spawn_requested_agents(std::move(rx), session, state_, turn_folder),
                          boost::asio::use_future)
        .get();
  }
  void wait_no_agents() {
    while (!state_->agent_dispatcher->agent_ids().empty()) std::this_thread::yield();
  }
  // The report events sent so far, as "kind:task".
  std::vector<std::string> report_events() {
    std::vector<std::string> out;
    // Takes what is queued without blocking and drops events of other kinds, so a second call
    // returns only newer ones. A completion is listed with its summary instead of the task id,
    // which exposes the agent's output.
    while (auto r = events_->try_recv()) {
      const protocol::WsEvent& e = *r.value;
      if (auto* p = e.get_if<protocol::AgentReportProgressData>()) out.push_back("progress:" + p->task_id);
      if (auto* c = e.get_if<protocol::AgentReportCompleteData>()) out.push_back("complete:" + c->summary);
    }
    return out;
  }

  testkit::TempDir data_{"corvanta-spawn-data"};
  testkit::TempDir project_{"corvanta-spawn-project"};
  testkit::TempDir bin_{"corvanta-spawn-bin"};
  testkit::TestHome home_;
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  std::shared_ptr<persistence::OrchestrationDb> db_;
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
  std::optional<events::EventReceiver> events_;
  // Declared last, so it is built after the state and destroyed before it.
  runtime::Runtime rt_;
};

TEST_F(SpawnConsumer, ATaskGetsAnAgentWhoseReportsEndIt) {
  claude("echo 'written'");
  // The role is set explicitly so that "reviewer" in the changelog shows it was taken from the
  // task.
  const std::string id = add_task(agent::task_tracker::AgentRole::Reviewer);
  // The unknown id goes first, to show that the consumer carries on to the next id after one that
  // has no task.
  consume({"unknown-task", id});
  wait_no_agents();

  const auto task = state_->task_store->get_task(id);
  EXPECT_EQ(task->status, TaskStatus::Completed);
  ASSERT_TRUE(task->assigned_agent_id);
  EXPECT_EQ(task->assigned_agent_id->rfind("agent-", 0), 0u);
  // 6 characters for the "agent-" prefix and 36 for the rest, 42 in all.
  EXPECT_EQ(task->assigned_agent_id->size(), 6u + 36u);
  const auto audit = state_->task_store->list_audit_entries(id);
  // Stops the test here if there is no entry, since audit[0] is read next.
  ASSERT_GE(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "agent_spawned");
  EXPECT_EQ(audit[0].new_value, task->assigned_agent_id);
  EXPECT_EQ(audit[0].actor, "Orchestrator");
  // The flag proves that the checks inside the loop ran; without a matching row they would be
  // skipped silently.
  bool spawned_row = false;
  for (const auto& e : state_->changelog_store->list(100)) {
    if (e.event.kind == persistence::ChangelogEventType::Kind::AgentSpawned) {
      spawned_row = true;
      EXPECT_EQ(e.event.agent_type, "reviewer");
      EXPECT_EQ(e.agent_id, task->assigned_agent_id);
    }
  }
  EXPECT_TRUE(spawned_row);
  // Exact equality fixes the order and also rules out a report for the unknown id.
  EXPECT_EQ(report_events(), (std::vector<std::string>{"progress:" + id, "complete:written"}));
  EXPECT_EQ(testkit::read_file(bin_.path() / "cwd"), project_.path().string() + "\n");
  EXPECT_TRUE(state_->task_store->list_audit_entries("unknown-task").empty());
}

TEST_F(SpawnConsumer, AFailedRunEndsItsTaskFailedAndLeavesNoAgent) {
  // A non-zero exit status makes the run a failure; the registry must still empty, or the wait
  // below would not return.
  claude("echo broke >&2; exit 2");
  const std::string id = add_task();
  consume({id});
  wait_no_agents();
  EXPECT_EQ(state_->task_store->get_task(id)->status, TaskStatus::Failed);
}

TEST_F(SpawnConsumer, OneAgentPerTaskWhileItRuns) {
  claude("sleep 300 & wait");
  const std::string id = add_task();
  // The repeated id must find the agent started for the first one and add no second.
  consume({id, id});
  ASSERT_EQ(state_->agent_dispatcher->agent_ids().size(), 1u);
  const std::string first = state_->agent_dispatcher->agent_ids()[0];
  EXPECT_EQ(state_->task_store->get_task(id)->assigned_agent_id, first);
  // a task whose agent has ended can be spawned again
  state_->agent_dispatcher->unregister_agent(first);
  // With the first agent unregistered, the same task gets a new agent under a different id.
  consume({id});
  ASSERT_EQ(state_->agent_dispatcher->agent_ids().size(), 1u);
  EXPECT_NE(state_->agent_dispatcher->agent_ids()[0], first);
  state_->agent_dispatcher->unregister_agent(state_->agent_dispatcher->agent_ids()[0]);
}

// The agent is registered when the spawn returns, not when the runtime
// gets round to its supervisor: the next request for the task (the
// consumer's next id, a SpawnAgent request) must find it. The runtime's
// threads are held busy here, as under load.
TEST_F(SpawnConsumer, TheAgentIsRegisteredBeforeTheSpawnReturns) {
  claude("sleep 300 & wait");
  const std::string id = add_task();
  std::promise<void> release;
  // A shared future, because both blocked handlers wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // Two handlers match the two threads of rt_, one to block each. With a thread left free, the
  // supervisor could run early and hide a late registration.
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(rt_.context(), [&held, released] {
      ++held;
      released.wait();
    });
  }
  while (held < 2) std::this_thread::yield();
  agents::SpawnSource source;
  source.session_id = "chat-1";
  const auto s = agents::supervision(*state_);
  // Called directly on the test thread: consume() would need a runtime thread and wait forever
  // while both are held.
  const auto first = agents::spawn_agent_for_task(s, db_.get(), source, id);
  const auto second = agents::spawn_agent_for_task(s, db_.get(), source, id);
  // Released before the checks, as the destructor's join needs both handlers to have returned.
  release.set_value();
  EXPECT_EQ(first.kind, agents::SpawnOutcome::Kind::spawned);
  EXPECT_EQ(second.kind, agents::SpawnOutcome::Kind::already_running);
  EXPECT_EQ(second.agent_id, first.agent_id);
  // The refused second spawn must leave no audit row of its own.
  EXPECT_EQ(state_->task_store->list_audit_entries(id).size(), 1u);
  for (const auto& agent : state_->agent_dispatcher->agent_ids()) state_->agent_dispatcher->unregister_agent(agent);
}

TEST_F(SpawnConsumer, SpawnsOfOneTaskFromManyThreadsAtOnceStartOneAgent) {
  claude("sleep 300 & wait");
  const std::string id = add_task();
  agents::SpawnSource source;
  source.session_id = "chat-1";
  const auto s = agents::supervision(*state_);
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that the spawns really compete.
  std::latch start(kThreads);
  // Sized in advance so that each thread writes its own element, with no lock and no reallocation.
  std::vector<agents::SpawnOutcome> outcomes(kThreads);
  {
    // The jthreads join at the end of this block, so the outcomes are complete before they are
    // counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = agents::spawn_agent_for_task(s, db_.get(), source, id);
      });
    }
  }
  int spawned = 0;
  for (const auto& o : outcomes) {
    if (o.kind == agents::SpawnOutcome::Kind::spawned)
      ++spawned;
    else
      EXPECT_EQ(o.kind, agents::SpawnOutcome::Kind::already_running);
  }
  // Of eight calls one starts the agent and the other seven report already_running.
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(state_->agent_dispatcher->agent_ids().size(), 1u);
  EXPECT_EQ(state_->task_store->list_audit_entries(id).size(), 1u);
  for (const auto& agent : state_->agent_dispatcher->agent_ids()) state_->agent_dispatcher->unregister_agent(agent);
}

TEST_F(SpawnConsumer, WhereTheAgentWorks) {
  claude("echo ok");
  testkit::TempDir turn{"corvanta-spawn-turn"};
  // a session without an orchestration record: the turn's folder
  const std::string with_turn = add_task();
  // This session id was not saved by the fixture, so the folder passed with the turn decides.
  consume({with_turn}, "chat-without-record", turn.path().string());
  wait_no_agents();
  EXPECT_EQ(testkit::read_file(bin_.path() / "cwd"), turn.path().string() + "\n");
  // neither: nothing is dispatched and the task stays as it was
  const std::string without = add_task();
  consume({without}, "chat-without-record", std::nullopt);
  const auto t = state_->task_store->get_task(without);
  EXPECT_EQ(t->status, TaskStatus::Pending);
  EXPECT_EQ(t->assigned_agent_id, std::nullopt);
  // Can be checked without waiting, since the consumer has finished and a spawn registers its
  // agent before returning.
  EXPECT_TRUE(state_->agent_dispatcher->agent_ids().empty());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
