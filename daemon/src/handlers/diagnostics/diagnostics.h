#pragma once
// Diagnostics, ratings and performance reports: a snapshot of the sessions
// and the cost ledger, its export as pretty JSON, the user's rating of an
// answer (a settings row "rating:<session>:<message>"), and the ledger's
// figures per day and per model. Quality scores are aggregated by clients;
// GetQualityScores only tells them the prefix. The calls block.

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::diagnostics {

// Days of the ledger that the agent performance report covers.
inline constexpr std::uint32_t kPerformanceDays = 30;

// `project_id` is taken as a project path: only that project's sessions
// are counted.
protocol::WsResponse handle_get_diagnostics(DaemonState& state, const std::optional<std::string>& project_id);
// Only "json" is written.
protocol::WsResponse handle_export_diagnostics(DaemonState& state, const std::string& format);
protocol::WsResponse handle_rate_response(DaemonState& state, const protocol::RateResponseData& rating);
protocol::WsResponse handle_get_quality_scores(const std::optional<std::string>& project_id);
protocol::WsResponse handle_get_agent_performance(DaemonState& state, const std::optional<std::string>& project_id);
protocol::WsResponse handle_get_model_performance(DaemonState& state);

}  // namespace corvanta::daemon::handlers::diagnostics
