// The swarm on the real runtime, the real task tracker and event channel,
// and the real dispatcher with a stand-in run body that records what it
// runs and then works until it is stopped.

#include "swarm_orchestrator/swarm_orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "corvanta/agent/task_tracker/tracker.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/semaphore.h"
#include "events/event_bus.h"

namespace corvanta::daemon::swarm_orchestrator {
namespace {

namespace tt = agent::task_tracker;
using agent_dispatcher::AgentDispatcher;
using agent_dispatcher::AgentWorkerDeps;
using protocol::EventKind;

class SwarmTest : public ::testing::Test {
 protected:
  SwarmTest() : rt_(3) { rt_.start(); }
  ~SwarmTest() override {
    shutdown_.cancel();
    rt_.stop();
    rt_.join();
  }

  void start() {
    auto deps = std::make_shared<AgentWorkerDeps>();
    // GCC 12 at -O1 (the tests' level) reads Asio's recycled coroutine frame,
    // taken from aligned_alloc, as freed by a mismatched operator delete, though
    // the frame's own delete frees it (a false report): not reported here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    deps->run = [this](agent_dispatcher::AgentRunRequest r, std::shared_ptr<AgentWorkerDeps>,
                       runtime::CancellationToken cancel, runtime::WatchReceiver<agent_dispatcher::AgentRunState>,
                       agent_dispatcher::ReportSender reports) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(m_);
        runs_.push_back(r.agent_id + " " + r.agent_type + " " + r.task_id);
      }
      cv_.notify_all();
      if (r.task_id == "R") {  // a run that reports its end at once
        co_await agent_dispatcher::send_report(reports, agent_dispatcher::AgentReport::complete("R", "done"));
        co_await agent_dispatcher::send_report(
            reports, agent_dispatcher::AgentReport::state_changed(agent_dispatcher::AgentRunState::completed()));
        co_return;
      }
      co_await cancel.cancelled();
    };
#pragma GCC diagnostic pop
    dispatcher_ = std::make_shared<AgentDispatcher>(rt_.context(), deps);
    deps->dispatcher = dispatcher_;
    Swarm s;
    s.tracker = tracker_;
    s.dispatcher = dispatcher_;
    s.events = bus_;
    s.spawn_limit = limit_;
    s.shutdown = shutdown_.child();
    s.supervisor_period = std::chrono::milliseconds(1);
    s.forward = [this](const std::string& agent_id, std::vector<agent_dispatcher::AgentReport> reports) {
      std::lock_guard lock(m_);
      for (const auto& r : reports) {
        forwarded_.push_back(agent_id + " " + std::to_string(static_cast<int>(r.kind)) + " " + r.summary);
        if (r.kind == agent_dispatcher::AgentReport::Kind::StateChanged && r.state.ended())
          dispatcher_->unregister_agent(agent_id);
      }
      cv_.notify_all();
    };
    s.in_flight = in_flight_;
    start_swarm_orchestrator(rt_.context(), s);
  }

  void add(const std::string& id, const std::vector<std::string>& deps = {}) {
    tt::Task t = tt::new_task();
    t.id = id;
    tracker_->create_task(t, "test");
    for (const auto& d : deps) tracker_->add_dependency(id, d);
  }

  void set_status(const std::string& id, tt::TaskStatus status) {
    tracker_->update_task(id, [&](tt::Task& t) { t.status = status; });
  }

  void announce(const std::string& id, const std::string& status) {
    bus_->publish(
        protocol::WsEvent{{EventKind::TaskStatusChanged, protocol::TaskStatusChangedData{id, "in_progress", status}}});
  }

  void complete(const std::string& id) {
    set_status(id, tt::TaskStatus::Completed);
    announce(id, "completed");
  }

  // The next swarm event on `rx`, as "Unblocked task by ready" or
  // "Spawned agent type task".
  std::string next(events::EventReceiver& rx) {
    for (;;) {
      auto r = runtime::block_on(rt_, rx.recv());
      if (r.status != runtime::RecvStatus::value) return "channel " + std::to_string(static_cast<int>(r.status));
      if (const auto* u = protocol::record_of<EventKind::TaskDependencyUnblocked>(*r.value))
        return "Unblocked " + u->task_id + " " + u->unblocked_by + " " + (u->ready_to_spawn ? "true" : "false");
      if (const auto* s = protocol::record_of<EventKind::AgentSpawned>(*r.value))
        return "Spawned " + s->agent_id + " " + s->agent_type + " " + s->task_id;
    }
  }

  std::vector<std::string> wait_runs(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return runs_.size() >= n; });
    return runs_;
  }

  runtime::Runtime rt_;
  std::shared_ptr<tt::TaskTracker> tracker_ = std::make_shared<tt::TaskTracker>();
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>(events::make_event_channel());
  std::shared_ptr<runtime::Semaphore> limit_ = std::make_shared<runtime::Semaphore>(5);
  runtime::CancellationToken shutdown_;
  std::shared_ptr<AgentDispatcher> dispatcher_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  std::vector<std::string> forwarded_;
  std::shared_ptr<SpawnsInFlight> in_flight_ = std::make_shared<SpawnsInFlight>();
};

TEST_F(SwarmTest, TheLastCompletedDependencyStartsTheAgentOnce) {
  add("A1");
  add("A2");
  add("B", {"A1", "A2"});
  add("X");
  add("Y", {"X"});
  add("F");
  add("D1", {"F"});
  add("D2", {"F"});
  start();
  auto rx = bus_->subscribe();
  complete("A1");  // A2 still pending: B waits
  complete("X");   // events are handled in order: once Y goes, A1 was seen
  EXPECT_EQ(next(rx), "Unblocked Y X true");
  EXPECT_EQ(next(rx), "Spawned swarm-agent-Y swarm Y");
  complete("A2");
  EXPECT_EQ(next(rx), "Unblocked B A2 true");
  EXPECT_EQ(next(rx), "Spawned swarm-agent-B swarm B");
  EXPECT_EQ(wait_runs(2), (std::vector<std::string>{"swarm-agent-Y Coder Y", "swarm-agent-B Coder B"}));

  // the same completion again starts nothing (statuses are matched exactly)
  announce("A2", "completed");
  announce("A2", "Completed");

  // a failure marks what it blocks, and their status stays
  set_status("F", tt::TaskStatus::Failed);
  announce("F", "failed");
  EXPECT_EQ(next(rx), "Unblocked D1 F false");
  EXPECT_EQ(next(rx), "Unblocked D2 F false");
  EXPECT_TRUE(tracker_->get_task("D2")->is_blocked);
  EXPECT_EQ(tracker_->get_task("D2")->status, tt::TaskStatus::Pending);
  EXPECT_EQ(wait_runs(2).size(), 2u);
  EXPECT_TRUE(dispatcher_->is_registered("swarm-agent-B"));
}

TEST_F(SwarmTest, DispatchesWaitForThePermitsOfTheSpawnLimit) {
  add("A");
  for (int i = 0; i < 6; ++i) add("T" + std::to_string(i), {"A"});
  std::vector<runtime::Semaphore::Permit> held;
  for (int i = 0; i < 5; ++i) held.push_back(*limit_->try_acquire());
  start();
  auto rx = bus_->subscribe();
  complete("A");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next(rx), "Unblocked T" + std::to_string(i) + " A true");
  EXPECT_TRUE(dispatcher_->agent_ids().empty());  // every permit is ours: nobody dispatches
  // one permit back: the six pass it on from one to the next
  held.pop_back();
  EXPECT_EQ(wait_runs(6).size(), 6u);
  EXPECT_EQ(dispatcher_->agent_ids().size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next(rx).substr(0, 8), "Spawned ");
  // the one permit comes back once the last spawn has sent its event
  while (limit_->available() != 1) std::this_thread::yield();
  EXPECT_EQ(in_flight_->task_ids.size(), 6u);
}

TEST_F(SwarmTest, CompletionsLostWhileItFellBehindAreFoundAgain) {
  add("A1");
  add("A2");
  add("B", {"A1", "A2"});
  add("X");
  add("Y", {"X"});
  start();
  set_status("A1", tt::TaskStatus::Completed);
  set_status("A2", tt::TaskStatus::Completed);
  set_status("X", tt::TaskStatus::Completed);
  // The swarm stops at the tracker with the first event it takes (every
  // completion asks the tracker), held by a change that waits for us, while
  // 1,100 more events pass: more than the channel keeps for it.
  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::thread holder([&] {
    tracker_->update_task("X", [&](tt::Task&) {
      std::unique_lock lock(gate);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  });
  {
    std::unique_lock lock(gate);
    cv.wait(lock, [&] { return entered; });
  }
  announce("X", "completed");
  announce("A1", "completed");
  announce("A2", "completed");
  for (int i = 0; i < 1100; ++i) announce("filler", "completed");
  auto rx = bus_->subscribe();
  {
    std::lock_guard lock(gate);
    open = true;
  }
  cv.notify_all();
  holder.join();
  // X's own completion is handled, then the gap sends it looking for what
  // is ready: B, whose completions were lost.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(next(rx));
  EXPECT_EQ(seen, (std::set<std::string>{"Unblocked Y X true", "Spawned swarm-agent-Y swarm Y", "Unblocked B A2 true",
                                         "Spawned swarm-agent-B swarm B"}));
}

TEST_F(SwarmTest, ARunsReportsAreForwardedUntilItEnds) {
  add("Q");
  add("R", {"Q"});
  start();
  complete("Q");
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return forwarded_.size() >= 2; });
  EXPECT_EQ(forwarded_, (std::vector<std::string>{"swarm-agent-R 2 done", "swarm-agent-R 4 "}));
  EXPECT_FALSE(dispatcher_->is_registered("swarm-agent-R"));
  lock.unlock();
  // the supervision ends with the run it followed
  while (in_flight_->live() != 0) std::this_thread::yield();
}

TEST_F(SwarmTest, RunRequestOfATask) {
  tt::Task t = tt::new_task();
  t.id = "T";
  t.agent = tt::AgentRole::Tester;
  t.files_to_work_on = {"src/a.cpp", std::string("bad\xff.cpp")};
  t.allowed_tools = {"read_file"};
  t.model_override = "m";
  t.agent_prompt = "p";
  auto r = swarm_run_request(t);
  EXPECT_EQ(r.agent_id, "swarm-agent-T");
  EXPECT_EQ(r.agent_type, "Tester");
  EXPECT_EQ(r.focus_files, (std::vector<std::string>{"src/a.cpp", "bad\xef\xbf\xbd.cpp"}));
  EXPECT_EQ(r.allowed_tools, std::vector<std::string>{"read_file"});
  EXPECT_EQ(r.model, std::optional<std::string>("m"));
  EXPECT_EQ(r.system_context, std::optional<std::string>("p"));
  EXPECT_FALSE(r.session_id || r.working_dir || r.provider);
  t.assigned_agent_id = "agent-7";
  EXPECT_EQ(swarm_run_request(t).agent_id, "agent-7");
}

}  // namespace
}  // namespace corvanta::daemon::swarm_orchestrator
