#pragma once
// The workspace-search requests (HybridSearch, GetSearchStats,
// RebuildSearchIndex), the index rebuild, and start-up's index check.
// Every call blocks: the router runs handlers on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "search/search.h"

namespace corvanta::protocol {
struct HybridSearchData;
}
namespace corvanta::persistence {
struct ChangelogRecord;
}
namespace corvanta::database {
class StateDatabase;
struct ChatMessageRow;
struct ChatSessionRow;
}  // namespace corvanta::database
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::search {

class SearchEngine;

// A plan as the rebuild indexes it.
struct PlanEntry {
  std::string id;
  std::string name;
  std::string content;
  std::string plan_type;  // Feature, Build, Refactor, Bugfix
  std::string status;     // draft, ready_for_tasks, ...
};
// The plans of one project folder; throws when they cannot be listed. The
// plan store provides it; without one the rebuild indexes no plans.
using ListPlans = std::function<std::vector<PlanEntry>(const std::filesystem::path& project_path)>;
// The plan store's listing (plans::list_plans) as the rebuild reads it.
ListPlans plan_store_lister();

// A refused query gives no full-text hits and a warning. A back end that
// keeps the index (the full-text index, the hosted search) and fails makes
// the answer Error with its text: its records were not searched. A chat
// hit carries its session's title of now.
protocol::WsResponse handle_hybrid_search(const protocol::HybridSearchData& data, DaemonState& state);
protocol::WsResponse handle_get_search_stats(DaemonState& state);
// Reads tasks, the newest 1,000 changelog entries and every registered
// project's plans, starts the rebuild on the blocking pool and answers Ok
// "Search index rebuild started" at once.
protocol::WsResponse handle_rebuild_search_index(DaemonState& state, const ListPlans& list_plans);

// Start-up's check: after `delay` (kIndexCheckDelayVariable replaces it, in
// milliseconds), a rebuild when the index holds no documents. Runs on a thread of its own; returns at once. A stop (the
// state's shutdown token) ends the wait and skips the check; the stop waits
// for the returned future before the stores close, as the thread holds them.
inline constexpr const char* kIndexCheckDelayVariable = "CORVANTA_SEARCH_INDEX_CHECK_DELAY_MS";
std::future<void> spawn_index_check(std::shared_ptr<DaemonState> state, ListPlans list_plans,
                                    std::chrono::milliseconds delay);

// The id of a chat message's search document: "chat:<session>:<row key>".
// Live indexing and the rebuild both use it, so that removing a session's
// documents needs nothing but its message rows.
std::string chat_document_id(std::string_view session_id, std::int64_t message_id);
// Removes the documents of these messages of a session from every back end,
// on the blocking pool; returns at once, failures are logged.
void remove_chat_documents(std::shared_ptr<SearchEngine> engine, std::string session_id,
                           std::vector<std::int64_t> message_ids);

// Indexes a message of a session as it is stored (a user's question: a
// reply is indexed when it is complete), on the blocking pool, with the
// session's title and project of now; returns at once, failures are logged.
void index_chat_message(std::shared_ptr<SearchEngine> engine, std::shared_ptr<database::StateDatabase> db,
                        database::ChatMessageRow message);

// The documents of the rebuild.
SearchDocument chat_document(const database::ChatSessionRow& session, const database::ChatMessageRow& message);
SearchDocument changelog_document(const persistence::ChangelogRecord& entry);
SearchDocument plan_document(const std::string& project_path, const PlanEntry& plan);
// "2024-05-01 12:00:00" read as UTC; none for any other form.
std::optional<std::int64_t> sql_time_seconds(std::string_view text);

}  // namespace corvanta::daemon::search
