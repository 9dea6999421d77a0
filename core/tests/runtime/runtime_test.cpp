#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/watch.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST(Runtime, RunsHandlersOnEveryWorkerUntilStopped) {
  Runtime rt(3);
  EXPECT_EQ(rt.worker_count(), 3u);
  rt.start();
  EXPECT_TRUE(rt.running());
  // three handlers that each wait for the other two can only finish when
  // three workers run them at the same time
  std::latch all_in(3);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::latch done(3);
  for (int i = 0; i < 3; ++i) {
    asio::post(rt.context(), [&] {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      all_in.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(ids.size(), 3u);
  rt.stop();
  rt.join();
  EXPECT_FALSE(rt.running());
}

// One worker per processor the process may run on: a daemon pinned to a few
// cores of a large machine (taskset, a container's cpuset) gets that many.
TEST(Runtime, DefaultsToOneWorkerPerLogicalProcessorItMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto allowed = static_cast<std::size_t>(CPU_COUNT(&all));
  // a cgroup's CPU quota may allow fewer
  const std::size_t unpinned = Runtime().worker_count();
  EXPECT_GE(unpinned, 1u);
  EXPECT_LE(unpinned, allowed);

  // the first allowed processor alone, then the first two
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const std::size_t workers = Runtime().worker_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(workers, std::min(n, unpinned));
  }
  EXPECT_EQ(Runtime(5).worker_count(), 5u);  // a count asked for is kept
}

TEST(Runtime, StopFromAWorkerThenJoinFromOutside) {
  Runtime rt(2);
  rt.start();
  asio::post(rt.context(), [&] { rt.stop(); });
  rt.join();
  EXPECT_FALSE(rt.running());
}

TEST(BlockingPool, StartsNoThreadUntilNeededAndReusesIdleOnes) {
  BlockingPool pool(8, 60s);
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().wait();
    // wait until the thread is back to idle before handing out the next job
    while (pool.idle_count() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, GrowsUpToItsLimitAndQueuesTheRest) {
  constexpr std::size_t limit = 3;
  BlockingPool pool(limit, 60s);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch at_limit(limit);
  for (int i = 0; i < 7; ++i) {
    pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      if (now <= static_cast<int>(limit)) at_limit.count_down();
      gate.wait();
      --running;
      ++finished;
    });
  }
  at_limit.wait();
  EXPECT_EQ(pool.thread_count(), limit);
  release.set_value();
  pool.shutdown();  // runs what is queued, then ends every thread
  EXPECT_EQ(finished.load(), 7);
  EXPECT_EQ(peak.load(), static_cast<int>(limit));
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_THROW(pool.submit([] {}), std::runtime_error);
}

TEST(BlockingPool, IdleThreadsGoAway) {
  std::promise<int> again;
  BlockingPool pool(4, 20ms);
  std::latch started(4);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      started.count_down();
      gate.wait();
    });
  }
  started.wait();
  EXPECT_EQ(pool.thread_count(), 4u);
  release.set_value();
  EXPECT_TRUE(pool.wait_for_thread_count(0, 30s));
  // and it grows again on demand
  pool.submit([&] { again.set_value(7); });
  EXPECT_EQ(again.get_future().get(), 7);
}

class SpawnBlocking : public RuntimeTest {};

TEST_F(SpawnBlocking, ReturnsTheResultOnTheCallersExecutor) {
  BlockingPool pool(4, 60s);
  auto [value, ran_on_pool, back_on_runtime] = run([&]() -> asio::awaitable<std::tuple<int, bool, bool>> {
    auto caller = std::this_thread::get_id();
    std::thread::id job_thread;
    int v = co_await spawn_blocking(pool, [&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    bool on_runtime = ctx().get_executor().running_in_this_thread();
    co_return std::tuple{v, job_thread != caller, on_runtime};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(ran_on_pool);
  EXPECT_TRUE(back_on_runtime);
}

TEST_F(SpawnBlocking, ExceptionsReachTheAwaiter) {
  auto message = run([]() -> asio::awaitable<std::string> {
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(message, "disk on fire");
}

TEST_F(SpawnBlocking, VoidAndMoveOnlyResults) {
  auto p = run([]() -> asio::awaitable<std::unique_ptr<int>> {
    std::atomic<bool> ran{false};
    co_await spawn_blocking([&] { ran = true; });
    EXPECT_TRUE(ran.load());
    co_return co_await spawn_blocking([] { return std::make_unique<int>(5); });
  }());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 5);
}

TEST_F(SpawnBlocking, AnAbandonedWaitLetsTheJobFinish) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<int> job_result;
  BlockingPool pool(2, 60s);  // declared last: joins before the promises go
  auto outcome = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 10ms);
    auto job = [&, gate] {
      gate.wait();
      job_result.set_value(9);
      return 9;
    };
    auto r = co_await (spawn_blocking(pool, job) || deadline.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(outcome, 1u);  // the deadline won
  release.set_value();
  EXPECT_EQ(job_result.get_future().get(), 9);
}

// A gate a blocking job waits at until the test opens it or a stop is
// requested.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the stop came first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(m_);
    cv_.wait(lock, stop, [&] { return open_; });
    return !open_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// Counts itself live while the coroutine frame that holds it exists.
class Live {
 public:
  explicit Live(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Live() { --count_; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  std::atomic<int>& count_;
};

// A runtime can be destroyed while one of its coroutines waits for a blocking
// job (a fixture or the daemon shutting down with a child still running). The
// job used to end after the runtime was gone and wake into its freed
// io_context. Now the runtime requests a stop and waits for the job before it
// goes, so the wake-up lands in a context that still exists, and the waiting
// coroutine is destroyed there, never resumed.
TEST(SpawnBlockingAtShutdown, TheRuntimeWaitsForTheJobItsCoroutineAwaitsAndNothingWakesIntoItLater) {
  BlockingPool pool(1, 60s);  // one thread: a later job runs after the wake-up
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    std::promise<void> started;
    std::atomic<bool> resumed{false}, stopped{false}, ended{false};
    std::atomic<int> live{0};
    auto rt = std::make_unique<Runtime>(2);
    rt->start();
    asio::co_spawn(
        rt->context(),
        [&]() -> asio::awaitable<void> {
          Live frame(live);
          co_await spawn_blocking(pool, [&](std::stop_token stop) {
            started.set_value();
            stopped = gate.wait(stop);
            ended = true;
          });
          resumed = true;
        },
        asio::detached);
    started.get_future().wait();
    rt.reset();  // stopped, joined and destroyed with the wait pending
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(live.load(), 0);
    gate.open();  // what ended the job in the old order: now nobody waits
    std::promise<int> after;
    pool.submit([&] { after.set_value(round); });
    EXPECT_EQ(after.get_future().get(), round);
    EXPECT_FALSE(resumed.load());
  }
}

// Each way a coroutine can be parked when its runtime goes. What the test does
// afterwards (`later`) is what would have woken it.
struct Parked {
  std::atomic<int> live{0};
  std::atomic<bool> ready{false}, resumed{false};
  std::function<void()> later;
  BlockingPool pool{1, 60s};
};

asio::awaitable<void> on_a_queue_of_its_own(Parked& p) {
  Live frame(p.live);
  auto [tx, rx] = make_unbounded_queue<int>();  // frame -> queue -> waiter -> frame
  p.ready = true;
  co_await rx.recv();
  p.resumed = true;
}

asio::awaitable<void> on_a_queue_another_thread_sends_to(Parked& p) {
  Live frame(p.live);
  auto [tx, rx] = make_unbounded_queue<int>();
  p.later = [tx = std::make_shared<UnboundedSender<int>>(std::move(tx))] { tx->send(1); };
  p.ready = true;
  co_await rx.recv();
  p.resumed = true;
}

asio::awaitable<void> on_a_watch(Parked& p) {
  Live frame(p.live);
  auto [tx, rx] = make_watch(0);
  p.later = [tx = std::make_shared<WatchSender<int>>(std::move(tx))] { tx->send(1); };
  p.ready = true;
  co_await rx.changed();
  p.resumed = true;
}

asio::awaitable<void> on_a_cancellation_token(Parked& p) {
  Live frame(p.live);
  CancellationToken token;
  p.later = [token] { token.cancel(); };
  p.ready = true;
  co_await token.cancelled();
  p.resumed = true;
}

asio::awaitable<void> on_a_blocking_job(Parked& p) {
  Live frame(p.live);
  auto gate = std::make_shared<Gate>();
  p.later = [gate] { gate->open(); };
  p.ready = true;
  auto job = [gate](std::stop_token stop) { gate->wait(stop); };  // named: see wait.cpp on g++ 12
  co_await spawn_blocking(p.pool, std::move(job));
  p.resumed = true;
}

struct ParkCase {
  const char* name;
  asio::awaitable<void> (*park)(Parked&);
};

class ARuntimeGoing : public ::testing::TestWithParam<ParkCase> {};

// No frame is kept, leaked or resumed late: when the runtime's destructor
// returns, the coroutine (and everything it holds) is gone.
TEST_P(ARuntimeGoing, DestroysItsParkedCoroutine) {
  Parked p;
  {
    Runtime rt(2);
    rt.start();
    asio::co_spawn(rt.context(), GetParam().park(p), asio::detached);
    while (!p.ready) std::this_thread::yield();
  }
  EXPECT_EQ(p.live.load(), 0);
  if (p.later) p.later();
  EXPECT_FALSE(p.resumed.load());
}

INSTANTIATE_TEST_SUITE_P(Parked, ARuntimeGoing,
                         ::testing::Values(ParkCase{"OnAQueueOfItsOwn", on_a_queue_of_its_own},
                                           ParkCase{"OnAQueueAnotherThreadSendsTo", on_a_queue_another_thread_sends_to},
                                           ParkCase{"OnAWatch", on_a_watch},
                                           ParkCase{"OnACancellationToken", on_a_cancellation_token},
                                           ParkCase{"OnABlockingJob", on_a_blocking_job}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::runtime
