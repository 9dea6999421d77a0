#pragma once
// ReadProjectFile: a text file of a project's folder, for the read-only
// views of the window (search hits, diagnostics, breakpoints).

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct ReadProjectFileData;
}  // namespace corvanta::protocol
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::projects {

// The most of a file the view is sent; a longer one is cut at a line's end.
inline constexpr std::size_t kProjectFileViewBytes = 2 * 1024 * 1024;

// ProjectFile with the file's text, or an Error the client can recover
// from: 404 for an unknown project or a missing file; 400 for an empty
// path, a ".." component, a folder, a file that is not regular, and a
// binary file (a NUL byte or bytes that are not UTF-8); 403 for a path
// whose real location (links followed) lies outside the project's folder.
protocol::WsResponse handle_read_project_file(DaemonState& state, const protocol::ReadProjectFileData& request);

}  // namespace corvanta::daemon::handlers::projects
