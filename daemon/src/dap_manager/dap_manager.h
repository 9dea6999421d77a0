#pragma once
// The debugger's client of the Debug Adapter Protocol: one adapter process
// per debug session ("{project_id}:{session_id}"), requests written to its
// input in Content-Length frames, its output read on the runtime and turned
// into debugger events.
//
//   DapManager debug(io, publish);
//   debug.start_session("p", "s", reach, {"python3", "-m", "debugpy.adapter"}, error);
//   debug.send_request("p:s", reach, "continue", json::Object{{"threadId", 1}});
//   debug.stop_session("p:s", reach);   // the program ends with it
//
// A debug session belongs to the sign-in that started it, as a terminal
// does (ownership/owners.h): each call takes the sessions `reach` reaches,
// and finds another sign-in's as an absent one.
//
// A request is queued for the adapter's input and the call returns: an
// adapter that stops reading holds up no caller and no stop. An adapter
// that exits ends its session, which frees its ids. Stopping waits for
// the adapter's end, bounded by the grace: call it from the blocking pool
// or at shutdown, never from a runtime thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "ownership/owners.h"

namespace boost::asio {
class io_context;
}
namespace corvanta::protocol {
struct WsEvent;
}

namespace corvanta::daemon::dap_manager {

using ownership::Reach;

// Hands an event to the clients; called from the runtime's threads.
using Publish = std::function<void(protocol::WsEvent)>;

struct Settings {
  // How long a stopped session's adapter may take to end after "disconnect"
  // before its process group is killed.
  std::chrono::milliseconds stop_grace{2000};
  // The largest body an adapter may announce; past it the session's output
  // is no longer read.
  std::size_t max_frame_bytes = 16 * 1024 * 1024;
};

// "{project_id}:{session_id}".
std::string session_key(std::string_view project_id, std::string_view session_id);

// One request as it goes to an adapter: compact JSON with the members of
// every object in ascending byte order, behind its length header.
std::string frame_request(std::uint64_t seq, std::string_view command, json::Value arguments);

// Cuts an adapter's output into message bodies. A header line is
// "Content-Length: N" in any letter case, blanks allowed around N, a plus
// sign before it; the line after it ends the header. Other lines are logged
// and skipped.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_body) : max_body_(max_body) {}

  enum class Status { reading, too_large };
  // Reads the bytes and hands every complete body to on_body, in order.
  // Once a header announces more than max_body bytes it answers too_large
  // and reads nothing more: nothing of that size is ever reserved.
  Status feed(std::string_view bytes, const std::function<void(std::string_view)>& on_body);
  // The length that stopped the reader.
  std::uint64_t announced() const { return announced_; }

 private:
  enum class Phase { header, separator, body, stopped };
  // a header line longer than this is not one: it is skipped unread
  static constexpr std::size_t kMaxHeaderLine = 4096;

  std::size_t max_body_;
  Phase phase_ = Phase::header;
  std::string buffer_;
  std::uint64_t announced_ = 0;
  bool skipping_line_ = false;
};

// What the reader keeps of a session to make its events.
struct SessionView {
  SessionView(std::string project_id, std::string session_id)
      : project_id(std::move(project_id)), session_id(std::move(session_id)) {}
  const std::string project_id;
  const std::string session_id;
  // The thread of the last "stopped" event: the one the stepping and the
  // stack requests name (1 before any stop).
  std::atomic<std::uint64_t> thread_id{1};
  // The variablesReference of each variables request by its seq, until
  // its response comes.
  std::mutex refs_mutex;
  std::map<std::uint64_t, std::uint64_t> variables_refs;
};

// The event one adapter message gives, if any: the "stopped", "continued",
// "exited", "terminated", "output" and "breakpoint" events, and the
// responses to "stackTrace", "variables" and "evaluate".
std::optional<protocol::WsEvent> to_event(const json::Value& message, SessionView& view);

// The CodeLLDB adapter program: on PATH, else in the extension folders of
// VS Code and Cursor under the home folder.
std::optional<std::string> find_codelldb();
// Whether python3 can import debugpy.
bool debugpy_available();

struct DapSession;

class DapManager {
 public:
  DapManager(boost::asio::io_context& io, Publish publish, Settings settings = {});
  // Stops every session (stop_all).
  ~DapManager();
  DapManager(const DapManager&) = delete;
  DapManager& operator=(const DapManager&) = delete;

  // Starts the adapter `command_line` for the session of `reach.sign_in`
  // and reads its output. Running: the ids are the sign-in's own running
  // session's; taken: another sign-in's session holds them, running or
  // ended a moment ago (its last events go by them); failed: "Failed to
  // spawn {}: {}" in `error`.
  enum class StartOutcome { started, running, taken, failed };
  StartOutcome start_session(const std::string& project_id, const std::string& session_id, const Reach& reach,
                             const std::vector<std::string>& command_line, std::string& error);
  // Queues one request with the session's next seq (1 first). Errors:
  // "No session: {key}" (none that `reach` reaches), "Write: {}" (the input
  // is closed, the adapter stopped reading it, or its queue is full).
  std::optional<std::string> send_request(const std::string& key, const Reach& reach, std::string_view command,
                                          json::Value arguments);
  // A "variables" request whose answer is announced with `reference`.
  std::optional<std::string> request_variables(const std::string& key, const Reach& reach, std::uint64_t reference);
  // The thread that requests of the session name (1 for one `reach` does
  // not reach).
  std::uint64_t thread_id(const std::string& key, const Reach& reach) const;
  // Whether the session runs and `reach` reaches it.
  bool contains(const std::string& key, const Reach& reach) const;
  // The sign-in that started the session under `key`, running or among the
  // last that ended: its events are judged by it. None for a key no
  // session had.
  std::optional<std::string> owner_of(const std::string& key) const;

  // Removes the session and ends its adapter and the program: "disconnect"
  // with terminateDebuggee, its input closed, and its process group killed
  // when it has not ended within the grace. Returns whether it was there
  // and `reach` reached it.
  bool stop_session(const std::string& key, const Reach& reach);
  // The same for every session, all at once: one grace for all.
  void stop_all();

 private:
  struct Registry;

  std::shared_ptr<DapSession> find(const std::string& key, const Reach& reach) const;
  // Queues the request; `on_seq` learns its seq before it is queued.
  std::optional<std::string> write(DapSession& session, std::string_view command, json::Value arguments,
                                   const std::function<void(std::uint64_t)>& on_seq = {});
  void end(std::vector<std::shared_ptr<DapSession>> sessions);

  boost::asio::io_context& io_;
  Publish publish_;
  Settings settings_;
  // shared with the exit watch of each adapter, which may outlive us
  std::shared_ptr<Registry> registry_;
};

}  // namespace corvanta::daemon::dap_manager
