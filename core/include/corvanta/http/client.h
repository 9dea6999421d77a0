#pragma once
// The one outgoing HTTP client (HTTP/1.1 and HTTP/2 over libcurl).
//
// Calls block the calling thread until the exchange ends: run them on the
// blocking pool, never on an io thread.
//
// Errors: a request that cannot be completed (bad URL, a scheme other than
// http/https, an invalid header, connection refused, DNS, TLS, time limit,
// cancellation, too many redirects) throws `http::Error`, whose what() is the
// transport's own message (for example "Failed to connect to 127.0.0.1 port
// 9 after 0 ms: Couldn't connect to server") and whose kind() says which of
// these it was. An answer from the server is never an error, whatever its
// status: look at `Response::status`.
//
// Proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy,
// ALL_PROXY/all_proxy and NO_PROXY/no_proxy (the upper-case name wins when
// both are set), chosen by the scheme of the request's URL, unless the
// request's settings name one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::http {

// Header lines in the order given or received; repeated names are kept and
// names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit Headers(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every line of that name with one line.
  void set(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Time limits; zero means no limit.
struct Timeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds total{0};
  // The transfer fails when it moves fewer than low_speed_bytes per second
  // during low_speed_time.
  std::chrono::seconds low_speed_time{0};
  long low_speed_bytes = 1;
};

// Sends connections for host:port to address instead of looking the host up.
struct HostOverride {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
};

// The most that a whole answer (send) may hold unless the caller names
// another bound: the setting CORVANTA_HTTP_MAX_BODY_BYTES when it is a
// positive whole number, else 4 MiB. A caller that needs more names it for
// its reason; a download streams to a file and keeps its own count.
std::size_t default_max_body_bytes();

// What a client applies to every request it makes.
struct Settings {
  Timeouts timeouts;
  bool follow_redirects = false;
  int max_redirects = 10;
  std::vector<HostOverride> host_overrides;
  bool verify_tls = true;
  // Sends the URL's path as given: "/./" and "/../" are not squashed, for
  // requests whose path carries a name (a file path as a document id).
  bool path_as_is = false;
  std::string user_agent = "corvanta";
  // When set, this proxy ("" for none) instead of the environment's choice.
  std::optional<std::string> proxy;
  // A whole answer (send) longer than this fails with ErrorKind::too_large
  // as soon as more arrived (an announced longer length fails at once),
  // instead of growing without end. A streamed answer's sink keeps its own
  // count.
  std::size_t max_body_bytes = default_max_body_bytes();
  // Redirects may lead to https addresses only (a download that must not
  // be turned to plain http on the way).
  bool https_redirects_only = false;
};

// The first of two environment variables that is set and not empty: proxy
// variables are read this way, upper case first.
std::optional<std::string> env_either(const char* upper, const char* lower);

enum class ErrorKind {
  invalid_request,  // malformed URL, scheme other than http/https, bad header
  resolve,          // the host (or proxy) name could not be looked up
  connect,          // connection refused or unreachable
  timeout,          // a time limit passed
  tls,              // handshake or certificate failure
  too_many_redirects,
  too_large,  // the answer's body passed Settings::max_body_bytes
  cancelled,  // the stop token was triggered
  transfer,   // anything else that broke the exchange
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

struct Response {
  long status = 0;
  Headers headers;   // of the final response, after any redirects
  std::string body;  // empty for a streamed request: the chunks went to the sink
  std::string url;   // the URL that gave this response
};

// Receives the body chunk by chunk as it arrives. It runs on the calling
// thread while the transfer waits: a sink that blocks holds the transfer
// back (the socket is not read meanwhile, so the sender is slowed down by
// TCP flow control). Returning false ends the transfer early without error.
using ChunkSink = std::function<bool(std::string_view chunk)>;
// Called once with the final status and headers before the first chunk (or
// at the end when the body is empty).
using HeadSink = std::function<void(const Response& head)>;

// A request body read while it is sent, for one too large to hold (an
// upload from files): `length` bytes in all, announced as Content-Length.
// `read` fills up to `size` bytes of `buffer` with the next bytes and says
// how many; it runs on the transfer's thread, and may throw to end the
// transfer (the exception reaches the caller). A redirect that must send
// the body again fails: the body is read once.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::size_t(char* buffer, std::size_t size)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Settings settings;
  // When set, the body is read from it and `body` is not sent.
  std::optional<BodySource> body_source;

  Request& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  // Sets the body and the content-type "application/json".
  Request& json(std::string text);
  // Sets a streamed body and the content-type "application/json".
  Request& json(BodySource source);
  Request& timeout(std::chrono::milliseconds total) {
    settings.timeouts.total = total;
    return *this;
  }

  // Sends the request and reads the whole answer.
  Response send(std::stop_token stop = {}) const;
  // Sends the request and hands the body to on_chunk as it arrives; the
  // result carries status and headers, not the body. A triggered stop token
  // ends the transfer at once with ErrorKind::cancelled.
  Response stream(const ChunkSink& on_chunk, std::stop_token stop = {}, const HeadSink& on_head = {}) const;
};

// Makes requests that carry its settings.
class Client {
 public:
  explicit Client(Settings settings = {}) : settings_(std::move(settings)) {}

  Request request(std::string method, std::string url) const {
    return Request{std::move(method), std::move(url), {}, {}, settings_, std::nullopt};
  }
  Request get(std::string url) const { return request("GET", std::move(url)); }
  Request post(std::string url) const { return request("POST", std::move(url)); }
  Request put(std::string url) const { return request("PUT", std::move(url)); }
  Request patch(std::string url) const { return request("PATCH", std::move(url)); }
  Request del(std::string url) const { return request("DELETE", std::move(url)); }

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace corvanta::http
