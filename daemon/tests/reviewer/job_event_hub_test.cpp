/*
 * Checks how review events reach the subscribers of one job: a receiver gets what is published for
 * its job after it subscribed, in order, and threads racing to open the same new job end up on one
 * channel. The events are published and read on the test's own thread.
 */
#include "reviewer/job_event_hub.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvanta::daemon::reviewer {
namespace {

webhook::ReviewJobEvent progress(std::string job, std::string phase) {
  webhook::ReviewJobEvent e;
  e.job_id = std::move(job);
  e.phase = std::move(phase);
  return e;
}

TEST(JobEventHub, ReceiversSeeOnlyLaterEventsOfTheirJob) {
  JobEventHub hub;
  auto first = hub.subscribe("j");
  hub.publish(progress("j", "before"));
  hub.publish(progress("other", "elsewhere"));
  auto late = hub.subscribe("j");
  hub.publish(progress("j", "after"));
  EXPECT_EQ(first.try_recv().value->phase, "before");
  EXPECT_EQ(first.try_recv().value->phase, "after");
  EXPECT_EQ(late.try_recv().value->phase, "after");
  EXPECT_FALSE(late.try_recv());
}

TEST(JobEventHub, FirstSubscriptionsOfAJobShareOneChannel) {
  JobEventHub hub;
  std::vector<std::optional<JobEventHub::Receiver>> receivers(8);
  std::vector<std::thread> threads;
  // The vector keeps its size of eight and each thread fills its own slot, so these references
  // need no lock.
  for (auto& r : receivers) threads.emplace_back([&hub, &r] { r.emplace(hub.subscribe("new-job")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub.job_count(), 1u);
  hub.publish(progress("new-job", "p"));
  for (auto& r : receivers) EXPECT_EQ(r->try_recv().value->phase, "p");
}

}  // namespace
}  // namespace corvanta::daemon::reviewer
