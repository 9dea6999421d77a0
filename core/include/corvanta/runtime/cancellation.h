#pragma once
// CancellationToken: a shared flag that, once set, wakes every waiter, runs
// every registered callback and cancels every child token. Copies share one
// state; cancelling is safe from any thread and idempotent.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stop_token>

namespace corvanta::runtime {

// Keeps one callback registered; dropping it unregisters the callback (and
// waits for it when it is running on another thread at that moment).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;
  ~CancelCallback() = default;

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelCallback(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token that is cancelled with this one (or on its own, which leaves
  // this one alone). A child of a cancelled token is born cancelled.
  CancellationToken child() const;

  // Completes once the token is cancelled (at once when it already is).
  // Throws operation_aborted when the awaiting coroutine itself is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // Runs fn once on cancellation, on the cancelling thread; runs it here and
  // now when the token is already cancelled. fn must not throw.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // For blocking code written against std::stop_token.
  std::stop_token stop_token() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::runtime
