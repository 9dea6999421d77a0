#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvanta/process/child.h"
#include "process_helpers.h"

namespace corvanta::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Command bash(std::string script) { return Command("bash", {"-c", std::move(script)}); }

// g++ 12 destroys the temporaries of a full-expression that contains a
// co_await twice, so these coroutines never mix the two.

// Runs one coroutine on a pool of two threads (as the daemon's runtime
// does) and returns its result.
template <class F>
auto on_runtime(F body) {
  asio::thread_pool pool(2);
  auto fut = asio::co_spawn(pool, body(), asio::use_future);
  auto value = fut.get();
  pool.join();
  return value;
}

std::vector<std::string> texts(const std::vector<Line>& lines, Stream which) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.stream == which) out.push_back(l.text);
  }
  return out;
}

TEST(ProcessChild, StreamsLinesOfBothStreamsThenEnds) {
  auto [lines, result] = on_runtime([]() -> asio::awaitable<std::pair<std::vector<Line>, Result>> {
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, bash("printf 'a\\nb\\r\\n\\nc'; printf 'oops\\n' >&2; exit 2"));
    std::vector<Line> lines;
    while (auto line = co_await child.next_line()) lines.push_back(std::move(*line));
    // ended streams keep answering nullopt
    auto after_end = co_await child.next_line();
    EXPECT_FALSE(after_end);
    Result r = co_await child.wait();
    co_return std::pair{lines, r};
  });
  EXPECT_EQ(texts(lines, Stream::out), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(texts(lines, Stream::err), (std::vector<std::string>{"oops"}));
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.out, "");
}

TEST(ProcessChild, CallbackGetsEveryLineOfALargeOutput) {
  auto [count, last, result] = on_runtime([]() -> asio::awaitable<std::tuple<int, std::string, Result>> {
    auto count = std::make_shared<int>(0);
    auto last = std::make_shared<std::string>();
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, bash("seq 1 100000; seq 1 50000 >&2"), [=](Line l) {
      ++*count;
      if (l.stream == Stream::out) *last = l.text;
    });
    Result r = co_await child.wait();
    co_return std::tuple{*count, *last, r};
  });
  EXPECT_EQ(count, 150000);
  EXPECT_EQ(last, "100000");
  EXPECT_TRUE(result.status.success());
}

TEST(ProcessChild, StdinPipeTalksBothWays) {
  auto [echoed, result] = on_runtime([]() -> asio::awaitable<std::pair<std::string, Result>> {
    Command cat("cat");
    cat.keep_stdin_open = true;
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, cat);
    bool written = co_await child.write_stdin("ping\n");
    EXPECT_TRUE(written);
    auto line = co_await child.next_line();
    child.close_stdin();
    Result r = co_await child.wait();
    // closed stdin refuses further writes
    bool late = co_await child.write_stdin("late\n");
    EXPECT_FALSE(late);
    co_return std::pair{line ? line->text : std::string("<none>"), r};
  });
  EXPECT_EQ(echoed, "ping");
  EXPECT_TRUE(result.status.success());
}

// Writes queue and return at once; close_stdin lets the queue be written
// first, whole and in order.
TEST(ProcessChild, QueuedWritesReachTheChildWholeInOrderBeforeTheClose) {
  auto [lines, refused, result] =
      on_runtime([]() -> asio::awaitable<std::tuple<std::vector<std::string>, std::optional<std::string>, Result>> {
        Command cat("cat");
        cat.keep_stdin_open = true;
        cat.input = "first\n";
        auto ex = co_await asio::this_coro::executor;
        Child child(ex, cat);
        for (int i = 0; i < 200; ++i) {
          // lines of 1 to 8 KiB, many times what the pipe holds in all
          std::string line = fmt::format("{}:", i) + std::string(1024 * (1 + i % 8), 'a' + i % 26) + "\n";
          EXPECT_EQ(child.send_stdin(std::move(line)), std::nullopt) << i;
        }
        child.close_stdin();
        auto refused = child.send_stdin("late\n");
        std::vector<std::string> lines;
        while (auto line = co_await child.next_line()) lines.push_back(std::move(line->text));
        Result r = co_await child.wait();
        co_return std::tuple{lines, refused, r};
      });
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], "first");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(lines[i + 1], fmt::format("{}:", i) + std::string(1024 * (1 + i % 8), 'a' + i % 26)) << i;
  }
  EXPECT_EQ(refused, "the input is closed");
  EXPECT_TRUE(result.status.success());
}

// A child that reads nothing holds no writer: the queue has a bound, and a
// write that makes no progress for the stall limit is given up with stdin.
TEST(ProcessChild, AChildThatStopsReadingHoldsUpNoWriter) {
  struct Outcome {
    std::optional<std::string> first, over_bound, after_stall;
    bool waited_write = true;
    Result result;
  };
  const Outcome o = on_runtime([]() -> asio::awaitable<Outcome> {
    Command deaf = bash("exec sleep 1000");
    deaf.keep_stdin_open = true;
    deaf.stdin_queue_limit = 1 << 20;
    deaf.stdin_stall_limit = 200ms;
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, deaf);
    Outcome o;
    o.first = child.send_stdin(std::string(600 * 1024, 'x'));
    o.over_bound = child.send_stdin(std::string(600 * 1024, 'y'));
    // completes once the stalled write is given up, with what waited
    auto write = child.write_stdin("z");
    o.waited_write = co_await std::move(write);
    o.after_stall = child.send_stdin("again");
    child.kill();
    o.result = co_await child.wait();
    co_return o;
  });
  EXPECT_EQ(o.first, std::nullopt);
  EXPECT_EQ(o.over_bound,
            "the input queue is full: 614400 more bytes would pass its bound of 1048576 bytes (614400 waiting)");
  EXPECT_FALSE(o.waited_write);
  EXPECT_EQ(o.after_stall, "the child did not read its input for 200 ms");
  EXPECT_EQ(o.result.status.signal, SIGKILL);
}

TEST(ProcessChild, StopReachesGrandchildren) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int signal;
  };
  // the second shell and its job ignore SIGTERM and are killed once the grace runs out
  const Case cases[] = {
      {"sleep 1000 & echo $!; wait", 5000ms, SIGTERM},
      {"trap '' TERM; sleep 1000 & echo $!; wait", 200ms, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [sleeper, result] = on_runtime([&]() -> asio::awaitable<std::pair<int, Result>> {
      auto ex = co_await asio::this_coro::executor;
      Child child(ex, bash(c.script));
      auto line = co_await child.next_line();
      child.stop(c.grace);
      while (co_await child.next_line()) {
      }
      Result r = co_await child.wait();
      co_return std::pair{line ? std::stoi(line->text) : -1, r};
    });
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(result.status.signal, c.signal);
    EXPECT_TRUE(test::wait_gone(sleeper)) << "sleep " << sleeper << " survived";
  }
}

TEST(ProcessChild, DestroyingTheChildKillsItsGroup) {
  int sleeper = on_runtime([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, bash("sleep 1000 & echo $!; sleep 1000"));
    auto line = co_await child.next_line();
    co_return line ? std::stoi(line->text) : -1;
  });
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test::wait_gone(sleeper));
}

TEST(ProcessChild, KillAndTimeLimitReportTheSignal) {
  auto [killed, limited] = on_runtime([]() -> asio::awaitable<std::pair<Result, Result>> {
    auto ex = co_await asio::this_coro::executor;
    Child a(ex, Command("sleep", {"1000"}));
    a.kill();
    Command slow("sleep", {"1000"});
    slow.time_limit = 100ms;
    Child b(ex, slow, Output::capture);
    Result ra = co_await a.wait();
    Result rb = co_await b.wait();
    co_return std::pair{ra, rb};
  });
  EXPECT_EQ(killed.status.signal, SIGKILL);
  EXPECT_FALSE(killed.timed_out);
  EXPECT_EQ(limited.status.signal, SIGKILL);
  EXPECT_TRUE(limited.timed_out);
}

// A line in KiB of /proc/self/status ("VmHWM", "VmRSS").
std::size_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(ProcessChild, ALineWithoutEndIsCutAtTheLimitAndMarked) {
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kWritten = 256u << 20;
  // the peak resident size is counted from here on
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t peak_before = status_kib("VmHWM");
  auto lines = on_runtime([&]() -> asio::awaitable<std::vector<Line>> {
    Command c = bash(fmt::format("head -c {} /dev/zero | tr '\\0' x; echo; printf 'next\\nlast'", kWritten));
    c.line_limit = kLimit;
    auto ex = co_await asio::this_coro::executor;
    Child child(ex, c);
    std::vector<Line> lines;
    while (auto line = co_await child.next_line()) lines.push_back(std::move(*line));
    co_return lines;
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), kLimit);
  EXPECT_EQ(lines[0].text.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(lines[0].cut_bytes, kWritten - kLimit);
  EXPECT_EQ(lines[1].text, "next");
  EXPECT_EQ(lines[1].cut_bytes, 0u);
  EXPECT_EQ(lines[2].text, "last");
  // the reader held the cut line and a read buffer, not the 256 MiB
  const std::size_t peak_growth_kib = status_kib("VmHWM") - std::min(peak_before, status_kib("VmHWM"));
  EXPECT_LT(peak_growth_kib, 64u * 1024) << "peak grew by " << peak_growth_kib << " KiB";
}

// The kernel sends the parent-death signal when the thread that forked a
// child ends, not the process: a child started from a thread that is gone
// since must still run.
TEST(ProcessChild, OutlivesTheThreadThatStartedIt) {
  asio::io_context io;
  Command cat("cat");
  cat.keep_stdin_open = true;
  std::unique_ptr<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = ::gettid();
    child = std::make_unique<Child>(io.get_executor(), cat);
  }).join();
  // the thread is gone for the kernel too once its task entry is
  const std::string task = "/proc/self/task/" + std::to_string(thread_id);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(std::filesystem::exists(task));

  auto answer = asio::co_spawn(
      io,
      [c = child.get()]() -> asio::awaitable<std::string> {
        auto write = c->write_stdin("ping\n");
        (void)co_await std::move(write);
        auto next = c->next_line();
        auto line = co_await std::move(next);
        co_return line ? line->text : std::string("<ended>");
      },
      asio::use_future);
  while (answer.wait_for(0s) != std::future_status::ready && io.run_one_for(10s) > 0) {
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "ping");
}

TEST(ProcessChild, MissingProgramThrowsBeforeAnythingRuns) {
  asio::io_context io;
  EXPECT_THROW(Child(io.get_executor(), Command("corvanta-no-such-program")), Error);
}

}  // namespace
}  // namespace corvanta::process
