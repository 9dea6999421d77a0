#include "corvanta/runtime/cancellation.h"

#include "corvanta/runtime/detail/wait.h"

#include <optional>

namespace corvanta::runtime {

struct CancellationToken::State {
  std::stop_source source;
  // A child follows its parent through a callback on the parent's stop state;
  // the callback belongs to the child, so a dropped child unregisters itself.
  std::optional<std::stop_callback<std::function<void()>>> follow_parent;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  // runs at once when this token is already cancelled
  child->follow_parent.emplace(state_->source.get_token(),
                               std::function<void()>([src = child->source]() mutable { src.request_stop(); }));
  return CancellationToken(std::move(child));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) co_return;
  auto slot = std::make_shared<detail::WaitSlot>();
  std::stop_callback wake(state_->source.get_token(), [slot] { slot->wake(); });
  co_await detail::wait(slot);
}

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  return CancelCallback(std::make_unique<CancelCallback::Callback>(state_->source.get_token(), std::move(fn)));
}

std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }

}  // namespace corvanta::runtime
