// The request router. One switch over every request kind in declared order;
// each arm says what answers its kind: an answer of the router's own, or,
// while the family's subsystem is not part of this daemon, an error naming
// that subsystem. As subsystems are built, their arms call their handlers.

#include "bridge/bridge.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvanta/log/log.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/exit.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
namespace asio = boost::asio;
using protocol::RequestKind;
using protocol::ResponseKind;
using protocol::WsRequest;
using protocol::WsResponse;

namespace {

// Returns a reference to a named logger, so the router's lines can be told apart by name; the
// handshake writes under another name.
spdlog::logger& lg() { return log::logger("corvanta_daemon::bridge"); }

// The daemon's version, as the handshake reports it.
constexpr const char* kServerVersion = CORVANTA_VERSION;

// The subsystems whose requests the daemon cannot serve yet. Each request
// kind of such a family is answered with an error that names it.
enum class Family {
  // Each value needs a case in family_name(). The numbers behind the values are not sent: a client
  // sees the text alone, so values may be added or reordered freely.
  account_profile,
  bots,
  chat,
  cloud_bots,
  code_search,
  comms_sync,
  costs,
  deployment,
  dev_servers,
  education,
  // Model lists and usage are not here: GetGatewayModels counts to costs and GetGatewayUsage to
  // comms_sync. This family covers the gateway token, image generation and live sessions.
  gateway,
  git,
  github,
  // Three families share the MCP requests: this one has the catalogue, installed servers and
  // tools, projects has GetMcpServers and UpdateMcpServer, and comms_sync has the remote servers.
  mcp_toolbox,
  meetings,
  // Covers editing, deleting and resending a message; pinning and unpinning count to sessions.
  message_edits,
  messaging,
  model_comparison,
  projects,
  prompts_plugins,
  quick_chat,
  repo_index,
  screenshot_analysis,
  sessions,
  // Only GetSessionTree is answered with this value; the requests that start, stop or fork a
  // session use sessions.
  state_db,
  tasks,
  terminals,
  test_flows,
  tts,
  // Also takes the plugin security scans, which stand apart from the plugin requests in
  // prompts_plugins.
  vault,
  workflow_results,
};

// Gives the words that unavailable() puts into its message. There is no default case, so a
// compiler that checks switches can point out a family without a name. The views refer to string
// literals and stay valid for the life of the process.
std::string_view family_name(Family f) {
  switch (f) {
    // The text is set before the word subsystem in the message, so each one is written as a noun
    // phrase without a full stop.
    case Family::account_profile: return "account profile and kid accounts";
    case Family::bots: return "sidekick bots";
    case Family::chat: return "chat message handling";
    case Family::cloud_bots: return "cloud bot sandboxes";
    case Family::code_search: return "code search";
    case Family::comms_sync: return "comms relay and cloud sync";
    case Family::costs: return "costs, budget and model strategy";
    case Family::deployment: return "deployment";
    case Family::dev_servers: return "dev servers, builds and diagnostics";
    case Family::education: return "education, school and parental controls";
    case Family::gateway: return "model gateway, cloud sandboxes and live sessions";
    case Family::git: return "git repositories and worktrees";
    case Family::github: return "GitHub and code review";
    case Family::mcp_toolbox: return "MCP servers, toolbox, commands and hooks";
    case Family::meetings: return "meetings";
    case Family::message_edits: return "chat message edits";
    case Family::messaging: return "messaging bridges, notifications and scheduling";
    case Family::model_comparison: return "model comparison";
    case Family::projects: return "projects, plans, blueprints and configuration";
    case Family::prompts_plugins: return "prompt library, plugins, chat folders and cowork";
    case Family::quick_chat: return "quick chat";
    case Family::repo_index: return "repository index and symbol map";
    case Family::screenshot_analysis: return "screenshot analysis";
    case Family::sessions: return "chat sessions, memory and checkpoints";
    case Family::state_db: return "state databases and persistence stores";
    case Family::tasks: return "tasks, agent workers and mission control";
    case Family::terminals: return "terminals and debugger";
    case Family::test_flows: return "test flows";
    case Family::tts: return "text-to-speech";
    case Family::vault: return "secret vault and security scanning";
    case Family::workflow_results: return "workflow and canvas results";
  }
  // Reached only with a number cast to Family from outside its list. It also keeps the function
  // from running off its end, which would be undefined.
  return "unknown";
}

// The error texts take the kind's name from the protocol library, so the router keeps no list of
// names that would have to follow the enum.
std::string_view name_of(RequestKind kind) { return protocol::request_variant_name(kind); }

// A family that is not part of this daemon: 500 as for any handler that
// cannot do its work, and not recoverable, since asking again cannot help.
WsResponse unavailable(RequestKind kind, Family family) {
  // With Family::git the message ends in: the git repositories and worktrees subsystem is not
  // built in this daemon. Only the kind and the family go in, so nothing that the request carries
  // can show up in the answer.
  return protocol::error_response(
      500, fmt::format("{} is not available: the {} subsystem is not built in this daemon", name_of(kind), family_name(family)),
      false);
}

// The data of a request whose record does not match its kind: only code that
// builds requests by hand can make one, the message reader cannot.
WsResponse mismatched_data(RequestKind kind) {
  // 400 and not 500: the request is at fault, not the daemon. false marks the error as one that
  // sending the same request again will not cure.
  return protocol::error_response(400, fmt::format("{}: the request carries data of another kind", name_of(kind)), false);
}

// The requests that the connection loop answers itself; one that gets here
// was passed on by mistake and changes nothing.
WsResponse connection_level(RequestKind kind) {
  // Gets just the kind and no state, so it has nothing to change a subscription or an event
  // position with.
  return protocol::error_response(400, fmt::format("{} is handled at connection level", name_of(kind)), false);
}

// --- authentication and handshake ------------------------------------------

// A second `Authenticate`: the connection keeps the identity it has.
WsResponse handle_authenticate() {
  // The request is not passed in, so whatever identity it carries is not even read. The text is
  // fixed here and does not go through name_of().
  return protocol::error_response(400, "Authenticate is handled at connection level", false);
}

// Every client version is compatible; the version is only logged.
WsResponse handle_handshake(const WsRequest& request) {
  // get_if gives null when the record held is of another type, and the check must stay before the
  // first use of data.
  const auto* data = request.get_if<protocol::HandshakeData>();
  if (data == nullptr) return mismatched_data(request.kind);
  // Written to a logger of its own name and not to lg(), so look for this line under that name and
  // not under the bridge's.
  log::logger("corvanta_daemon::handlers::misc::auth").info("Handshake from client v{}", data->client_version);
  return WsResponse{{ResponseKind::HandshakeResult, protocol::HandshakeResultData{kServerVersion, true}}};
}

WsResponse handle_ping() {
  // The wall clock is read, so the value can jump back when the system time is set; it tells the
  // time of day and is no measure of elapsed time.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast drops the fraction: 1700000000.9 seconds since the epoch is sent as 1700000000.
  return WsResponse{
      {ResponseKind::Pong, protocol::PongData{std::chrono::duration_cast<std::chrono::seconds>(now).count()}}};
}

// --- Shutdown ----------------------------------------------------------------

// Answers at once; the daemon's exit hook ends the process once the answer
// has had time to reach the client.
WsResponse handle_shutdown(const DaemonState& state) {
  // The line is written before the exit is arranged, so it stands in the log ahead of anything
  // that the exit writes.
  lg().info("Shutdown requested");
  // Has to be arranged before the return, since nothing in this function runs after it. state is
  // const: the exit hook is handed over, not replaced.
  runtime::exit_after_answer(state.exit_process);
  return protocol::ok_response("Shutting down");
}

// --- fixed acknowledgements ------------------------------------------------
// They act on nothing: the agent, the task and the message stay as they are.

WsResponse stop_agent(const WsRequest& request) {
  // The record has one use here, the id in the answer. A null pointer means that the data is of
  // another type and must be caught before the id is read.
  const auto* data = request.get_if<protocol::AgentIdData>();
  if (data == nullptr) return mismatched_data(request.kind);
  return protocol::ok_response(fmt::format("Agent {} stopped", data->agent_id));
}

// The scope fields (`model_override`, `system_prompt`, `tools_allowed`,
// `focus_paths`) are not kept anywhere; only the task id is answered.
WsResponse update_task_scope(const WsRequest& request) {
  // This kind's data is plain JSON with no typed record behind it, so the presence and the type of
  // task_id are tested by hand below.
  const auto* data = request.get_if<json::Value>();
  if (data == nullptr) return mismatched_data(request.kind);
  const json::Value* task_id = data->find("task_id");
  // An array or a bare number as data gets the same answer as an object without task_id.
  if (!data->is_object() || task_id == nullptr) {
    return protocol::error_response(400, "UpdateTaskScope: missing field `task_id`", false);
  }
  // A wrong type has a message of its own: {"task_id": 7} passes the test above and stops here,
  // while {"task_id": "t1"} goes on and is answered with: Task t1 scope updated.
  if (!task_id->is_string()) {
    return protocol::error_response(400, "UpdateTaskScope: invalid type for `task_id`, expected a string", false);
  }
  return protocol::ok_response(fmt::format("Task {} scope updated", task_id->as_string()));
}

// No component records provider calls, so only the message id is known; the
// call details are written as null, in the record's field order.
WsResponse message_debug_info(const WsRequest& request) {
  // Of this record only message_id is read, and it is not looked up, so an id that no message has
  // gets an answer of the same form.
  const auto* data = request.get_if<protocol::SessionIdMessageIdData>();
  if (data == nullptr) return mismatched_data(request.kind);
  // The object keeps its members in the order of the pushes, so a new field's place in the list
  // decides its place in the answer.
  json::Object info;
  info.push_back({"message_id", json::Value(data->message_id)});
  info.push_back({"request_json", json::Value()});
  info.push_back({"response_json", json::Value()});
  // provider and model are the text unknown, unlike the null of the other details, so a client has
  // to treat that word as no value too.
  info.push_back({"provider", json::Value("unknown")});
  info.push_back({"model", json::Value("unknown")});
  info.push_back({"latency_ms", json::Value()});
  info.push_back({"input_tokens", json::Value()});
  info.push_back({"output_tokens", json::Value()});
  // The object is moved into the value, so info must not be used after this.
  return WsResponse{{ResponseKind::MessageDebugInfo, json::Value(std::move(info))}};
}

}  // namespace

// Both parameters are taken by value: they then live in the coroutine's frame, and the caller's
// own copies may go away while it is suspended. References would dangle in that case. As an asio
// awaitable the body starts when it is awaited, not when the function is called. A caller gets one
// response per request, errors included.
asio::awaitable<WsResponse> route_request(WsRequest request, std::shared_ptr<DaemonState> state) {
  using K = RequestKind;
  // Copied out so that an arm may move the request on and still name the kind.
  const RequestKind kind = request.kind;
  // There is no default case, so that a compiler that checks switches can report a new request
  // kind without an arm. Each arm must end in co_return: without it control would fall into the
  // next arm and answer for another kind. A number outside the enum matches no arm and goes to the
  // 501 below.
  switch (kind) {
    case K::Authenticate: co_return handle_authenticate();
    case K::Handshake: co_return handle_handshake(request);
    case K::Ping: co_return handle_ping();
    // unavailable() takes the kind and the family and returns at once, so the arms that use it
    // neither read the request's data nor look at the state. The family to name is the subsystem
    // that owns the work, which is not always the one that the kind's name or its neighbours
    // suggest.
    case K::ListProjects: co_return unavailable(kind, Family::projects);
    case K::GetProject: co_return unavailable(kind, Family::projects);
    case K::CreateProject: co_return unavailable(kind, Family::projects);
    case K::UpdateProject: co_return unavailable(kind, Family::projects);
    case K::DeleteProject: co_return unavailable(kind, Family::projects);
    case K::OpenProject: co_return unavailable(kind, Family::projects);
    case K::CloseProject: co_return unavailable(kind, Family::projects);
    // GetConfig and UpdateConfig further down count to projects too, as its text names
    // configuration.
    case K::GetProjectConfig: co_return unavailable(kind, Family::projects);
    case K::ListSessions: co_return unavailable(kind, Family::sessions);
    case K::CreateSession: co_return unavailable(kind, Family::sessions);
    case K::GetSession: co_return unavailable(kind, Family::sessions);
    case K::DeleteSession: co_return unavailable(kind, Family::sessions);
    case K::StartSession: co_return unavailable(kind, Family::sessions);
    case K::PauseSession: co_return unavailable(kind, Family::sessions);
    case K::ResumeSession: co_return unavailable(kind, Family::sessions);
    case K::StopSession: co_return unavailable(kind, Family::sessions);
    case K::ForkSession: co_return unavailable(kind, Family::sessions);
    // Chat titles count to chat, although the kind stands among the session requests.
    case K::RegenerateChatTitle: co_return unavailable(kind, Family::chat);
    // Export and import of a chat count to sessions and not to chat, which has sending, history,
    // cancelling and search.
    case K::ExportChat: co_return unavailable(kind, Family::sessions);
    case K::ImportChat: co_return unavailable(kind, Family::sessions);
    case K::SendChatMessage: co_return unavailable(kind, Family::chat);
    case K::GetChatHistory: co_return unavailable(kind, Family::chat);
    case K::ClearChatHistory: co_return unavailable(kind, Family::chat);
    case K::CancelChatMessage: co_return unavailable(kind, Family::chat);
    // Tasks, agents, autopilot and mission control share one family, whose arms are spread over
    // three stretches of this switch.
    case K::ListTasks: co_return unavailable(kind, Family::tasks);
    case K::GetTask: co_return unavailable(kind, Family::tasks);
    case K::CreateTask: co_return unavailable(kind, Family::tasks);
    case K::UpdateTask: co_return unavailable(kind, Family::tasks);
    case K::DeleteTask: co_return unavailable(kind, Family::tasks);
    case K::AddTaskDependency: co_return unavailable(kind, Family::tasks);
    case K::RemoveTaskDependency: co_return unavailable(kind, Family::tasks);
    case K::GetTaskDependencies: co_return unavailable(kind, Family::tasks);
    case K::GetTaskAuditLog: co_return unavailable(kind, Family::tasks);
    case K::SetActiveTask: co_return unavailable(kind, Family::tasks);
    case K::ClearActiveTask: co_return unavailable(kind, Family::tasks);
    case K::ListAgents: co_return unavailable(kind, Family::tasks);
    case K::GetAgentStatus: co_return unavailable(kind, Family::tasks);
    case K::SpawnAgent: co_return unavailable(kind, Family::tasks);
    // Answered here and not by the tasks family like SpawnAgent above. MissionStopAgent is a kind
    // of its own and does get the family's error.
    case K::StopAgent: co_return stop_agent(request);
    case K::GetHandoverLog: co_return unavailable(kind, Family::tasks);
    case K::ListPlans: co_return unavailable(kind, Family::projects);
    case K::GetPlan: co_return unavailable(kind, Family::projects);
    case K::CreatePlan: co_return unavailable(kind, Family::projects);
    case K::UpdatePlan: co_return unavailable(kind, Family::projects);
    case K::DeletePlan: co_return unavailable(kind, Family::projects);
    // RunSlashCommand much further down belongs to the same family, so the three kinds of slash
    // command request give one subsystem text.
    case K::ListSlashCommands: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ExecuteSlashCommand: co_return unavailable(kind, Family::mcp_toolbox);
    case K::StartBuild: co_return unavailable(kind, Family::dev_servers);
    case K::StopBuild: co_return unavailable(kind, Family::dev_servers);
    case K::GetBuildStatus: co_return unavailable(kind, Family::dev_servers);
    // Autopilot requests name tasks although they stand next to the build requests, which name
    // dev_servers.
    case K::StartAutopilot: co_return unavailable(kind, Family::tasks);
    case K::PauseAutopilot: co_return unavailable(kind, Family::tasks);
    case K::ResumeAutopilot: co_return unavailable(kind, Family::tasks);
    case K::StopAutopilot: co_return unavailable(kind, Family::tasks);
    case K::GetAutopilotStatus: co_return unavailable(kind, Family::tasks);
    case K::GetConfig: co_return unavailable(kind, Family::projects);
    case K::UpdateConfig: co_return unavailable(kind, Family::projects);
    case K::GetProviders: co_return unavailable(kind, Family::projects);
    case K::FetchModels: co_return unavailable(kind, Family::projects);
    case K::UpdateProvider: co_return unavailable(kind, Family::projects);
    case K::GetMcpServers: co_return unavailable(kind, Family::projects);
    case K::UpdateMcpServer: co_return unavailable(kind, Family::projects);
    case K::GetChangelog: co_return unavailable(kind, Family::projects);
    // These answer 400 where their neighbours answer 500: the request has come to the wrong place,
    // the work itself is not lacking. ResumeEvents further down is the third such kind.
    case K::Subscribe: co_return connection_level(kind);
    case K::Unsubscribe: co_return connection_level(kind);
    case K::GetNodeInfo: co_return unavailable(kind, Family::projects);
    case K::ListNodes: co_return unavailable(kind, Family::projects);
    case K::RegisterNode: co_return unavailable(kind, Family::projects);
    case K::ListCheckpoints: co_return unavailable(kind, Family::sessions);
    case K::RevertCheckpoint: co_return unavailable(kind, Family::sessions);
    case K::DiffCheckpoint: co_return unavailable(kind, Family::sessions);
    // Not to be mixed up with ApproveToolUse and RejectToolUse, which name messaging, or
    // ApproveBotToolCall and DenyBotToolCall, which name bots.
    case K::ApproveAction: co_return unavailable(kind, Family::sessions);
    case K::DenyAction: co_return unavailable(kind, Family::sessions);
    case K::GetAutonomyMode: co_return unavailable(kind, Family::sessions);
    case K::SetAutonomyMode: co_return unavailable(kind, Family::sessions);
    // Servers with and without a name, the machine's servers and port changes share dev_servers
    // with builds, diagnostics and browser errors.
    case K::StartDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::StopDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::RestartDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::GetDevServerStatus: co_return unavailable(kind, Family::dev_servers);
    case K::ScanProjectScripts: co_return unavailable(kind, Family::dev_servers);
    case K::ListProjectServers: co_return unavailable(kind, Family::dev_servers);
    case K::StartNamedDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::StopNamedDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::RestartNamedDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::ListMachineServers: co_return unavailable(kind, Family::dev_servers);
    case K::ChangeServerPort: co_return unavailable(kind, Family::dev_servers);
    case K::AutoStartDevServer: co_return unavailable(kind, Family::dev_servers);
    case K::ListAllServers: co_return unavailable(kind, Family::dev_servers);
    case K::IndexRepository: co_return unavailable(kind, Family::repo_index);
    // Of the search requests, SearchSymbols names repo_index, HybridSearch and SearchWithProvider
    // code_search, and SearchChatHistory and SearchAllSessions chat.
    case K::SearchSymbols: co_return unavailable(kind, Family::repo_index);
    case K::GetProjectOverview: co_return unavailable(kind, Family::repo_index);
    case K::GetContext: co_return unavailable(kind, Family::repo_index);
    case K::GetImpactAnalysis: co_return unavailable(kind, Family::repo_index);
    case K::GetSymbolContext: co_return unavailable(kind, Family::repo_index);
    case K::GetCodeClusters: co_return unavailable(kind, Family::repo_index);
    case K::GetDependencyGraph: co_return unavailable(kind, Family::repo_index);
    case K::GetMissionControl: co_return unavailable(kind, Family::tasks);
    case K::MissionSpawnAgent: co_return unavailable(kind, Family::tasks);
    case K::MissionPauseAgent: co_return unavailable(kind, Family::tasks);
    case K::MissionResumeAgent: co_return unavailable(kind, Family::tasks);
    case K::MissionStopAgent: co_return unavailable(kind, Family::tasks);
    case K::MissionMoveTask: co_return unavailable(kind, Family::tasks);
    case K::GetAgentMessages: co_return unavailable(kind, Family::tasks);
    case K::MissionSetConcurrencyLimits: co_return unavailable(kind, Family::tasks);
    case K::GetMissionConcurrencyLimits: co_return unavailable(kind, Family::tasks);
    // Reviews name the github family, whose text covers code review as well.
    case K::StartReview: co_return unavailable(kind, Family::github);
    case K::GetReviewFindings: co_return unavailable(kind, Family::github);
    case K::DismissReviewFinding: co_return unavailable(kind, Family::github);
    case K::ApplyReviewFix: co_return unavailable(kind, Family::github);
    case K::GetReviewSummary: co_return unavailable(kind, Family::github);
    // Project rules name sessions together with the memories, not projects.
    case K::GetProjectRules: co_return unavailable(kind, Family::sessions);
    case K::SaveProjectRules: co_return unavailable(kind, Family::sessions);
    case K::GetMemories: co_return unavailable(kind, Family::sessions);
    case K::AddMemory: co_return unavailable(kind, Family::sessions);
    case K::ToggleMemory: co_return unavailable(kind, Family::sessions);
    case K::DeleteMemory: co_return unavailable(kind, Family::sessions);
    case K::ExtractSessionMemories: co_return unavailable(kind, Family::sessions);
    // Design requests name projects, while AnalyzeScreenshot further down has a family of its own.
    case K::UploadDesign: co_return unavailable(kind, Family::projects);
    case K::AnalyzeDesign: co_return unavailable(kind, Family::projects);
    case K::GenerateDesignCode: co_return unavailable(kind, Family::projects);
    case K::ListDesigns: co_return unavailable(kind, Family::projects);
    case K::GetDesignSpec: co_return unavailable(kind, Family::projects);
    // The costs family returns in several later stretches: project analysis, cost sync and
    // analytics, model strategy and routing, and the balance and plan checks.
    case K::GetCostSummary: co_return unavailable(kind, Family::costs);
    case K::GetSessionCost: co_return unavailable(kind, Family::costs);
    case K::GetBudgetStatus: co_return unavailable(kind, Family::costs);
    case K::SetBudgetConfig: co_return unavailable(kind, Family::costs);
    case K::GetCostSuggestions: co_return unavailable(kind, Family::costs);
    case K::ExportCosts: co_return unavailable(kind, Family::costs);
    case K::GetDailyCosts: co_return unavailable(kind, Family::costs);
    case K::GetGitStats: co_return unavailable(kind, Family::git);
    case K::ListChangedFiles: co_return unavailable(kind, Family::git);
    case K::StageFiles: co_return unavailable(kind, Family::git);
    case K::UnstageFiles: co_return unavailable(kind, Family::git);
    case K::DiscardFiles: co_return unavailable(kind, Family::git);
    case K::GetFileDiff: co_return unavailable(kind, Family::git);
    case K::AbortMerge: co_return unavailable(kind, Family::git);
    case K::GetWorktreeSettings: co_return unavailable(kind, Family::git);
    case K::UpdateWorktreeSettings: co_return unavailable(kind, Family::git);
    case K::GetWorktreeDiskUsage: co_return unavailable(kind, Family::git);
    case K::CleanupStaleWorktrees: co_return unavailable(kind, Family::git);
    case K::CommitChanges: co_return unavailable(kind, Family::git);
    case K::CreateTaskWorktree: co_return unavailable(kind, Family::git);
    case K::GetBranchDiff: co_return unavailable(kind, Family::git);
    case K::MergeWorktree: co_return unavailable(kind, Family::git);
    case K::ListProjectWorktrees: co_return unavailable(kind, Family::git);
    // Making a pull request names git; listing open ones and reading their checks names github,
    // just below.
    case K::CreatePullRequest: co_return unavailable(kind, Family::git);
    case K::GetProjectGithubStatus: co_return unavailable(kind, Family::github);
    case K::ListOpenPRs: co_return unavailable(kind, Family::github);
    case K::GetPRCheckDetails: co_return unavailable(kind, Family::github);
    case K::GetSystemInfo: co_return unavailable(kind, Family::projects);
    // The only arm that dereferences the state, so a caller must not pass a null pointer. The
    // answer is returned like any other and the exit is left to the hook.
    case K::Shutdown: co_return handle_shutdown(*state);
    // The token is not read, kept or repeated in the error, as unavailable() sees the kind and
    // family alone; the same goes for the passphrase in SetSyncPassphrase and the values in
    // VaultSet.
    case K::SetGatewayToken: co_return unavailable(kind, Family::gateway);
    // Debugger and pseudo-terminal requests share the terminals family, from here to
    // ClosePtySession.
    case K::StartDebugger: co_return unavailable(kind, Family::terminals);
    case K::StopDebugger: co_return unavailable(kind, Family::terminals);
    case K::SetDebugBreakpoints: co_return unavailable(kind, Family::terminals);
    case K::DapContinue: co_return unavailable(kind, Family::terminals);
    case K::DapNext: co_return unavailable(kind, Family::terminals);
    case K::DapStepIn: co_return unavailable(kind, Family::terminals);
    case K::DapStepOut: co_return unavailable(kind, Family::terminals);
    case K::DapPause: co_return unavailable(kind, Family::terminals);
    case K::GetDebugCallStack: co_return unavailable(kind, Family::terminals);
    case K::GetDebugVariables: co_return unavailable(kind, Family::terminals);
    case K::DapEvaluate: co_return unavailable(kind, Family::terminals);
    case K::GetDebugAdapters: co_return unavailable(kind, Family::terminals);
    case K::CreatePtySession: co_return unavailable(kind, Family::terminals);
    case K::PtyInput: co_return unavailable(kind, Family::terminals);
    case K::ResizePty: co_return unavailable(kind, Family::terminals);
    case K::ClosePtySession: co_return unavailable(kind, Family::terminals);
    // The Mcp requests here, the Toolbox requests, the hooks and the slash commands name one
    // family, so the same subsystem text comes back for all of them.
    case K::McpGetCatalog: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpSearchCatalog: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpInstallServer: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpUninstallServer: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpGetInstalled: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpGetTools: co_return unavailable(kind, Family::mcp_toolbox);
    case K::McpValidateConfig: co_return unavailable(kind, Family::mcp_toolbox);
    // Context status, compaction and cache statistics also name sessions, like the keybindings and
    // the autonomy mode.
    case K::GetContextStatus: co_return unavailable(kind, Family::sessions);
    case K::TriggerCompaction: co_return unavailable(kind, Family::sessions);
    case K::GetCacheStats: co_return unavailable(kind, Family::sessions);
    // A family with this one kind; it does not share the chat family's text.
    case K::QuickChat: co_return unavailable(kind, Family::quick_chat);
    case K::ListPrompts: co_return unavailable(kind, Family::prompts_plugins);
    case K::CreatePrompt: co_return unavailable(kind, Family::prompts_plugins);
    case K::UpdatePrompt: co_return unavailable(kind, Family::prompts_plugins);
    case K::DeletePrompt: co_return unavailable(kind, Family::prompts_plugins);
    case K::ListPlugins: co_return unavailable(kind, Family::prompts_plugins);
    case K::GetPlugin: co_return unavailable(kind, Family::prompts_plugins);
    case K::InstallPlugin: co_return unavailable(kind, Family::prompts_plugins);
    case K::UninstallPlugin: co_return unavailable(kind, Family::prompts_plugins);
    case K::TogglePlugin: co_return unavailable(kind, Family::prompts_plugins);
    case K::UpdatePluginConfig: co_return unavailable(kind, Family::prompts_plugins);
    case K::InvokePluginCommand: co_return unavailable(kind, Family::prompts_plugins);
    case K::EditMessage: co_return unavailable(kind, Family::message_edits);
    case K::DeleteMessage: co_return unavailable(kind, Family::message_edits);
    case K::ResendFromMessage: co_return unavailable(kind, Family::message_edits);
    case K::PinMessage: co_return unavailable(kind, Family::sessions);
    case K::UnpinMessage: co_return unavailable(kind, Family::sessions);
    case K::AnalyzeScreenshot: co_return unavailable(kind, Family::screenshot_analysis);
    // Gives a normal result and no error, with five details null, so a client has to look at the
    // fields and not at the response kind.
    case K::GetMessageDebugInfo: co_return message_debug_info(request);
    case K::CompareModels: co_return unavailable(kind, Family::model_comparison);
    // Cloud sync, remote MCP servers and the Comms requests name one family, so the arms from here
    // to ListRemoteMcpServers and the later Comms run must change together if it is renamed or
    // split.
    case K::GetSyncStatus: co_return unavailable(kind, Family::comms_sync);
    case K::EnableSync: co_return unavailable(kind, Family::comms_sync);
    case K::DisableSync: co_return unavailable(kind, Family::comms_sync);
    case K::TriggerSync: co_return unavailable(kind, Family::comms_sync);
    case K::SetSyncPassphrase: co_return unavailable(kind, Family::comms_sync);
    case K::GetSyncConflicts: co_return unavailable(kind, Family::comms_sync);
    case K::ResolveSyncConflict: co_return unavailable(kind, Family::comms_sync);
    case K::ConnectRemoteMcp: co_return unavailable(kind, Family::comms_sync);
    case K::AuthorizeMcpOAuth: co_return unavailable(kind, Family::comms_sync);
    case K::DisconnectRemoteMcp: co_return unavailable(kind, Family::comms_sync);
    case K::ListRemoteMcpServers: co_return unavailable(kind, Family::comms_sync);
    // Chat folders name prompts_plugins, not chat, and so do moves of a session into a folder and
    // the Cowork requests below.
    case K::ListChatFolders: co_return unavailable(kind, Family::prompts_plugins);
    case K::CreateChatFolder: co_return unavailable(kind, Family::prompts_plugins);
    case K::RenameChatFolder: co_return unavailable(kind, Family::prompts_plugins);
    case K::DeleteChatFolder: co_return unavailable(kind, Family::prompts_plugins);
    case K::MoveSessionToFolder: co_return unavailable(kind, Family::prompts_plugins);
    case K::MoveChatFolder: co_return unavailable(kind, Family::prompts_plugins);
    case K::SearchWithProvider: co_return unavailable(kind, Family::code_search);
    case K::ConfigureSearchProvider: co_return unavailable(kind, Family::code_search);
    case K::ListSearchProviders: co_return unavailable(kind, Family::code_search);
    case K::GetKeybindings: co_return unavailable(kind, Family::sessions);
    case K::SetKeybinding: co_return unavailable(kind, Family::sessions);
    case K::ResetKeybinding: co_return unavailable(kind, Family::sessions);
    case K::ResetAllKeybindings: co_return unavailable(kind, Family::sessions);
    case K::StartCowork: co_return unavailable(kind, Family::prompts_plugins);
    case K::GetCoworkOutputs: co_return unavailable(kind, Family::prompts_plugins);
    case K::SaveCoworkOutput: co_return unavailable(kind, Family::prompts_plugins);
    // The whole meetings family stands in this run, so a handler for it would replace these six
    // arms and no others.
    case K::MeetingCreate: co_return unavailable(kind, Family::meetings);
    case K::MeetingJoin: co_return unavailable(kind, Family::meetings);
    case K::MeetingEnd: co_return unavailable(kind, Family::meetings);
    case K::MeetingStartRecording: co_return unavailable(kind, Family::meetings);
    case K::MeetingStopRecording: co_return unavailable(kind, Family::meetings);
    case K::MeetingList: co_return unavailable(kind, Family::meetings);
    case K::SearchChatHistory: co_return unavailable(kind, Family::chat);
    case K::SearchAllSessions: co_return unavailable(kind, Family::chat);
    case K::HybridSearch: co_return unavailable(kind, Family::code_search);
    // Index rebuilding and statistics go with HybridSearch to code_search and not to repo_index,
    // which has IndexRepository.
    case K::RebuildSearchIndex: co_return unavailable(kind, Family::code_search);
    case K::GetSearchStats: co_return unavailable(kind, Family::code_search);
    case K::ListHooks: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToggleHook: co_return unavailable(kind, Family::mcp_toolbox);
    // Joining and presence name messaging and not sessions; the same family later takes event
    // replay and undo, cron jobs and notification bridges.
    case K::JoinSession: co_return unavailable(kind, Family::messaging);
    case K::LeaveSession: co_return unavailable(kind, Family::messaging);
    case K::GetPresence: co_return unavailable(kind, Family::messaging);
    case K::ApproveToolUse: co_return unavailable(kind, Family::messaging);
    case K::RejectToolUse: co_return unavailable(kind, Family::messaging);
    // Needs the request itself, as the task id is read from its JSON; the reply is an
    // acknowledgement or a 400 about task_id, or about data of another kind.
    case K::UpdateTaskScope: co_return update_task_scope(request);
    // A client that resumes events has to be answered by the connection loop, so reaching this arm
    // is an error of whoever passed it on.
    case K::ResumeEvents: co_return connection_level(kind);
    // The event log names mcp_toolbox, whereas GetEventDetail and the session replay name
    // messaging.
    case K::GetEventLog: co_return unavailable(kind, Family::mcp_toolbox);
    case K::GetSessionTree: co_return unavailable(kind, Family::state_db);
    case K::RunSlashCommand: co_return unavailable(kind, Family::mcp_toolbox);
    // The education family has the run from SetEduMode to GetStudentProgress, apart from the two
    // account profile kinds in between, and GetKidsBudgetStatus near the end.
    case K::SetEduMode: co_return unavailable(kind, Family::education);
    case K::SetAccountProfile: co_return unavailable(kind, Family::account_profile);
    case K::GetAccountProfile: co_return unavailable(kind, Family::account_profile);
    case K::AnswerQuiz: co_return unavailable(kind, Family::education);
    case K::RequestExplanation: co_return unavailable(kind, Family::education);
    case K::GetEduProgress: co_return unavailable(kind, Family::education);
    // Not the same family as GetBudgetStatus and SetBudgetConfig, which name costs.
    case K::CheckBudget: co_return unavailable(kind, Family::education);
    case K::GenerateEduQuiz: co_return unavailable(kind, Family::education);
    case K::SubmitQuizAnswer: co_return unavailable(kind, Family::education);
    case K::GetEduExplanation: co_return unavailable(kind, Family::education);
    case K::GetLearningPath: co_return unavailable(kind, Family::education);
    case K::GetCertificationProgress: co_return unavailable(kind, Family::education);
    case K::GetChildActivity: co_return unavailable(kind, Family::education);
    case K::UpdateChildLimits: co_return unavailable(kind, Family::education);
    case K::ResetChildBudget: co_return unavailable(kind, Family::education);
    case K::GetClassOverview: co_return unavailable(kind, Family::education);
    case K::CreateAssignment: co_return unavailable(kind, Family::education);
    case K::GetStudentProgress: co_return unavailable(kind, Family::education);
    case K::AnalyseProject: co_return unavailable(kind, Family::costs);
    case K::GetLastAnalysis: co_return unavailable(kind, Family::costs);
    case K::ReportBrowserError: co_return unavailable(kind, Family::dev_servers);
    case K::ReadRecentErrors: co_return unavailable(kind, Family::dev_servers);
    case K::ToolboxListTools: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToolboxGetTool: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToolboxListDrafts: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToolboxApproveDraft: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToolboxRejectDraft: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToolboxSetEnabled: co_return unavailable(kind, Family::mcp_toolbox);
    // DeployWorkflow near the end of the switch names deployment too, which makes seven kinds.
    case K::DeployProject: co_return unavailable(kind, Family::deployment);
    case K::GetDeployStatus: co_return unavailable(kind, Family::deployment);
    case K::GetDeployLogs: co_return unavailable(kind, Family::deployment);
    case K::ListDeployHistory: co_return unavailable(kind, Family::deployment);
    case K::ValidateDeployToken: co_return unavailable(kind, Family::deployment);
    case K::CancelDeploy: co_return unavailable(kind, Family::deployment);
    case K::CloneBlueprint: co_return unavailable(kind, Family::projects);
    case K::GetBlueprintStatus: co_return unavailable(kind, Family::projects);
    // The bots run goes on to GetProjectBotSummary without a break. CloudBot requests are apart,
    // with a family and a text of their own.
    case K::ListBots: co_return unavailable(kind, Family::bots);
    case K::GetBot: co_return unavailable(kind, Family::bots);
    case K::CreateBot: co_return unavailable(kind, Family::bots);
    case K::UpdateBot: co_return unavailable(kind, Family::bots);
    case K::DeleteBot: co_return unavailable(kind, Family::bots);
    case K::StartBot: co_return unavailable(kind, Family::bots);
    case K::StopBot: co_return unavailable(kind, Family::bots);
    case K::PauseBot: co_return unavailable(kind, Family::bots);
    case K::ResumeBot: co_return unavailable(kind, Family::bots);
    case K::RestartBot: co_return unavailable(kind, Family::bots);
    case K::SendBotMessage: co_return unavailable(kind, Family::bots);
    case K::GetBotMessages: co_return unavailable(kind, Family::bots);
    case K::GetBotLogs: co_return unavailable(kind, Family::bots);
    case K::ApproveBotToolCall: co_return unavailable(kind, Family::bots);
    case K::DenyBotToolCall: co_return unavailable(kind, Family::bots);
    case K::ListPendingApprovals: co_return unavailable(kind, Family::bots);
    // As with the gateway token, the secret that the request brings is neither read nor logged in
    // this arm.
    case K::StoreBotSecret: co_return unavailable(kind, Family::bots);
    case K::ListBotSecrets: co_return unavailable(kind, Family::bots);
    case K::DeleteBotSecret: co_return unavailable(kind, Family::bots);
    case K::RotateBotSecret: co_return unavailable(kind, Family::bots);
    case K::GetBotSecretAudit: co_return unavailable(kind, Family::bots);
    case K::ListBotContent: co_return unavailable(kind, Family::bots);
    case K::ApproveBotContent: co_return unavailable(kind, Family::bots);
    case K::RejectBotContent: co_return unavailable(kind, Family::bots);
    case K::ListAvailableEngines: co_return unavailable(kind, Family::bots);
    case K::GetEngineStatus: co_return unavailable(kind, Family::bots);
    case K::InstallEngine: co_return unavailable(kind, Family::bots);
    case K::GetBotMetrics: co_return unavailable(kind, Family::bots);
    case K::GetProjectBotSummary: co_return unavailable(kind, Family::bots);
    // Plugins of the toolbox name mcp_toolbox, while ListPlugins and its neighbours name
    // prompts_plugins; the two sets of install, toggle and configure kinds are easy to mix up.
    case K::GetToolboxCatalog: co_return unavailable(kind, Family::mcp_toolbox);
    case K::SearchToolbox: co_return unavailable(kind, Family::mcp_toolbox);
    case K::InstallToolboxPlugin: co_return unavailable(kind, Family::mcp_toolbox);
    case K::UninstallToolboxPlugin: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ToggleToolboxPlugin: co_return unavailable(kind, Family::mcp_toolbox);
    case K::UpdateToolboxPluginConfig: co_return unavailable(kind, Family::mcp_toolbox);
    case K::ScanPluginSecurity: co_return unavailable(kind, Family::vault);
    case K::GetSecurityScanResult: co_return unavailable(kind, Family::vault);
    case K::ForceCostSync: co_return unavailable(kind, Family::costs);
    // A fixed text, made without a look at the request or the state; its neighbours ForceCostSync
    // and GetCostAnalytics get the family's error.
    case K::GetCostSyncStatus: co_return protocol::ok_response("Cost sync operational");
    case K::GetCostAnalytics: co_return unavailable(kind, Family::costs);
    case K::GetCostOptimizations: co_return unavailable(kind, Family::costs);
    // The test_flows family is complete in this run of seven arms.
    case K::ListFlows: co_return unavailable(kind, Family::test_flows);
    case K::RunTestFlow: co_return unavailable(kind, Family::test_flows);
    case K::StopTestFlow: co_return unavailable(kind, Family::test_flows);
    case K::GetFlowRun: co_return unavailable(kind, Family::test_flows);
    case K::ListFlowRuns: co_return unavailable(kind, Family::test_flows);
    case K::GetFlakyTests: co_return unavailable(kind, Family::test_flows);
    case K::GetFlowStepRuns: co_return unavailable(kind, Family::test_flows);
    case K::GetModelStrategy: co_return unavailable(kind, Family::costs);
    case K::SetModelStrategy: co_return unavailable(kind, Family::costs);
    case K::GetModelRouting: co_return unavailable(kind, Family::costs);
    case K::OverrideModel: co_return unavailable(kind, Family::costs);
    case K::GetGatewayModels: co_return unavailable(kind, Family::costs);
    case K::GetDiagnostics: co_return unavailable(kind, Family::dev_servers);
    // Ratings, quality scores and the agent and model performance figures name dev_servers, along
    // with the diagnostics export.
    case K::GetAgentPerformance: co_return unavailable(kind, Family::dev_servers);
    case K::GetModelPerformance: co_return unavailable(kind, Family::dev_servers);
    case K::RateResponse: co_return unavailable(kind, Family::dev_servers);
    case K::GetQualityScores: co_return unavailable(kind, Family::dev_servers);
    case K::ExportDiagnostics: co_return unavailable(kind, Family::dev_servers);
    case K::ListGitHubIssues: co_return unavailable(kind, Family::github);
    case K::ImportGitHubIssues: co_return unavailable(kind, Family::github);
    case K::GetEventDetail: co_return unavailable(kind, Family::messaging);
    case K::ExportSessionEvents: co_return unavailable(kind, Family::messaging);
    case K::ReplaySession: co_return unavailable(kind, Family::messaging);
    case K::UndoEvents: co_return unavailable(kind, Family::messaging);
    case K::SyncCostToCloud: co_return unavailable(kind, Family::costs);
    case K::GetTokenBalance: co_return unavailable(kind, Family::costs);
    case K::CheckPlanLimits: co_return unavailable(kind, Family::costs);
    case K::GetCreditBalance: co_return unavailable(kind, Family::costs);
    case K::GetGatewayUsage: co_return unavailable(kind, Family::comms_sync);
    case K::CloudBotStart: co_return unavailable(kind, Family::cloud_bots);
    case K::CloudBotStop: co_return unavailable(kind, Family::cloud_bots);
    case K::CloudBotPause: co_return unavailable(kind, Family::cloud_bots);
    case K::CloudBotResume: co_return unavailable(kind, Family::cloud_bots);
    case K::CloudBotInput: co_return unavailable(kind, Family::cloud_bots);
    case K::ListCloudBots: co_return unavailable(kind, Family::cloud_bots);
    case K::GetCloudBotStatus: co_return unavailable(kind, Family::cloud_bots);
    // GetCloudUsage counts to cloud_bots with the rest of this run and not to comms_sync as
    // GetGatewayUsage above does.
    case K::GetCloudUsage: co_return unavailable(kind, Family::cloud_bots);
    // Channels, messages, voice and webhooks come from here to CommsGetUsage; every arm in the run
    // but CommsTyping gives the family's error.
    case K::CommsListChannels: co_return unavailable(kind, Family::comms_sync);
    case K::CommsCreateChannel: co_return unavailable(kind, Family::comms_sync);
    case K::CommsUpdateChannel: co_return unavailable(kind, Family::comms_sync);
    case K::CommsArchiveChannel: co_return unavailable(kind, Family::comms_sync);
    case K::CommsSendMessage: co_return unavailable(kind, Family::comms_sync);
    case K::CommsEditMessage: co_return unavailable(kind, Family::comms_sync);
    case K::CommsDeleteMessage: co_return unavailable(kind, Family::comms_sync);
    case K::CommsGetHistory: co_return unavailable(kind, Family::comms_sync);
    case K::CommsSearch: co_return unavailable(kind, Family::comms_sync);
    case K::CommsAddReaction: co_return unavailable(kind, Family::comms_sync);
    case K::CommsRemoveReaction: co_return unavailable(kind, Family::comms_sync);
    case K::CommsMarkRead: co_return unavailable(kind, Family::comms_sync);
    // Acknowledged with a fixed text that is made without reading the request or the state, so the
    // answer is the same each time.
    case K::CommsTyping: co_return protocol::ok_response("Typing relayed");
    case K::CommsVoiceJoin: co_return unavailable(kind, Family::comms_sync);
    case K::CommsVoiceLeave: co_return unavailable(kind, Family::comms_sync);
    case K::CommsVoicePublish: co_return unavailable(kind, Family::comms_sync);
    case K::CommsVoicePublishScreen: co_return unavailable(kind, Family::comms_sync);
    case K::CommsConfigureWebhook: co_return unavailable(kind, Family::comms_sync);
    case K::CommsListWebhooks: co_return unavailable(kind, Family::comms_sync);
    case K::CommsGetUsage: co_return unavailable(kind, Family::comms_sync);
    case K::VaultList: co_return unavailable(kind, Family::vault);
    case K::VaultSet: co_return unavailable(kind, Family::vault);
    case K::VaultGet: co_return unavailable(kind, Family::vault);
    case K::VaultDelete: co_return unavailable(kind, Family::vault);
    case K::VaultImport: co_return unavailable(kind, Family::vault);
    case K::VaultCheck: co_return unavailable(kind, Family::vault);
    // Image and live session requests name gateway; GetKidsBudgetStatus stands between them and
    // names education.
    case K::ListImageModels: co_return unavailable(kind, Family::gateway);
    case K::GenerateImage: co_return unavailable(kind, Family::gateway);
    case K::ListImageGenerations: co_return unavailable(kind, Family::gateway);
    case K::GetKidsBudgetStatus: co_return unavailable(kind, Family::education);
    case K::GetLiveToken: co_return unavailable(kind, Family::gateway);
    case K::EndLiveSession: co_return unavailable(kind, Family::gateway);
    case K::CheckLiveBalance: co_return unavailable(kind, Family::gateway);
    case K::GenerateTtsScript: co_return unavailable(kind, Family::tts);
    case K::SynthesizeSpeech: co_return unavailable(kind, Family::tts);
    case K::ListTtsVoices: co_return unavailable(kind, Family::tts);
    case K::GetTtsStatus: co_return unavailable(kind, Family::tts);
    // Cron jobs name messaging, whose text includes scheduling.
    case K::ListCronJobs: co_return unavailable(kind, Family::messaging);
    case K::GetCronHistory: co_return unavailable(kind, Family::messaging);
    case K::ToggleCronJob: co_return unavailable(kind, Family::messaging);
    case K::TriggerCronJob: co_return unavailable(kind, Family::messaging);
    // This and CanvasMutationResult share workflow_results, with DeployWorkflow, a deployment
    // request, between them.
    case K::WorkflowResult: co_return unavailable(kind, Family::workflow_results);
    case K::DeployWorkflow: co_return unavailable(kind, Family::deployment);
    case K::CanvasMutationResult: co_return unavailable(kind, Family::workflow_results);
    case K::ConfigureNotificationBridge: co_return unavailable(kind, Family::messaging);
    case K::RemoveNotificationBridge: co_return unavailable(kind, Family::messaging);
    case K::TestNotificationBridge: co_return unavailable(kind, Family::messaging);
    // Code placed after this arm runs only for a number that matches none of the cases, since each
    // case returns; a new kind gets its arm inside the switch, in declared order.
    case K::ListNotificationBridges: co_return unavailable(kind, Family::messaging);
  }
  // Only a kind cast from a number outside the declared list gets here.
  co_return protocol::error_response(501, fmt::format("Unknown request kind: {}", static_cast<unsigned>(kind)), true);
}

}  // namespace corvanta::daemon::bridge
