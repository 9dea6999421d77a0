/*
 * Turns stored changelog rows into protocol entries that carry both the event's text form and its
 * wording for people. A null store and a std::exception thrown while reading or converting take
 * the same path: a logged warning and a 500 answer. Entries built before the failure are then
 * discarded, so a client never takes a partial list for a complete one.
 */
#include "handlers/changelog/changelog.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/protocol/projects.h"

namespace corvanta::daemon::handlers::changelog {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::misc::changelog"); }

// Stands in only for an absent limit; an explicit 0 reaches the store as 0.
constexpr std::uint32_t kDefaultLimit = 50;

}  // namespace

std::string changelog_summary(const persistence::ChangelogEventType& event) {
  return persistence::changelog_event_words(event);
}

protocol::WsResponse handle_get_changelog(const persistence::ChangelogStore* store, std::optional<std::uint32_t> limit) {
  protocol::ChangelogEntriesData data;
  try {
    if (store == nullptr) throw std::runtime_error("the changelog store is not open");
    for (auto& row : store->list(limit.value_or(kDefaultLimit))) {
      protocol::ChangelogEntry entry;
      entry.id = std::move(row.id);
      // The protocol's project_id is filled with the row's session id.
      entry.project_id = std::move(row.session_id);
      entry.event_type = persistence::changelog_event_debug_text(row.event);
      entry.summary = changelog_summary(row.event);
      entry.details = json::to_string(row.metadata);
      entry.created_at = row.created_at;
      data.entries.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    // a changelog that cannot be read is no changelog without entries
    lg().warn("Failed to get changelog: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to get changelog: {}", e.what()), true);
  }
  return protocol::WsResponse{{protocol::ResponseKind::ChangelogEntries, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::changelog
