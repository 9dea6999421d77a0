#pragma once
// What the test-flow tests share: a coroutine run on a two-thread pool (as
// the daemon's runtime runs it), and waits on other processes.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace corvanta::testflow::test {

template <class F>
auto on_runtime(F body) {
  boost::asio::thread_pool pool(2);
  auto fut = boost::asio::co_spawn(pool, body(), boost::asio::use_future);
  auto value = fut.get();
  pool.join();
  return value;
}

// True when pid is gone, or a zombie that a container's init may never reap.
inline bool is_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls `done` (another process gives no event to wait on) for up to `limit`.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace corvanta::testflow::test
