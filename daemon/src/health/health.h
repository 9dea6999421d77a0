#pragma once
// The daemon's local HTTP server on the health port: `/health`, `/webhook`
// (prompt submission), `/shutdown`, `/reviewer/gh/webhook` (the code
// reviewer's GitHub App deliveries), and the route table where the sign-in
// relay, page preview and reviewer job routes are added.
//
// Start-up makes a HealthState, attaches the daemon link, then binds a
// HealthServer on the runtime's io_context:
//
//   auto state = std::make_shared<health::HealthState>(local_token, "127.0.0.1:63211");
//   state->daemon = std::make_shared<health::DaemonLink>(...);
//   health::HealthServer server(io, "127.0.0.1", 63211, state);  // throws on bind failure
//   server.start();
//
// Asio and Beast stay in health.cpp; this header is plain C++.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reviewer/webhook.h"

namespace boost::asio {
class io_context;
}

namespace corvanta::json {
class Value;
}  // namespace corvanta::json
namespace corvanta::daemon::reviewer {
class JobEventHub;
}  // namespace corvanta::daemon::reviewer

namespace corvanta::daemon::health {

// Largest request body that `/webhook` accepts (exactly this many bytes pass).
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The origins under which the desktop web view loads the front end; only
// these get CORS headers, compared byte for byte.
inline constexpr const char* kWebViewOrigins[] = {
    "corvanta://localhost",
    "http://corvanta.localhost",
    "https://corvanta.localhost",
};

// A prompt submitted on `/webhook`, sent on the event channel as the
// `WebhookReceived` event (members in this order).
struct WebhookReceived {
  std::string trigger_id;  // random version-4 UUID, 36 characters
  std::string prompt;
  std::string project_id;
  std::string source;
};

// What the routes use of the shared daemon state. Start-up fills it from
// `DaemonState` before the server starts; an empty member acts as "not there".
struct DaemonLink {
  // Sends `WebhookReceived` on the daemon-wide event channel. A send that
  // finds no subscriber is the channel's business; the route ignores it.
  std::function<void(const WebhookReceived&)> publish_webhook;
  // Number of orchestration sessions that are running, paused or recovering.
  // May throw; `/health` then reports 0.
  std::function<std::size_t()> count_active_sessions;
  // The secret GitHub signs the reviewer's App deliveries with (read at
  // start-up; absent or empty: not configured).
  std::optional<std::string> github_webhook_secret;
  // Records and processes one signed delivery in one transaction of the
  // state database: none when it was accepted, else why not (Json and
  // Database leave nothing recorded). Blocks; throws when the database is
  // not open.
  std::function<std::optional<reviewer::webhook::WebhookError>(const reviewer::webhook::WebhookHeaders&,
                                                               std::string_view body)>
      process_webhook;
  // The organisation of a reviewer job in the state database, nullopt for
  // no such job. Blocks; throws on a database error.
  std::function<std::optional<std::string>(std::string_view job_id)> reviewer_job_org;
  // The claims of a sign-in service token whose signature and times hold,
  // else nullopt. Blocks: it may fetch the service's key set.
  std::function<std::optional<json::Value>(std::string_view token)> verify_sign_in_token;
  // Takes the account token a sign-in callback carries when the callback
  // also carries the daemon's sign-in state; false (nothing taken) else.
  std::function<bool(std::string_view state, std::string token)> take_account_token;
  // The reviewer's job events by job.
  std::shared_ptr<reviewer::JobEventHub> job_events;
};

// The server's shared state: made once at start-up, read by every
// connection; only the sign-in slot changes afterwards.
struct HealthState {
  HealthState(std::string local_token, std::string address);

  // The token `/shutdown` requires as bearer token.
  const std::string local_token;
  // Set when the command line gave the token for this run: `/webhook` then
  // accepts local_token instead of reading the token file.
  bool local_token_given = false;
  // Monotonic reading taken at creation; `uptime_secs` counts from it.
  const std::chrono::steady_clock::time_point started;
  // The wall-clock time of the same moment: `started_at`, which tells a
  // client since when the daemon it reached has run.
  const std::chrono::system_clock::time_point started_at;
  // "host:port" of the server, for log lines.
  const std::string address;

  // Result of the last sign-in callback; read and written under its mutex.
  std::mutex sign_in_mutex;
  std::optional<std::string> sign_in_slot;

  // Link to the daemon state; empty until start-up attaches it, and not
  // changed once the server runs.
  std::shared_ptr<const DaemonLink> daemon;

  // What `/shutdown` runs 100 ms after answering: start-up sets it to begin
  // the daemon's stop; until then it ends the process with status 0 and no
  // clean-up. Tests replace it to observe the call.
  std::function<void()> exit_process;
};

// One request as the routes see it: complete, body read (or refused).
struct HttpRequest {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  // As sent: a path with an optional "?query", or the absolute form
  // ("http://host:port/path?query") that is routed by its path.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than kMaxBodyBytes and was not kept.
  bool body_too_large = false;
  // The port the request came in on (the server's own), 0 when unknown.
  std::uint16_t local_port = 0;

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// One complete answer.
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides content-type
  std::string body;
};

// A route's handler: the request, the shared state, the answer.
using RouteHandler = std::function<HttpResponse(const HttpRequest&, HealthState&)>;

// Answers one request: pre-flight, route table, CORS. Never throws; a
// handler's exception becomes 500 {"error":"Internal error"}.
HttpResponse handle_http_request(const HttpRequest& request, HealthState& state);

// Limits of the connection layer: enough for the desktop program and local
// tools, small enough that idle or slow clients cannot exhaust the daemon.
struct ServerLimits {
  // Connections served at once. One more closes the connection that has
  // waited longest for a request; when every one is busy with a request,
  // the new one is closed at accept.
  std::size_t max_connections = 256;
  // Time allowed to read one request (from its first byte to its body's
  // end) and to write its answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Time a connection may wait for the first byte of a request, its first
  // one included; shorter than read_timeout, so that idle connections give
  // way to clients with something to ask.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
};

// The listening server. Connections run on the io_context's threads, one
// coroutine each; the accept loop ends only with stop() or the io_context.
class HealthServer {
 public:
  // Binds ip:port (port 0: any free port). Throws std::system_error with the
  // bind error, or std::invalid_argument when `ip` is not an IP address.
  HealthServer(boost::asio::io_context& io, const std::string& ip, std::uint16_t port,
               std::shared_ptr<HealthState> state, ServerLimits limits = {});
  // Stops accepting and closes every open connection.
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // The bound port.
  std::uint16_t port() const;
  // Logs "Health server listening on http://{}" with the bound address and
  // starts the accept loop.
  void start();
  // Closes the listener and every open connection; idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvanta::daemon::health
