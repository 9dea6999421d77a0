#include "corvanta/runtime/detail/wait.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace corvanta::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The waiter's completion handler with its type erased.
struct WaitSlotHandler {
  virtual ~WaitSlotHandler() = default;
  virtual void post(error_code ec) = 0;
};

namespace {

// Whether the waiter's execution context still exists. A wake-up can come
// from a thread the context does not own (a blocking job, another runtime)
// after the context was destroyed: posting to it then, or destroying the
// parked coroutine (which posts its own destruction there), would touch
// freed memory. The context shuts its services down when it is destroyed,
// and this one marks it gone under the lock every post takes.
class ContextLife final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool alive = true;
  };
  static asio::execution_context::id id;

  explicit ContextLife(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state(std::make_shared<State>()) {}
  const std::shared_ptr<State> state;

 private:
  void shutdown() override {
    std::lock_guard lock(state->mutex);
    state->alive = false;
  }
};

asio::execution_context::id ContextLife::id;

template <class Handler>
struct HandlerOf final : WaitSlotHandler {
  HandlerOf(Handler h, std::shared_ptr<ContextLife::State> life) : handler(std::move(h)), life(std::move(life)) {}
  ~HandlerOf() override {
    if (!handler) return;
    std::lock_guard lock(life->mutex);
    if (life->alive)
      handler.reset();
    else
      abandon();
  }
  // Always resume through the waiter's own executor, never inline: the waker
  // usually holds a channel lock, and the waiter would take it again at once.
  void post(error_code ec) override {
    std::lock_guard lock(life->mutex);
    if (life->alive)
      asio::post(asio::append(std::move(*handler), ec));
    else
      abandon();
    handler.reset();
  }
  // The context is gone, and with it everything the coroutine would resume
  // into: keep its frames, never run or destroy them.
  void abandon() { new Handler(std::move(*handler)); }  // NOLINT: deliberate leak

  std::optional<Handler> handler;
  std::shared_ptr<ContextLife::State> life;
};

void complete(std::unique_ptr<WaitSlotHandler> h, error_code ec) { h->post(ec); }

template <class Handler>
std::shared_ptr<ContextLife::State> life_of(const Handler& handler) {
  auto ex = asio::get_associated_executor(handler);
  return asio::use_service<ContextLife>(asio::query(ex, asio::execution::context)).state;
}

}  // namespace

struct WaitSlotAccess {
  // `slot` by value: once the handler is stored another thread may wake and
  // resume the waiter, whose frame (holding the other references) can be gone
  // before this function has released the slot's mutex.
  template <class Handler>
  static void start(WaitSlotPtr slot, Handler handler) {
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto life = life_of(handler);
    std::unique_ptr<WaitSlotHandler> h = std::make_unique<HandlerOf<Handler>>(std::move(handler), std::move(life));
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

WaitSlot::WaitSlot() = default;
WaitSlot::~WaitSlot() = default;

bool WaitSlot::wake() {
  std::unique_lock lock(mutex_);
  if (state_ == State::aborted) return false;
  if (state_ == State::woken) return true;
  state_ = State::woken;
  auto h = std::move(handler_);
  lock.unlock();
  if (h) complete(std::move(h), {});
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
