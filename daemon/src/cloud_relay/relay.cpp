#include "cloud_relay/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/utf8.h"
#include "corvanta/websocket/stream.h"
#include "events/event_bus.h"

namespace corvanta::daemon::cloud_relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct CloudRelay::Connection {
  std::string sandbox_id;
  runtime::BoundedSender<std::string> outgoing;
  runtime::CancellationToken reader_abort;
  // Tells this connection's entry from a newer one under the same id.
  std::uint64_t id = 0;
};

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::cloud_relay"); }

// How long opening a relay connection may take: the connect, the TLS and the
// WebSocket handshakes each.
constexpr std::chrono::seconds kOpenLimit{30};
// How long the close handshake that the peer began may take once its Close
// frame is in: a peer that keeps the TCP connection open after it holds the
// socket no longer than this.
constexpr std::chrono::seconds kCloseLimit{5};

struct RelayUrl {
  bool tls = false;
  std::string host;         // for resolving, brackets removed
  std::string port;         // the URL's, else the scheme's
  std::string host_header;  // host and port as written, without user information
  std::string target;       // path and query, "/" when both are empty
};

RelayUrl parse_relay_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw RelayError(fmt::format("URL error: {}", parsed.error().message()));
  const auto& u = *parsed;
  RelayUrl url;
  if (u.scheme() == "ws") {
    url.tls = false;
  } else if (u.scheme() == "wss") {
    url.tls = true;
  } else {
    throw RelayError(fmt::format("URL error: unsupported scheme {}", u.scheme()));
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw RelayError("URL error: empty host");
  url.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    url.host = std::string(u.encoded_host_address());
  }
  url.port = u.has_port() ? std::string(u.port()) : (url.tls ? "443" : "80");
  if (url.port.empty()) url.port = url.tls ? "443" : "80";
  url.host_header = std::string(u.encoded_host_and_port());
  url.target = std::string(u.encoded_path());
  if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

// The opening request carries exactly the headers a WebSocket needs, in
// their order: no user agent, origin, credential or extension offer.
void prepare(websocket::Stream& ws) {
  ws.request_headers(true);
  ws.handshake_timeout(kOpenLimit);
  ws.read_message_max(kMaxIncomingMessage);
}

// A member that is a non-negative whole number within 64 bits.
std::optional<std::uint64_t> whole_number(const json::Value* v) {
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}
std::optional<double> any_number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_f64()) return v->as_f64();
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  return std::nullopt;
}

// The event a guest message asks for, if any.
std::optional<protocol::WsEvent> guest_event(const std::string& sandbox_id, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    lg().warn("relay: failed to parse guest message as JSON sandbox_id={}", sandbox_id);
    return std::nullopt;
  }
  const json::Value* type = doc->is_object() ? doc->find_last("type") : nullptr;
  const std::string msg_type = type != nullptr && type->is_string() ? type->as_string() : "";
  if (msg_type == "tool_output") {
    const json::Value* delta = doc->find_last("delta");
    return protocol::WsEvent{
        {protocol::EventKind::CloudBotOutput,
         protocol::CloudBotOutputData{sandbox_id, delta != nullptr && delta->is_string() ? delta->as_string() : "",
                                      "stdout"}}};
  }
  if (msg_type == "error") {
    const json::Value* message = doc->find_last("message");
    return protocol::WsEvent{
        {protocol::EventKind::CloudBotError,
         protocol::CloudBotErrorData{
             sandbox_id, message != nullptr && message->is_string() ? message->as_string() : "unknown error"}}};
  }
  if (msg_type == "heartbeat") {
    const auto tokens = whole_number(doc->find_last("tokens_used"));
    const auto cost = any_number(doc->find_last("cost_usd"));
    if (!tokens || !cost) return std::nullopt;
    return protocol::WsEvent{
        {protocol::EventKind::CloudBotCostUpdate,
         protocol::CloudBotCostUpdateData{sandbox_id, *tokens, *cost,
                                          any_number(doc->find_last("compute_minutes")).value_or(0.0)}}};
  }
  lg().warn("relay: unhandled guest message type sandbox_id={} msg_type={}", sandbox_id, msg_type);
  return std::nullopt;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || websocket::is_timeout(ec) || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

}  // namespace

// The two tasks of one connection; both run on the connection's strand.
struct RelayTasks {
  static asio::awaitable<void> writer(std::shared_ptr<websocket::Stream> ws,
                                      runtime::QueueReceiver<std::string> outgoing) {
    for (;;) {
      std::optional<std::string> next = co_await outgoing.recv();
      if (!next) co_return;
      boost::system::error_code ec;
      ws->text(true);
      co_await ws->async_write(asio::buffer(*next), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // The connection's end as the rest of the daemon sees it: its own entry
  // gone, so that a send fails at once, and then CloudBotStopped (a client
  // that acts on the event must find the relay gone already).
  static void announce_end(CloudRelay& relay, const std::string& sandbox_id, std::uint64_t id) {
    std::shared_ptr<CloudRelay::Connection> removed;
    {
      std::lock_guard lock(relay.mutex_);
      auto it = relay.connections_.find(sandbox_id);
      // only its own entry: a newer connection under the same id stays
      if (it != relay.connections_.end() && it->second->id == id) {
        removed = std::move(it->second);
        relay.connections_.erase(it);
      }
    }
    relay.events_->publish(protocol::WsEvent{
        {protocol::EventKind::CloudBotStopped, protocol::CloudBotStoppedData{sandbox_id, "relay_disconnected"}}});
  }

  static asio::awaitable<void> reader(std::shared_ptr<websocket::Stream> ws, std::string sandbox_id, std::uint64_t id,
                                      runtime::CancellationToken abort, std::shared_ptr<CloudRelay> relay) {
    // Cancelling ends the read under way: the socket's operations are
    // cancelled on the connection's strand.
    std::weak_ptr<websocket::Stream> weak = ws;
    auto executor = ws->get_executor();
    const auto on_abort = abort.on_cancel([weak, executor] {
      asio::post(executor, [weak] {
        if (auto w = weak.lock()) {
          boost::system::error_code ignored;
          w->socket().cancel(ignored);
        }
      });
    });
    // The peer's Close ends the relay when it comes in, not when the close
    // handshake ends: the read that took it goes on to answer it and to wait
    // for the end of the TCP connection, which a peer may never give. That
    // wait is bounded: past kCloseLimit the socket is closed. Everything
    // here runs on the connection's strand, as the read does.
    bool ended = false;
    asio::steady_timer close_limit(executor);
    ws->control_callback([&, weak](websocket::Control kind, std::string_view) {
      // a reader told to stop sends nothing any more
      if (kind != websocket::Control::close || ended || abort.is_cancelled()) return;
      ended = true;
      lg().info("relay: WS close frame received sandbox_id={}", sandbox_id);
      announce_end(*relay, sandbox_id, id);
      close_limit.expires_after(kCloseLimit);
      close_limit.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto w = weak.lock()) {
          boost::system::error_code ignored;
          w->socket().close(ignored);
        }
      });
    });
    std::string message;
    bool aborted = false;
    for (;;) {
      if (abort.is_cancelled()) {
        aborted = true;
        break;
      }
      boost::system::error_code ec;
      co_await ws->async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (abort.is_cancelled()) {
        aborted = true;
        break;
      }
      if (ec) {
        if (!ended && !websocket::is_closed(ec) && !is_end_of_stream(ec)) {
          lg().error("relay: WS error sandbox_id={} error={}", sandbox_id, ec.message());
        }
        break;
      }
      if (!ws->got_text()) continue;
      if (auto event = guest_event(sandbox_id, message)) {
        relay->events_->publish(std::move(*event));
      }
    }
    // no read is under way any more: the callback and the timer refer to
    // this frame
    ws->control_callback();
    close_limit.cancel();
    if (aborted) co_return;
    if (!ended) announce_end(*relay, sandbox_id, id);
    lg().info("relay connection closed sandbox_id={}", sandbox_id);
  }

  static void start(CloudRelay& relay, std::shared_ptr<websocket::Stream> ws, const std::string& sandbox_id) {
    auto [tx, rx] = runtime::make_bounded_queue<std::string>(kOutgoingCapacity);
    runtime::CancellationToken abort;
    std::shared_ptr<CloudRelay::Connection> replaced;
    std::uint64_t id = 0;
    {
      // inserted before the reader starts, so that a reader that ends at
      // once always finds its own entry to remove
      std::lock_guard lock(relay.mutex_);
      id = relay.next_connection_++;
      auto& slot = relay.connections_[sandbox_id];
      replaced = std::move(slot);
      slot = std::make_shared<CloudRelay::Connection>(CloudRelay::Connection{sandbox_id, std::move(tx), abort, id});
    }
    // the connection it replaces stops reading: two readers would hand on
    // the same sandbox's output twice, and the old one's end would announce
    // a stop while the new one runs
    if (replaced) replaced->reader_abort.cancel();
    auto executor = ws->get_executor();
    asio::co_spawn(executor, writer(ws, std::move(rx)), asio::detached);
    asio::co_spawn(executor, reader(std::move(ws), sandbox_id, id, std::move(abort), relay.shared_from_this()),
                   asio::detached);
  }
};

RelayOptions RelayOptions::from_environment() {
  RelayOptions options;
  const auto setting = text::env_whole_number(kSendTimeoutVariable, 1, 86'400);
  if (setting.value) options.send_timeout = std::chrono::seconds(*setting.value);
  if (setting.rejected && !setting.rejected->empty()) {
    lg().warn("{}={} is not a number of seconds from 1 to 86400; using {} s", kSendTimeoutVariable, *setting.rejected,
              kDefaultSendTimeout.count());
  }
  return options;
}

std::shared_ptr<CloudRelay> CloudRelay::create(asio::io_context& io, std::shared_ptr<events::EventBus> events,
                                               RelayOptions options) {
  return std::shared_ptr<CloudRelay>(new CloudRelay(io, std::move(events), std::move(options)));
}

CloudRelay::CloudRelay(asio::io_context& io, std::shared_ptr<events::EventBus> events, RelayOptions options)
    : io_(io), events_(std::move(events)), options_(std::move(options)) {}

CloudRelay::~CloudRelay() = default;

asio::awaitable<void> CloudRelay::connect_sandbox(std::string sandbox_id, std::string relay_url) {
  const RelayUrl url = parse_relay_url(relay_url);
  Strand strand = asio::make_strand(io_);
  tcp::resolver resolver(strand);
  boost::system::error_code ec;
  const auto endpoints =
      co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw RelayError(ec.message());
  if (!url.tls) {
    auto ws = std::make_shared<websocket::Stream>(strand);
    prepare(*ws);
    // the connect has the handshake's limit too: a relay that takes the
    // connection and never answers holds no task for ever
    ws->expires_after(kOpenLimit);
    co_await ws->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw RelayError(ec.message());
    ws->socket().set_option(tcp::no_delay(true), ec);
    ws->expires_never();
    co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw RelayError(ec.message());
    RelayTasks::start(*this, std::move(ws), sandbox_id);
    co_return;
  }
  // wss: the bot's input and output do not travel in the clear; the
  // relay's certificate must verify for its host name.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  context->set_default_verify_paths(ec);
  if (options_.extra_ca_file) {
    context->load_verify_file(options_.extra_ca_file->string(), ec);
    if (ec) throw RelayError(fmt::format("TLS error: {}", ec.message()));
  }
  // the stream keeps the context alive
  auto ws = std::make_shared<websocket::Stream>(strand, context);
  prepare(*ws);
  if (!ws->tls_host_name(url.host)) throw RelayError("TLS error: cannot set the server name");
  // the connect and the TLS handshake have the WebSocket handshake's limit
  ws->expires_after(kOpenLimit);
  co_await ws->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw RelayError(ec.message());
  ws->socket().set_option(tcp::no_delay(true), ec);
  co_await ws->async_tls_handshake(false, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw RelayError(fmt::format("TLS error: {}", ec.message()));
  ws->expires_never();
  co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw RelayError(ec.message());
  RelayTasks::start(*this, std::move(ws), sandbox_id);
}

asio::awaitable<void> CloudRelay::send_to_sandbox(std::string sandbox_id, std::string message) {
  std::optional<runtime::BoundedSender<std::string>> outgoing;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(sandbox_id);
    if (it == connections_.end()) throw RelayError(fmt::format("No relay connection for sandbox {}", sandbox_id));
    outgoing.emplace(it->second->outgoing);
  }
  // Waits for room without the lock, and not for ever: a peer that stopped
  // reading holds up only its own sends.
  runtime::CancellationToken expired;
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.send_timeout);
  timer.async_wait([expired](boost::system::error_code ec) {
    if (!ec) expired.cancel();
  });
  auto sent = co_await runtime::until_cancelled(outgoing->send(std::move(message)), expired);
  timer.cancel();
  if (!sent) throw RelayError("Failed to send to relay: timed out");
  if (sent->status != runtime::SendStatus::sent) throw RelayError("Failed to send to relay: channel closed");
}

void CloudRelay::disconnect_sandbox(const std::string& sandbox_id) {
  std::shared_ptr<Connection> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(sandbox_id);
    if (it == connections_.end()) return;
    removed = std::move(it->second);
    connections_.erase(it);
  }
  removed->reader_abort.cancel();
}

bool CloudRelay::has_connection(const std::string& sandbox_id) const {
  std::lock_guard lock(mutex_);
  return connections_.contains(sandbox_id);
}

}  // namespace corvanta::daemon::cloud_relay
