#include "corvanta/runtime/detail/wait.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <list>
#include <optional>
#include <vector>

namespace corvanta::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The waiter's completion handler with its type erased.
struct WaitSlotHandler {
  virtual ~WaitSlotHandler() = default;
  virtual void post(error_code ec) = 0;
  virtual void dispatch(error_code ec) = 0;
  virtual void resume(error_code ec) = 0;
};

namespace {

// What an execution context has started that can outlive its threads: the
// coroutines parked on a WaitSlot (a wake-up may come from any thread, and a
// parked frame is owned by its slot, not by the context's queue) and the
// blocking jobs they wait for. The context shuts its services down when it
// is destroyed, newest first, so this one runs while the context's scheduler
// still takes posts; the coroutines it queues there are destroyed, never
// run, when the scheduler shuts down after it.
class ContextScope final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t jobs = 0;
    // one entry per live handler of this context, for as long as it lives
    std::list<std::weak_ptr<WaitSlot>> parked;
    std::stop_source stop;
  };
  static asio::execution_context::id id;

  explicit ContextScope(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state(std::make_shared<State>()) {}
  const std::shared_ptr<State> state;

 private:
  void shutdown() override;
};

asio::execution_context::id ContextScope::id;

std::shared_ptr<ContextScope::State> scope_of(const asio::any_io_executor& ex) {
  return asio::use_service<ContextScope>(asio::query(ex, asio::execution::context)).state;
}

template <class Handler>
struct HandlerOf final : WaitSlotHandler {
  HandlerOf(Handler h, std::shared_ptr<ContextScope::State> scope, std::weak_ptr<WaitSlot> slot)
      : handler(std::move(h)), scope(std::move(scope)) {
    std::lock_guard lock(this->scope->mutex);
    entry = this->scope->parked.insert(this->scope->parked.end(), std::move(slot));
  }
  // A handler dropped unposted (its slot went, or the context shuts down)
  // hands its coroutine to the executor for destruction; the context is
  // still there, since its shutdown waits for every entry to go.
  ~HandlerOf() override {
    handler.reset();
    std::lock_guard lock(scope->mutex);
    scope->parked.erase(entry);
    if (scope->parked.empty()) scope->changed.notify_all();
  }
  // Through the waiter's own executor, never inline: the waker usually
  // holds a channel lock, and the waiter would take it again at once. As a
  // continuation of the waker: a waker on one of the context's own threads
  // runs the waiter itself once its handler returns, where a plain post
  // woke an idle thread (a condition variable signalled, a context switch)
  // for each hand-over; a waker on any other thread posts as before.
  void post(error_code ec) override {
    asio::defer(asio::append(std::move(*handler), ec));
    handler.reset();
  }
  // Inline when the waker may run it at once (wake_dispatched()). Out of
  // the optional first, as in resume().
  void dispatch(error_code ec) override {
    Handler h = std::move(*handler);
    handler.reset();
    asio::dispatch(asio::append(std::move(h), ec));
  }
  // Inline, for wake_here()'s callers alone (on the waiter's executor,
  // holding nothing the waiter takes). Out of the optional first: the
  // waiter may park again at once, and this object goes only when the
  // waker drops it.
  void resume(error_code ec) override {
    Handler h = std::move(*handler);
    handler.reset();
    std::move(h)(ec);
  }

  std::optional<Handler> handler;
  std::shared_ptr<ContextScope::State> scope;
  std::list<std::weak_ptr<WaitSlot>>::iterator entry;
};

void complete(std::unique_ptr<WaitSlotHandler> h, error_code ec) { h->post(ec); }

}  // namespace

struct WaitSlotAccess {
  // `slot` by value: once the handler is stored another thread may wake and
  // resume the waiter, whose frame (holding the other references) can be gone
  // before this function has released the slot's mutex.
  template <class Handler>
  static void start(WaitSlotPtr slot, Handler handler) {
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto scope = scope_of(asio::get_associated_executor(handler));
    std::unique_ptr<WaitSlotHandler> h =
        std::make_unique<HandlerOf<Handler>>(std::move(handler), std::move(scope), slot);
    std::unique_lock lock(slot->mutex_);
    if (slot->state_ != WaitSlot::State::pending) {
      // woken before the waiter got here: finish at once
      auto ec = slot->state_ == WaitSlot::State::woken ? error_code{} : error_code{asio::error::operation_aborted};
      lock.unlock();
      complete(std::move(h), ec);
      return;
    }
    if (cancel.is_connected()) {
      // The functor may outlive this wait inside the coroutine's cancellation
      // state; a weak reference makes a late emit harmless.
      std::weak_ptr<WaitSlot> weak = slot;
      cancel.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) abort(*s);
      });
    }
    slot->handler_ = std::move(h);
  }

  static void abort(WaitSlot& slot) {
    std::unique_lock lock(slot.mutex_);
    if (slot.state_ != WaitSlot::State::pending) return;
    slot.state_ = WaitSlot::State::aborted;
    auto h = std::move(slot.handler_);
    lock.unlock();
    if (h) complete(std::move(h), asio::error::operation_aborted);
  }
};

namespace {

void ContextScope::shutdown() {
  state->stop.request_stop();
  std::unique_lock lock(state->mutex);
  // the jobs first: one may still use what a parked frame holds (a capture
  // by reference), and its wake-up must find the scheduler taking posts
  state->changed.wait(lock, [this] { return state->jobs == 0; });
  std::vector<WaitSlotPtr> slots;
  for (const auto& weak : state->parked)
    if (auto slot = weak.lock()) slots.push_back(std::move(slot));
  lock.unlock();
  for (const auto& slot : slots) WaitSlotAccess::abort(*slot);
  slots.clear();
  lock.lock();
  // what is left was taken out by a waker on another thread and is being
  // posted right now
  state->changed.wait(lock, [this] { return state->parked.empty(); });
}

}  // namespace

struct ContextJob::Count {
  explicit Count(std::shared_ptr<ContextScope::State> s) : scope(std::move(s)) {
    std::lock_guard lock(scope->mutex);
    ++scope->jobs;
  }
  ~Count() {
    std::lock_guard lock(scope->mutex);
    if (--scope->jobs == 0) scope->changed.notify_all();
  }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  const std::shared_ptr<ContextScope::State> scope;
};

ContextJob::ContextJob(const asio::any_io_executor& awaiter)
    : count_(std::make_shared<Count>(scope_of(awaiter))), stop_(count_->scope->stop.get_token()) {}

void ContextJob::end() { count_.reset(); }

WaitSlot::WaitSlot() = default;
WaitSlot::~WaitSlot() = default;

bool WaitSlot::take_wake(std::unique_ptr<WaitSlotHandler>& parked) {
  std::lock_guard lock(mutex_);
  if (state_ == State::aborted) return false;
  if (state_ == State::woken) return true;
  state_ = State::woken;
  parked = std::move(handler_);
  return true;
}

bool WaitSlot::wake() {
  std::unique_ptr<WaitSlotHandler> h;
  if (!take_wake(h)) return false;
  if (h) complete(std::move(h), {});
  return true;
}

bool WaitSlot::wake_here() {
  std::unique_ptr<WaitSlotHandler> h;
  if (!take_wake(h)) return false;
  // not parked yet: the waiter finishes through its executor when it gets there
  if (h) h->resume({});
  return true;
}

bool WaitSlot::wake_dispatched() {
  std::unique_ptr<WaitSlotHandler> h;
  if (!take_wake(h)) return false;
  if (h) h->dispatch({});
  return true;
}

bool WaitSlot::woken() const {
  std::lock_guard lock(mutex_);
  return state_ == State::woken;
}

asio::awaitable<void> wait(WaitSlotPtr slot) {
  // Named, not written inline: g++ 12 destroys a lambda with by-copy
  // captures twice when it is a temporary inside a co_await expression.
  auto initiation = [slot](auto handler) { WaitSlotAccess::start(slot, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
}

}  // namespace corvanta::runtime::detail
