#pragma once
// GetChangelog: the newest changelog rows of the orchestration database (all
// sessions and projects) as display-ready entries, each with its event's
// text form and a one-line summary.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/persistence/changelog_records.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::persistence {
class ChangelogStore;
}

namespace corvanta::daemon::handlers::changelog {

// The one line a listing shows for the event, in a person's words
// (persistence::changelog_event_words): never the event's text form.
std::string changelog_summary(const persistence::ChangelogEventType& event);

// ChangelogEntries with at most `limit` (50 when none) entries, newest
// first. A store that cannot be read is logged at WARN and answers an empty
// list, as an empty changelog does.
protocol::WsResponse handle_get_changelog(const persistence::ChangelogStore* store, std::optional<std::uint32_t> limit);

}  // namespace corvanta::daemon::handlers::changelog
