#include "events/event_bus.h"

#include "corvanta/log/log.h"

namespace corvanta::daemon::events {

EventSender make_event_channel() {
  auto [sender, first_receiver] = runtime::make_broadcast<ChannelEvent>(kEventChannelCapacity);
  return std::move(sender);  // first_receiver goes away here
}

EventBus::EventBus(EventSender sender) : sender_(std::move(sender)) { ring_.reserve(kCapacity); }

void EventBus::set_redactor(std::function<void(protocol::WsEvent&)> redactor) {
  auto shared = std::make_shared<const std::function<void(protocol::WsEvent&)>>(std::move(redactor));
  std::lock_guard lock(mutex_);
  redactor_ = std::move(shared);
}

void EventBus::publish(protocol::WsEvent event) {
  std::vector<protocol::WsEvent> one;
  one.push_back(std::move(event));
  publish_all(std::move(one));
}

void EventBus::publish_all(std::vector<protocol::WsEvent> events) {
  if (events.empty()) return;
  std::shared_ptr<const std::function<void(protocol::WsEvent&)>> redactor;
  {
    std::lock_guard lock(mutex_);
    redactor = redactor_;
  }
  // outside the lock: the redactor reads the secret list
  if (redactor && *redactor) {
    for (protocol::WsEvent& event : events) (*redactor)(event);
  }
  std::uint64_t first = 0;
  const std::size_t count = events.size();
  // the log's copies and the channel's are made before the lock: other
  // publishers wait for the numbering only
  std::vector<Entry> kept;
  kept.reserve(count);
  std::vector<ChannelEvent> sent;
  sent.reserve(count);
  for (protocol::WsEvent& event : events) {
    kept.push_back(Entry{0, event});
    sent.emplace_back(std::move(event));
  }
  {
    // sent under the lock as well: an entry is never seen by events_since()
    // before it is on the channel, and the channel's order is the order of
    // the numbers. A send from a runtime thread may run the WebSocket
    // fan-out inside it; the fan-out never publishes nor reads this bus (a
    // connection's own ResumeEvents gets its frames posted), so this holds
    // nothing the fan-out waits for.
    std::lock_guard lock(mutex_);
    first = next_seq_;
    for (std::size_t i = 0; i < count; ++i) {
      Entry& entry = kept[i];
      entry.seq = next_seq_++;
      sent[i].seq = entry.seq;
      if (ring_.size() < kCapacity) {
        ring_.push_back(std::move(entry));
      } else {
        ring_[head_] = std::move(entry);
        head_ = (head_ + 1) % kCapacity;
      }
    }
    (void)sender_.send_all(std::move(sent));
  }
  auto& lg = log::logger("corvanta_daemon::event_bus");
  for (std::uint64_t seq = first; seq < first + count; ++seq) lg.debug("EventBus: published seq={}", seq);
}

std::variant<std::vector<EventBus::Entry>, EventBus::Gap> EventBus::events_since(std::uint64_t last_seq) const {
  std::lock_guard lock(mutex_);
  // unsigned arithmetic: a last_seq near the top of the range wraps
  if (last_seq + kCapacity < next_seq_) return Gap{last_seq, next_seq_};
  std::vector<Entry> out;
  const std::size_t n = ring_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = ring_[(head_ + i) % n];
    if (e.seq > last_seq) out.push_back(e);
  }
  return out;
}

EventReceiver EventBus::subscribe() const { return sender_.subscribe(); }

std::uint64_t EventBus::next_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

}  // namespace corvanta::daemon::events
