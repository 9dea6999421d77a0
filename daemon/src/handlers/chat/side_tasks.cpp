// The background tasks around a chat turn.

#include "handlers/chat/side_tasks.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "corvanta/agent/memory/memory_values.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/side_requests.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/runtime/until_cancelled.h"
#include "events/event_bus.h"
#include "memory/memory.h"
#include "search/engine.h"
#include "search/handlers.h"
#include "search/search.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::WsEvent;

namespace {
spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::chat::side_tasks"); }
}  // namespace

// Runs until recv gives no further entry. Each insert is awaited before the next entry is taken,
// so records reach the store in queue order and one at a time.
boost::asio::awaitable<void> persist_orchestrator_changelog(runtime::QueueReceiver<persistence::ChangelogRecord> entries,
                                                            std::shared_ptr<DaemonState> state) {
  while (auto entry = co_await entries.recv()) {
    // Read from the state again for each entry, and held by the job itself while it runs on the
    // blocking pool.
    auto store = state->changelog_store;
    auto insert = [store, entry = std::move(*entry)] {
      try {
        // A missing store is thrown into the same catch as a failed insert: the entry is logged as
        // lost and the loop goes on with the next one. An exception that left the job could end
        // the loop instead.
        if (!store) throw std::runtime_error("the orchestration database is not open");
        store->insert(entry);
      } catch (const std::exception& e) {
        logger().warn("Failed to persist orchestrator changelog entry: {}", e.what());
      }
    };
    co_await runtime::spawn_blocking(std::move(insert));
  }
}

boost::asio::awaitable<void> refresh_credit_balance(std::shared_ptr<gateway::GatewayClient> client,
                                                    std::shared_ptr<events::EventBus> bus) {
  if (!client) co_return;
  // one refresh at a time: a turn that ends during one gets the balance it
  // brings, and a gateway that does not answer is asked once, not per turn
  static std::atomic<bool> running{false};
  // exchange sets the flag and tells whether it was already set in one step, so two turns ending
  // together cannot both go on.
  if (running.exchange(true)) co_return;
  // Clears the flag on each way out from here: the early returns, an exception, or the coroutine
  // being destroyed while it waits. It must stand after the test above, or a call that was turned
  // away would clear the flag of the refresh still running.
  struct Done {
    ~Done() { running = false; }
  } done;
  // Without a token there is no account to ask about, so no request is made.
  if (!client->get_auth_token()) co_return;
  double balance = 0;
  try {
    const gateway::CreditBalance answer =
        co_await gateway::get_credit_balance_async(client, gateway::kSideRequestTimeout);
    balance = answer.credits_balance;
  } catch (const std::exception& e) {
    logger().warn("Failed to fetch credit balance after chat: {}", e.what());
    // No event follows a failed fetch, so clients are not sent the placeholder 0 as a balance.
    co_return;
  }
  if (bus) bus->publish(WsEvent{{EventKind::CreditBalanceUpdated, protocol::CreditBalanceUpdatedData{balance}}});
  logger().info("Credit balance after chat: {}", balance);
}

// Builds the document without touching the engine or the clock. The id comes from session and
// message together, and entity_id and sub_id carry the same two apart. project_id holds the folder
// path as given, not a registry id.
search::SearchDocument chat_reply_document(const std::string& session_id, std::int64_t message_id,
                                           const std::string& reply, const std::string& title,
                                           const std::optional<std::string>& project_path, std::int64_t timestamp) {
  search::SearchDocument doc;
  doc.id = search::chat_document_id(session_id, message_id);
  doc.category = search::SearchCategory::chat;
  doc.title = title;
  doc.body = reply;
  doc.project_id = project_path;
  doc.entity_id = session_id;
  doc.sub_id = std::to_string(message_id);
  doc.screen = "chat";
  doc.metadata_json = "{}";
  doc.timestamp = timestamp;
  return doc;
}

void index_chat_reply(search::SearchEngine& engine, const std::string& session_id, std::int64_t message_id,
                      const std::string& reply, const std::string& title,
                      const std::optional<std::string>& project_path) {
  // Whole seconds since the Unix epoch, the time of indexing rather than of the message.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  engine.index_document(chat_reply_document(session_id, message_id, reply, title, project_path, now));
}

// The result is a registry id when a registered project has this path, otherwise the resolved
// folder's path as text. An absent or empty path gives none, and then no memories are extracted.
std::optional<std::string> memory_project_of(const DaemonState& state, const std::optional<std::string>& project_path) {
  if (!project_path || project_path->empty()) return std::nullopt;
  if (state.project_registry) {
    // The read guard lives in this block, so it is released before resolve_project_folder is
    // called.
    const auto registry = state.project_registry->read();
    for (const auto& [id, project] : registry->projects)
      if (project_registry::same_path(project.path, *project_path)) return id;
  }
  if (auto folder = memory::resolve_project_folder(state, *project_path)) return folder->string();
  return std::nullopt;
}

// Keeps one current run per session. If turn A gets token 1 and turn B then starts, B's token 2
// takes the place in the map and token 1 is cancelled, which ends A's pause.
runtime::CancellationToken MemoryExtractionRuns::start(const std::string& session_id) {
  runtime::CancellationToken fresh;
  std::optional<runtime::CancellationToken> older;
  {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(session_id); it != runs_.end()) older = it->second;
    runs_.insert_or_assign(session_id, fresh);
  }
  // Cancelled after the lock is released, so that anything set off by it can call finish, which
  // takes the same non-recursive mutex.
  if (older) older->cancel();
  return fresh;
}

// To be called when a run ends, cancelled or not, with the token that start returned; otherwise
// the session's entry stays and pending keeps counting it.
void MemoryExtractionRuns::finish(const std::string& session_id, const runtime::CancellationToken& run) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(session_id);
  // copies of a token share one state: a cancelled older run finds a newer
  // token, which stays
  if (it != runs_.end() && it->second.stop_token() == run.stop_token()) runs_.erase(it);
}

// Counts sessions with a current run; a replaced run that is still winding down is not included.
std::size_t MemoryExtractionRuns::pending() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

// Pauses, then reads, extracts and stores on the blocking pool, and publishes the results back in
// the coroutine. Returns how many memories were added, 0 for each early end.
boost::asio::awaitable<std::size_t> extract_chat_memories(std::shared_ptr<DaemonState> state, MemoryExtraction run) {
  // the reply settles first; a newer turn of the session takes over
  if (!co_await runtime::until_cancelled(run.clock->sleep(run.delay), run.cancel)) co_return 0;
  // The job owns copies of what it needs, because run is still used after it for the log line.
  auto work = [state, session_id = run.session_id, project_path = run.project_path,
               cancel = run.cancel]() -> std::pair<std::string, std::vector<memory::Memory>> {
    const auto project_id = memory_project_of(*state, project_path);
    // The token is looked at once more, since a newer turn may have started between the pause and
    // this job getting a thread. Past this point the run goes through to its end.
    if (!project_id || !state->state_db || !state->memory_store || cancel.is_cancelled()) return {};
    std::vector<std::string> texts;
    try {
      for (auto& row : state->state_db->list_chat_messages(session_id)) texts.push_back(std::move(row.content));
    } catch (const std::exception&) {
      return {};
    }
    // project_id may be a registry id or a folder path, as memory_project_of gave it; without a
    // folder there is nowhere to store, so the run ends.
    const auto folder = memory::resolve_project_folder(*state, *project_id);
    if (!folder) return {};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto found = memory::extract_memories_from_messages(*project_id, session_id, texts, now);
    if (found.empty()) return {};
    memory::MemoryStore& store = *state->memory_store;
    // Taken after the messages are read and searched, so other users of the store wait just for
    // the adding itself.
    std::lock_guard lock(store.mutex);
    try {
      return {*project_id, memory::add_extracted_memories(store, *project_id, *folder, std::move(found))};
    } catch (const std::exception& e) {
      logger().warn("Failed to store memories of session {}: {}", session_id, e.what());
      return {};
    }
  };
  auto [project_id, added] = co_await runtime::spawn_blocking(std::move(work));
  // Each early return of the job gives an empty list, so a missing project, a failure and a chat
  // without memories all end here without an event.
  if (added.empty()) co_return 0;
  for (const auto& m : added)
    if (state->event_bus)
      state->event_bus->publish(
          WsEvent{{EventKind::MemoryExtracted,
                   protocol::MemoryExtractedData{project_id, m.id, m.content,
                                                 std::string(agent::memory::category_name(m.category))}}});
  logger().info("Auto-extracted {} memories from session {} into project {}", added.size(), run.session_id, project_id);
  co_return added.size();
}

}  // namespace corvanta::daemon::handlers::chat
