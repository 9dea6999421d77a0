// ProgressSink: a queue's sender or a listener that takes each record on the
// sender's thread, in the order sent, for as long as a sink made from it
// lives.

#include "corvanta/agent/harness/progress_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::agent::harness {
namespace {

// Senders on several threads call take at once, so the mutex guards both vectors. They grow
// together under one lock, so entry k of threads belongs to entry k of texts. The record is stored
// before refuse is looked at, so a refused one is kept too.
struct Recorder final : ProgressListener {
  runtime::SendStatus take(AgentProgressEvent event) override {
    std::lock_guard lock(mutex);
    const auto* text = std::get_if<progress::AssistantText>(&event);
    texts.push_back(text ? text->text : "?");
    threads.push_back(std::this_thread::get_id());
    return refuse ? runtime::SendStatus::closed : runtime::SendStatus::sent;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;
  bool refuse = false;
};

AgentProgressEvent text(std::string t) { return progress::AssistantText{std::move(t), 1}; }

TEST(ProgressSink, AListenerTakesEachRecordOnTheSendersThreadUntilTheLastSinkGoes) {
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> alive = recorder;
  {
    ProgressSink sink(recorder);
    // From here the sink is what keeps the recorder alive, and the weak pointer shows whether it
    // does.
    recorder.reset();
    // copies from several threads at once: every record arrives, each
    // thread's in the order it sent them, each on the thread that sent it
    std::vector<std::thread> senders;
    // Sized before the threads start, so each writes its own element and nothing reallocates under
    // them; the ids are read after the joins.
    std::vector<std::thread::id> ids(4);
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([copy = sink, t, &ids] {
        ids[t] = std::this_thread::get_id();
        for (int i = 0; i < 100; ++i) {
          auto r = copy.send(text(std::to_string(t) + ":" + std::to_string(i)));
          EXPECT_EQ(r.status, runtime::SendStatus::sent);
          EXPECT_EQ(r.receivers, 1u);
        }
      });
    }
    for (auto& s : senders) s.join();
    // This lock ends with the inner block, just before the sink does, so it cannot keep the
    // recorder alive for the expiry check.
    auto held = alive.lock();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->texts.size(), 400u);
    std::map<int, int> next;
    for (std::size_t k = 0; k < held->texts.size(); ++k) {
      const std::string& got = held->texts[k];
      const int t = std::stoi(got.substr(0, got.find(':')));
      // Threads may interleave, so each has its own counter: after 0:0, 1:0, 0:1 the next record
      // of thread 0 must be 0:2.
      EXPECT_EQ(got, std::to_string(t) + ":" + std::to_string(next[t]++));
      EXPECT_EQ(held->threads[k], ids[t]);
    }
  }
  EXPECT_TRUE(alive.expired());
}

TEST(ProgressSink, ARefusingListenerAndAClosedQueueAnswerClosed) {
  auto recorder = std::make_shared<Recorder>();
  recorder->refuse = true;
  ProgressSink refused(recorder);
  EXPECT_EQ(refused.send(text("a")).status, runtime::SendStatus::closed);
  EXPECT_EQ(refused.send(text("a")).receivers, 0u);

  auto [tx, rx] = runtime::make_unbounded_queue<AgentProgressEvent>();
  ProgressSink queued(tx);
  EXPECT_EQ(queued.send(text("b")).status, runtime::SendStatus::sent);
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, runtime::RecvStatus::value);
  EXPECT_EQ(std::get<progress::AssistantText>(*got.value).text, "b");
  { auto dropped = std::move(rx); }
  // With the receiver gone the send fails and hands the unsent record back in value.
  auto r = queued.send(text("c"));
  EXPECT_EQ(r.status, runtime::SendStatus::closed);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(std::get<progress::AssistantText>(*r.value).text, "c");
}

}  // namespace
}  // namespace corvanta::agent::harness
