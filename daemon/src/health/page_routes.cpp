#include "health/page_routes.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "corvanta/http/client.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/markup.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::health {
namespace {

spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::health"); }

constexpr std::string_view kSignedInPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Signed in</title>
<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#18181b;color:#fafafa;font-family:system-ui,sans-serif}
.card{background:#27272a;border-radius:12px;padding:2rem 3rem;text-align:center}</style></head>
<body><div class="card"><h1>&#10003; Signed in to Corvanta</h1><p>You can close this tab and return to the app.</p></div></body></html>
)";

// Reports the framed page's console output (and uncaught errors) to the
// parent window, once per page.
constexpr std::string_view kConsoleCapture =
    R"JS((function(){if(window.__cvConsole)return;window.__cvConsole=true;)JS"
    R"JS(var post=function(level,message){try{window.parent.postMessage({type:"cv_console",level:level,message:message,ts:Date.now()},"*")}catch(e){}};)JS"
    R"JS(var text=function(a){if(a!==null&&typeof a==="object"){try{return JSON.stringify(a)}catch(e){return String(a)}}return String(a)};)JS"
    R"JS(["log","warn","error","info","debug"].forEach(function(level){var orig=console[level];)JS"
    R"JS(console[level]=function(){var args=Array.prototype.slice.call(arguments);post(level,args.map(text).join(" "));)JS"
    R"JS(return orig.apply(console,args)}});)JS"
    R"JS(window.addEventListener("error",function(e){var m=(e.error&&e.error.message)||e.message;)JS"
    R"JS(post("error","Uncaught: "+m+(e.filename?" ("+e.filename+":"+e.lineno+")":""))});)JS"
    R"JS(window.addEventListener("unhandledrejection",function(e){var r=e.reason;)JS"
    R"JS(post("error","Unhandled rejection: "+((r&&r.message)||String(r)))})})();)JS";

HttpResponse text_answer(int status, std::string body) { return {status, "text/plain", {}, std::move(body)}; }

HttpResponse error_answer(int status, std::string_view text) {
  std::string body;
  json::Writer(body).begin_object().field("error", text).end_object();
  return {status, "application/json", {}, std::move(body)};
}

HttpResponse error_page(std::string_view message, int status = 502) {
  return {status,
          "text/html; charset=utf-8",
          {},
          fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>body{{margin:0;min-height:100vh;"
                      "display:flex;align-items:center;justify-content:center;background:#18181b;color:#fafafa;"
                      "font-family:system-ui,sans-serif}}.box{{background:#27272a;border-radius:12px;padding:2rem;"
                      "max-width:40rem}}pre{{white-space:pre-wrap}}</style></head>\n<body><div class=\"box\">"
                      "<h2>\u26a0 Preview unavailable</h2><pre>{}</pre></div></body></html>\n",
                      text::markup_escaped(message))};
}

void set_slot(HealthState& state, std::string text) {
  std::lock_guard lock(state.sign_in_mutex);
  state.sign_in_slot = std::move(text);
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> visible(const corvanta::http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

// Local dev servers are reached on 127.0.0.1: "localhost" may resolve to
// ::1 first, where they seldom listen.
std::string fetch_target(std::string url) {
  for (std::string_view from : {"://localhost:", "://localhost/"}) {
    const std::string to = from == "://localhost:" ? "://127.0.0.1:" : "://127.0.0.1/";
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  }
  return url;
}

// Whether `host` (a URL's or a Host header's host, without port) names this
// machine's loopback interface: "localhost", 127.0.0.0/8 or [::1].
bool loopback_host(std::string_view host) {
  if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost",
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
    return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    auto v6 = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    return v6 && v6->is_loopback();
  }
  auto v4 = boost::urls::parse_ipv4_address(host);
  return v4 && v4->is_loopback();
}

// "host[:port]" split at the port's colon (a bracketed IPv6 host keeps its
// brackets); nullopt when the port is not a number.
struct Authority {
  std::string_view host;
  std::optional<std::uint16_t> port;
};
std::optional<Authority> split_authority(std::string_view authority) {
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
    return Authority{authority, std::nullopt};
  const std::string_view digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long n = std::stoul(std::string(digits));
  if (n > 65535) return std::nullopt;
  return Authority{authority.substr(0, colon), static_cast<std::uint16_t>(n)};
}

// Whether the fetch target is an http or https address of this machine's
// loopback interface. The authority is read as curl reads it (up to the
// first "/", "?" or "#"); one with user information, or with any character
// a plain host and port do not use, is refused rather than guessed at.
bool loopback_address(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
      std::string_view::npos)
    return false;
  auto split = split_authority(authority);
  return split && loopback_host(split->host);
}

// The preview answers only a request addressed to this server by a loopback
// name: a page of elsewhere whose name was made to resolve to 127.0.0.1
// sends its own name in Host.
std::optional<HttpResponse> refused_host(const HttpRequest& req) {
  auto host = req.header("host");
  auto split = host ? split_authority(*host) : std::nullopt;
  if (split && split->port == req.local_port && req.local_port != 0 && loopback_host(split->host)) return std::nullopt;
  return error_answer(
      403, fmt::format("Preview answers only requests for localhost, 127.0.0.1 or [::1] on port {}", req.local_port));
}

constexpr std::string_view kOnlyLoopback = "Preview shows only pages of this machine (localhost, 127.0.0.1 or [::1])";

// The base for the page's relative links, made of the parsed scheme and
// authority only (neither can hold a quote or an angle bracket). An address
// that does not parse gets none: curl fetches some of those as they stand,
// and their text would end the attribute.
std::optional<std::string> base_address(const std::string& requested) {
  auto parsed = boost::urls::parse_absolute_uri(requested);
  if (!parsed) return std::nullopt;
  if (!parsed->has_authority()) return fmt::format("{}:/", std::string_view(parsed->scheme()));
  return fmt::format("{}://{}/", std::string_view(parsed->scheme()), std::string_view(parsed->encoded_authority()));
}

// A framed page is one document, not a download: more than this is refused.
constexpr std::size_t kMaxPreviewBytes = 32u << 20;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return corvanta::text::utf8_lossy(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool from_this_server(const HttpRequest& req) {
  const auto origin = req.header("origin");
  if (!origin || !origin->starts_with("http://")) return false;
  auto split = split_authority(std::string_view(*origin).substr(7));
  return split && split->port == req.local_port && req.local_port != 0 && loopback_host(split->host);
}

HttpResponse handle_oauth_callback(const HttpRequest& req, HealthState& state) {
  // a browser that follows the sign-in's redirect loads a document and sends
  // no foreign Origin; a page elsewhere could post here, or load the address
  // as an image or a frame, with a result of its own choosing
  const auto origin = req.header("origin");
  const auto dest = req.header("sec-fetch-dest");
  if ((origin && !from_this_server(req)) || (dest && *dest != "document")) {
    lg().warn("Refused a sign-in callback that a page sent by itself");
    return error_answer(403, "Sign-in results come only from the browser's own sign-in");
  }
  const auto q = req.target.find('?');
  std::string params = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  // the parameters carry the sign-in result: only their size is logged
  lg().info("OAuth callback received ({} bytes of parameters)", params.size());
  if (params.empty()) params = "callback_received";
  // an account sign-in that this daemon started hands its token over here;
  // the slot then says so without holding the token
  const auto token = query_param(req.target, "token");
  const auto sign_in_state = query_param(req.target, "state");
  if (token && !token->empty() && sign_in_state && state.daemon && state.daemon->take_account_token) {
    if (state.daemon->take_account_token(*sign_in_state, *token)) {
      lg().info("Account sign-in taken from the callback");
      params = "account_signed_in";
    } else {
      lg().warn("Refused an account token whose sign-in state is not this daemon's");
    }
  }
  set_slot(state, std::move(params));
  return {200, "text/html; charset=utf-8", {}, std::string(kSignedInPage)};
}

HttpResponse handle_oauth_relay(const HttpRequest& req, HealthState& state) {
  if (req.body_too_large) return error_answer(413, "Request body exceeds 1 MiB limit");
  std::string text(corvanta::text::trim_unicode_whitespace(corvanta::text::utf8_lossy(req.body)));
  if (text.empty()) text = "callback_received";
  lg().info("OAuth relay received ({} bytes)", text.size());
  set_slot(state, std::move(text));
  return text_answer(200, "ok");
}

HttpResponse handle_oauth_status(const HttpRequest&, HealthState& state) {
  std::lock_guard lock(state.sign_in_mutex);
  return text_answer(200, state.sign_in_slot.value_or(""));
}

HttpResponse handle_oauth_clear(const HttpRequest&, HealthState& state) {
  std::lock_guard lock(state.sign_in_mutex);
  state.sign_in_slot.reset();
  return text_answer(200, "cleared");
}

HttpResponse handle_preview_check(const HttpRequest& req, HealthState&) {
  if (auto refused = refused_host(req)) return *refused;
  auto url = query_param(req.target, "url");
  if (!url) return error_answer(400, "Missing url parameter");
  if (!loopback_address(fetch_target(*url))) return error_answer(400, kOnlyLoopback);
  corvanta::http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(5);
  settings.proxy = "";  // this machine's own servers, never a proxy's
  const corvanta::http::Client client(settings);
  std::string body;
  json::Writer w(body);
  try {
    const auto r = client.request("HEAD", fetch_target(*url)).send();
    const auto csp = visible(r.headers, "content-security-policy");
    const auto xfo = visible(r.headers, "x-frame-options");
    w.begin_object()
        .field("has_frame_ancestors", csp && csp->find("frame-ancestors") != std::string::npos)
        .field("reachable", true)
        .field("status", static_cast<std::int64_t>(r.status))
        .field("x_frame_options", xfo)
        .end_object();
  } catch (const corvanta::http::Error& e) {
    w.begin_object().field("error", e.what()).field("reachable", false).end_object();
  }
  return {200, "application/json", {}, std::move(body)};
}

HttpResponse handle_preview_proxy(const HttpRequest& req, HealthState&) {
  if (auto refused = refused_host(req)) return *refused;
  auto url = query_param(req.target, "url");
  if (!url) return error_answer(400, "Missing url parameter");
  if (!loopback_address(fetch_target(*url))) return error_page(fmt::format("{}, not {}", kOnlyLoopback, *url), 400);
  const auto base = base_address(*url);
  corvanta::http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(30);
  settings.proxy = "";
  settings.max_body_bytes = kMaxPreviewBytes;
  const corvanta::http::Client client(settings);
  corvanta::http::Response r;
  try {
    r = client.get(fetch_target(*url)).send();
  } catch (const corvanta::http::Error& e) {
    if (e.kind() == corvanta::http::ErrorKind::too_large)
      return error_page(fmt::format("The page at {} is larger than {} MiB", *url, kMaxPreviewBytes >> 20));
    return error_page(fmt::format("Cannot connect to {}\n\n{}", *url, e.what()));
  }
  const std::string type = visible(r.headers, "content-type").value_or("text/html");
  if (type.find("text/html") == std::string::npos) return {200, type, {}, std::move(r.body)};
  std::string page = corvanta::text::utf8_lossy(r.body);
  const std::string injection =
      fmt::format("{}<script>{}</script>", base ? fmt::format("<base href=\"{}\">", *base) : "", kConsoleCapture);
  auto at = page.find("</head>");
  if (at == std::string::npos) at = page.find("<body");
  page.insert(at == std::string::npos ? 0 : at, injection);
  return {200, "text/html; charset=utf-8", {}, std::move(page)};
}

}  // namespace corvanta::daemon::health
