// The local HTTP server: one coroutine per connection (Beast), a route table
// on exact paths, and the answers of `/health`, `/webhook` and `/shutdown`.

#include "health/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/http_wire/write.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/exit.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "health/page_routes.h"
#include "health/request_reader.h"
#include "reviewer/job_event_hub.h"

namespace corvanta::daemon::health {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::health"); }

// Header values are used only when every byte is a tab or visible ASCII;
// anything else counts as an absent header.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) { return corvanta::text::trim_unicode_whitespace(s); }

std::optional<std::string> visible_header(const HttpRequest& req, std::string_view name) {
  auto v = req.header(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

// The text after "Bearer " (case-sensitive, one space), untrimmed.
std::optional<std::string> bearer_token(const HttpRequest& req) {
  auto auth = visible_header(req, "authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!auth || auth->compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  return auth->substr(scheme.size());
}

// Constant-time for equal lengths; an empty presented token matches nothing.
bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.empty() || expected.empty()) return false;
  return crypto::constant_time_equal(presented, expected);
}

HttpResponse json_response(int status, std::string body) {
  return HttpResponse{status, "application/json", {}, std::move(body)};
}

HttpResponse text_response(int status, std::string body) {
  return HttpResponse{status, "text/plain", {}, std::move(body)};
}

HttpResponse method_not_allowed() { return json_response(405, R"({"error":"Method not allowed"})"); }

HttpResponse body_too_large() { return json_response(413, R"({"error":"Request body exceeds 1 MiB limit"})"); }

// --- /health ---------------------------------------------------------------

HttpResponse handle_health(const HttpRequest&, HealthState& state) {
  std::size_t sessions = 0;
  if (state.daemon && state.daemon->count_active_sessions) {
    try {
      sessions = state.daemon->count_active_sessions();
    } catch (const std::exception&) {
      sessions = 0;  // a failed query reports no sessions rather than failing the probe
    }
  }
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started).count();
  std::string body;
  corvanta::json::Writer(body)
      .begin_object()
      .field("alive", true)
      .field("ready", true)
      .field("sessions_active", sessions)
      .field("started_at", text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(state.started_at),
                                                {.fraction_digits = 0}))
      .field("uptime_secs", static_cast<std::uint64_t>(uptime))
      .field("version", CORVANTA_VERSION)
      .end_object();
  return json_response(200, std::move(body));
}

// --- /webhook --------------------------------------------------------------

// The token in ~/.corvanta/daemon.token, read now so that a replaced file
// takes effect at once; empty when there is none.
std::string current_file_token() {
  try {
    // never waits on a FIFO or reads a device without end: any such entry
    // is no token
    const std::string content = corvanta::files::read_regular(corvanta::files::global_dir() / "daemon.token");
    if (!corvanta::text::is_valid_utf8(content)) return {};  // not a token we could have written
    return std::string(trim(content));
  } catch (const std::exception&) {
    return {};  // no home folder, no file, or not one that can be read
  }
}

HttpResponse handle_webhook(const HttpRequest& req, HealthState& state) {
  if (req.method != "POST") return method_not_allowed();

  auto presented = bearer_token(req);
  // a token given on the command line stands in for the file on every route
  auto expected = state.local_token_given ? state.local_token : current_file_token();
  if (!presented || !token_matches(trim(*presented), expected)) {
    return json_response(401, R"({"error":"Unauthorized"})");
  }
  if (req.body_too_large) return body_too_large();

  auto doc = corvanta::json::parse(req.body);
  if (!doc) {
    std::string body;
    corvanta::json::Writer(body).begin_object().field("error", "Invalid JSON: " + doc.error().to_string()).end_object();
    return json_response(400, std::move(body));
  }
  WebhookReceived event;
  const std::pair<const char*, std::string*> fields[] = {
      {"prompt", &event.prompt}, {"project_id", &event.project_id}, {"source", &event.source}};
  for (const auto& [name, out] : fields) {
    // of repeated members the last one counts, as for any free-form document
    const corvanta::json::Value* v = doc->find_last(name);
    if (!v || !v->is_string()) {
      return json_response(400, fmt::format(R"({{"error":"Missing required field: {}"}})", name));
    }
    *out = v->as_string();
  }
  event.trigger_id = crypto::new_uuid();

  if (state.daemon && state.daemon->publish_webhook) state.daemon->publish_webhook(event);
  lg().info("Webhook received: trigger_id={}, project_id={}, source={}", event.trigger_id, event.project_id,
            event.source);
  std::string body;
  corvanta::json::Writer(body).begin_object().field("status", "accepted").field("trigger_id", event.trigger_id).end_object();
  return json_response(200, std::move(body));
}

// --- /shutdown -------------------------------------------------------------

HttpResponse handle_shutdown(const HttpRequest& req, HealthState& state) {
  auto presented = bearer_token(req);
  if (!presented || !token_matches(trim(*presented), state.local_token)) {
    return text_response(401, "Unauthorized");
  }
  lg().info("Shutdown requested via health endpoint");
  runtime::exit_after_answer(state.exit_process);
  return text_response(200, "Shutting down");
}

// --- /reviewer/gh/webhook --------------------------------------------------

HttpResponse error_json(int status, std::string_view text) {
  std::string body;
  corvanta::json::Writer(body).begin_object().field("error", text).end_object();
  return json_response(status, std::move(body));
}

// A GitHub App delivery for the code reviewer: each refusal in the order
// below, and only a correctly signed delivery reaches the database.
HttpResponse handle_reviewer_webhook(const HttpRequest& req, HealthState& state) {
  namespace wh = reviewer::webhook;
  auto parsed =
      wh::parse_webhook_headers(visible_header(req, "X-Hub-Signature-256"), visible_header(req, "X-GitHub-Delivery"),
                                visible_header(req, "X-GitHub-Event"));
  if (parsed.error) return error_json(400, parsed.error->display());
  if (req.body_too_large) return body_too_large();
  if (!state.daemon) return error_json(503, "Daemon not ready");
  const std::optional<std::string>& secret = state.daemon->github_webhook_secret;
  if (!secret || secret->empty()) return error_json(503, "Webhook secret not configured");
  if (wh::verify_signature(req.body, *secret, parsed.headers->signature)) return error_json(401, "Invalid signature");
  std::optional<wh::WebhookError> error;
  try {
    if (!state.daemon->process_webhook) throw std::runtime_error("state database not open");
    error = state.daemon->process_webhook(*parsed.headers, req.body);
  } catch (const std::exception& e) {
    lg().error("Webhook DB error: {}", e.what());
    return error_json(500, "Internal error");
  }
  if (!error) return json_response(202, R"({"status":"accepted"})");
  switch (error->kind) {
    case wh::WebhookError::Kind::Duplicate: return error_json(409, "Duplicate delivery");
    case wh::WebhookError::Kind::Database:
      lg().error("Webhook DB error: {}", error->detail);
      return error_json(500, "Internal error");
    default: return error_json(400, error->display());
  }
}

// --- reviewer job stream ---------------------------------------------------

std::string_view target_path(std::string_view target);

constexpr std::string_view kJobStreamPrefix = "/api/reviewer/cloud/jobs/";
constexpr std::string_view kJobStreamSuffix = "/stream";

bool is_job_stream(std::string_view path) {
  return path.size() >= kJobStreamPrefix.size() + kJobStreamSuffix.size() && path.starts_with(kJobStreamPrefix) &&
         path.ends_with(kJobStreamSuffix);
}

// The events already waiting for a new receiver of the job, as one answer:
// the caller must present a sign-in token of the job's organisation.
HttpResponse handle_job_stream(const HttpRequest& req, HealthState& state) {
  if (req.method != "GET") return method_not_allowed();
  const std::string_view path = target_path(req.target);
  const std::string job_id(
      path.substr(kJobStreamPrefix.size(), path.size() - kJobStreamPrefix.size() - kJobStreamSuffix.size()));
  if (job_id.empty()) return error_json(400, "Missing job ID");
  auto token = bearer_token(req);
  auto unauthorized = [] { return error_json(401, "Missing or invalid Authorization header"); };
  if (!token || token->empty()) return unauthorized();
  if (!state.daemon || !state.daemon->verify_sign_in_token || !state.daemon->reviewer_job_org ||
      !state.daemon->job_events)
    return error_json(503, "Daemon not ready");
  const auto claims = state.daemon->verify_sign_in_token(*token);
  if (!claims) return unauthorized();
  std::optional<std::string> job_org;
  try {
    job_org = state.daemon->reviewer_job_org(job_id);
  } catch (const std::exception& e) {
    lg().error("SSE ownership check DB error: {}", e.what());
    return error_json(500, "Internal error");
  }
  const corvanta::json::Value* org = claims->find_last("org_id");
  if (!job_org || org == nullptr || !org->is_string() || org->as_string() != *job_org)
    return error_json(404, "Not Found");
  auto receiver = state.daemon->job_events->subscribe(job_id);
  std::string body = ": connected\n\n";
  while (true) {
    auto next = receiver.try_recv();
    if (!next) break;  // none waiting, events lost, or closed
    body += reviewer::webhook::format_progress_event(*next.value);
    using K = reviewer::webhook::ReviewJobEvent::Kind;
    if (next.value->kind == K::Complete || next.value->kind == K::Error) break;
  }
  return HttpResponse{200,
                      "text/event-stream; charset=utf-8",
                      {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}},
                      std::move(body)};
}

// --- route table -----------------------------------------------------------

// Whether the caller presents the local token.
bool presents_local_token(const HttpRequest& req, const HealthState& state) {
  auto presented = bearer_token(req);
  return presented && token_matches(trim(*presented), state.local_token);
}

// The route answers only a caller that presents the local token.
RouteHandler with_local_token(HttpResponse (*handler)(const HttpRequest&, HealthState&)) {
  return [handler](const HttpRequest& req, HealthState& state) {
    if (!presents_local_token(req, state)) return json_response(401, R"({"error":"Unauthorized"})");
    return handler(req, state);
  };
}

// The route takes a sign-in result only from a page of this server or from
// a caller with the local token: any page elsewhere could post one.
RouteHandler from_this_server_or_local_token(HttpResponse (*handler)(const HttpRequest&, HealthState&)) {
  return [handler](const HttpRequest& req, HealthState& state) {
    if (from_this_server(req) || presents_local_token(req, state)) return handler(req, state);
    lg().warn("Refused a sign-in relay from another origin");
    return json_response(403, R"({"error":"Sign-in results are taken only from this server's own page"})");
  };
}

struct Route {
  // Exact path; routes with a path pattern use `matches` instead.
  std::string_view path;
  bool (*matches)(std::string_view path);
  // The one method the route answers; empty: any method.
  std::string_view method;
  RouteHandler handler;
  // The handler waits on the database or files: it runs on the blocking
  // pool, never on the connection's io thread.
  bool blocking = false;
};

const std::vector<Route>& routes() {
  // `/webhook` checks its method itself: a wrong method answers 405 before
  // the token is looked at, as for every one-method route.
  static const std::vector<Route> table = {
      {"/health", nullptr, "", handle_health},
      {"/webhook", nullptr, "POST", handle_webhook},
      {"/shutdown", nullptr, "", handle_shutdown},
      {"/reviewer/gh/webhook", nullptr, "POST", handle_reviewer_webhook, true},
      // the browser ends a sign-in here; only the local token reads the result
      {"/oauth-callback", nullptr, "", handle_oauth_callback},
      {"/oauth-relay", nullptr, "", from_this_server_or_local_token(handle_oauth_relay)},
      {"/oauth-status", nullptr, "", with_local_token(handle_oauth_status)},
      {"/oauth-clear", nullptr, "", with_local_token(handle_oauth_clear)},
      {"/preview/check", nullptr, "", handle_preview_check, true},
      {"/preview/proxy", nullptr, "", handle_preview_proxy, true},
      {"", is_job_stream, "", handle_job_stream, true},
  };
  return table;
}

// The path of an origin-form target, or of an absolute-form one (which a
// client sends when it takes the server for a proxy); as sent, not decoded.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto uri = boost::urls::parse_absolute_uri(target)) {
      std::string_view path = uri->encoded_path();
      // the view's text lies inside `target`, which outlives the result
      return path.empty() ? std::string_view("/") : path;
    }
  }
  return target.substr(0, target.find('?'));
}

const Route* route_of(const HttpRequest& req) {
  const std::string_view path = target_path(req.target);
  for (const auto& route : routes()) {
    if (route.matches ? route.matches(path) : path == route.path) return &route;
  }
  return nullptr;
}

HttpResponse dispatch(const HttpRequest& req, HealthState& state) {
  const Route* route = route_of(req);
  if (route == nullptr) return text_response(404, "Not Found");
  if (!route->method.empty() && req.method != route->method) return method_not_allowed();
  return route->handler(req, state);
}

// Whether the answer must be made on the blocking pool.
bool answers_blocking(const HttpRequest& req) {
  if (req.method == "OPTIONS") return false;
  const Route* route = route_of(req);
  return route != nullptr && route->blocking && (route->method.empty() || req.method == route->method);
}

void add_cors(const HttpRequest& req, HttpResponse& res) {
  auto origin = visible_header(req, "origin");
  if (!origin) return;
  for (const char* allowed : kWebViewOrigins) {
    if (*origin == allowed) {
      res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
      return;
    }
  }
}

}  // namespace

// --- state and request -----------------------------------------------------

HealthState::HealthState(std::string local_token_, std::string address_)
    : local_token(std::move(local_token_)),
      started(std::chrono::steady_clock::now()),
      started_at(std::chrono::system_clock::now()),
      address(std::move(address_)),
      exit_process([] {
        std::fflush(nullptr);
        std::_Exit(0);
      }) {}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

HttpResponse handle_http_request(const HttpRequest& req, HealthState& state) {
  HttpResponse res;
  if (req.method == "OPTIONS") {
    res = text_response(204, "");
  } else {
    try {
      res = dispatch(req, state);
    } catch (const std::exception& e) {
      lg().error("Health request {} {} failed: {}", req.method, req.target, e.what());
      res = json_response(500, R"({"error":"Internal error"})");
    }
  }
  add_cors(req, res);
  return res;
}

// --- connection layer ------------------------------------------------------

struct HealthServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io_, std::shared_ptr<HealthState> state_, ServerLimits limits_)
      : io(io_), state(std::move(state_)), limits(limits_), acceptor(asio::make_strand(io_)) {}

  asio::io_context& io;
  std::shared_ptr<HealthState> state;
  ServerLimits limits;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string address;  // bound "host:port", for the log
  std::atomic<bool> stopped{false};

  // An open connection, so that stop() can close it, the cap can count it
  // and, at the cap, the one idle longest can give way.
  struct Connection {
    std::weak_ptr<beast::tcp_stream> stream;
    std::string peer;  // "ip:port", for the log
    // Since when it waits for a request; empty while one is in progress.
    std::optional<std::chrono::steady_clock::time_point> idle_since;
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Connection> connections;

  asio::awaitable<void> accept_loop();
  void admit(tcp::socket socket);
  asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream, std::uint64_t id);
  // idle from `since` (when its last answer went out), or busy
  void set_idle(std::uint64_t id, bool idle, std::chrono::steady_clock::time_point since = {});
};

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Lingering close: read and drop what the client still sends (bounded), so
// that unread request bytes do not make the kernel reset the connection
// before the client has read the answer.
asio::awaitable<void> drain(beast::tcp_stream& stream, std::chrono::milliseconds timeout) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> chunk;
  std::size_t total = 0;
  stream.expires_after(timeout);
  while (total < 8 * kMaxBodyBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

// The answer on the wire. A HEAD answer names the length of the body it
// leaves out; a 204 answer has neither body nor length.
http::response<http::string_body> to_message(const HttpResponse& res, bool keep_alive, bool head) {
  http::response<http::string_body> msg{static_cast<http::status>(res.status), 11};
  msg.set(http::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.keep_alive(keep_alive);
  if (res.status == 204) return msg;
  if (head) {
    msg.content_length(res.body.size());
  } else {
    msg.body() = res.body;
    msg.prepare_payload();
  }
  return msg;
}

}  // namespace

void HealthServer::Impl::set_idle(std::uint64_t id, bool idle, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mutex);
  auto it = connections.find(id);
  if (it == connections.end()) return;  // closed to make room
  if (idle) {
    it->second.idle_since = since;
  } else {
    it->second.idle_since.reset();
  }
}

asio::awaitable<void> HealthServer::Impl::serve_connection(std::shared_ptr<beast::tcp_stream> stream, std::uint64_t id) {
  auto self = shared_from_this();
  struct Deregister {
    Impl* impl;
    std::uint64_t id;
    ~Deregister() {
      std::lock_guard lock(impl->mutex);
      impl->connections.erase(id);
    }
  } deregister{this, id};

  auto tuple = asio::as_tuple(asio::use_awaitable);
  RequestReader reader;
  bool idle = true;            // registered idle at accept
  bool request_timed = false;  // the request's deadline is set
  // When the connection last did something: its idle time runs from the
  // answer's start, not from whenever this coroutine next runs, so that a
  // busy machine does not make the connection answered first look idle the
  // shortest.
  auto last_active = std::chrono::steady_clock::now();
  stream->expires_after(limits.idle_timeout);
  for (;;) {
    const RequestReader::Step step = reader.step();
    if (step == RequestReader::Step::NeedMore) {
      if (!reader.in_request()) {
        if (!idle) {
          idle = true;
          set_idle(id, true, last_active);
          stream->expires_after(limits.idle_timeout);
        }
      } else if (!request_timed) {
        request_timed = true;  // a pipelined request began with the last read
        stream->expires_after(limits.read_timeout);
      }
      const std::span<char> room = reader.room();
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(room.data(), room.size()), tuple);
      if (n > 0) {
        reader.received(n);
        last_active = std::chrono::steady_clock::now();
        if (idle) {
          idle = false;
          set_idle(id, false);
        }
        if (!request_timed) {
          request_timed = true;
          stream->expires_after(limits.read_timeout);
        }
      }
      if (ec == asio::error::eof) {
        reader.ended();
        continue;
      }
      if (ec) {
        // A client that goes away, or stays silent between requests, ends
        // the connection normally; so does closing it to make room.
        const bool between = !reader.in_request();
        if (!(ec == asio::error::operation_aborted ||
              (between && (ec == beast::error::timeout || ec == asio::error::connection_reset)))) {
          lg().error("Health server error: {}", ec.message());
        }
        break;
      }
      continue;
    }
    if (step == RequestReader::Step::ContinueWanted) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(*stream, cont, tuple);
      if (wec) {
        lg().error("Health server error: {}", wec.message());
        break;
      }
      continue;
    }
    if (step == RequestReader::Step::Ended) break;

    HttpResponse res;
    bool keep_alive = false;
    bool linger = true;
    bool head = false;
    if (step == RequestReader::Step::Refused) {
      RequestReader::Refusal refusal = reader.refusal();
      lg().error("Health server error: {}", refusal.reason);
      res = std::move(refusal.response);
    } else {
      RequestReader::Request read = reader.take();
      keep_alive = read.keep_alive;
      linger = read.linger;
      head = read.request.method == "HEAD";
      read.request.local_port = port;
      if (answers_blocking(read.request)) {
        // a named job: this compiler destroys a lambda temporary inside
        // co_await twice
        auto job = [st = state, request = std::move(read.request)] { return handle_http_request(request, *st); };
        res = co_await runtime::spawn_blocking(std::move(job));
      } else {
        res = handle_http_request(read.request, *state);
      }
    }
    auto msg = to_message(res, keep_alive, head);
    // a client that does not read its answer holds the connection no longer
    // than a request may take
    stream->expires_after(limits.read_timeout);
    last_active = std::chrono::steady_clock::now();
    auto [wec, wn] = co_await http_wire::write_answer(*stream, msg);
    if (wec) {
      lg().error("Health server error: {}", wec.message());
      break;
    }
    request_timed = false;
    if (!keep_alive) {
      if (linger) co_await drain(*stream, limits.read_timeout);
      break;
    }
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->close();
}

void HealthServer::Impl::admit(tcp::socket socket) {
  beast::error_code pec;
  const auto peer_endpoint = socket.remote_endpoint(pec);
  std::string peer = pec ? std::string("unknown peer") : endpoint_text(peer_endpoint);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    if (connections.size() >= limits.max_connections) {
      auto oldest = connections.end();
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->second.idle_since &&
            (oldest == connections.end() || *it->second.idle_since < *oldest->second.idle_since)) {
          oldest = it;
        }
      }
      if (oldest == connections.end()) {
        lg().warn("Rejecting health connection from {} — limit reached ({}/{})", peer, connections.size(),
                  limits.max_connections);
        stream->close();
        return;
      }
      lg().info("Closing idle health connection from {} — limit reached ({}/{})", oldest->second.peer,
                connections.size(), limits.max_connections);
      if (auto victim = oldest->second.stream.lock()) {
        asio::dispatch(victim->get_executor(), [victim] {
          beast::error_code ec;
          victim->socket().close(ec);
        });
      }
      connections.erase(oldest);
    }
    id = next_id++;
    connections.emplace(id, Connection{stream, peer, std::chrono::steady_clock::now()});
  }
  auto executor = stream->get_executor();
  // Whatever a connection throws ends that connection only: the stream goes
  // with the coroutine's frame, and the server serves on.
  asio::co_spawn(executor, serve_connection(std::move(stream), id), [peer](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg().error("Health connection from {} failed: {}", peer, ex.what());
    } catch (...) {
      lg().error("Health connection from {} failed: unknown exception", peer);
    }
  });
}

asio::awaitable<void> HealthServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (stopped) co_return;
    if (ec) {
      lg().error("Health accept error: {}", ec.message());
      continue;
    }
    try {
      admit(std::move(socket));
    } catch (const std::exception& e) {
      // the socket, if it was taken, closes with its stream
      lg().error("Health accept error: {}", e.what());
    }
  }
}

HealthServer::HealthServer(asio::io_context& io, const std::string& ip, std::uint16_t port,
                           std::shared_ptr<HealthState> state, ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(state), limits)) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) throw std::invalid_argument("invalid socket address syntax");
  tcp::endpoint endpoint(address, port);
  auto& acceptor = impl_->acceptor;
  auto check = [](const boost::system::error_code& e) {
    if (e) throw std::system_error(e);
  };
  acceptor.open(endpoint.protocol(), ec);
  check(ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check(ec);
  acceptor.bind(endpoint, ec);
  check(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check(ec);
  const tcp::endpoint bound = acceptor.local_endpoint();
  impl_->port = bound.port();
  impl_->address = endpoint_text(bound);
}

HealthServer::~HealthServer() { stop(); }

std::uint16_t HealthServer::port() const { return impl_->port; }

void HealthServer::start() {
  lg().info("Health server listening on http://{}", impl_->address);
  auto impl = impl_;
  // the loop catches per connection; what still escapes it is logged, and
  // the daemon goes on without the health port rather than ending
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg().error("Health accept loop ended: {}", ex.what());
    } catch (...) {
      lg().error("Health accept loop ended: unknown exception");
    }
  });
}

void HealthServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  auto impl = impl_;
  asio::dispatch(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::lock_guard lock(impl->mutex);
  for (auto& [id, connection] : impl->connections) {
    if (auto stream = connection.stream.lock()) {
      asio::dispatch(stream->get_executor(), [stream] {
        beast::error_code ec;
        stream->socket().close(ec);
      });
    }
  }
}

}  // namespace corvanta::daemon::health
