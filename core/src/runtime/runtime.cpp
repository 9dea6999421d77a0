#include "corvanta/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/runtime/processors.h"
#include "corvanta/runtime/signal_stack.h"

namespace corvanta::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(std::size_t n) : context(static_cast<int>(n)) {}
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
};

namespace {

// The CPU quota of a container (cgroup v2, whose own cgroup it sees at the
// root of the cgroup file system: "max 100000" when there is none), as
// whole processors rounded up; 0 when there is no quota.
std::size_t cgroup_quota_processors() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  try {
    const double q = std::stod(quota);
    if (q <= 0) return 0;
    return static_cast<std::size_t>(std::ceil(q / period));
  } catch (const std::exception&) {
    return 0;
  }
}

// A daemon pinned to two cores of a large machine gets two workers, not one
// per core of the machine, each of which would only wake to find the others
// already running its work.
std::size_t worker_default(std::size_t requested) { return requested != 0 ? requested : logical_processors(); }

}  // namespace

std::size_t logical_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (const std::size_t quota = cgroup_quota_processors(); quota != 0 && quota < n) n = quota;
  return n == 0 ? 1 : n;
}

Runtime::Runtime(std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(worker_default(worker_threads))), worker_count_(worker_default(worker_threads)) {}

Runtime::~Runtime() {
  stop();
  join();
}

asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->workers.empty()) return;
  impl_->context.restart();
  impl_->work.emplace(impl_->context.get_executor());
  impl_->workers.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    impl_->workers.emplace_back([this] {
      const SignalStack alt;
      impl_->context.run();
    });
  }
}

void Runtime::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->work.reset();
  impl_->context.stop();
}

void Runtime::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

bool Runtime::running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->workers.empty() && !impl_->context.stopped();
}

}  // namespace corvanta::runtime
