#pragma once
// The plan requests of the WebSocket API: list, get, create, update and
// delete the versioned plans kept in a registered project's
// .corvanta/plans (the plans store, corvanta/plans/plans.h, owns the files).
// Projects are tried most recently opened first, under the registry's read
// lock; each change hands the plan's search document to the blocking pool
// after the answer is made. The router calls them on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/plans/plan_records.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct ProjectIdData;
struct PlanIdData;
struct CreatePlanData;
struct UpdatePlanData;
}  // namespace corvanta::protocol
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::plans {

using protocol::WsResponse;

WsResponse handle_list_plans(DaemonState& state, const protocol::ProjectIdData& data);
WsResponse handle_get_plan(DaemonState& state, const protocol::PlanIdData& data);
WsResponse handle_create_plan(DaemonState& state, const protocol::CreatePlanData& data);
WsResponse handle_update_plan(DaemonState& state, const protocol::UpdatePlanData& data);
WsResponse handle_delete_plan(DaemonState& state, const protocol::PlanIdData& data);

// The id part made from a plan's name: lower-cased, every character that is
// neither a letter nor a digit a separator, the words joined by single "-".
// Empty when the name holds no letter or digit.
std::string plan_slug(std::string_view name);
// A client's plan type, any letter case: "build", "refactor", "bugfix";
// everything else is a feature.
corvanta::plans::PlanType parse_plan_type(std::string_view text);
// A client's status, any letter case, with its aliases ("ready", "active",
// "done"); none for a text that names no status.
std::optional<corvanta::plans::PlanStatus> parse_plan_status(std::string_view text);

}  // namespace corvanta::daemon::handlers::plans
