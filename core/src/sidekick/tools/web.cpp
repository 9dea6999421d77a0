// web_fetch: one page as text. The tool follows redirects itself so that
// every target is checked: http and https only, no link-local address (the
// cloud metadata services live there), and the connection goes to the
// address that was checked.

#include "corvanta/sidekick/tools/web.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <unicode/unistr.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <stop_token>
#include <cstdlib>

#include <fmt/format.h>

#include "corvanta/http/body_stream.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace asio = boost::asio;

namespace web {

namespace {

// The code points with Unicode's White_Space property. The no-break space U+00A0 counts, so
// html_to_text folds it like a plain space; the zero-width space U+200B lies just past the U+2000
// to U+200A range and is kept as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // Bytes are taken as unsigned char because std::tolower is undefined for negative values. The
  // result has as many bytes as the input, which charset_of relies on.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // The search runs on the lowered copy, the value is cut from content_type itself: offsets agree
  // in both, and the name keeps the case it was sent in. From `text/html; Charset="ISO-8859-1"`
  // comes `ISO-8859-1`.
  const std::string lower = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t i = at + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && lower[i] == ' ') ++i;
      std::string_view rest = std::string_view(content_type).substr(i);
      if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        // With no closing quote, find gives npos and the rest of the header is taken.
        return std::string(rest.substr(0, rest.find('"')));
      }
      return std::string(rest.substr(0, rest.find_first_of("; \t")));
    }
    // "charset" without an equals sign after it is no parameter. The search goes on from i, at
    // least seven bytes further, so the loop always ends.
    at = i;
  }
  return {};
}

}  // namespace

// Drops tags and folds each run of tags and white space into one space, in one pass over the code
// points. `<p>Hi</p>  <b>x</b>` gives " Hi x " in the loop and "Hi x" after the final trim. Only
// the tags themselves go: text between a script or style tag and its end tag stays.
std::string html_to_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool in_tag = false;
  bool after_space = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(body, i);
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      // The end of a tag counts as white space, so words parted only by markup, as in `a<br>b`, do
      // not run together.
      if (!after_space) out += ' ';
      after_space = true;
      in_tag = false;
    } else if (in_tag) {
      // dropped
    } else if (is_white_space(c)) {
      if (!after_space) out += ' ';
      after_space = true;
    } else {
      // The character's own bytes are copied, from start to where next_code_point left i, so
      // nothing is encoded anew.
      out.append(body.substr(start, i - start));
      after_space = false;
    }
  }
  return std::string(text::trim_unicode_whitespace(out));
}

// Turns the body into UTF-8 for html_to_text, going by the charset the Content-Type names. No
// charset, or one ICU does not know, is read as UTF-8 by utf8_lossy.
std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  const std::string lower = lower_ascii(charset);
  if (charset.empty() || lower == "utf-8" || lower == "utf8") return text::utf8_lossy(body);
  UErrorCode status = U_ZERO_ERROR;
  // Opened only to learn whether ICU knows the name, and closed at once: the UnicodeString
  // constructor below takes the charset name but has no status to report a failure through.
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return text::utf8_lossy(body);
  ucnv_close(conv);
  const icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::size_t max_fetch_bytes() {
  if (const char* v = std::getenv("CORVANTA_WEB_FETCH_MAX_BYTES")) {
    std::size_t n = 0;
    const std::string_view s(v);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole value must be a decimal number above zero. "5MB" stops the parse at the M, and a
    // number too large for size_t sets ec; both fall back to the 10 MiB default.
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) return n;
  }
  return 10 * 1024 * 1024;
}

// Judges one numeric address, not a host name: text that does not parse as an address answers
// false. Names must therefore be resolved first, as check_target does.
bool is_refused_address(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    const auto bytes = addr.to_v4().to_bytes();
    if (bytes[0] == 169 && bytes[1] == 254) return true;
    // Alibaba Cloud's metadata service
    return bytes == asio::ip::address_v4::bytes_type{100, 100, 100, 200};
  }
  const auto v6 = addr.to_v6();
  if (v6.is_link_local()) return true;
  // Amazon's metadata service over IPv6
  return v6 == asio::ip::make_address_v6("fd00:ec2::254");
}

}  // namespace web

namespace arms {

namespace {

constexpr int kMaxRedirects = 5;

// One hop's checked destination. host is spelled as in the URL and address is the numeric one,
// bracketed for IPv6; web_fetch hands the three fields to the client as a host override.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
};

using Clock = std::chrono::steady_clock;

// The host's addresses. The lookup runs on Asio's resolver thread, where a
// getaddrinfo() in progress cannot be called back: the answer is awaited
// only until the deadline or the run's stop, and a lookup given up on ends
// later on its own, owning all it uses. Throws ToolError.
asio::awaitable<asio::ip::tcp::resolver::results_type> resolve_host(const std::string& host, std::uint16_t port,
                                                                    Clock::time_point deadline,
                                                                    const std::stop_token& stop,
                                                                    const std::string& shown) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
    asio::ip::tcp::resolver resolver;
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type results;
    runtime::CancellationToken done;
  };
  // a run already stopped starts no lookup
  if (stop.stop_requested()) throw ToolError(fmt::format("Failed to fetch '{}': request cancelled", shown));
  const auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  // Two tokens with different roles: done says the lookup answered, give_up says waiting is over,
  // by the run's stop or by the timer. Whichever comes first ends the wait.
  runtime::CancellationToken give_up;
  std::stop_callback on_stop(stop, [give_up] { give_up.cancel(); });
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([give_up](const boost::system::error_code& ec) {
    // A cancelled timer calls back with an error, so only a real expiry gives up.
    if (!ec) give_up.cancel();
  });
  // The handler holds its own reference to lookup, so the resolver and the result fields outlive
  // this coroutine when it stops waiting.
  lookup->resolver.async_resolve(
      host, std::to_string(port),
      [lookup](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        lookup->ec = ec;
        lookup->results = std::move(results);
        // The result is stored before the signal, since the waiting coroutine reads ec and results
        // once done fires.
        lookup->done.cancel();
      });
  auto finished = lookup->done.cancelled();
  const bool answered = co_await runtime::until_cancelled(std::move(finished), give_up);
  timer.cancel();
  if (!answered) {
    lookup->resolver.cancel();
    // give_up does not tell its cause, so the stop is asked about first; what remains is the
    // deadline.
    if (stop.stop_requested()) throw ToolError(fmt::format("Failed to fetch '{}': request cancelled", shown));
    throw ToolError(fmt::format("Failed to fetch '{}': could not resolve host {}: timed out", shown, host));
  }
  if (lookup->ec)
    throw ToolError(
        fmt::format("Failed to fetch '{}': could not resolve host {}: {}", shown, host, lookup->ec.message()));
  co_return std::move(lookup->results);
}

// The URL's host checked and resolved to the address the connection will
// use. Throws ToolError for what may not be fetched.
asio::awaitable<Target> check_target(const std::string& url, const std::string& shown, Clock::time_point deadline,
                                     const std::stop_token& stop) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ToolError(fmt::format("Failed to fetch '{}': malformed URL", shown));
  const std::string scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https")
    throw ToolError(fmt::format("Failed to fetch '{}': only http and https URLs are fetched", shown));
  Target t;
  t.port = parsed->has_port() ? parsed->port_number() : (scheme == "https" ? 443 : 80);
  std::string host = parsed->host_address();
  // The resolver takes an IPv6 literal without brackets, while t.host keeps the URL's spelling.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  t.host = parsed->encoded_host();
  if (host.empty()) throw ToolError(fmt::format("Failed to fetch '{}': malformed URL", shown));
  const auto results = co_await resolve_host(host, t.port, deadline, stop, shown);
  // Every address is checked though only the first is used: one refused address among several
  // refuses the host.
  for (const auto& entry : results) {
    const auto ip = entry.endpoint().address();
    const std::string address = ip.to_string();
    if (web::is_refused_address(address))
      throw ToolError(fmt::format("Failed to fetch '{}': address {} is not fetched (link-local)", shown, address));
    // the connection goes to this address, not to what a second lookup says
    if (t.address.empty()) t.address = ip.is_v6() ? "[" + address + "]" : address;
  }
  if (t.address.empty()) throw ToolError(fmt::format("Failed to fetch '{}': could not resolve host {}", shown, host));
  co_return t;
}

}  // namespace

// Each turn of the loop checks one URL, requests it, and either moves current to the redirect's
// target or answers with the page's text. Messages name the URL the model gave, whichever hop
// failed.
Awaitable web_fetch(const ToolContext& ctx, const json::Value& args) {
  const std::string url = required_text_arg(args, "url");
  const std::uint64_t max_length = count_arg(args, "max_length").value_or(10'000);
  const std::size_t max_bytes = web::max_fetch_bytes();

  // one limit for the whole fetch: every redirect's lookup and request count
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const Target target = co_await check_target(current, url, deadline, ctx.stop);
    http::Settings settings;
    // The time left is rounded up and held to at least 1 ms, so a deadline already passed never
    // yields a zero or negative limit.
    settings.timeouts.total =
        std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    settings.user_agent = "CorvantaSidekick/0.1";
    settings.follow_redirects = false;
    settings.host_overrides.push_back({target.host, target.port, target.address});
    // A client is built for each hop, because its settings carry that hop's address and remaining
    // time.
    http::Client client(settings);
    runtime::CancellationToken cancel;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    on_stop.emplace(ctx.stop, std::function<void()>([cancel] { cancel.cancel(); }));
    auto stream = http::open_stream(client.get(current), cancel);
    http::Response head;
    try {
      head = co_await stream.head();
    } catch (const http::Error& e) {
      throw ToolError(fmt::format("Failed to fetch '{}': {}", url, e.what()));
    }
    const bool redirect =
        head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 || head.status == 308;
    const auto location = head.headers.get("location");
    if (redirect && location) {
      // Five redirects are followed, so at most six requests are made; a sixth redirect is an
      // error.
      if (redirects == kMaxRedirects)
        throw ToolError(fmt::format("Failed to fetch '{}': more than {} redirects", url, kMaxRedirects));
      auto base = boost::urls::parse_uri(current);
      auto ref = boost::urls::parse_uri_reference(*location);
      boost::urls::url next;
      if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
        throw ToolError(fmt::format("Failed to fetch '{}': bad redirect location '{}'", url, *location));
      current = std::string(next.buffer());
      continue;
    }
    // A redirect status without a Location header also ends here, as an HTTP error.
    if (head.status < 200 || head.status > 299)
      throw ToolError(fmt::format("HTTP {} for '{}'", http::status_text(head.status), url));

    std::string body;
    try {
      while (auto chunk = co_await stream.next()) {
        body += *chunk;
        // past the bound the download stops; what came is kept
        if (body.size() >= max_bytes) {
          body.resize(max_bytes);
          cancel.cancel();
          break;
        }
      }
    } catch (const http::Error& e) {
      throw ToolError(fmt::format("Failed to read response body: {}", e.what()));
    }
    // max_bytes bounds the raw body before decoding; max_length bounds the text left after the
    // tags are gone.
    std::string text = web::html_to_text(web::decode_body(body, head.headers.get("content-type").value_or("")));
    if (text.size() > max_length) {
      // Lengths here are in bytes, and utf8_prefix keeps the cut from splitting a character. The
      // size reported below includes this marker.
      text = fmt::format("{}...\n[truncated at {} chars]", text::utf8_prefix(text, max_length), max_length);
    }
    co_return text_output(fmt::format("Fetched {} ({} chars):\n{}", url, text.size(), text));
  }
}

}  // namespace arms
}  // namespace corvanta::sidekick::tools
