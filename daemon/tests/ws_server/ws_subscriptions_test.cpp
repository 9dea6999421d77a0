// Which subscriptions let which events through.

#include <gtest/gtest.h>

#include <algorithm>

#include "corvanta/json/json.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/protocol/variants.h"
#include "ws_server/subscriptions.h"

using corvanta::daemon::ws_server::event_matches_subscriptions;
using corvanta::daemon::ws_server::Scopes;
using corvanta::daemon::ws_server::SubscriptionSet;
using corvanta::daemon::ws_server::Subscriptions;
using corvanta::protocol::EventKind;
using corvanta::protocol::SubscriptionChannel;
using corvanta::protocol::WsEvent;
namespace json = corvanta::json;
using Ch = SubscriptionChannel::Kind;

namespace {

// An event of the named kind whose data carries the given text members: the
// kind's default record, written, given the members and read back, so that
// typed records and generic values are built alike.
WsEvent event(std::string_view kind, std::vector<std::pair<std::string, std::string>> members = {}) {
  // The name must be one that find_event_kind knows, since its result is dereferenced at once. A
  // misspelt kind in a table below is therefore an error in the test, not a case that merely fails
  // to match.
  const auto k = *corvanta::protocol::find_event_kind(kind);
  corvanta::protocol::WsMessage m{"e", WsEvent{{k, corvanta::protocol::default_event_data(k)}}, std::nullopt};
  // Without members the default record is returned as it is, without the trip through JSON, so
  // generic data is still whatever default_event_data gave.
  if (members.empty()) return std::get<WsEvent>(m.payload);
  auto frame = json::parse(corvanta::protocol::write_ws_message(m).value()).value();
  // The payload is found by position, not by name: this relies on the writer putting it second in
  // the frame, after the id.
  auto& payload = frame.as_object()[1].value.as_object();
  json::Value* data = nullptr;
  for (auto& member : payload)
    if (member.name == "data") data = &member.value;
  if (data == nullptr) {
    payload.push_back(json::Member{"data", json::Value()});
    // The pointer is taken only after push_back, because growing the member list may move its
    // elements. From here on the payload gets no further members, so the pointer stays good.
    data = &payload.back().value;
  }
  if (!data->is_object()) *data = json::Value(json::Object{});  // generic data: null by default
  for (auto& [name, text] : members) {
    // A member the default record already has gets its value replaced in place, and only an
    // unknown name is appended. Appending blindly would leave the same name twice in the object,
    // and the outcome would then hang on which of the two the reader takes.
    bool set = false;
    for (auto& member : data->as_object())
      if (member.name == name) member.value = json::Value(text), set = true;
    if (!set) data->as_object().push_back(json::Member{name, json::Value(text)});
  }
  auto back = corvanta::protocol::read_ws_message(json::to_string(frame));
  // EXPECT rather than ASSERT, because gtest's fatal macros return without a value and this
  // function has to return an event. The error text is built only when the check fails.
  EXPECT_TRUE(back.ok()) << kind << ": " << back.error().to_string();
  return std::get<WsEvent>(back.value().payload);
}

Subscriptions subs(std::initializer_list<SubscriptionChannel> list) { return Subscriptions(list); }

Scopes scopes(std::vector<std::string> names) { return Scopes(names); }
// The local token's: every channel, every event.
const Scopes kAll = scopes({"*"});

}  // namespace

// Each row sends one event to a set holding a single channel, under the token that has every
// scope, so a refusal comes from the matching itself and not from the token.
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
  // The kind decides which channels count, and carrying the right id is not enough. BuildStarted
  // and BuildOutput both carry project "P", yet only the first passes Project "P"; BotMessage with
  // bot "B" is refused on Bots "B" and goes through System. An event may also have several
  // channels, as BrowserSandboxStarted does. Debug's id is the project and the session joined by a
  // colon, so "P" alone does not match "P:S".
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
    // The channel's enum value is used as the index into the list of names, so both must keep the
    // same order, or the trace would name the wrong channel.
    SCOPED_TRACE(std::string(c.kind) + " on " +
                 std::string(corvanta::protocol::subscription_channel_names()[static_cast<int>(c.channel.channel)]) +
                 "/" + c.channel.id);
    EXPECT_EQ(event_matches_subscriptions(event(c.kind, c.data), subs({c.channel}), kAll), c.passes);
  }
  // nothing passes an empty set
  EXPECT_FALSE(event_matches_subscriptions(event("CronRunCompleted"), {}, kAll));
  // an event without the member that names it (generic data made by hand)
  // passes no channel of that kind
  const WsEvent bare{{EventKind::ChatChunk, json::Value(json::Object{})}};
  // The subscription's id is empty here: a matcher that read the missing session_id as an empty
  // text would find the two equal and let the event through.
  EXPECT_FALSE(event_matches_subscriptions(bare, subs({{Ch::Session, ""}}), kAll));
}

// Holding a channel is a yes or no, not a count. The list names Session "S" twice and is
// subscribed twice, four requests in all, yet the snapshot has two entries and a single
// unsubscribe takes "S" away. Unsubscribing Project "never", which was not held, changes nothing.
TEST(SubscriptionSet, SubscribeTwiceUnsubscribeOnceRemoves) {
  SubscriptionSet set(kAll);
  const std::vector<SubscriptionChannel> a = {{Ch::Session, "S"}, {Ch::Session, "S"}, {Ch::System, ""}};
  set.subscribe(a);
  set.subscribe(a);
  EXPECT_EQ(set.snapshot().size(), 2u);
  const std::vector<SubscriptionChannel> b = {{Ch::Session, "S"}, {Ch::Project, "never"}};
  set.unsubscribe(b);
  EXPECT_EQ(set.snapshot(), subs({{Ch::System, ""}}));
}

TEST(EventMatcher, ChatAndAgentActivityEventsReachTheirSubscriptions) {
  // every chat event carries session "S" (and project "S" where it names one)
  const std::vector<std::pair<std::string, std::string>> ids = {{"session_id", "S"}, {"project_id", "S"}};
  // Session and project share the id "S", so what tells these channels apart is the kind of event,
  // not the text of the id. The "X" probes appear in no expectation: they catch a matcher that
  // looks at the channel and forgets the id.
  const SubscriptionChannel probes[] = {
      {Ch::Session, "S"}, {Ch::Session, "X"},       {Ch::Project, "S"},       {Ch::Project, "X"},
      {Ch::Agents, ""},   {Ch::AgentActivity, "S"}, {Ch::AgentActivity, "X"}, {Ch::System, ""},
  };
  // which of the probes each event passes, written as the probes' names
  const std::string session = "Session:S", activity = "AgentActivity:S Session:S";
  // The expected text is the full list of probes that pass, so one channel too many fails the case
  // just as one too few does. AgentSpawned, for instance, carries session "S" but must reach
  // neither Session:S nor AgentActivity:S. Names within a text must stand in ascending byte order,
  // separated by one space.
  const std::pair<const char*, std::string> cases[] = {
      {"ChatChunk", session},
      {"ChatToolCallStarted", session},
      {"ChatToolCallCompleted", session},
      {"ChatMessageComplete", session},
      {"ApiRequestLog", session},
      {"MemoryExtracted", "Project:S"},
      {"AgentSpawned", "Agents"},
      {"AgentProgress", "Agents"},
      {"AgentCompleted", "Agents"},
      {"AgentFailed", "Agents"},
      {"AgentPlanningStarted", activity},
      {"AgentPlanningComplete", activity},
      {"AgentFileReading", activity},
      {"AgentFileEditing", activity},
      {"AgentCommandRunning", activity},
      {"AgentCommandComplete", activity},
      {"AgentThinking", activity},
      {"AgentToolCall", activity},
      {"AgentToolResult", activity},
      {"AgentError", activity},
      {"AgentTaskProgress", activity},
      {"BrowserSandboxStarted", activity + " System"},
      {"BrowserSandboxStopped", activity + " System"},
      {"ChatResponseFiltered", "System"},
      {"SessionTitleGenerated", "System"},
      {"CreditBalanceUpdated", "System"},
      {"RepoMapReady", "System"},
      {"CanvasMutationRequest", "System"},
      {"RunWorkflowRequest", "System"},
      {"ChatError", "System"},
      {"ProviderCircuitOpen", "System"},
      {"ProviderRetrying", "System"},
      {"ContextRecoveryStarted", "System"},
      {"ContextRecoveryCompacted", "System"},
      {"RecoveryExhausted", "System"},
      {"LoopGuardTriggered", "System"},
      {"TurnToolFailure", "System"},
      {"TurnToolFailureLimitReached", "System"},
      {"TurnRequestLimitReached", "System"},
      {"BudgetCheckBlocked", "System"},
      {"BudgetLimitReached", "System"},
      {"KidsBudgetWarning", "System"},
      {"KidsBudgetExhausted", "System"},
  };
  for (const auto& [kind, expected] : cases) {
    const WsEvent e = event(kind, ids);
    std::vector<std::string> passed;
    for (const auto& probe : probes) {
      // Each probe is asked in a set of its own, so one that passes cannot hide another that does
      // not.
      if (!event_matches_subscriptions(e, subs({probe}), kAll)) continue;
      std::string name(corvanta::protocol::subscription_channel_names()[static_cast<int>(probe.channel)]);
      passed.push_back(probe.id.empty() ? name : name + ":" + probe.id);
    }
    // The probes are tried with Session before AgentActivity, so BrowserSandboxStarted collects
    // Session:S, AgentActivity:S, System. Sorting turns that into "AgentActivity:S Session:S
    // System", which is activity + " System" in the table.
    std::sort(passed.begin(), passed.end());  // the way the expectations are written
    std::string sorted;
    for (const auto& w : passed) sorted += (sorted.empty() ? "" : " ") + w;
    EXPECT_EQ(sorted, expected) << kind;
  }
}

// A token holds the channels of its families (a session's needs chat, a
// terminal's terminals); System it may always hold, and through it each
// event passes by the event's own family.
TEST(Scopes, ChannelsAreTheirRequestsFamiliesAndSystemPassesEachEventByItsOwn) {
  const SubscriptionChannel session{Ch::Session, "S"}, activity{Ch::AgentActivity, "S"},
      checkpoints{Ch::Checkpoints, "S"}, project{Ch::Project, "P"}, pty{Ch::Pty, "T"}, debug{Ch::Debug, "P:S"},
      tasks{Ch::Tasks, ""}, system{Ch::System, ""};
  struct Case {
    std::vector<std::string> scopes;
    std::vector<SubscriptionChannel> admitted, refused;
  };
  // A channel left out of both lists of a row is simply not checked for that token. Rows with two
  // scopes pair "server" with one other family, so whatever they admit beyond the first row comes
  // from that other family.
  const Case cases[] = {
      {{"server"}, {system}, {session, activity, checkpoints, project, pty, debug, tasks}},
      {{"server", "chat"}, {session, activity, system}, {checkpoints, project, pty}},
      {{"server", "sessions"}, {checkpoints}, {session}},
      {{"server", "projects"}, {project}, {session, tasks}},
      {{"server", "terminals"}, {pty, debug}, {session, project}},
      {{"*"}, {session, activity, checkpoints, project, pty, debug, tasks, system}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scopes));
    for (const auto& channel : c.admitted) {
      SubscriptionSet set(scopes(c.scopes));
      // A new set for each channel, so that nothing held from an earlier one has a part in the
      // answer. subscribe returns nullopt when the whole list is taken, otherwise the kind of the
      // refused channel.
      EXPECT_EQ(set.subscribe(std::vector{channel}), std::nullopt) << static_cast<int>(channel.channel);
    }
    for (const auto& channel : c.refused) {
      // one refused channel refuses the list: nothing of it is held
      SubscriptionSet set(scopes(c.scopes));
      // System comes first in the list and would be admitted alone, so an empty snapshot shows
      // that it was not kept when the channel after it was refused. Adding channels one by one
      // while checking them would fail here.
      EXPECT_EQ(set.subscribe(std::vector{system, channel}), channel.channel);
      EXPECT_TRUE(set.snapshot().empty());
    }
  }

  // through System: the server family's own events, a project's for projects,
  // and no other family's
  SubscriptionSet set(scopes({"server", "projects"}));
  ASSERT_EQ(set.subscribe(std::vector{system, project}), std::nullopt);
  EXPECT_TRUE(set.matches(event("EventGapTooLarge")));
  EXPECT_TRUE(set.matches(event("DesignAnalyzed")));
  // This one arrives through the project channel: the first test has WebhookReceived pass Project
  // "P" and not System, which is why the set holds both.
  EXPECT_TRUE(set.matches(event("WebhookReceived", {{"project_id", "P"}})));
  for (const char* other : {"SessionReplayStarted", "ChatError", "QuickChatStream", "BotMessage", "CronRunCompleted"}) {
    EXPECT_FALSE(set.matches(event(other))) << other;
    // The same event and the same channel, now with the full token, do match. That shows it was
    // the narrow token's scopes that stopped the event above, and not an event that System never
    // carries.
    EXPECT_TRUE(event_matches_subscriptions(event(other), subs({system}), kAll)) << other;
  }
}

// Every channel is one family's, named in that family's schema, and only
// that family's scope admits it; System alone is every token's. A channel
// added without a family would be refused to every narrow token, or given
// to all.
TEST(Scopes, EveryChannelIsOneFamilysAndOnlyItsScopeAdmitsIt) {
  // The expected owner of each channel, written out by hand so that channel_family is checked
  // against something other than itself. An empty name stands for no family, which is System's
  // case. A new channel needs a row here.
  const std::pair<Ch, std::string_view> owners[] = {
      {Ch::Session, "chat"},
      {Ch::AgentActivity, "chat"},
      {Ch::Checkpoints, "sessions"},
      {Ch::Project, "projects"},
      {Ch::Changelog, "projects"},
      {Ch::Tasks, "tasks"},
      {Ch::Agents, "tasks"},
      {Ch::Builds, "dev_servers"},
      {Ch::Debug, "terminals"},
      {Ch::Pty, "terminals"},
      {Ch::Bots, "bots"},
      {Ch::SidekickActivity, "bots"},
      {Ch::BotApprovals, "bots"},
      {Ch::TestFlows, "test_flows"},
      {Ch::Comms, "comms"},
      {Ch::CommsChannel, "comms"},
      {Ch::System, ""},
  };
  const auto channels = corvanta::protocol::subscription_channel_names();
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // The loop runs over the protocol's own names rather than over the table above, so a channel
    // added there is met even if nobody added a row for it.
    const auto channel = static_cast<Ch>(c);
    SCOPED_TRACE(channels[c]);
    const auto* owner =
        std::find_if(std::begin(owners), std::end(owners), [channel](const auto& o) { return o.first == channel; });
    // Fatal, because the lines below read through owner, which points past the table when no row
    // was found.
    ASSERT_NE(owner, std::end(owners)) << "a channel without a family";
    const auto family = corvanta::protocol::channel_family(channel);
    if (owner->second.empty()) {
      EXPECT_FALSE(family);
      // Even a token with no scopes at all may hold System. The continue that follows is needed as
      // well, since the checks after it dereference a family that System does not have.
      EXPECT_TRUE(scopes({}).admit(channel));
      continue;
    }
    ASSERT_TRUE(family);
    EXPECT_EQ(corvanta::protocol::family_name(*family), owner->second);
    for (const std::string_view name : corvanta::protocol::family_names()) {
      // Each family's scope is tried alone and must admit the channel exactly when it is the
      // owner: Builds expects true for "dev_servers" and false for every other name. This catches
      // a channel given to too many families as well as one given to none.
      EXPECT_EQ(scopes({std::string(name)}).admit(channel), name == owner->second) << name;
    }
  }
}
