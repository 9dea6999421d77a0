#pragma once
// The daemon-wide event channel (`EventSender`) and the numbered replay log
// of the WebSocket server (`EventBus`).
//
// Every component that emits an event publishes it on the bus: the bus
// numbers it (from 1), keeps the last 1,000 entries for clients that resume
// after a reconnect, and sends it on the event channel, to which each
// WebSocket connection subscribes its own receiver through the bus. Each
// event the bus sends carries its number on the channel, so that live
// events go out with it as replayed ones do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/broadcast.h"
#include "events/stream_gauges.h"

namespace corvanta::daemon::events {

// What the event channel carries: the event itself, and its number in the
// replay log when the bus published it. An event sent on the channel
// directly, past the bus, has none.
struct ChannelEvent : protocol::WsEvent {
  ChannelEvent() = default;
  ChannelEvent(protocol::WsEvent event) : protocol::WsEvent(std::move(event)) {}
  ChannelEvent(protocol::WsEvent event, std::uint64_t seq_) : protocol::WsEvent(std::move(event)), seq(seq_) {}
  std::optional<std::uint64_t> seq;
};

using EventSender = runtime::BroadcastSender<ChannelEvent>;
using EventReceiver = runtime::BroadcastReceiver<ChannelEvent>;

// Events a receiver may fall behind before it loses the oldest.
inline constexpr std::size_t kEventChannelCapacity = 1024;

// A new event channel; its first receiver is dropped at once, so a send
// finds receivers only once someone subscribed.
EventSender make_event_channel();

class EventBus {
 public:
  // Entries kept for replay.
  static constexpr std::size_t kCapacity = 1000;

  struct Entry {
    std::uint64_t seq = 0;
    protocol::WsEvent event;
  };
  // The client asked for events older than the buffer can vouch for.
  struct Gap {
    std::uint64_t last_seq = 0;
    std::uint64_t current_seq = 0;  // the next number to be assigned
  };

  explicit EventBus(EventSender sender);

  // Numbers the event, keeps a copy (dropping the oldest entry when full)
  // and sends it on the event channel; a send that finds no receiver is
  // dropped. Never fails. The redactor, when set, sees the event first.
  // The channel's copy carries the number (ChannelEvent::seq).
  // Numbering and sending happen under one lock, so the channel carries the
  // bus's events in the order of their numbers, and an entry that
  // events_since() returns has already been sent.
  void publish(protocol::WsEvent event);
  // As publish() for each in order, numbered one after another, with one
  // send on the event channel: what waits on it is woken once for them all.
  void publish_all(std::vector<protocol::WsEvent> events);

  // What every event goes through before it is kept or sent (start-up sets
  // the secret redaction); it must not throw.
  void set_redactor(std::function<void(protocol::WsEvent&)> redactor);

  // Every kept entry numbered above last_seq, oldest first; or Gap when
  // last_seq + 1,000 (wrapping) is below the next number to be assigned.
  std::variant<std::vector<Entry>, Gap> events_since(std::uint64_t last_seq) const;

  // A receiver of everything sent on the event channel from now on.
  EventReceiver subscribe() const;

  // The number the next published event receives (1 on a fresh bus).
  std::uint64_t next_seq() const;

  // How far the clients of each stream of events (a terminal's output) are
  // behind: its source waits on its gauge, the WebSocket server counts each
  // queued copy there.
  const std::shared_ptr<StreamGauges>& gauges() const { return gauges_; }

 private:
  EventSender sender_;
  const std::shared_ptr<StreamGauges> gauges_ = std::make_shared<StreamGauges>();
  std::shared_ptr<const std::function<void(protocol::WsEvent&)>> redactor_;  // read under mutex_
  mutable std::mutex mutex_;
  // A ring of at most kCapacity entries, reserved up front: the oldest
  // sits at head_ once the ring is full.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::uint64_t next_seq_ = 1;
};

}  // namespace corvanta::daemon::events
