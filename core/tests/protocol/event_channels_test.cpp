// The channels each event kind is delivered on, as the schema generates
// them, against the table below: a kind dropped from a channel, or given one
// more, fails here.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::protocol {
namespace {

// "AgentActivity(session_id) Session(session_id)": the channels in order,
// each with the members its id is made of.
std::string rules_text(EventKind kind) {
  // Stays empty for a kind with no rules. Every row of the table below names at least one channel,
  // so a kind that lost all its channels shows up as a mismatch against this empty text.
  std::string out;
  // The rules are written in the order they come and are not sorted, so the comparison is on order
  // too: BuildAttempt must give "Session(session_id) Builds", and the same two channels the other
  // way round fail.
  for (const auto& rule : event_channel_rules(kind)) {
    // The first rule finds the text empty and gets no space before it; each later one is set off
    // by a single space, the same spacing the table's strings use.
    if (!out.empty()) out += ' ';
    // The channel's enum value is used as the index into the list of names, so that list has to
    // stand in the order of the enumerators. Were the two out of step, the text would name the
    // wrong channel.
    out += subscription_channel_names()[static_cast<std::size_t>(rule.channel)];
    // Only the first member_count entries of members are read, so the count decides how many are
    // in use. With a count of zero the loop does not run and the channel stays a bare name, such
    // as "Agents".
    for (std::size_t i = 0; i < rule.member_count; ++i) {
      // Index 0 opens the bracket and any later index puts a colon between members: project_id and
      // session_id come out as "(project_id:session_id". The colon is also what joins the values
      // in a real id, as "P:S" in the second test shows.
      out += i ? ':' : '(';
      out += rule.members[i];
    }
    // Closes the bracket only when the loop opened one; otherwise "System" would come out as
    // "System)".
    if (rule.member_count) out += ')';
  }
  return out;
}

// Checks the table and the enum against each other in both directions: the count finds a row that
// has no kind, and the lookup finds a kind that has no row. A renamed kind leaves the count
// unchanged but fails in the lookup. Adding an event kind therefore means adding a row here, with
// its channels in rule order.
TEST(EventChannels, EveryEventKindHasItsChannels) {
  // The order of the rows does not matter, as the map sorts them by name. A name entered twice is
  // kept once without complaint, which leaves the map one short, so the count below is what brings
  // a repeated row to light.
  const std::map<std::string, std::string> expected = {
      {"ChatChunk", "Session(session_id)"},
      {"ChatToolCallStarted", "Session(session_id)"},
      {"ChatToolCallCompleted", "Session(session_id)"},
      {"ChatMessageComplete", "Session(session_id)"},
      {"SessionStateChanged", "Session(session_id)"},
      {"SessionProgress", "Session(session_id)"},
      {"AgentSpawned", "Agents"},
      {"AgentProgress", "Agents"},
      {"AgentCompleted", "Agents"},
      {"AgentFailed", "Agents"},
      {"TaskCreated", "Tasks Project(project_id)"},
      {"TaskStatusChanged", "Tasks"},
      {"TaskAssigned", "Tasks"},
      {"BuildStarted", "Builds Project(project_id)"},
      {"BuildPhaseChanged", "Builds"},
      {"BuildOutput", "Builds"},
      {"BuildCompleted", "Builds"},
      {"CostUpdated", "Session(session_id)"},
      {"AutopilotIterationStarted", "Session(session_id)"},
      {"AutopilotIterationCompleted", "Session(session_id)"},
      {"AutopilotPaused", "Session(session_id)"},
      {"AutopilotRetrying", "Session(session_id)"},
      {"AutopilotStopped", "Session(session_id)"},
      {"AgentPlanningStarted", "AgentActivity(session_id) Session(session_id)"},
      {"AgentPlanningComplete", "AgentActivity(session_id) Session(session_id)"},
      {"AgentFileReading", "AgentActivity(session_id) Session(session_id)"},
      {"AgentFileEditing", "AgentActivity(session_id) Session(session_id)"},
      {"AgentCommandRunning", "AgentActivity(session_id) Session(session_id)"},
      {"AgentCommandComplete", "AgentActivity(session_id) Session(session_id)"},
      {"AgentThinking", "AgentActivity(session_id) Session(session_id)"},
      {"AgentToolCall", "AgentActivity(session_id) Session(session_id)"},
      {"AgentToolResult", "AgentActivity(session_id) Session(session_id)"},
      {"AgentError", "AgentActivity(session_id) Session(session_id)"},
      {"AgentTaskProgress", "AgentActivity(session_id) Session(session_id)"},
      {"BuildAttempt", "Session(session_id) Builds"},
      {"BuildFixSuccess", "Session(session_id) Builds"},
      {"BuildFixFailed", "Session(session_id) Builds"},
      {"CheckpointCreated", "Checkpoints(session_id) Session(session_id)"},
      {"CheckpointReverted", "Checkpoints(session_id) Session(session_id)"},
      {"ApprovalRequired", "Session(session_id)"},
      {"ApprovalResult", "Session(session_id)"},
      {"AutonomyModeChanged", "Project(project_id) System"},
      {"CompactionTriggered", "Session(session_id)"},
      {"CompactionCompleted", "Session(session_id)"},
      {"IndexingProgress", "Project(project_id)"},
      {"IndexingComplete", "Project(project_id)"},
      {"SearchIndexRebuilding", "System"},
      {"SearchIndexReady", "System"},
      {"DevServerStarted", "Project(project_id) System"},
      {"DevServerStopped", "Project(project_id) System"},
      {"DevServerError", "Project(project_id) System"},
      {"DevServerReady", "Project(project_id) System"},
      {"BrowserSandboxStarted", "AgentActivity(session_id) Session(session_id) System"},
      {"BrowserSandboxStopped", "AgentActivity(session_id) Session(session_id) System"},
      {"ReviewStarted", "Session(session_id)"},
      {"ReviewFindingAdded", "System"},
      {"ReviewerCompleted", "System"},
      {"ReviewComplete", "System"},
      {"MissionAgentRegistered", "Agents System"},
      {"MissionAgentStatusChanged", "Agents System"},
      {"MissionTaskMoved", "Agents System"},
      {"MissionAgentMessageSent", "Agents System"},
      {"MissionCostUpdate", "Agents System"},
      {"MemoryExtracted", "Project(project_id)"},
      {"RulesUpdated", "Project(project_id)"},
      {"DesignUploaded", "Project(project_id)"},
      {"DesignAnalyzed", "System"},
      {"DesignCodeGenerated", "System"},
      {"McpServerConnected", "System"},
      {"McpServerDisconnected", "System"},
      {"McpServerError", "System"},
      {"DebuggerLaunched", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerExited", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerStopped", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerContinued", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerOutput", "Debug(project_id:session_id) Project(project_id)"},
      {"BreakpointVerified", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerCallStack", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerVariables", "Debug(project_id:session_id) Project(project_id)"},
      {"DebuggerEvalResult", "Debug(project_id:session_id) Project(project_id)"},
      {"CanvasFocusWidget", "System"},
      {"CanvasAddWidget", "System"},
      {"CanvasRemoveWidget", "System"},
      {"CanvasRunWidgetCommand", "System"},
      {"RunWorkflowRequest", "System"},
      {"WorkflowResultReceived", "System"},
      {"CanvasMutationRequest", "System"},
      {"CanvasMutationApplied", "System"},
      {"AmbientObservation", "System"},
      {"KidsBudgetStatus", "System"},
      {"KidsBudgetWarning", "System"},
      {"KidsBudgetExhausted", "System"},
      {"DaemonShuttingDown", "System"},
      {"QuickChatStream", "System"},
      {"ApiRequestLog", "Session(session_id)"},
      {"PtyOutput", "Pty(terminal_id)"},
      {"PtyExited", "Pty(terminal_id)"},
      {"CompareStreamChunk", "System"},
      {"CompareModelDone", "System"},
      {"SyncProgress", "System"},
      {"SyncCompleted", "System"},
      {"SyncError", "System"},
      {"WebhookReceived", "Project(project_id)"},
      {"TriggerFileDetected", "System"},
      {"PresenceUpdate", "Session(session_id)"},
      {"ClientJoined", "Session(session_id)"},
      {"ClientLeft", "Session(session_id)"},
      {"ToolApprovalRequest", "Session(session_id)"},
      {"ToolApprovalResolved", "Session(session_id)"},
      {"AgentReportProgress", "System"},
      {"AgentReportBlocked", "System"},
      {"AgentReportComplete", "System"},
      {"AgentRequestApproval", "System"},
      {"RepoMapReady", "System"},
      {"ChatError", "System"},
      {"ProviderCircuitOpen", "System"},
      {"EventGapTooLarge", "System"},
      {"TaskHandoverCreated", "Tasks System"},
      {"TaskAttemptStarted", "Tasks System Agents"},
      {"TaskAttemptResult", "Tasks System"},
      {"TaskRetrying", "Tasks System"},
      {"TaskDependencyUnblocked", "Tasks System"},
      {"AgentProviderSelected", "System"},
      {"AnalysisPhase", "System"},
      {"AnalysisComplete", "System"},
      {"EduExplainer", "System"},
      {"EduQuizGenerated", "System"},
      {"EduExplanation", "System"},
      {"AchievementEarned", "System"},
      {"ContentFlagged", "System"},
      {"BudgetLimitReached", "System"},
      {"ChatResponseFiltered", "System"},
      {"BudgetCheckBlocked", "System"},
      {"EduQuiz", "System"},
      {"DeployProgress", "System"},
      {"DeployComplete", "System"},
      {"DeployFailed", "System"},
      {"BlueprintCloneProgress", "System"},
      {"BlueprintCloneComplete", "System"},
      {"BlueprintCloneFailed", "System"},
      {"BotStatusChanged", "System"},
      {"BotMessage", "System"},
      {"BotToolCallRequested", "System"},
      {"BotToolCallCompleted", "System"},
      {"BotToolCallDenied", "System"},
      {"BotHealthUpdate", "System"},
      {"BotContentGenerated", "System"},
      {"BotCostUpdate", "System"},
      {"BotCostLimitHit", "System"},
      {"BotSecretAccessed", "System"},
      {"BotError", "System"},
      {"BotLog", "System"},
      {"BotTextDelta", "System"},
      {"EngineInstallProgress", "System"},
      {"SecurityScanProgress", "System"},
      {"SecurityScanComplete", "System"},
      {"CostSyncComplete", "System"},
      {"BudgetAlert", "System"},
      {"CreditBalanceUpdated", "System"},
      {"CreditLow", "System"},
      {"CreditDepleted", "System"},
      {"SessionReplayStarted", "System"},
      {"TestFlowStarted", "System TestFlows"},
      {"TestStepStarted", "System TestFlows"},
      {"TestFlowOutput", "System TestFlows"},
      {"TestStepCompleted", "System TestFlows"},
      {"TestFlowCompleted", "System TestFlows"},
      {"CloudBotStarted", "System"},
      {"CloudBotOutput", "System"},
      {"CloudBotStatusChanged", "System"},
      {"CloudBotCostUpdate", "System"},
      {"CloudBotStopped", "System"},
      {"CloudBotError", "System"},
      {"CommsMessage", "System"},
      {"CommsMessageEdited", "System"},
      {"CommsMessageDeleted", "System"},
      {"CommsReaction", "System"},
      {"CommsTypingIndicator", "System"},
      {"CommsPresenceUpdate", "System"},
      {"CommsChannelCreated", "System"},
      {"CommsChannelUpdated", "System"},
      {"CommsUnreadUpdate", "System"},
      {"CommsVoiceParticipantJoined", "System"},
      {"CommsVoiceParticipantLeft", "System"},
      {"CommsVoiceSessionConfig", "System"},
      {"CommsBotMention", "System"},
      {"CommsConnectionStatus", "System"},
      {"LoopGuardTriggered", "System"},
      {"TurnToolFailure", "System"},
      {"TurnToolFailureLimitReached", "System"},
      {"TurnRequestLimitReached", "System"},
      {"SessionTitleGenerated", "System"},
      {"SlashCommandsChanged", "System"},
      {"ContextRecoveryStarted", "System"},
      {"ContextRecoveryCompacted", "System"},
      {"ProviderRetrying", "System"},
      {"RecoveryExhausted", "System"},
      {"TtsNotify", "System"},
      {"KokoroStatusChanged", "System"},
      {"CronRunStarted", "System"},
      {"CronRunCompleted", "System"},
      {"SessionCreated", "Project(project_id)"},
      {"CommsMessageLost", "System"},
      {"ProjectListChanged", "System"},
  };
  // The loop goes over the kinds and never over the rows, so a row left behind for a removed kind
  // would go unnoticed without this count. It stops the test at once, and the missing or extra
  // name then has to be found by hand.
  ASSERT_EQ(expected.size(), event_kind_count);
  for (std::size_t i = 0; i < event_kind_count; ++i) {
    // Turning the index into a kind relies on the enumerators running from 0 to event_kind_count -
    // 1 without gaps.
    const auto kind = static_cast<EventKind>(i);
    // The map compares with the plain std::string ordering, so find needs a std::string and the
    // variant name is turned into one first.
    const auto it = expected.find(std::string(event_variant_name(kind)));
    // This has to stop the test, since the next check reads through the iterator and the end
    // iterator must not be dereferenced. The name is streamed out because the loop index alone
    // would not tell which kind is missing.
    ASSERT_NE(it, expected.end()) << event_variant_name(kind);
    // A mismatch here does not end the loop, so one run reports each kind whose channels differ
    // and not just the first.
    EXPECT_EQ(rules_text(kind), it->second) << event_variant_name(kind);
  }
}

// The table above checks which member names a rule carries; this test checks that event_channel
// looks those names up in an actual event and builds the id from their values. It covers an id of
// two members, an id of one, and data the names are not looked up in.
TEST(EventChannels, TheIdComesFromTheNamedMembersOfTheData) {
  // The project and the session get different values so that a swap would show: the Debug id would
  // read "S:P" instead of "P:S". The remaining members only fill the record and do not appear in
  // either id.
  const WsEvent stopped{
      {EventKind::DebuggerStopped, DebuggerStoppedData{"P", "S", "step", std::nullopt, std::nullopt, {}}}};
  const auto rules = event_channel_rules(EventKind::DebuggerStopped);
  // The checks below index rules 0 and 1, so a shorter list has to stop the test here before it is
  // read out of range. Position 0 is Debug and position 1 is Project, as in the table's row for
  // DebuggerStopped.
  ASSERT_EQ(rules.size(), 2u);
  // This rule's members are project_id and then session_id, so "P" and "S" are joined with a
  // colon, in rule order, to "P:S".
  EXPECT_EQ(event_channel(stopped, rules[0]), (SubscriptionChannel{SubscriptionChannel::Kind::Debug, "P:S"}));
  // The same event under its second rule: one member, so the id is the bare value with no colon.
  EXPECT_EQ(event_channel(stopped, rules[1]), (SubscriptionChannel{SubscriptionChannel::Kind::Project, "P"}));
  // a build's events name their project from the record, and an event of
  // a typed kind whose data came as generic JSON names no channel
  const auto build_rules = event_channel_rules(EventKind::BuildStarted);
  // BuildStarted has Builds first, which takes no members, and Project second. The checks below
  // use only the second, and need it to exist.
  ASSERT_EQ(build_rules.size(), 2u);
  // "b-1" stands first in the record and "P" second. The expected id is "P", so the member is
  // found by what the rule names and not by its position in the record.
  EXPECT_EQ(event_channel(WsEvent{{EventKind::BuildStarted, BuildStartedData{"b-1", "P"}}}, build_rules[1]),
            (SubscriptionChannel{SubscriptionChannel::Kind::Project, "P"}));
  // The object carries the very member the rule asks for, with the same value as the typed event
  // above. The empty result below therefore comes from the form of the data and not from a missing
  // project_id.
  json::Object named;
  named.push_back({"project_id", json::Value("P")});
  // The result is an optional, and no channel is something other than a channel with an empty id.
  // A caller has to test for it before using the channel.
  EXPECT_EQ(event_channel(WsEvent{{EventKind::BuildStarted, json::Value(named)}}, build_rules[1]), std::nullopt);
}

}  // namespace
}  // namespace corvanta::protocol
