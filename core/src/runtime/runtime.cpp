#include "corvanta/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
std::size_t worker_default(std::size_t requested) {
  if (requested != 0) return requested;
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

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
