/*
 * Settings come from the environment and are read again at each call, with nothing cached.
 * make_client fixes the connection limit and the redirect rule, and post uses that client for one
 * exchange, turning the client's errors into ExecutorError. An HTTP error status is no exception
 * here: it comes back in the Reply, for is_success to judge and status_error to word. member and
 * count then read numbers from a parsed answer without throwing on missing parts.
 */
#include "agent/executors/api_call.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "corvanta/agent/executors/executor.h"
#include "corvanta/http/async.h"
#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::api {
namespace {

// The byte offsets at which the characters of a UTF-8 text begin.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx. For "é" (C3 A9), C3 masks to C0 and is a start,
    // while A9 masks to 80 and is skipped.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::uint64_t number_setting(std::string_view variable, std::uint64_t fallback) {
  const auto text = text::utf8_env(std::string(variable).c_str());
  if (!text || text->empty()) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole text must be a positive number: "30s" stops before its end, "-5" does not parse, an
  // overflowing value sets ec, and 0 is refused too, so a limit can't be set to zero.
  if (ec != std::errc{} || end != text->data() + text->size() || n == 0) return fallback;
  return n;
}

}  // namespace

std::string text_setting(std::string_view variable, std::string_view fallback) {
  auto value = text::utf8_env(std::string(variable).c_str());
  if (!value || value->empty()) return std::string(fallback);
  return std::move(*value);
}

std::string origin_setting(std::string_view variable, std::string_view public_origin) {
  const auto value = text::utf8_env(std::string(variable).c_str());
  if (!value || value->empty()) return std::string(public_origin);
  if (!http::is_origin(*value)) throw ExecutorError(fmt::format("Invalid {}: {} is not an origin", variable, *value));
  std::string origin = *value;
  // Callers append a path that begins with "/", so a trailing slash here would give "//" in the
  // URL.
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::string mask_key(std::string_view key) {
  const auto starts = char_starts(key);
  // With 16 ASCII characters, starts[4] is 4 and starts[12] is 12, so "abcdefghijklmnop" becomes
  // "abcd...mnop". The length counts characters, not bytes.
  if (starts.size() < 16) return "...";
  const std::size_t head_end = starts[4];
  const std::size_t tail_begin = starts[starts.size() - 4];
  return fmt::format("{}...{}", key.substr(0, head_end), key.substr(tail_begin));
}

bool has_control_char(std::string_view value) {
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // pass for a control character.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

CallLimits call_limits() {
  CallLimits limits;
  limits.connect = std::chrono::seconds(number_setting("CORVANTA_API_CONNECT_TIMEOUT_SECS", 30));
  limits.max_body_bytes = number_setting("CORVANTA_API_MAX_BODY_BYTES", limits.max_body_bytes);
  return limits;
}

http::Client make_client() {
  http::Settings settings;
  settings.follow_redirects = false;
  settings.timeouts.connect = call_limits().connect;
  return http::Client(std::move(settings));
}

boost::asio::awaitable<Reply> post(const http::Client& client, std::string url, http::Headers headers, std::string body,
                                   std::uint64_t timeout_secs, runtime::CancellationToken cancel, std::string what) {
  // The text arguments are taken by value because the coroutine outlives the calling expression.
  // `client` is a reference and the body starts only when awaited, so it must still exist then.
  http::Request request = client.post(std::move(url));
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.settings.timeouts.total = std::chrono::seconds(timeout_secs);
  // Kept in a local so that the error text below names the same limit the request was given, even
  // if the variable changes meanwhile.
  const std::uint64_t limit = call_limits().max_body_bytes;
  request.settings.max_body_bytes = limit;
  // on the runtime: no thread waits for the model's answer
  std::optional<http::Response> response;
  std::optional<http::Error> failure;
  try {
    response = co_await http::send_async(std::move(request), cancel.stop_token());
  } catch (const http::Error& e) {
    failure = e;
  }
  if (failure) {
    // Tested first, so once the token has fired a failure of another kind is also reported as
    // cancelled.
    if (failure->kind() == http::ErrorKind::cancelled || cancel.is_cancelled()) {
      throw ExecutorError(fmt::format("{} request failed: cancelled", what), ExecutorError::Reason::cancelled);
    }
    if (failure->kind() == http::ErrorKind::too_large) {
      throw ExecutorError(fmt::format("{} request failed: response larger than {} bytes", what, limit));
    }
    throw ExecutorError(fmt::format("{} request failed: {}", what, failure->what()));
  }
  co_return Reply{response->status, std::move(response->body)};
}

std::string status_error(std::string_view what, long status, std::string_view body) {
  return fmt::format("{} error ({}): {}", what, http::status_text(status), text::cut_outside_text(body));
}

// Since redirects are not followed, a 302 arrives here as a final answer and counts as a failure.
bool is_success(long status) { return status >= 200 && status <= 299; }

const json::Value* member(const json::Value* v, std::string_view name) {
  // Accepting null lets lookups be nested, and count takes the null result as well.
  return v != nullptr && v->is_object() ? v->find_last(name) : nullptr;
}

std::optional<std::uint64_t> count(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_u64()) return v->as_u64();
  // A parsed integer may be held as signed: 12 still counts, while -1 gives nullopt.
  if (v->is_i64() && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace corvanta::agent::executors::api
