// The replay log: numbering, the 1,000-entry ring, the gap rule, and the
// copy it sends on the event channel.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <utility>

#include "events/event_bus.h"

#include "corvanta/protocol/server.h"
#include "corvanta/runtime/runtime.h"

using corvanta::daemon::events::EventBus;
using corvanta::daemon::events::make_event_channel;
using corvanta::protocol::EventGapTooLargeData;
using corvanta::protocol::EventKind;
using corvanta::protocol::WsEvent;
using corvanta::runtime::RecvStatus;

namespace {

WsEvent gap_event(std::uint64_t n) {
  WsEvent e;
  e.kind = EventKind::EventGapTooLarge;
  e.data = EventGapTooLargeData{n, n};
  return e;
}

std::uint64_t tag(const WsEvent& e) { return e.get_if<EventGapTooLargeData>()->last_seq; }

}  // namespace

TEST(EventBus, NumbersFromOneAndSendsEachOnTheChannel) {
  auto sender = make_event_channel();
  EventBus bus(sender);
  EXPECT_EQ(bus.next_seq(), 1u);
  // publishing with nobody listening still keeps the event
  bus.publish(gap_event(100));
  auto rx = sender.subscribe();
  bus.publish(gap_event(101));
  EXPECT_EQ(bus.next_seq(), 3u);

  auto got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(tag(*got.value), 101u);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);

  auto since = bus.events_since(0);
  const auto& entries = std::get<std::vector<EventBus::Entry>>(since);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].seq, 1u);
  EXPECT_EQ(tag(entries[0].event), 100u);
  EXPECT_EQ(entries[1].seq, 2u);
}

TEST(EventBus, KeepsTheLastThousandAndAnswersGapsBeyondThem) {
  EventBus bus(make_event_channel());
  for (std::uint64_t i = 1; i <= 1500; ++i) bus.publish(gap_event(i));
  ASSERT_EQ(bus.next_seq(), 1501u);

  struct Case {
    std::uint64_t last_seq;
    bool gap;
    std::size_t count;    // replayed entries when no gap
    std::uint64_t first;  // their first number
  };
  const Case cases[] = {
      {500, true, 0, 0},       // 500 + 1000 < 1501
      {501, false, 999, 502},  // the buffer holds 501..1500
      {1499, false, 1, 1500}, {1500, false, 0, 0},
      {90000, false, 0, 0},                                    // ahead of the log (an earlier run): nothing, no error
      {0, true, 0, 0},        {UINT64_MAX - 100, true, 0, 0},  // last_seq + 1000 wraps to 899, below 1501
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_seq);
    auto since = bus.events_since(c.last_seq);
    if (c.gap) {
      const auto* gap = std::get_if<EventBus::Gap>(&since);
      ASSERT_NE(gap, nullptr);
      EXPECT_EQ(gap->last_seq, c.last_seq);
      EXPECT_EQ(gap->current_seq, 1501u);
      continue;
    }
    const auto* entries = std::get_if<std::vector<EventBus::Entry>>(&since);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(entries->front().seq, c.first);
    EXPECT_EQ(tag(entries->front().event), c.first);
    EXPECT_EQ(entries->back().seq, 1500u);
    for (std::size_t i = 1; i < entries->size(); ++i) EXPECT_EQ((*entries)[i].seq, (*entries)[i - 1].seq + 1);
  }
}

TEST(EventBus, FreshBusHasNoGapForZero) {
  EventBus bus(make_event_channel());
  auto since = bus.events_since(0);
  ASSERT_TRUE(std::holds_alternative<std::vector<EventBus::Entry>>(since));
  EXPECT_TRUE(std::get<std::vector<EventBus::Entry>>(since).empty());
  // only a sum that wraps past the 64-bit range falls below 1
  EXPECT_TRUE(std::holds_alternative<EventBus::Gap>(bus.events_since(UINT64_MAX - 999)));
}

TEST(EventBus, ThousandAndFirstPublishDropsTheOldest) {
  EventBus bus(make_event_channel());
  for (std::uint64_t i = 1; i <= 1000; ++i) bus.publish(gap_event(i));
  EXPECT_EQ(std::get<std::vector<EventBus::Entry>>(bus.events_since(1)).size(), 999u);
  bus.publish(gap_event(1001));
  // 2 + 1000 is not below 1002: every kept entry above 2 comes back
  const auto entries = std::get<std::vector<EventBus::Entry>>(bus.events_since(2));
  ASSERT_EQ(entries.size(), 999u);
  EXPECT_EQ(entries.front().seq, 3u);
  EXPECT_EQ(entries.back().seq, 1001u);
  EXPECT_EQ(tag(entries.back().event), 1001u);
}

TEST(EventBus, ABatchIsNumberedKeptRedactedAndSentInOrder) {
  auto sender = make_event_channel();
  EventBus bus(sender);
  bus.publish(gap_event(1));
  // the redactor sees every event of the batch
  bus.set_redactor([](WsEvent& e) { e.get_if<EventGapTooLargeData>()->current_seq = 0; });
  auto rx = sender.subscribe();
  std::vector<WsEvent> batch;
  for (std::uint64_t i = 2; i <= 4; ++i) batch.push_back(gap_event(i));
  bus.publish_all(std::move(batch));
  bus.publish_all({});
  EXPECT_EQ(bus.next_seq(), 5u);

  const auto entries = std::get<std::vector<EventBus::Entry>>(bus.events_since(1));
  ASSERT_EQ(entries.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].seq, i + 2);
    EXPECT_EQ(tag(entries[i].event), i + 2);
    EXPECT_EQ(entries[i].event.get_if<EventGapTooLargeData>()->current_seq, 0u);
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(tag(*got.value), i + 2);
    EXPECT_EQ(got.value->get_if<EventGapTooLargeData>()->current_seq, 0u);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
}

// Each event the bus sends carries its number, also to a receiver that runs
// inside the publish (it waits on the publisher's runtime); an event sent on
// the channel directly has none.
TEST(EventBus, EachEventOnTheChannelCarriesItsNumber) {
  corvanta::runtime::Runtime rt(1);
  rt.start();
  auto sender = make_event_channel();
  EventBus bus(sender);
  bus.publish(gap_event(1));  // nobody listens: kept, numbered 1
  auto rx = bus.subscribe();
  using Seen = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
  std::promise<Seen> done;
  auto reader = [&]() -> boost::asio::awaitable<void> {
    Seen seen;
    while (seen.size() < 4) {
      auto r = co_await rx.recv();
      if (r.status != RecvStatus::value) continue;
      seen.emplace_back(tag(*r.value), r.value->seq);
    }
    done.set_value(std::move(seen));
  };
  boost::asio::co_spawn(rt.context(), reader(), boost::asio::detached);
  // once the reader waits, from the runtime's thread
  boost::asio::post(rt.context(), [&] {
    bus.publish(gap_event(2));
    (void)sender.send(gap_event(3));
    bus.publish_all({gap_event(4), gap_event(5)});
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (Seen{{2, 2}, {3, std::nullopt}, {4, 3}, {5, 4}}));
  rt.stop();
  rt.join();
}

// A terminal's source waits until its clients have taken in enough of what
// it sent and have written enough of the rest: it resumes once, when both
// are low enough, whichever comes last.
TEST(StreamGauges, AWaitResumesOnceBothTheQueuedAndTheUnsentAreLowEnough) {
  corvanta::daemon::events::StreamGauges gauges;
  auto gauge = gauges.open("t");
  EXPECT_EQ(gauges.hold("other", 10), nullptr);
  auto written = gauges.hold("t", 100);
  auto unwritten = gauges.hold("t", 50);
  auto unsent = gauges.hold_unsent("t", 50);
  EXPECT_EQ(gauge->queued(), 150U);
  EXPECT_EQ(gauge->unsent(), 50U);
  int resumed = 0;
  gauge->when_at_most(60, 10, [&] { ++resumed; });
  written.reset();  // queued 50: low enough, unsent 50 is not
  EXPECT_EQ(resumed, 0);
  unsent.reset();  // both low enough
  EXPECT_EQ(resumed, 1);
  unwritten.reset();
  EXPECT_EQ(resumed, 1);
  // already low enough: at once
  gauge->when_at_most(0, 0, [&] { ++resumed; });
  EXPECT_EQ(resumed, 2);
  // the queued alone, as before
  auto more = gauges.hold("t", 10);
  gauge->when_at_most(5, [&] { ++resumed; });
  auto unsent_more = gauges.hold_unsent("t", 1000);
  more.reset();
  EXPECT_EQ(resumed, 3);
}
