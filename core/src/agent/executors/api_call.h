#pragma once
// What the provider-API executors share: their settings (origins, key pages,
// limits), key masking, header checks and one POST that waits on the runtime
// (no thread held while the answer comes), ends at once when the caller's
// token fires, follows no redirect and reads at most the body limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvanta/http/client.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::agent::executors::api {

// A setting read from the environment: its value when set, valid UTF-8 and
// not empty, else `fallback`.
std::string text_setting(std::string_view variable, std::string_view fallback);

// The origin (scheme, host, port) of an engine: the variable's value when set
// and not empty, else the public origin. Throws ExecutorError
// "Invalid {VAR}: {value} is not an origin" for a value that is not an http
// or https origin (it has a path, query, fragment or user part).
std::string origin_setting(std::string_view variable, std::string_view public_origin);

// The key as availability texts show it: the first four characters, "...",
// the last four; "..." alone for a key shorter than 16 characters, so that at
// least half of it stays hidden. Cuts fall on character boundaries.
std::string mask_key(std::string_view key);

// Whether a header value holds a control character (a byte below 0x20 other
// than tab, or 0x7F); such a value is never sent.
bool has_control_char(std::string_view value);

// The limits of every provider call.
struct CallLimits {
  std::chrono::seconds connect{30};            // CORVANTA_API_CONNECT_TIMEOUT_SECS
  std::uint64_t max_body_bytes = 64ull << 20;  // CORVANTA_API_MAX_BODY_BYTES
};
CallLimits call_limits();

// One client per executor: no redirects (a custom key header must never
// travel to another host), the connection limit of call_limits().
http::Client make_client();

struct Reply {
  long status = 0;
  std::string body;
};

// POSTs `body` to `url` with `headers` and the whole-exchange limit, through
// the asynchronous client. A transfer that cannot complete throws ExecutorError
// "{what} request failed: {reason}" ("cancelled" with the cancelled reason
// when the token fired; "response larger than N bytes" past the body limit).
boost::asio::awaitable<Reply> post(const http::Client& client, std::string url, http::Headers headers, std::string body,
                                   std::uint64_t timeout_secs, runtime::CancellationToken cancel, std::string what);

// "{what} error ({status text}): {body}", the body cut to 64 KiB at a
// character boundary.
std::string status_error(std::string_view what, long status, std::string_view body);

bool is_success(long status);

// Reading an answer as a free JSON value: the member `name` of an object (of
// a repeated key the last, as a free value keeps it), else nullptr; and a
// count that is a non-negative integer, else nullopt.
const json::Value* member(const json::Value* v, std::string_view name);
std::optional<std::uint64_t> count(const json::Value* v);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace corvanta::agent::executors::api
