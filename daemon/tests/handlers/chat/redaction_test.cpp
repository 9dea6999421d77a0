// The event redaction on the real event bus: every kind that carries model
// or tool output loses the secrets in its texts before it is kept or sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "events/event_bus.h"
#include "handlers/chat/redaction.h"

namespace corvanta::daemon::handlers::chat {
namespace {

using protocol::EventKind;
using protocol::WsEvent;

std::string written(const WsEvent& e) {
  auto text = protocol::write_ws_message(protocol::WsMessage{"", e, std::nullopt});
  return text ? *text : std::string("(unwritable)");
}

TEST(EventRedaction, TheBusKeepsAndSendsNoSecret) {
  const std::string key = "sk-ant-api03-abcdefghij";
  auto values = std::make_shared<runtime::RwLock<std::vector<std::string>>>();
  *values->write() = {key};
  events::EventBus bus(events::make_event_channel());
  bus.set_redactor(event_redactor(values));

  const std::vector<WsEvent> events = {
      {{EventKind::AgentReportProgress, protocol::AgentReportProgressData{"a1", "t1", "read .env: KEY=" + key, 0.5f}}},
      {{EventKind::AgentReportComplete, protocol::AgentReportCompleteData{"a1", "t1", "done " + key, {key}}}},
      {{EventKind::ChatChunk, protocol::ChatChunkData{"s1", "the key is " + key, "m1"}}},
      {{EventKind::AgentToolResult, protocol::AgentToolResultData{"s1", "a1", "bash", key}}},
  };
  for (const WsEvent& e : events) bus.publish(e);
  // an event without a secret stays as it was
  const WsEvent plain{{EventKind::ChatChunk, protocol::ChatChunkData{"s1", "a short reply", "m2"}}};
  bus.publish(plain);

  auto kept = std::get<std::vector<events::EventBus::Entry>>(bus.events_since(0));
  ASSERT_EQ(kept.size(), events.size() + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string text = written(kept[i].event);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    EXPECT_EQ(kept[i].event.kind, events[i].kind);
  }
  EXPECT_EQ(kept[0].event.data.get_if<protocol::AgentReportProgressData>()->message, "read .env: KEY=[REDACTED]");
  EXPECT_EQ(written(kept.back().event), written(plain));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
