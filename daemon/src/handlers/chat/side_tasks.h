#pragma once
// The small background tasks of a chat turn: the changelog writer that
// serves the orchestrator while it runs, and after a successful turn the
// credit-balance refresh, the search indexing of the reply and the memory
// extraction. Nobody waits for them; each logs its own failures.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/persistence/changelog.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::gateway {
class GatewayClient;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::events {
class EventBus;
}
namespace corvanta::daemon::search {
class SearchEngine;
struct SearchDocument;
}  // namespace corvanta::daemon::search

namespace corvanta::daemon::handlers::chat {

// Stores every entry of the turn's changelog channel in the orchestration
// database until the channel is closed and drained; a failed insert is
// logged and the entry dropped.
boost::asio::awaitable<void> persist_orchestrator_changelog(runtime::QueueReceiver<persistence::ChangelogRecord> entries,
                                                            std::shared_ptr<DaemonState> state);

// Sends CreditBalanceUpdated with the account's balance; with nobody signed
// in it does nothing, a failed request is logged. At most one runs at a time
// (a call during one does nothing), on the runtime within the gateway's
// short side-request limit, holding no thread while it waits.
boost::asio::awaitable<void> refresh_credit_balance(std::shared_ptr<gateway::GatewayClient> client,
                                                    std::shared_ptr<events::EventBus> bus);

// The search document of a reply: id "chat:<session>:<row key>" (the key of
// the reply's message row, so that clearing or deleting the session can
// remove it), screen "chat", the session's title and project.
search::SearchDocument chat_reply_document(const std::string& session_id, std::int64_t message_id,
                                           const std::string& reply, const std::string& title,
                                           const std::optional<std::string>& project_path, std::int64_t timestamp);
// Hands the reply's document to every search back end, on the calling
// thread, which it blocks (a blocking-pool job's).
void index_chat_reply(search::SearchEngine& engine, const std::string& session_id, std::int64_t message_id,
                      const std::string& reply, const std::string& title,
                      const std::optional<std::string>& project_path);

// The memory project of a turn's folder, by the memory store's one rule: the
// id of the registered project at that folder, else the folder itself when
// it is an absolute, existing one; none otherwise.
std::optional<std::string> memory_project_of(const DaemonState& state, const std::optional<std::string>& project_path);

// At most one pending memory extraction per session: starting one cancels
// the session's older one.
class MemoryExtractionRuns {
 public:
  runtime::CancellationToken start(const std::string& session_id);
  // Forgets the session's run when it is still this one.
  void finish(const std::string& session_id, const runtime::CancellationToken& run);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, runtime::CancellationToken> runs_;
};

struct MemoryExtraction {
  std::string session_id;
  std::optional<std::string> project_path;  // the turn's folder; none extracts nothing
  runtime::CancellationToken cancel;        // a newer turn of the session fires it
  std::shared_ptr<runtime::Clock> clock;    // the settling delay waits on it
  std::chrono::milliseconds delay{3'000};
};

// Waits the delay (a newer turn cancels it), reads the session's messages,
// and files what the phrase tables find under the turn's project through the
// memory store (its de-duplication, ids and memory file); sends
// MemoryExtracted per memory added, naming that project. Returns how many
// were added.
boost::asio::awaitable<std::size_t> extract_chat_memories(std::shared_ptr<DaemonState> state, MemoryExtraction run);

}  // namespace corvanta::daemon::handlers::chat
