// The request router, called in-process on a running runtime with a fresh
// DaemonState, the way the connection loop calls it.

#include "routing/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/log_capture.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
namespace {

using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsRequest;
using protocol::WsResponse;
using ::testing::HasSubstr;

// A default value of the record that `kind` carries (nothing for a unit
// kind, null for a family that keeps its data as generic JSON).
WsRequest request_of(RequestKind kind) { return WsRequest{{kind, protocol::default_request_data(kind)}}; }

WsRequest request_of(RequestKind kind, protocol::VariantData data) { return WsRequest{{kind, std::move(data)}}; }

// Stands in for the daemon's exit hook and tells when it ran. The hook runs
// on a thread of its own, possibly after the state is gone: it shares the
// probe's flag rather than referring to the test.
class ExitProbe {
 public:
  std::function<void()> hook() const {
    return [flag = flag_] {
      std::lock_guard lock(flag->mutex);
      flag->called = true;
      flag->cv.notify_all();
    };
  }
  // True once the hook has run; the bound only keeps a broken hook from
  // hanging the test.
  bool wait() const {
    std::unique_lock lock(flag_->mutex);
    return flag_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return flag_->called; });
  }

 private:
  struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool called = false;
  };
  std::shared_ptr<Flag> flag_ = std::make_shared<Flag>();
};

class RequestRouter : public ::testing::Test {
 protected:
  RequestRouter() {
    rt_.start();
    state_->exit_process = exit_called_.hook();
  }

  WsResponse route(WsRequest request) {
    return runtime::block_on(rt_, route_request(std::move(request), state_, Caller{true, "test"}));
  }
  std::string wire(const WsResponse& r) {
    auto text = protocol::write_ws_message(protocol::WsMessage{"req-1", r, std::nullopt});
    EXPECT_TRUE(text.ok());
    return text ? *text : std::string();
  }

  runtime::Runtime rt_{2};
  ExitProbe exit_called_;
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
};

void expect_error(const WsResponse& r, std::uint32_t code, const std::string& message, bool recoverable) {
  ASSERT_EQ(r.kind, ResponseKind::Error);
  const auto* e = r.get_if<protocol::ErrorData>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(e->message, message);
  EXPECT_EQ(e->recoverable, recoverable);
}

TEST_F(RequestRouter, FamiliesNotBuiltAnswerAnErrorNamingTheirSubsystem) {
  struct Case {
    RequestKind kind;
    const char* subsystem;
  };
  const Case cases[] = {
      {RequestKind::SetGatewayToken, "model gateway, cloud sandboxes and live sessions"},
      {RequestKind::GetLiveToken, "model gateway, cloud sandboxes and live sessions"},
      {RequestKind::StartReview, "GitHub and code review"},
      {RequestKind::CloudBotStart, "cloud bot sandboxes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(protocol::request_variant_name(c.kind));
    const WsResponse r = route(request_of(c.kind));
    expect_error(r, 500,
                 fmt::format("{} is not available: the {} subsystem is not built in this daemon",
                             protocol::request_variant_name(c.kind), c.subsystem),
                 false);
  }
}

TEST_F(RequestRouter, EveryKindOfAnUnservedFamilyAnswersItsSubsystemIsNotBuilt) {
  std::size_t walked = 0;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    const protocol::Family family = protocol::request_family(kind);
    if (serves_family(family)) continue;
    SCOPED_TRACE(protocol::request_variant_name(kind));
    expect_error(route(request_of(kind)), 500,
                 fmt::format("{} is not available: the {} subsystem is not built in this daemon",
                             protocol::request_variant_name(kind), protocol::family_subsystem(family)),
                 false);
    ++walked;
  }
  // the families served so far (the others' kinds were all walked above);
  // a family joins this list when its subsystem is built
  std::set<std::string_view> served;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const protocol::Family family = protocol::request_family(static_cast<RequestKind>(i));
    if (serves_family(family)) served.insert(protocol::family_name(family));
  }
  const std::set<std::string_view> expected = {"chat",
                                               "terminals",
                                               "messaging",
                                               "education",
                                               "comms",
                                               "costs",
                                               "deploy",
                                               "dev_servers",
                                               "gateway",
                                               "git",
                                               "github",
                                               "projects",
                                               "prompts",
                                               "repo_index",
                                               "search",
                                               "server",
                                               "sessions",
                                               "startup",
                                               "state_db",
                                               "tasks",
                                               "test_flows",
                                               "toolbox",
                                               "vault",
                                               "workflow_results",
                                               "cloud_bots",
                                               "quick_chat",
                                               "screenshot_analysis",
                                               "model_comparison",
                                               "meetings",
                                               "message_edits",
                                               "account_profile",
                                               "bots",
                                               "tts"};
  EXPECT_EQ(served, expected);
  // every family has its handler now: a kind whose subsystem is missing
  // answers from its family's handler (FamiliesNotBuilt... above)
  EXPECT_EQ(walked, 0u);
}

TEST_F(RequestRouter, FixedAnswersNeedNoSubsystem) {
  struct Case {
    WsRequest request;
    std::string message;
  };
  const Case cases[] = {
      {request_of(RequestKind::CommsTyping, json::Value(json::Object{})), "Typing relayed"},
      {request_of(RequestKind::GetCostSyncStatus), "Cost sync operational"},
  };
  for (const Case& c : cases) {
    const WsResponse r = route(c.request);
    ASSERT_EQ(r.kind, ResponseKind::Ok) << c.message;
    EXPECT_EQ(r.get_if<protocol::MessageData>()->message, c.message);
  }
  // stopping an agent nobody runs stops nothing, and says so
  expect_error(route(request_of(RequestKind::StopAgent, protocol::AgentIdData{"agent 7"})), 404,
               "Agent agent 7 not found", true);
}

TEST_F(RequestRouter, RequestsOfTheConnectionLoopAreRefused) {
  expect_error(route(request_of(RequestKind::Authenticate, protocol::TokenData{"anything"})), 400,
               "Authenticate is handled at connection level", false);
  for (const RequestKind kind : {RequestKind::Subscribe, RequestKind::Unsubscribe, RequestKind::ResumeEvents}) {
    expect_error(route(request_of(kind)), 400,
                 fmt::format("{} is handled at connection level", protocol::request_variant_name(kind)), false);
  }
}

TEST_F(RequestRouter, HandshakeAcceptsEveryClientVersionAndLogsIt) {
  testkit::LogCapture log;
  for (const char* version : {"9.9.9", "", "not a version"}) {
    const WsResponse r = route(request_of(RequestKind::Handshake, protocol::HandshakeData{version}));
    ASSERT_EQ(r.kind, ResponseKind::HandshakeResult);
    EXPECT_EQ(*r.get_if<protocol::HandshakeResultData>(), (protocol::HandshakeResultData{"0.3.4", true}));
  }
  EXPECT_EQ(log.count("corvanta_daemon::handlers::misc::auth", "Handshake from client v9.9.9"), 1u);
  EXPECT_EQ(log.count("corvanta_daemon::handlers::misc::auth", "Handshake from client vnot a version"), 1u);
}

TEST_F(RequestRouter, PingAnswersTheCurrentUnixTime) {
  using namespace std::chrono;
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const WsResponse r = route(request_of(RequestKind::Ping));
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(r.kind, ResponseKind::Pong);
  const auto ts = r.get_if<protocol::PongData>()->timestamp;
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST_F(RequestRouter, MessageDebugInfoHasOnlyTheMessageId) {
  const WsResponse r =
      route(request_of(RequestKind::GetMessageDebugInfo, protocol::SessionIdMessageIdData{"s-1", "m-42"}));
  ASSERT_EQ(r.kind, ResponseKind::MessageDebugInfo);
  EXPECT_EQ(wire(r),
            R"({"id":"req-1","payload":{"type":"Response","kind":"MessageDebugInfo","data":{"message_id":"m-42",)"
            R"("request_json":null,"response_json":null,"provider":"unknown","model":"unknown",)"
            R"("latency_ms":null,"input_tokens":null,"output_tokens":null}}})");
}

TEST_F(RequestRouter, ShutdownAnswersFirstThenEndsTheDaemon) {
  testkit::LogCapture log;
  const WsResponse r = route(request_of(RequestKind::Shutdown));
  ASSERT_EQ(r.kind, ResponseKind::Ok);
  EXPECT_EQ(r.get_if<protocol::MessageData>()->message, "Shutting down");
  EXPECT_EQ(log.count("corvanta_daemon::bridge", "Shutdown requested"), 1u);
  EXPECT_TRUE(exit_called_.wait());
}

TEST_F(RequestRouter, RequestWithDataOfAnotherKindIsRefused) {
  expect_error(route(request_of(RequestKind::StopAgent, protocol::BotIdData{"b"})), 400,
               "StopAgent: the request carries data of another kind", false);
  expect_error(route(request_of(RequestKind::Handshake, std::monostate{})), 400,
               "Handshake: the request carries data of another kind", false);
  // a scope without a task id never gets here: the frame's reader refuses it
  expect_error(route(request_of(RequestKind::UpdateTaskScope, json::Value(json::Object{}))), 400,
               "UpdateTaskScope: the request carries data of another kind", false);
  expect_error(route(request_of(RequestKind::GetTask, protocol::SessionIdData{"s"})), 400,
               "GetTask: the request carries data of another kind", false);
}

TEST_F(RequestRouter, EveryKindGetsOneWritableAnswerAndOnlyBuiltArmsSucceed) {
  // the kinds whose answer needs no subsystem; all others must fail
  const std::set<RequestKind> answered = {
      RequestKind::Handshake,
      RequestKind::Ping,
      RequestKind::ListAgents,
      RequestKind::CommsTyping,
      RequestKind::GetCostSyncStatus,
      RequestKind::GetMessageDebugInfo,
      RequestKind::Shutdown,
      // the remote MCP list without a database is empty, never an error
      RequestKind::ListRemoteMcpServers,
      // the active-task map lives in the state itself; clearing always answers
      RequestKind::ClearActiveTask,
      // the workspace search never answers Error: without an engine it finds
      // nothing, counts nothing and lists no provider
      RequestKind::HybridSearch,
      RequestKind::GetSearchStats,
      RequestKind::RebuildSearchIndex,
      RequestKind::ListSearchProviders,
      // cache statistics without a session count nothing and read no database
      RequestKind::GetCacheStats,
      // key bindings that cannot be read list the built-in table
      RequestKind::GetKeybindings,
      // slash commands and hooks read folders only; the plugin requests
      // other than switching are acknowledged without the registry
      RequestKind::ListSlashCommands,
      RequestKind::ListHooks,
      RequestKind::InstallToolboxPlugin,
      RequestKind::UninstallToolboxPlugin,
      RequestKind::UpdateToolboxPluginConfig,
      // git listings, previews and merges answer empty values instead of
      // Error, and no paths to stage, unstage or discard run nothing (the
      // changed files of no folder at all are an error: git says why)
      RequestKind::GetGitStats,
      RequestKind::ListProjectWorktrees,
      RequestKind::GetWorktreeDiskUsage,
      RequestKind::CleanupStaleWorktrees,
      RequestKind::GetWorktreeSettings,
      RequestKind::GetBranchDiff,
      RequestKind::MergeWorktree,
      RequestKind::StageFiles,
      RequestKind::UnstageFiles,
      RequestKind::DiscardFiles,
      // a project id that names no folder has no memories and the rules template
      RequestKind::GetMemories,
      RequestKind::GetProjectRules,
      // a mission-control session that does not exist has an empty board,
      // no messages and no limits
      RequestKind::GetMissionControl,
      RequestKind::GetAgentMessages,
      RequestKind::GetMissionConcurrencyLimits,
      // a message whose role is not "user" is acknowledged without a turn
      // (unstored without a database); a cancel without a running turn
      // answers Ok; an empty query finds nothing without the database
      RequestKind::SendChatMessage,
      RequestKind::CancelChatMessage,
      RequestKind::SearchChatHistory,
      RequestKind::SearchAllSessions,
      // a plan listing without registered projects is an empty list
      RequestKind::ListPlans,
      // the cloud-bot list is always empty, and a ledger without entries
      // reports no cloud spend
      RequestKind::ListCloudBots,
      RequestKind::GetCloudUsage,
      // closing touches no registry, a folder without a config file has an
      // empty one (a session tree or a changelog that cannot be read is an
      // error); the node directory lives in the state (a node at no address
      // is refused), and the system figures come from procfs
      RequestKind::CloseProject,
      RequestKind::GetProjectConfig,
      RequestKind::GetNodeInfo,
      RequestKind::ListNodes,
      RequestKind::GetSystemInfo,
      // an unknown review has no findings, and a project's GitHub status
      // reports an unknown project inside its answer
      RequestKind::GetReviewFindings,
      RequestKind::GetProjectGithubStatus,
      // a flows folder that cannot be listed holds no flow; an empty test
      // history reports no flaky test
      RequestKind::ListFlows,
      RequestKind::GetFlakyTests,
      // the machine's listening ports and a folder's scripts need no
      // dev-server manager; a folder that cannot be read has none
      RequestKind::ListMachineServers,
      RequestKind::ScanProjectScripts,
      // a state without a deploy manager has an empty deploy history
      RequestKind::ListDeployHistory,
      // every state starts with an empty prompt library (saved nowhere
      // until start-up opens its file) and an empty plugin registry
      RequestKind::ListPrompts,
      RequestKind::CreatePrompt,
      RequestKind::ListPlugins,
      RequestKind::InstallPlugin,
      // tool-use decisions and a replay announcement need no part of the
      // state; no stored bridge lists none and tests as not configured
      RequestKind::ApproveToolUse,
      RequestKind::RejectToolUse,
      RequestKind::ReplaySession,
      RequestKind::ListNotificationBridges,
      RequestKind::TestNotificationBridge,
      // the run error log lives on disk in the working folder; the reports
      // of a daemon without sessions or ledger are empty ones
      RequestKind::ReportBrowserError,
      RequestKind::ReadRecentErrors,
      RequestKind::GetDiagnostics,
      RequestKind::GetQualityScores,
      RequestKind::GetAgentPerformance,
      RequestKind::GetModelPerformance,
      // the debug adapters are looked for on the machine, not in the state
      RequestKind::GetDebugAdapters,
      // a comparison only hands out a new id; a report for an id nobody
      // waits for is still answered
      RequestKind::CompareModels,
      RequestKind::WorkflowResult,
      RequestKind::CanvasMutationResult,
      // the one bot engine is built in: listed and reported from constants
      RequestKind::ListAvailableEngines,
      RequestKind::GetEngineStatus,
      // a bot's log lines are read from its project's files: a state that
      // knows no bot has none, and says so without an error
      RequestKind::GetBotLogs,
      // speech without an engine answers its status, the voice table and a
      // failed synthesis
      RequestKind::GetTtsStatus,
      RequestKind::ListTtsVoices,
      RequestKind::SynthesizeSpeech,
  };
  std::size_t errors = 0;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    SCOPED_TRACE(protocol::request_variant_name(kind));
    // a state of its own each time, whose exit hook ends nothing
    auto state = std::make_shared<DaemonState>();
    ExitProbe exit_called;
    state->exit_process = exit_called.hook();
    WsResponse r;
    ASSERT_NO_THROW(r = runtime::block_on(rt_, route_request(request_of(kind), state, Caller{true, "test"})));
    wire(r);  // the response's data is the record its kind carries
    if (answered.count(kind)) {
      EXPECT_NE(r.kind, ResponseKind::Error);
      if (kind == RequestKind::Shutdown) {
        EXPECT_TRUE(exit_called.wait());
      }
    } else {
      ASSERT_EQ(r.kind, ResponseKind::Error);
      ++errors;
    }
  }
  EXPECT_EQ(errors, protocol::request_kind_count - answered.size());
}

}  // namespace
}  // namespace corvanta::daemon::routing
