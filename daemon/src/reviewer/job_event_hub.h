#pragma once
// The reviewer's job events by job: one broadcast channel per job (the last
// 256 events kept for slow receivers), made on first subscription and kept
// for the daemon's life. The job processing publishes; the job stream
// subscribes and sees only what is published after it did.

#include <map>
#include <string>
#include <string_view>

#include "corvanta/runtime/broadcast.h"
#include "corvanta/runtime/rw_lock.h"
#include "reviewer/webhook.h"

namespace corvanta::daemon::reviewer {

class JobEventHub {
 public:
  static constexpr std::size_t kCapacity = 256;
  using Sender = runtime::BroadcastSender<webhook::ReviewJobEvent>;
  using Receiver = runtime::BroadcastReceiver<webhook::ReviewJobEvent>;

  // A new receiver on the job's channel. Two first subscriptions of one job
  // racing end on the same channel: the one that inserts second finds the
  // other's under the write lock and uses it.
  Receiver subscribe(std::string_view job_id);
  // Hands the event to the receivers of its job now; nothing when no one
  // has subscribed to that job.
  void publish(const webhook::ReviewJobEvent& event);
  std::size_t job_count() const { return channels_.read()->size(); }

 private:
  runtime::RwLock<std::map<std::string, Sender, std::less<>>> channels_;
};

}  // namespace corvanta::daemon::reviewer
