#include "reviewer/job_event_hub.h"

#include <optional>

namespace corvanta::daemon::reviewer {

JobEventHub::Receiver JobEventHub::subscribe(std::string_view job_id) {
  {
    auto map = channels_.read();
    if (auto it = map->find(job_id); it != map->end()) return it->second.subscribe();
  }
  auto [sender, first] = runtime::make_broadcast<webhook::ReviewJobEvent>(kCapacity);
  auto map = channels_.write();
  auto [it, inserted] = map->try_emplace(std::string(job_id), std::move(sender));
  if (inserted) return std::move(first);
  return it->second.subscribe();  // another request made the channel meanwhile
}

void JobEventHub::publish(const webhook::ReviewJobEvent& event) {
  // sent with the map's lock released: a receiver on this thread's runtime
  // runs inside the send, and may subscribe in turn
  std::optional<Sender> sender;
  {
    auto map = channels_.read();
    if (auto it = map->find(event.job_id); it != map->end()) sender.emplace(it->second);
  }
  if (sender) (void)sender->send(event);
}

}  // namespace corvanta::daemon::reviewer
