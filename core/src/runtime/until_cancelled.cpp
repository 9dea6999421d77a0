#include "corvanta/runtime/until_cancelled.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>

#include "corvanta/runtime/detail/wait.h"

namespace corvanta::runtime::detail {
namespace {

namespace asio = boost::asio;

// What the operation, the token and the awaiting coroutine share. The
// operation runs on `strand`, and everything that touches its cancellation
// slot (the emission, the end of the operation that clears the slot) runs
// there too: an emission can never meet the slot while it is cleared.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // on the strand
  bool finished = false;
  bool cancelled = false;  // cancelled while it still ran
  // written on the strand before `ended` and `ended_again` wake
  bool done = false;
  std::exception_ptr error;
  WaitSlotPtr ended = std::make_shared<WaitSlot>();
  // the wait after the awaiting coroutine's own cancellation ended the first
  WaitSlotPtr ended_again = std::make_shared<WaitSlot>();
};

void cancel(const std::shared_ptr<Race>& r) {
  asio::dispatch(r->strand, [r] {
    if (r->finished || r->cancelled) return;
    r->cancelled = true;
    r->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> mark_done(asio::awaitable<void> op, std::shared_ptr<Race> r) {
  co_await std::move(op);
  r->done = true;
}

// Lets nothing cancel the awaiting coroutine's next waits.
asio::cancellation_type none(asio::cancellation_type) { return asio::cancellation_type::none; }

}  // namespace

asio::awaitable<bool> race(asio::awaitable<void> op, CancellationToken token) {
  auto r = std::make_shared<Race>(co_await asio::this_coro::executor);
  // spawned from the strand: no emission comes between the spawn and the
  // operation's first step (Asio's spawn throws out of its own frame when
  // it finds itself cancelled there)
  asio::dispatch(r->strand, [r, op = std::move(op)]() mutable {
    asio::co_spawn(r->strand, mark_done(std::move(op), r),
                   asio::bind_cancellation_slot(r->signal.slot(), [r](std::exception_ptr e) {
                     r->error = std::move(e);
                     r->finished = true;
                     r->ended->wake();
                     r->ended_again->wake();
                   }));
  });
  const CancelCallback on_token = token.on_cancel([r] { cancel(r); });
  bool aborted = false;
  try {
    co_await wait(r->ended);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (aborted) {
    // the awaiting coroutine was cancelled: the operation is ended, and
    // awaited to its end, before the race gives up
    cancel(r);
    co_await asio::this_coro::reset_cancellation_state(none);
    co_await wait(r->ended_again);
  }
  if (r->done) co_return true;
  if (r->error && !r->cancelled) std::rethrow_exception(r->error);
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace corvanta::runtime::detail
