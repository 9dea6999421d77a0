#include "ws_server/fan_out.h"

#include <optional>
#include <span>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/small_vector.hpp>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/protocol/variants.h"
#include "events/event_bus.h"
#include "ws_server/connection.h"
#include "ws_server/subscriptions.h"

namespace corvanta::daemon::ws_server {

namespace asio = boost::asio;

struct FanOut::Hub {
  Hub(asio::any_io_executor ex_, events::EventReceiver rx_) : ex(std::move(ex_)), rx(std::move(rx_)) {}
  const asio::any_io_executor ex;  // a strand
  events::EventReceiver rx;
  // Ends the wait on the channel once the last connection left; both on ex.
  asio::cancellation_signal cancel;
  bool stopping = false;
};

FanOut::FanOut(asio::io_context& io, std::shared_ptr<events::EventBus> bus, std::function<std::shared_ptr<void>()> hold)
    : io_(io), bus_(std::move(bus)), hold_(std::move(hold)) {}

FanOut::~FanOut() = default;

void FanOut::join(std::uint64_t id, std::shared_ptr<Connection> c, std::shared_ptr<SubscriptionSet> subscriptions) {
  std::shared_ptr<Hub> started;
  {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Members>(members_ ? *members_ : Members{});
    next->push_back(Member{id, std::move(c), std::move(subscriptions)});
    members_ = std::move(next);
    // subscribed under the lock: an event sent after this join is not missed
    if (!hub_) hub_ = started = std::make_shared<Hub>(asio::make_strand(io_), bus_->subscribe());
  }
  if (!started) return;
  asio::co_spawn(started->ex, run(shared_from_this(), started, hold_()),
                 asio::bind_cancellation_slot(started->cancel.slot(), asio::detached));
}

void FanOut::leave(std::uint64_t id) {
  std::shared_ptr<Hub> ended;
  {
    std::lock_guard lock(mutex_);
    if (!members_) return;
    auto next = std::make_shared<Members>();
    for (const Member& m : *members_) {
      if (m.id != id) next->push_back(m);
    }
    if (next->size() == members_->size()) return;
    if (next->empty()) {
      members_ = nullptr;
      ended = std::exchange(hub_, nullptr);
    } else {
      members_ = std::move(next);
    }
  }
  if (!ended) return;
  // the wait is cancelled on the hub's strand; a hub that is not waiting
  // sees `stopping` before its next one
  asio::post(ended->ex, [ended] {
    ended->stopping = true;
    ended->cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> FanOut::run(std::shared_ptr<FanOut> self, std::shared_ptr<Hub> h,
                                  std::shared_ptr<void> /*held while running*/) {
  try {
    co_await self->fan_out(h);
  } catch (const std::exception& e) {
    // what it did not expect ends every connection it served, so their
    // clients reconnect to a new fan-out rather than wait for events
    server_log().error("Event fan-out failed: {}", e.what());
    std::shared_ptr<const Members> served;
    {
      std::lock_guard lock(self->mutex_);
      if (self->hub_ == h) {
        self->hub_ = nullptr;
        served = std::exchange(self->members_, nullptr);
      }
    }
    if (served) {
      for (const Member& m : *served) asio::post(m.connection->ws.get_executor(), [c = m.connection] { c->close(); });
    }
  }
}

asio::awaitable<void> FanOut::fan_out(std::shared_ptr<Hub> h) {
  // events taken off the channel at once, and so handed on in one post
  constexpr std::size_t kBurst = 64;
  std::vector<events::ChannelEvent> burst;
  // one connection's frames of a burst, moved into its hand-off: one event
  // at a time, the usual case, needs no allocation for them
  using Batch = boost::container::small_vector<Frame, 1>;
  std::vector<Batch> frames;
  for (;;) {
    if (h->stopping) co_return;
    runtime::RecvResult<events::ChannelEvent> r;
    try {
      r = co_await h->rx.recv();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;
      throw;
    }
    if (r.status == runtime::RecvStatus::closed) co_return;
    std::uint64_t missed = 0;
    burst.clear();
    for (;;) {
      if (r.status == runtime::RecvStatus::lagged) {
        missed += r.missed;
      } else if (r.status == runtime::RecvStatus::value) {
        if (r.value) burst.push_back(std::move(*r.value));
      } else {
        break;  // empty, or closed: seen again by the next wait
      }
      if (burst.size() >= kBurst) break;
      r = h->rx.try_recv();
    }
    std::shared_ptr<const Members> targets;
    {
      std::lock_guard lock(mutex_);
      // replaced by a newer hub: the members are its own
      if (hub_ == h) targets = members_;
    }
    if (!targets) co_return;
    frames.resize(targets->size());
    for (std::size_t e = 0; e < burst.size(); ++e) {
      const events::ChannelEvent& event = burst[e];
      // written once, at its first match
      std::shared_ptr<const std::string> body;
      EventTail tail;
      // a terminal's output is counted on its gauge while a copy waits
      const auto* output = protocol::record_of<protocol::EventKind::PtyOutput>(event);
      // its Base64 given its room at once, not grown to it by doubling
      const std::size_t room = 256 + (output != nullptr ? output->data.size() : 0);
      std::shared_ptr<const std::string> stream;
      for (std::size_t i = 0; i < targets->size(); ++i) {
        if (!(*targets)[i].subscriptions->matches(event)) continue;
        if (!body) {
          std::string text;
          text.reserve(room);
          if (!protocol::write_ws_event(text, event)) break;
          body = std::make_shared<const std::string>(std::move(text));
          tail = EventTail::of(event.seq);
        }
        Frame frame;
        crypto::new_uuid(frame.id);
        frame.body = body;
        frame.tail = tail;
        frame.seq = event.seq;
        if (output) {
          frame.hold = bus_->gauges()->hold(output->terminal_id, frame.size());
          frame.unsent = bus_->gauges()->hold_unsent(output->terminal_id, frame.size());
          if (!stream) stream = std::make_shared<const std::string>(output->terminal_id);
          frame.stream = stream;
        }
        frames[i].push_back(std::move(frame));
      }
    }
    // One connection takes its frames on this thread; several are posted,
    // so that their writes run side by side on the runtime's threads rather
    // than one after another here (fifty clients waited 1.7x as long).
    std::size_t receiving = 0;
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (!frames[i].empty() || missed != 0) ++receiving;
    }
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (frames[i].empty() && missed == 0) continue;
      const auto& c = (*targets)[i].connection;
      auto hand_on = [c, batch = std::move(frames[i]), missed]() mutable {
        c->report_dropped(missed + c->take_live(std::span<Frame>(batch.data(), batch.size())));
      };
      // A connection whose strand is idle takes its frames here, on this
      // thread, and its writer, resumed by the push, puts them on the socket
      // before the next connection's turn: no thread is woken for it. A busy
      // strand queues them behind what it runs, so each connection still
      // gets the events in the order the channel gave them. An event the
      // connection published itself, from its own strand, waits for what
      // that strand runs now: the answer it is making goes out first.
      const asio::any_io_executor& target = c->ws.get_executor();
      const auto* strand = target.target<asio::strand<asio::io_context::executor_type>>();
      if (receiving > 1 || (strand != nullptr && strand->running_in_this_thread())) {
        asio::post(target, std::move(hand_on));
      } else {
        asio::dispatch(target, std::move(hand_on));
      }
      frames[i].clear();
    }
  }
}

}  // namespace corvanta::daemon::ws_server
