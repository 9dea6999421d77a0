// Which subscriptions let which events through.

#include <gtest/gtest.h>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/protocol/variants.h"
#include "ws_server/subscriptions.h"

using corvanta::daemon::ws_server::event_matches_subscriptions;
using corvanta::daemon::ws_server::SubscriptionSet;
using corvanta::daemon::ws_server::Subscriptions;
using corvanta::protocol::EventKind;
using corvanta::protocol::SubscriptionChannel;
using corvanta::protocol::WsEvent;
namespace json = corvanta::json;
using Ch = SubscriptionChannel::Kind;

namespace {

// An event of the named kind whose data object carries the given members.
WsEvent event(std::string_view kind, std::vector<std::pair<std::string, std::string>> members = {}) {
  WsEvent e;
  e.kind = *corvanta::protocol::find_event_kind(kind);
  json::Object data;
  for (auto& [k, v] : members) data.push_back(json::Member{k, json::Value(v)});
  if (e.kind == EventKind::ChatError) {
    e.data = corvanta::protocol::ChatError{"S", {}, "boom", {}};
  } else if (e.kind == EventKind::WebhookReceived) {
    corvanta::protocol::WebhookReceivedData w;
    for (auto& [k, v] : members)
      if (k == "project_id") w.project_id = v;
    e.data = w;
  } else {
    e.data = json::Value(std::move(data));
  }
  return e;
}

Subscriptions subs(std::initializer_list<SubscriptionChannel> list) { return Subscriptions(list); }

}  // namespace

TEST(EventMatcher, EachEventPassesOnlyItsChannels) {
  const std::vector<std::pair<std::string, std::string>> s = {{"session_id", "S"}};
  const std::vector<std::pair<std::string, std::string>> p = {{"project_id", "P"}};
  const std::vector<std::pair<std::string, std::string>> ps = {{"project_id", "P"}, {"session_id", "S"}};
  struct Case {
    const char* kind;
    std::vector<std::pair<std::string, std::string>> data;
    SubscriptionChannel channel;
    bool passes;
  };
  const Case cases[] = {
      {"ChatChunk", s, {Ch::Session, "S"}, true},
      {"ChatChunk", s, {Ch::Session, "other"}, false},
      {"ChatChunk", s, {Ch::System, ""}, false},
      {"ChatChunk", s, {Ch::AgentActivity, "S"}, false},
      {"ReviewStarted", s, {Ch::Session, "S"}, true},
      {"AgentThinking", s, {Ch::AgentActivity, "S"}, true},
      {"AgentThinking", s, {Ch::Session, "S"}, true},
      {"BrowserSandboxStarted", s, {Ch::AgentActivity, "S"}, true},
      {"BrowserSandboxStarted", s, {Ch::System, ""}, true},
      {"CheckpointCreated", s, {Ch::Checkpoints, "S"}, true},
      {"BuildAttempt", s, {Ch::Builds, ""}, true},
      {"BuildStarted", p, {Ch::Project, "P"}, true},
      {"BuildOutput", p, {Ch::Project, "P"}, false},
      {"BuildOutput", p, {Ch::Builds, ""}, true},
      {"AgentSpawned", {}, {Ch::Agents, ""}, true},
      {"AgentSpawned", {}, {Ch::System, ""}, false},
      {"MissionTaskMoved", {}, {Ch::System, ""}, true},
      {"TaskCreated", p, {Ch::Project, "P"}, true},
      {"TaskCreated", p, {Ch::Tasks, ""}, true},
      {"TaskCreated", p, {Ch::System, ""}, false},
      {"TaskStatusChanged", p, {Ch::Project, "P"}, false},
      {"TaskAttemptStarted", {}, {Ch::Agents, ""}, true},
      {"TaskRetrying", {}, {Ch::System, ""}, true},
      {"WebhookReceived", p, {Ch::Project, "P"}, true},
      {"WebhookReceived", p, {Ch::System, ""}, false},
      {"DevServerReady", p, {Ch::System, ""}, true},
      {"AutonomyModeChanged", p, {Ch::System, ""}, true},
      {"DebuggerStopped", ps, {Ch::Debug, "P:S"}, true},
      {"DebuggerStopped", ps, {Ch::Debug, "P"}, false},
      {"DebuggerStopped", ps, {Ch::Project, "P"}, true},
      {"PtyOutput", {{"terminal_id", "T"}}, {Ch::Pty, "T"}, true},
      {"PtyOutput", {{"terminal_id", "T"}}, {Ch::System, ""}, false},
      {"BotMessage", {{"bot_id", "B"}}, {Ch::Bots, "B"}, false},
      {"BotMessage", {{"bot_id", "B"}}, {Ch::System, ""}, true},
      {"CommsMessage", {}, {Ch::Comms, "C"}, false},
      {"CronRunCompleted", {}, {Ch::System, ""}, true},
      {"EventGapTooLarge", {}, {Ch::System, ""}, true},
      // a record rather than a generic value: the field is read the same way
      {"ChatError", {}, {Ch::System, ""}, true},
      {"ChatError", {}, {Ch::Session, "S"}, false},
      // the id is compared byte for byte
      {"WebhookReceived", p, {Ch::Project, "p"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " +
                 std::string(corvanta::protocol::subscription_channel_names()[static_cast<int>(c.channel.channel)]) +
                 "/" + c.channel.id);
    EXPECT_EQ(event_matches_subscriptions(event(c.kind, c.data), subs({c.channel})), c.passes);
  }
  // nothing passes an empty set
  EXPECT_FALSE(event_matches_subscriptions(event("CronRunCompleted"), {}));
  // an event without the member that names it passes no channel of that kind
  EXPECT_FALSE(event_matches_subscriptions(event("ChatChunk"), subs({{Ch::Session, ""}})));
}

TEST(SubscriptionSet, SubscribeTwiceUnsubscribeOnceRemoves) {
  SubscriptionSet set;
  const std::vector<SubscriptionChannel> a = {{Ch::Session, "S"}, {Ch::Session, "S"}, {Ch::System, ""}};
  set.subscribe(a);
  set.subscribe(a);
  EXPECT_EQ(set.snapshot().size(), 2u);
  const std::vector<SubscriptionChannel> b = {{Ch::Session, "S"}, {Ch::Project, "never"}};
  set.unsubscribe(b);
  EXPECT_EQ(set.snapshot(), subs({{Ch::System, ""}}));
}
