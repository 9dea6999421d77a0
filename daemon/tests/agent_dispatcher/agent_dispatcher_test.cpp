// The agent dispatcher on the real runtime, with stand-in run bodies: what
// a run without a worker reports, the queue's bound, re-dispatch, pause,
// unregister, and the status of an ended run.

#include "agent_dispatcher/agent_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "corvanta/runtime/runtime.h"

namespace corvanta::daemon::agent_dispatcher {
namespace {

using Kind = AgentReport::Kind;

// A flag a test waits on; set from a run.
class Signal {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until `done` holds, re-checking whenever the runtime had a chance
// to run; never decides by the clock.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class Dispatcher : public ::testing::Test {
 public:
  Dispatcher() : rt_(2) { rt_.start(); }
  ~Dispatcher() override {
    rt_.stop();
    rt_.join();
  }

  std::shared_ptr<AgentDispatcher> with_body(RunAgent body) {
    auto deps = std::make_shared<AgentWorkerDeps>();
    deps->run = std::move(body);
    auto d = std::make_shared<AgentDispatcher>(rt_.context(), deps);
    deps->dispatcher = d;
    return d;
  }

  static AgentRunRequest request(std::string id) {
    AgentRunRequest r;
    r.agent_id = std::move(id);
    r.agent_type = "coder";
    r.task_id = "t-1";
    return r;
  }

  runtime::Runtime rt_;
};

struct Case {
  const char* name;
  std::function<void(Dispatcher&)> body;
};

TEST_F(Dispatcher, WithoutAWorkerARunReportsBlockedThenFailedOnly) {
  auto d = std::make_shared<AgentDispatcher>(rt_.context(), nullptr);
  EXPECT_EQ(d->dispatch_task(request("a-1")), "a-1");
  std::vector<AgentReport> got;
  wait_until([&] {
    for (auto& r : d->drain_agent_reports("a-1")) got.push_back(std::move(r));
    return got.size() >= 2;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Blocked);
  EXPECT_EQ(got[0].task_id, "t-1");
  EXPECT_EQ(got[0].reason,
            "Agent a-1 cannot run: worker dependencies not configured. Ensure the agent runtime is initialized before "
            "dispatching tasks.");
  EXPECT_EQ(got[0].blocker_task_id, std::nullopt);
  EXPECT_EQ(got[1].kind, Kind::StateChanged);
  EXPECT_EQ(got[1].state, AgentRunState::failed("Agent worker not configured"));
  // the ended run's status is its end, until a supervisor unregisters it
  EXPECT_EQ(d->get_agent_status("a-1"), AgentRunState::failed("Agent worker not configured"));
  EXPECT_EQ(debug_text(*d->get_agent_status("a-1")), "Failed { reason: \"Agent worker not configured\" }");
  EXPECT_TRUE(d->unregister_agent("a-1"));
  EXPECT_EQ(d->get_agent_status("a-1"), std::nullopt);
  EXPECT_FALSE(d->unregister_agent("a-1"));
}

// GCC 12 at -O1 (the tests' level) reads Asio's recycled coroutine frame,
// taken from aligned_alloc, as freed by a mismatched operator delete, though
// the frame's own delete frees it (a false report): not reported here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(Dispatcher, Operations) {
  const std::vector<Case> cases = {
      {"the 65th report waits until a drain frees a slot",
       [](Dispatcher& t) {
         std::atomic<int> sent{0};
         auto d =
             t.with_body([&](AgentRunRequest r, auto, auto, auto, ReportSender out) -> boost::asio::awaitable<void> {
               for (int i = 0; i < 65; ++i) {
                 co_await send_report(out, AgentReport::progress(r.task_id, std::to_string(i), std::nullopt));
                 ++sent;
               }
             });
         d->dispatch_task(request("a-1"));
         wait_until([&] { return sent.load() == 64; });
         // the run is parked on the full queue: give it every chance to
         // go on, then look that it did not
         for (int i = 0; i < 1000; ++i) std::this_thread::yield();
         EXPECT_EQ(sent.load(), 64);
         auto first = d->drain_agent_reports("a-1");
         ASSERT_EQ(first.size(), 64u);
         EXPECT_EQ(first.front().message, "0");
         EXPECT_EQ(first.back().message, "63");
         wait_until([&] { return sent.load() == 65; });
         auto rest = d->drain_agent_reports("a-1");
         ASSERT_EQ(rest.size(), 1u);
         EXPECT_EQ(rest[0].message, "64");
       }},
      {"dispatching a registered id cancels the first run and keeps one entry",
       [](Dispatcher& t) {
         Signal first_cancelled;
         std::atomic<int> runs{0};
         auto d = t.with_body([&](AgentRunRequest, auto, runtime::CancellationToken cancel, auto,
                                  ReportSender) -> boost::asio::awaitable<void> {
           if (runs++ == 0) {
             co_await cancel.cancelled();
             first_cancelled.set();
           }
         });
         d->dispatch_task(request("a-1"));
         wait_until([&] { return runs.load() == 1; });
         d->dispatch_task(request("a-1"));
         first_cancelled.wait();
         EXPECT_EQ(d->agent_ids(), std::vector<std::string>{"a-1"});
         EXPECT_EQ(d->get_agent_status("a-1"), AgentRunState::running());
         // the second run has counted itself before the count goes with the case
         wait_until([&] { return runs.load() == 2; });
       }},
      {"unregistering at the pause gate cancels the waiting run",
       [](Dispatcher& t) {
         Signal gated;
         Signal ended;
         std::atomic<bool> saw_cancel{false};
         auto d = t.with_body([&](AgentRunRequest, auto, runtime::CancellationToken cancel,
                                  runtime::WatchReceiver<AgentRunState> state,
                                  ReportSender out) -> boost::asio::awaitable<void> {
           // wait to be paused, so that the gate below is surely reached
           while (state.borrow_and_update().kind != AgentRunState::Kind::Paused) co_await state.changed();
           gated.set();
           // the gate: unregistering drops the state's sender, which wakes it
           while (state.borrow_and_update().kind == AgentRunState::Kind::Paused && !cancel.is_cancelled()) {
             if (!co_await state.changed()) break;
           }
           saw_cancel = cancel.is_cancelled();
           co_await send_report(out, AgentReport::state_changed(AgentRunState::stopped()));
           ended.set();
         });
         d->dispatch_task(request("a-1"));
         d->pause_agent("a-1");
         gated.wait();
         EXPECT_EQ(d->get_agent_status("a-1"), AgentRunState::paused());
         d->unregister_agent("a-1");
         ended.wait();
         EXPECT_TRUE(saw_cancel.load());
         EXPECT_EQ(d->get_agent_status("a-1"), std::nullopt);
         EXPECT_TRUE(d->drain_agent_reports("a-1").empty());
       }},
      {"pause, resume and unknown ids",
       [](Dispatcher& t) {
         auto d = t.with_body([&](AgentRunRequest, auto, runtime::CancellationToken cancel, auto,
                                  ReportSender) -> boost::asio::awaitable<void> { co_await cancel.cancelled(); });
         d->dispatch_task(request("a-1"));
         d->pause_agent("a-1");
         EXPECT_EQ(debug_text(*d->get_agent_status("a-1")), "Paused");
         d->resume_agent("a-1");
         EXPECT_EQ(debug_text(*d->get_agent_status("a-1")), "Running");
         d->pause_agent("nobody");
         d->resume_agent("nobody");
         EXPECT_EQ(d->get_agent_status("nobody"), std::nullopt);
         EXPECT_TRUE(d->drain_agent_reports("nobody").empty());
         EXPECT_FALSE(d->unregister_agent("nobody"));
         EXPECT_TRUE(d->unregister_agent("a-1"));
       }},
      {"reports after unregistering are dropped and the run still ends",
       [](Dispatcher& t) {
         Signal ended;
         auto d = t.with_body([&](AgentRunRequest r, auto, runtime::CancellationToken cancel, auto,
                                  ReportSender out) -> boost::asio::awaitable<void> {
           co_await cancel.cancelled();
           for (int i = 0; i < 100; ++i) co_await send_report(out, AgentReport::progress(r.task_id, "late", 1.0f));
           ended.set();
         });
         d->dispatch_task(request("a-1"));
         d->unregister_agent("a-1");
         ended.wait();
         EXPECT_TRUE(d->agent_ids().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.body(*this);
  }
}

#pragma GCC diagnostic pop

TEST(AgentRunStateText, DebugTexts) {
  EXPECT_EQ(debug_text(AgentRunState::running()), "Running");
  EXPECT_EQ(debug_text(AgentRunState::stopped()), "Stopped");
  EXPECT_EQ(debug_text(AgentRunState::completed()), "Completed");
  EXPECT_EQ(debug_text(AgentRunState::failed("say \"no\"\\\n")), "Failed { reason: \"say \\\"no\\\"\\\\\\n\" }");
}

}  // namespace
}  // namespace corvanta::daemon::agent_dispatcher
