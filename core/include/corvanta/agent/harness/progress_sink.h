#pragma once
// ProgressSink: where a run sends its progress records; sending never waits.
// A sink is either the sending end of an unbounded queue, whose receiver
// takes the records on a coroutine of its own, or a listener that takes
// each record at once on the sender's own thread. A listener spares every
// record a hand-over to another thread: for the chat turn that is the road
// of each streamed piece of an answer to the client.

#include <memory>
#include <optional>
#include <utility>

#include "corvanta/agent/harness/progress.h"
#include "corvanta/runtime/channel.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::harness {

// Takes the records of the sinks made from it, in the order they were sent.
// take() may be called from several threads at once (read-only tools run
// side by side): it keeps that order under a lock of its own, and neither
// blocks nor sends progress itself. The listener lives as long as the last
// sink made from it.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // sent, or closed when the listener takes no more records.
  virtual runtime::SendStatus take(AgentProgressEvent event) = 0;
};

class ProgressSink {
 public:
  // From a queue's sender: a test's or a worker's receiver reads the records.
  ProgressSink(runtime::UnboundedSender<AgentProgressEvent> queue) : queue_(std::move(queue)) {}
  explicit ProgressSink(std::shared_ptr<ProgressListener> listener) : listener_(std::move(listener)) {}

  // As the queue's send: status closed when nobody takes records any more.
  runtime::SendResult<AgentProgressEvent> send(AgentProgressEvent event) const {
    if (queue_) return queue_->send(std::move(event));
    const runtime::SendStatus status = listener_->take(std::move(event));
    return {status, status == runtime::SendStatus::sent ? std::size_t{1} : std::size_t{0}, std::nullopt};
  }

 private:
  std::optional<runtime::UnboundedSender<AgentProgressEvent>> queue_;
  std::shared_ptr<ProgressListener> listener_;
};

}  // namespace corvanta::agent::harness
