// Terminals and the debugger: every kind goes to handlers/terminals, with
// whose sessions the caller reaches.

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/terminals.h"
#include "handlers/terminals/terminals.h"
#include "routing/handlers.h"
#include "routing/router.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
namespace terminals = handlers::terminals;

// Hands terminal and debugger requests to their handlers together with a Reach that says who is
// asking. Unlike the handlers found through handler_of, this one takes the Caller as a third
// argument, which is why route_request calls it separately when it has no handler for the family.
// The Reach is built once, before the switch, and goes to each handler that acts on a session; the
// handlers, not this switch, have to apply it.
protocol::WsResponse handle_terminals(const protocol::WsRequest& request, DaemonState& state, const Caller& caller) {
  // The sign-in comes first and the full-token flag second. A narrower token with sign-in "ab12"
  // gives {"ab12", false}; the window's full token gives true in the second place.
  const ownership::Reach reach{caller.sign_in, caller.full_token};
  switch (request.kind) {
    // Creation takes the reach as well, because a terminal belongs to the sign-in that starts it.
    case RequestKind::CreatePtySession:
      return with<RequestKind::CreatePtySession>(
          request, [&](const auto& d) { return terminals::handle_create_pty_session(state, reach, d); });
    case RequestKind::PtyInput:
      return with<RequestKind::PtyInput>(request,
                                         [&](const auto& d) { return terminals::handle_pty_input(state, reach, d); });
    case RequestKind::ResizePty:
      return with<RequestKind::ResizePty>(request,
                                          [&](const auto& d) { return terminals::handle_resize_pty(state, reach, d); });
    // Acknowledging output belongs to the connection loop. One that arrives here gets a 400 and
    // changes nothing, and no terminal handler is called.
    case RequestKind::AckPtyOutput: return connection_level(request.kind);
    case RequestKind::ClosePtySession:
      return with<RequestKind::ClosePtySession>(
          request, [&](const auto& d) { return terminals::handle_close_pty_session(state, reach, d); });
    // From here on the kinds concern the debugger, and they carry the same reach as the terminal
    // ones: stepping, evaluating and reading variables are bound to the caller just as starting
    // is.
    case RequestKind::StartDebugger:
      return with<RequestKind::StartDebugger>(
          request, [&](const auto& d) { return terminals::handle_start_debugger(state, reach, d); });
    case RequestKind::StopDebugger:
      return with<RequestKind::StopDebugger>(
          request, [&](const auto& d) { return terminals::handle_stop_debugger(state, reach, d); });
    case RequestKind::SetDebugBreakpoints:
      return with<RequestKind::SetDebugBreakpoints>(
          request, [&](const auto& d) { return terminals::handle_set_debug_breakpoints(state, reach, d); });
    case RequestKind::DapContinue:
      return with<RequestKind::DapContinue>(
          request, [&](const auto& d) { return terminals::handle_dap_continue(state, reach, d); });
    case RequestKind::DapNext:
      return with<RequestKind::DapNext>(request,
                                        [&](const auto& d) { return terminals::handle_dap_next(state, reach, d); });
    case RequestKind::DapStepIn:
      return with<RequestKind::DapStepIn>(
          request, [&](const auto& d) { return terminals::handle_dap_step_in(state, reach, d); });
    case RequestKind::DapStepOut:
      return with<RequestKind::DapStepOut>(
          request, [&](const auto& d) { return terminals::handle_dap_step_out(state, reach, d); });
    case RequestKind::DapPause:
      return with<RequestKind::DapPause>(request,
                                         [&](const auto& d) { return terminals::handle_dap_pause(state, reach, d); });
    case RequestKind::GetDebugCallStack:
      return with<RequestKind::GetDebugCallStack>(
          request, [&](const auto& d) { return terminals::handle_get_debug_call_stack(state, reach, d); });
    case RequestKind::GetDebugVariables:
      return with<RequestKind::GetDebugVariables>(
          request, [&](const auto& d) { return terminals::handle_get_debug_variables(state, reach, d); });
    case RequestKind::DapEvaluate:
      return with<RequestKind::DapEvaluate>(
          request, [&](const auto& d) { return terminals::handle_dap_evaluate(state, reach, d); });
    // The one handler called without state or reach, so its answer cannot be made to depend on the
    // caller through an argument.
    case RequestKind::GetDebugAdapters: return terminals::handle_get_debug_adapters();
    // A terminals kind without a case ends here even though serves_family reports the family as
    // served.
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
