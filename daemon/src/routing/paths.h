#pragma once
// The one resolver of the paths a request names. Every request field that
// names a file or a folder is marked in the schema with what it may name
// (protocol::PathKind); before a handler runs, the router turns each into a
// registered project and a path beneath it, or refuses the request.
//
// The full token ("*", the window's local token) may name any place. Any
// other token may name only registered projects (by id or by their folder)
// and paths beneath them, compared as real paths: a link out of a project,
// "..", "~" and places outside every project are refused, and a field that
// may name any place on the machine is refused outright. A repository's
// address must name another machine (a folder or a file:// URL here would
// copy what lies there). A request's `project_id` must name a registered
// project, and the one its folder field names when it has one.

#include <optional>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::routing {

// Resolves the request's path fields in place: a project named by its id
// becomes its registered folder, an absolute path its real location. The
// refusal (400, naming the field and why; 404 for a `project_id` of no
// registered project) when one may not be named; none when the request may
// go on. Reads the registry and the file system.
std::optional<protocol::WsResponse> resolve_request_paths(protocol::WsRequest& request, bool full_token,
                                                          DaemonState& state);

}  // namespace corvanta::daemon::routing
