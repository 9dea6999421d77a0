#include "health/page_routes.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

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

HttpResponse error_page(std::string_view message) {
  return {502,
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

HttpResponse handle_oauth_callback(const HttpRequest& req, HealthState& state) {
  const auto q = req.target.find('?');
  std::string params = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  // the parameters carry the sign-in result: only their size is logged
  lg().info("OAuth callback received ({} bytes of parameters)", params.size());
  if (params.empty()) params = "callback_received";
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
  auto url = query_param(req.target, "url");
  if (!url) return error_answer(400, "Missing url parameter");
  corvanta::http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(5);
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
  auto url = query_param(req.target, "url");
  if (!url) return error_answer(400, "Missing url parameter");
  const auto base = base_address(*url);
  corvanta::http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(30);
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
