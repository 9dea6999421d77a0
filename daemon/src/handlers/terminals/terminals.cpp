#include "handlers/terminals/terminals.h"

#include <fmt/format.h>

#include <optional>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "dap_manager/dap_manager.h"
#include "events/event_bus.h"
#include "pty_manager/pty_manager.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::terminals {

namespace {

// the target users filter the terminals' lines on, shared with nodes and
// system information: it stays whatever this folder is called
spdlog::logger& logger() { return log::logger("corvanta_daemon::handlers::system"); }

protocol::WsResponse error(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

protocol::WsResponse unavailable() { return error(500, "Terminals and the debugger are not available"); }

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [name, value] : members) o.push_back({name, value});
  return json::Value(std::move(o));
}

// What a request that found no session of `reach` under `key` is
// answered: to a token without `*` an absent session and another sign-in's
// alike, 404; to the full token, nothing here (the debugger's own answer).
std::optional<protocol::WsResponse> not_reached(const ownership::Reach& reach, const std::string& key) {
  if (reach.every) return std::nullopt;
  return error(404, debug_session_not_found(key));
}

// What a write the session of `key` did not take is answered: a live
// session's input that refused it (its queue full, or the adapter no
// longer reading) is the client's to know, since answering Ok would report
// a request that never reaches the adapter as sent; a session `reach` does
// not reach, as not_reached says.
std::optional<protocol::WsResponse> unsent(DaemonState& state, const ownership::Reach& reach, const std::string& key,
                                           const std::string& failed) {
  if (state.dap_manager->contains(key, reach)) return error(503, failed);
  return not_reached(reach, key);
}

// What a request written to the session's adapter (`failed`: or not) is
// answered: its fixed `answer` whatever came of it, since an unknown
// session changes nothing the client can act on; but what unsent says.
protocol::WsResponse sent(DaemonState& state, const ownership::Reach& reach, const std::string& key,
                          std::string_view command, const std::optional<std::string>& failed, std::string_view answer) {
  if (failed) {
    if (auto refused = unsent(state, reach, key, *failed)) return *refused;
    logger().debug("{} for {}: {}", command, key, *failed);
  }
  return protocol::ok_response(std::string(answer));
}

// A request that goes to the session's adapter as `sent` says.
protocol::WsResponse fire(DaemonState& state, const ownership::Reach& reach,
                          const protocol::ProjectIdSessionIdData& request, std::string_view command,
                          std::string_view answer, bool with_frames = false) {
  if (!state.dap_manager) return unavailable();
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  // the adapter's own thread id: lldb's is the system's, not 1
  json::Object args;
  if (with_frames) args.push_back({"levels", json::Value(50)});
  if (with_frames) args.push_back({"startFrame", json::Value(0)});
  args.push_back({"threadId", json::Value(state.dap_manager->thread_id(key, reach))});
  return sent(state, reach, key, command,
              state.dap_manager->send_request(key, reach, command, json::Value(std::move(args))), answer);
}

}  // namespace

std::string terminal_not_found(const std::string& terminal_id) {
  return fmt::format("PTY session '{}' not found", terminal_id);
}

std::string debug_session_not_found(const std::string& key) { return fmt::format("No session: {}", key); }

protocol::WsResponse handle_create_pty_session(DaemonState& state, const ownership::Reach& reach,
                                               const protocol::CreatePtySessionData& request) {
  if (!state.pty_manager) return unavailable();
  std::string failed;
  switch (state.pty_manager->create_session(request.terminal_id, reach, request.shell, request.cwd, request.cols,
                                            request.rows, failed)) {
    case pty_manager::PtyManager::CreateOutcome::started:
    case pty_manager::PtyManager::CreateOutcome::reused: break;
    case pty_manager::PtyManager::CreateOutcome::taken:
      return error(409, fmt::format("PTY create failed: the id '{}' is in use", request.terminal_id));
    case pty_manager::PtyManager::CreateOutcome::failed:
      return error(500, fmt::format("PTY create failed: {}", failed));
  }
  return protocol::WsResponse{{protocol::ResponseKind::PtySessionCreated, protocol::TerminalIdData{request.terminal_id}}};
}

protocol::WsResponse handle_pty_input(DaemonState& state, const ownership::Reach& reach,
                                      const protocol::PtyInputData& request) {
  auto bytes = crypto::base64_decode(request.data);
  if (!bytes) return error(400, "PtyInput base64 decode error: not canonical padded Base64");
  if (!state.pty_manager) return unavailable();
  std::string why;
  switch (state.pty_manager->write_input(request.terminal_id, reach, std::move(*bytes), why)) {
    case pty_manager::PtyManager::WriteOutcome::queued: return protocol::ok_response("ok");
    case pty_manager::PtyManager::WriteOutcome::not_found:
      logger().warn("PtyInput: session '{}' not found", request.terminal_id);
      return error(404, terminal_not_found(request.terminal_id));
    case pty_manager::PtyManager::WriteOutcome::refused:
      // the program has not read what came before: the client may send it again later
      logger().warn("{}", why);
      return error(503, std::move(why));
  }
  return protocol::ok_response("ok");
}

protocol::WsResponse handle_resize_pty(DaemonState& state, const ownership::Reach& reach,
                                       const protocol::ResizePtyData& request) {
  if (!state.pty_manager) return unavailable();
  std::optional<std::string> failed;
  const bool found = state.pty_manager->resize_session(request.terminal_id, reach, request.cols, request.rows, failed);
  if (failed) logger().warn("PTY resize error for '{}': {}", request.terminal_id, *failed);
  // to a narrow token, an absent terminal and another's answer alike
  if (!found && !reach.every) return error(404, terminal_not_found(request.terminal_id));
  return protocol::ok_response("ok");
}

protocol::WsResponse handle_close_pty_session(DaemonState& state, const ownership::Reach& reach,
                                              const protocol::TerminalIdData& request) {
  if (!state.pty_manager) return unavailable();
  const bool found = state.pty_manager->close_session(request.terminal_id, reach);
  if (!found && !reach.every) return error(404, terminal_not_found(request.terminal_id));
  return protocol::WsResponse{{protocol::ResponseKind::PtySessionClosed, protocol::TerminalIdData{request.terminal_id}}};
}

protocol::WsResponse handle_start_debugger(DaemonState& state, const ownership::Reach& reach,
                                           const protocol::StartDebuggerData& request) {
  if (!state.dap_manager) return unavailable();
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  const auto running = [&key](std::uint32_t code) {
    return error(code, fmt::format("Debug session {} already running", key));
  };
  // ids another sign-in's session holds are refused before anything is looked for
  if (state.dap_manager->contains(key, reach)) return running(500);
  if (auto owner = state.dap_manager->owner_of(key); owner && !reach.reaches(*owner)) return running(409);
  std::vector<std::string> command_line;
  if (request.adapter_type == "debugpy") {
    if (!dap_manager::debugpy_available()) return error(500, "debugpy not found. Run: pip install debugpy");
    command_line = {"python3", "-m", "debugpy.adapter"};
  } else if (request.adapter_type == "codelldb") {
    auto path = dap_manager::find_codelldb();
    if (!path) {
      return error(500,
                   "codelldb not found. Install the CodeLLDB extension (vadimcn.vscode-lldb) in VS Code or Cursor, "
                   "or put codelldb on the PATH");
    }
    command_line = {*path, "--port", "0"};
  } else {
    return error(500, fmt::format("Unknown adapter type: {}", request.adapter_type));
  }
  std::string failed;
  switch (state.dap_manager->start_session(request.project_id, request.session_id, reach, command_line, failed)) {
    case dap_manager::DapManager::StartOutcome::started: break;
    case dap_manager::DapManager::StartOutcome::running: return running(500);
    case dap_manager::DapManager::StartOutcome::taken: return running(409);
    case dap_manager::DapManager::StartOutcome::failed: return error(500, failed);
  }
  json::Array args;
  for (const auto& a : request.args) args.emplace_back(a);
  const std::pair<const char*, json::Value> steps[] = {
      {"initialize", object({{"clientID", "corvanta"},
                             {"clientName", "Corvanta"},
                             {"adapterID", request.adapter_type},
                             {"pathFormat", "path"},
                             {"linesStartAt1", true},
                             {"columnsStartAt1", true},
                             {"supportsRunInTerminalRequest", false}})},
      {"launch", object({{"program", request.program},
                         {"args", json::Value(std::move(args))},
                         {"cwd", request.cwd},
                         {"stopOnEntry", request.stop_on_entry},
                         {"noDebug", false}})},
      {"configurationDone", json::Value(json::Object{})},
  };
  for (const auto& [command, arguments] : steps) {
    if (auto write_failed = state.dap_manager->send_request(key, reach, command, arguments)) {
      // a half-started session would hold its ids and its adapter for ever
      state.dap_manager->stop_session(key, reach);
      return error(500, *write_failed);
    }
  }
  if (state.event_bus) {
    state.event_bus->publish(
        protocol::WsEvent{{protocol::EventKind::DebuggerLaunched,
                           protocol::ProjectIdSessionIdData{request.project_id, request.session_id}}});
  }
  return protocol::WsResponse{{protocol::ResponseKind::DebugStarted, protocol::SessionIdData{request.session_id}}};
}

protocol::WsResponse handle_stop_debugger(DaemonState& state, const ownership::Reach& reach,
                                          const protocol::ProjectIdSessionIdData& request) {
  if (!state.dap_manager) return unavailable();
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  if (!state.dap_manager->stop_session(key, reach)) {
    if (auto refused = not_reached(reach, key)) return *refused;
  }
  return protocol::WsResponse{{protocol::ResponseKind::DebugStopped, protocol::SessionIdData{request.session_id}}};
}

protocol::WsResponse handle_set_debug_breakpoints(DaemonState& state, const ownership::Reach& reach,
                                                  const protocol::SetDebugBreakpointsData& request) {
  if (!state.dap_manager) return unavailable();
  json::Array breakpoints;
  for (std::size_t i = 0; i < request.lines.size(); ++i) {
    json::Object bp;
    if (i < request.conditions.size() && request.conditions[i]) bp.push_back({"condition", *request.conditions[i]});
    bp.push_back({"line", json::Value(request.lines[i])});
    breakpoints.emplace_back(std::move(bp));
  }
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  if (auto failed = state.dap_manager->send_request(key, reach, "setBreakpoints",
                                                    object({{"source", object({{"path", request.source_path}})},
                                                            {"breakpoints", json::Value(std::move(breakpoints))}}))) {
    if (!state.dap_manager->contains(key, reach)) {
      if (auto refused = not_reached(reach, key)) return *refused;
    }
    return error(500, *failed);
  }
  return protocol::ok_response("Breakpoints set");
}

protocol::WsResponse handle_dap_continue(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "continue", "Continue sent");
}
protocol::WsResponse handle_dap_next(DaemonState& state, const ownership::Reach& reach,
                                     const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "next", "Next sent");
}
protocol::WsResponse handle_dap_step_in(DaemonState& state, const ownership::Reach& reach,
                                        const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "stepIn", "StepIn sent");
}
protocol::WsResponse handle_dap_step_out(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "stepOut", "StepOut sent");
}
protocol::WsResponse handle_dap_pause(DaemonState& state, const ownership::Reach& reach,
                                      const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "pause", "Pause sent");
}
protocol::WsResponse handle_get_debug_call_stack(DaemonState& state, const ownership::Reach& reach,
                                                 const protocol::ProjectIdSessionIdData& request) {
  return fire(state, reach, request, "stackTrace", "StackTrace requested", true);
}

protocol::WsResponse handle_get_debug_variables(DaemonState& state, const ownership::Reach& reach,
                                                const protocol::GetDebugVariablesData& request) {
  if (!state.dap_manager) return unavailable();
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  return sent(state, reach, key, "variables", state.dap_manager->request_variables(key, reach, request.frame_id),
              "Variables requested");
}

protocol::WsResponse handle_dap_evaluate(DaemonState& state, const ownership::Reach& reach,
                                         const protocol::DapEvaluateData& request) {
  if (!state.dap_manager) return unavailable();
  const std::string key = dap_manager::session_key(request.project_id, request.session_id);
  json::Object args;
  args.push_back({"context", "repl"});
  args.push_back({"expression", request.expression});
  if (request.frame_id) args.push_back({"frameId", json::Value(*request.frame_id)});
  return sent(state, reach, key, "evaluate",
              state.dap_manager->send_request(key, reach, "evaluate", json::Value(std::move(args))),
              "Evaluate requested");
}

protocol::WsResponse handle_get_debug_adapters() {
  auto codelldb = dap_manager::find_codelldb();
  protocol::DebugAdaptersData d;
  d.adapters.push_back(protocol::DebugAdapterInfo{"codelldb", "CodeLLDB (Rust/C/C++)", codelldb.has_value(), codelldb});
  d.adapters.push_back(
      protocol::DebugAdapterInfo{"debugpy", "debugpy (Python)", dap_manager::debugpy_available(), std::nullopt});
  return protocol::WsResponse{{protocol::ResponseKind::DebugAdapters, std::move(d)}};
}

}  // namespace corvanta::daemon::handlers::terminals
