// Listing, creating, reading, deleting and re-stating sessions; the tree.

#include "costs/session_override.h"
#include "sessions/sessions.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/json_values.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "memory/memory.h"
#include "search/handlers.h"
#include "sessions/sessions_internal.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sessions {
using persistence::Session;
using persistence::SessionState;
using protocol::ResponseKind;
using protocol::WsResponse;

// The logger is looked up on the first call and the reference kept in a static, whose
// initialisation C++ makes thread-safe. Every later call returns the same object.
spdlog::logger& logger() {
  static auto& lg = log::logger("corvanta_daemon::handlers::sessions");
  return lg;
}

namespace {

// One lock per stripe of session ids: a load-change-save of one session
// never interleaves with another of the same session.
std::mutex& session_lock(const std::string& session_id) {
  // The id's hash modulo 64 picks the stripe, so one id maps to the same mutex for the life of the
  // process, while two different ids may share one. The mutexes are not recursive: a thread that
  // holds one session's lock must not take another's, as both may be the same mutex.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(session_id) % stripes.size()];
}

// The filter of a project id: a registered project's path, else the text.
std::string project_filter(const DaemonState& state, const std::string& project_id) {
  // Ids are compared exactly. The fallback matches project_id_of, which reports the folder itself
  // as the project id of a session outside the registry: a client that sends such an id back gets
  // it used as the path to filter by.
  for (const auto& [id, path] : project_paths(state))
    if (id == project_id) return path;
  return project_id;
}

}  // namespace

persistence::OrchestrationDb& orchestration(DaemonState& state) {
  // A missing database becomes an exception, so the handlers call this inside their try blocks,
  // where it turns into a 500 answer like any other store error.
  if (!state.orchestration_db) throw std::runtime_error("the orchestration database is not open");
  return *state.orchestration_db;
}

void publish(DaemonState& state, protocol::WsEvent event) {
  // Without a bus the event is dropped silently, and the request that caused it still succeeds.
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

void delete_orch_row(DaemonState& state, const std::string& session_id) {
  auto conn = persistence::get_connection(orchestration(state));
  // Deleting an id that has no row changes nothing and raises no error, so a repeated delete
  // passes here as well.
  SQLite::Statement q(*conn, "DELETE FROM orch_sessions WHERE id = ?1");
  q.bind(1, session_id);
  q.exec();
}

// Builds the session in memory only; the caller has to save it before announcing it.
Session new_session(persistence::SessionConfig config) {
  Session s;
  s.id = crypto::new_uuid();
  s.config = std::move(config);
  s.state = SessionState::Idle;
  // The cast fixes the unit at nanoseconds, as the system clock's own tick differs between
  // standard libraries. The clock is read again for updated_at, so the two times of a new session
  // need not be equal.
  s.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  s.updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return s;
}

ProjectPaths project_paths(const DaemonState& state) {
  ProjectPaths out;
  // Without a registry the list is empty, and the callers then fall back to folder paths as
  // project ids.
  if (!state.project_registry) return out;
  // The registry's read guard lives until this function returns, so the copying happens under it
  // and the callers work on their own list afterwards.
  const auto registry = state.project_registry->read();
  out.reserve(registry->projects.size());
  for (const auto& [id, project] : registry->projects) out.emplace_back(id, text::utf8_lossy(project.path));
  return out;
}

namespace {

// The registered project whose folder is the session's, else the folder.
std::string project_id_of(const Session& session, const ProjectPaths& projects) {
  // With the pair ("p1", "/work/app") registered, a session in /work/app yields "p1" and one in
  // /work/other yields "/work/other". The first matching pair wins.
  const std::string path = text::utf8_lossy(session.config.project_path.string());
  for (const auto& [id, project_path] : projects)
    if (project_registry::same_path(project_path, path)) return id;
  return path;
}

}  // namespace

void announce_created(DaemonState& state, const Session& session) {
  // Takes a fresh copy of the registered paths for this one lookup. The session must already be
  // stored, since a client may ask for the list as soon as the event arrives.
  publish(state, protocol::WsEvent{
                     {protocol::EventKind::SessionCreated,
                      protocol::ProjectIdSessionIdData{project_id_of(session, project_paths(state)), session.id}}});
}

protocol::SessionInfo session_to_info(const Session& session, database::StateDatabase* state_db,
                                      const ProjectPaths& projects) {
  protocol::SessionInfo info;
  info.id = session.id;
  info.project_id = project_id_of(session, projects);
  info.state = std::string(persistence::session_state_text(session.state));
  info.model = session.config.model;
  info.created_at = session.created_at;
  info.updated_at = session.updated_at;
  info.total_cost = session.total_cost;
  // The two stores are read apart: the fields above come from the orchestration row, and a failure
  // in the state database only costs the values derived from it, never the whole answer. A null
  // state_db skips both reads.
  try {
    if (state_db != nullptr) {
      // Loads all messages of the session to count them, so the cost of a listing grows with the
      // length of its chats.
      const auto messages = state_db->list_chat_messages(session.id);
      info.message_count = static_cast<std::uint32_t>(messages.size());
      std::uint32_t questions = 0;
      for (const auto& m : messages) {
        if (m.sender != "user") continue;
        // The counter is tested before it is raised, so only the first user message sets the
        // title. For the senders user, assistant, user the title comes from the first message,
        // questions ends at 2 and message_count is 3.
        if (questions++ == 0) info.title = corvanta::utils::title_generator::fallback_title(m.content);
      }
      info.question_count = questions;
    }
  } catch (const std::exception&) {
    // a session whose messages cannot be read shows none
    info.message_count = 0;
    // The failure may come after message_count was set, for instance while the title is made, so
    // all three values are cleared together and no half-filled result goes out.
    info.question_count.reset();
    info.title.reset();
  }
  // the provider and model the user chose for the next turns, as the turn reads them
  try {
    // A try of its own keeps the overrides readable when the messages were not. An empty setting
    // counts as no choice, which leaves the session's configured model in place.
    if (state_db != nullptr) {
      if (auto model = state_db->get_setting(costs::model_override_key(session.id)); model && !model->empty())
        info.model = std::move(*model);
      if (auto provider = state_db->get_setting(costs::provider_override_key(session.id));
          provider && !provider->empty())
        info.provider_id = std::move(*provider);
    }
  } catch (const std::exception&) {
    // an unreadable choice is none, as for the turn
  }
  info.ephemeral = false;
  return info;
}

WsResponse list_sessions(DaemonState& state, const protocol::ProjectIdData& request) {
  // Stays empty when the request names no project, which is different from a filter holding an
  // empty text.
  std::optional<std::string> filter;
  if (request.project_id) filter = project_filter(state, *request.project_id);
  std::vector<Session> sessions;
  try {
    sessions = persistence::list_orch_sessions(orchestration(state), filter);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to list sessions: {}", e.what()), true);
  }
  // One copy of the paths serves the whole list, so the registry is not locked again for each
  // session.
  const ProjectPaths projects = project_paths(state);
  protocol::SessionListData list;
  list.sessions.reserve(sessions.size());
  for (const Session& s : sessions) list.sessions.push_back(session_to_info(s, state.state_db.get(), projects));
  return WsResponse{{ResponseKind::SessionList, std::move(list)}};
}

WsResponse create_session(DaemonState& state, const protocol::CreateSessionData& request) {
  // The folder is resolved before anything is built or stored, so an unknown project leaves no
  // trace behind.
  const auto folder = memory::resolve_project_folder(state, request.project_id);
  if (!folder)
    return protocol::error_response(
        404, fmt::format("Project not found: {}. Please re-open the project.", request.project_id), true);
  persistence::SessionConfig config;
  config.project_path = *folder;
  // Only the model and the system prompt come from the request; the other settings are the same
  // for each session created here.
  config.executor = "claude";
  config.model = request.config.model;
  config.system_prompt = request.config.system_prompt;
  config.max_iterations = 10;
  config.checkpoint_interval_secs = 0;
  using persistence::ErrorCode;
  // The values are matched by position, so a change in the order of RecoveryPolicy's members has
  // to be repeated here.
  config.recovery_policy = persistence::RecoveryPolicy{
      true,
      3,
      60,
      persistence::ResumeStrategy::FromCheckpoint,
      {ErrorCode::AgentSpawnFailed, ErrorCode::AgentTimeout, ErrorCode::ProviderRateLimited,
       ErrorCode::ProviderRequestFailed, ErrorCode::CommunicationError},
      {ErrorCode::ProviderAuthFailed, ErrorCode::DbMigrationFailed, ErrorCode::ConfigError}};
  const Session session = new_session(std::move(config));
  try {
    persistence::save_orch_session(orchestration(state), session);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to create session: {}", e.what()), true);
  }
  logger().info("Created session {} for project {}", session.id, request.project_id);
  // Comes after the save has succeeded; a failed save returns above and no client hears of the
  // session.
  announce_created(state, session);
  return WsResponse{{ResponseKind::SessionCreated, protocol::SessionIdData{session.id}}};
}

WsResponse get_session(DaemonState& state, const protocol::SessionIdData& request) {
  std::optional<Session> session;
  try {
    session = persistence::load_orch_session(orchestration(state), request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to load session: {}", e.what()), true);
  }
  // An empty result means the id has no row and gives 404, while a store that cannot be read has
  // already given 500.
  if (!session) return protocol::error_response(404, fmt::format("Session {} not found", request.session_id), true);
  return WsResponse{{ResponseKind::Session,
                     protocol::SessionData{session_to_info(*session, state.state_db.get(), project_paths(state))}}};
}

WsResponse delete_session(DaemonState& state, const protocol::SessionIdData& request) {
  try {
    // The orchestration row goes first. If that fails, the request ends with 500 and the chat data
    // is untouched.
    delete_orch_row(state, request.session_id);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to delete session from store: {}", e.what()), true);
  }
  // From here on a failure is only logged: the row behind the session lists is already gone, so
  // the client is still told that the session was deleted.
  try {
    if (state.state_db) {
      // the rows name the session's search documents: read them before they go
      std::vector<std::int64_t> message_ids;
      for (const auto& m : state.state_db->list_chat_messages(request.session_id)) message_ids.push_back(m.message_id);
      state.state_db->delete_chat_session(request.session_id);
      // Runs only once the chat rows are deleted; if that throws, the search documents stay along
      // with them.
      search::remove_chat_documents(state.search_engine, request.session_id, std::move(message_ids));
    }
  } catch (const std::exception& e) {
    logger().warn("Failed to delete chat session {} from state_db: {}", request.session_id, e.what());
  }
  logger().info("Deleted session {}", request.session_id);
  // The row is deleted without being read, so its last state is unknown and "any" stands in for
  // the old one.
  publish(state, protocol::WsEvent{{protocol::EventKind::SessionStateChanged,
                                    protocol::SessionStateChangedData{request.session_id, "any", "deleted"}}});
  return WsResponse{{ResponseKind::SessionDeleted, protocol::SessionIdData{request.session_id}}};
}

WsResponse set_session_state(DaemonState& state, const std::string& session_id, std::string_view target) {
  std::string old_state;
  {
    // Held from the load to the save, so a concurrent change of the same session cannot overwrite
    // this one with older data. The enclosing block ends before the event is published, which
    // keeps the bus out of the lock.
    std::lock_guard lock(session_lock(session_id));
    std::optional<Session> session;
    try {
      session = persistence::load_orch_session(orchestration(state), session_id);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to load session: {}", e.what()), true);
    }
    if (!session) return protocol::error_response(404, fmt::format("Session {} not found", session_id), true);
    // Copied before the assignment below replaces it, because the event reports both states.
    old_state = std::string(persistence::session_state_text(session->state));
    // A target other than these three texts is stored as Idle.
    session->state = target == "running"   ? SessionState::Running
                     : target == "stopped" ? SessionState::Stopped
                     : target == "paused"  ? SessionState::Paused
                                           : SessionState::Idle;
    session->updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Set on the first run only: a session that goes from running to paused and back to running
    // keeps its original start time, while updated_at moves each time.
    if (target == "running" && !session->started_at)
      session->started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    try {
      persistence::save_orch_session(orchestration(state), *session);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to update session: {}", e.what()), true);
    }
  }
  publish(state, protocol::WsEvent{{protocol::EventKind::SessionStateChanged,
                                    protocol::SessionStateChangedData{session_id, old_state, std::string(target)}}});
  return WsResponse{
      {ResponseKind::Ok, protocol::MessageData{fmt::format("Session {} state set to {}", session_id, target)}}};
}

WsResponse session_tree(DaemonState& state, const protocol::ProjectIdFieldsData& request) {
  std::vector<Session> sessions;
  try {
    sessions = persistence::list_orch_sessions(orchestration(state), project_filter(state, request.project_id));
  } catch (const std::exception& e) {
    // an unread list is no project without sessions
    logger().warn("Failed to list the sessions of {}: {}", request.project_id, e.what());
    return protocol::error_response(500, fmt::format("Failed to list sessions: {}", e.what()), true);
  }
  json::Array nodes;
  nodes.reserve(sessions.size());
  for (const Session& s : sessions) {
    json::Object node;
    node.push_back({"session_id", json::Value(s.id)});
    // The parent is null for each node, so the tree is flat and every session is a root. A project
    // without sessions gives an empty nodes array.
    node.push_back({"parent_session_id", json::Value()});
    node.push_back({"created_at", json::Value(persistence::format_utc_time(s.created_at))});
    nodes.emplace_back(std::move(node));
  }
  json::Object data;
  data.push_back({"nodes", json::Value(std::move(nodes))});
  return WsResponse{{ResponseKind::Data, protocol::DataData{json::Value(std::move(data))}}};
}

}  // namespace corvanta::daemon::sessions
