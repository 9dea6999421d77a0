#pragma once
// The terminal and debugger requests: shells on pseudo-terminals
// (pty_manager/) and debug sessions over the Debug Adapter Protocol
// (dap_manager/). Every handler may wait on a write or a child process:
// call them from the blocking pool.

#include <string>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"
#include "ownership/owners.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::terminals {

// A terminal belongs to the sign-in that started it (ownership/owners.h).
// A request reaches the terminals of `reach`: its own sign-in's, or every
// one for the full token; to any other request another sign-in's terminal
// is not found, and it is answered as an absent one.
//
// PtySessionCreated, or Error 500 "PTY create failed: {}"; Error 409 for an
// id another sign-in's terminal holds.
protocol::WsResponse handle_create_pty_session(DaemonState& state, const ownership::Reach& reach,
                                               const protocol::CreatePtySessionData& request);
// Ok "ok"; Error 400 for data that is not canonical padded Base64, 404 for
// an unknown terminal, 500 for a failed write.
protocol::WsResponse handle_pty_input(DaemonState& state, const ownership::Reach& reach,
                                      const protocol::PtyInputData& request);
// Ok "ok", also for an unknown terminal when `reach` is every terminal's;
// else Error 404 for a terminal not found.
protocol::WsResponse handle_resize_pty(DaemonState& state, const ownership::Reach& reach,
                                       const protocol::ResizePtyData& request);
// PtySessionClosed, also for an unknown terminal when `reach` is every
// terminal's; else Error 404 for a terminal not found.
protocol::WsResponse handle_close_pty_session(DaemonState& state, const ownership::Reach& reach,
                                              const protocol::TerminalIdData& request);
// The text of the 404 for a terminal not found.
std::string terminal_not_found(const std::string& terminal_id);

// A debug session belongs to the sign-in that started it, as a terminal
// does: a request reaches the sessions of `reach`, and to a token without
// `*` another sign-in's session is answered as an absent one, Error 404
// "No session: {project_id}:{session_id}", whatever it asks. The full token
// reaches every session, and an absent one is answered as the debugger's
// own rules say (below).
//
// DebugStarted, or Error 500 with what stopped the start; Error 409
// "Debug session {key} already running" for ids another sign-in's session
// holds.
protocol::WsResponse handle_start_debugger(DaemonState& state, const ownership::Reach& reach,
                                           const protocol::StartDebuggerData& request);
// DebugStopped, whether or not the session was there.
protocol::WsResponse handle_stop_debugger(DaemonState& state, const ownership::Reach& reach,
                                          const protocol::ProjectIdSessionIdData& request);
// Ok "Breakpoints set", or Error 500 "No session: {}" / "Write: {}".
protocol::WsResponse handle_set_debug_breakpoints(DaemonState& state, const ownership::Reach& reach,
                                                  const protocol::SetDebugBreakpointsData& request);
// The stepping requests: "continue", "next", "stepIn", "stepOut" and
// "pause" for the session's current thread; Ok with their fixed texts.
protocol::WsResponse handle_dap_continue(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse handle_dap_next(DaemonState& state, const ownership::Reach& reach,
                                     const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse handle_dap_step_in(DaemonState& state, const ownership::Reach& reach,
                                        const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse handle_dap_step_out(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse handle_dap_pause(DaemonState& state, const ownership::Reach& reach,
                                      const protocol::ProjectIdSessionIdData& request);
// Ok; the answers come as DebuggerCallStack, DebuggerVariables and
// DebuggerEvalResult events.
protocol::WsResponse handle_get_debug_call_stack(DaemonState& state, const ownership::Reach& reach,
                                                 const protocol::ProjectIdSessionIdData& request);
protocol::WsResponse handle_get_debug_variables(DaemonState& state, const ownership::Reach& reach,
                                                const protocol::GetDebugVariablesData& request);
protocol::WsResponse handle_dap_evaluate(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::DapEvaluateData& request);
// The text of the 404 for a debug session not found, by its key.
std::string debug_session_not_found(const std::string& key);
// DebugAdapters: codelldb, then debugpy.
protocol::WsResponse handle_get_debug_adapters();

}  // namespace corvanta::daemon::handlers::terminals
