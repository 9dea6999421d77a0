// The sign-in relay and the page preview on the real daemon's health port,
// against local HTTP servers started here.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corvanta/http/client.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/protocol/account_profile.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

using corvanta::testkit::Daemon;
using corvanta::testkit::HttpRequest;
using corvanta::testkit::HttpResponse;
using corvanta::testkit::HttpServer;

struct Answer {
  long status = 0;
  std::string type;
  std::string body;
};

Answer call(const Daemon& d, const std::string& method, const std::string& target, const std::string& body = "",
            std::optional<std::string> token = std::nullopt, std::optional<std::string> host = std::nullopt) {
  auto request = corvanta::http::Client().request(method, fmt::format("http://127.0.0.1:{}{}", d.health_port(), target));
  if (token) request.header("Authorization", "Bearer " + *token);
  if (host) request.header("Host", *host);
  request.body = body;
  auto r = request.send();
  return {r.status, r.headers.get("content-type").value_or(""), r.body};
}

std::string preview(std::string_view route, std::string_view url) {
  return fmt::format("/preview/{}?url={}", route, corvanta::http::query_value(url));
}

Daemon& daemon() {
  static Daemon d;
  return d;
}

TEST(SignInSlot, CallbackRelayStatusAndClear) {
  Daemon& d = daemon();
  const std::string& token = d.token();
  struct Step {
    std::string method, target, body;
    std::optional<std::string> token;
    long status;
    std::string answer;  // body, or "<page>" for the signed-in page
  };
  const Step steps[] = {
      {"GET", "/oauth-status", "", std::nullopt, 401, R"({"error":"Unauthorized"})"},
      {"GET", "/oauth-clear", "", "wrong", 401, R"({"error":"Unauthorized"})"},
      {"GET", "/oauth-status", "", token, 200, ""},
      {"GET", "/oauth-callback", "", std::nullopt, 200, "<page>"},
      {"GET", "/oauth-status", "", token, 200, "callback_received"},
      {"GET", "/oauth-callback?code=a%20b&state=x", "", std::nullopt, 200, "<page>"},
      {"GET", "/oauth-status", "", token, 200, "code=a%20b&state=x"},
      {"GET", "/oauth-status", "", token, 200, "code=a%20b&state=x"},
      {"POST", "/oauth-relay", "  token=abc\n", token, 200, "ok"},
      {"GET", "/oauth-status", "", token, 200, "token=abc"},
      {"POST", "/oauth-relay", "", token, 200, "ok"},
      {"GET", "/oauth-status", "", token, 200, "callback_received"},
      {"POST", "/oauth-relay", std::string(1024 * 1024 + 1, 'x'), token, 413,
       R"({"error":"Request body exceeds 1 MiB limit"})"},
      {"POST", "/oauth-clear", "", token, 200, "cleared"},
      {"GET", "/oauth-status", "", token, 200, ""},
  };
  for (const auto& s : steps) {
    const Answer a = call(d, s.method, s.target, s.body, s.token);
    EXPECT_EQ(a.status, s.status) << s.method << " " << s.target;
    if (s.answer == "<page>")
      EXPECT_NE(a.body.find("Signed in to Corvanta"), std::string::npos);
    else
      EXPECT_EQ(a.body, s.answer) << s.method << " " << s.target;
  }
}

// A page elsewhere (or one whose name was made to resolve here) cannot set
// the sign-in result: the relay takes it from this server's own page or with
// the local token, the callback only as the document a browser navigates to.
TEST(SignInSlot, OnlyThisServersPageOrTheLocalTokenSetsTheResult) {
  Daemon& d = daemon();
  const std::string own = fmt::format("http://127.0.0.1:{}", d.health_port());
  struct Step {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string slot;  // what the result reads after the step
  };
  const Step steps[] = {
      {"POST", "/oauth-clear", "", {{"Authorization", "Bearer " + d.token()}}, 200, ""},
      {"POST", "/oauth-relay", "code=attacker", {{"Origin", "http://evil.example"}}, 403, ""},
      {"POST", "/oauth-relay", "code=attacker", {}, 403, ""},
      {"POST", "/oauth-relay", "code=attacker", {{"Origin", fmt::format("http://localhost:{}", d.port())}}, 403, ""},
      {"POST",
       "/oauth-relay",
       "code=attacker",
       {{"Origin", "http://rebind.attacker.example:" + std::to_string(d.health_port())}},
       403,
       ""},
      {"POST", "/oauth-relay", "code=own", {{"Origin", own}}, 200, "code=own"},
      {"POST", "/oauth-relay", "code=token", {{"Authorization", "Bearer " + d.token()}}, 200, "code=token"},
      {"POST", "/oauth-callback?code=attacker", "", {{"Origin", "http://evil.example"}}, 403, "code=token"},
      {"GET", "/oauth-callback?code=attacker", "", {{"Sec-Fetch-Dest", "image"}}, 403, "code=token"},
      {"GET", "/oauth-callback?code=attacker", "", {{"Sec-Fetch-Dest", "iframe"}}, 403, "code=token"},
      {"GET", "/oauth-callback?code=browser", "", {{"Sec-Fetch-Dest", "document"}}, 200, "code=browser"},
  };
  for (const auto& s : steps) {
    auto request =
        corvanta::http::Client().request(s.method, fmt::format("http://127.0.0.1:{}{}", d.health_port(), s.target));
    for (const auto& [name, value] : s.headers) request.header(name, value);
    request.body = s.body;
    EXPECT_EQ(request.send().status, s.status) << s.method << " " << s.target;
    EXPECT_EQ(call(d, "GET", "/oauth-status", "", d.token()).body, s.slot) << s.method << " " << s.target;
  }
}

// The account sign-in the window starts: the profile names the sign-in page
// with the relay's address and this run's state; the callback that brings a
// token with that state signs the account in (and keeps the token out of
// the slot), one with another state plants nothing.
TEST(SignInSlot, AnAccountTokenIsTakenOnlyWithThisRunsState) {
  Daemon d;
  auto ws = d.authenticated();
  int n = 0;
  const auto profile = [&] {
    const auto answer =
        std::get<corvanta::protocol::WsResponse>(d.request(*ws, "p" + std::to_string(++n), "GetAccountProfile").payload);
    const auto* p = corvanta::protocol::record_of<corvanta::protocol::ResponseKind::AccountProfileResult>(answer);
    if (p == nullptr) throw std::runtime_error("no AccountProfileResult");
    return *p;
  };
  const auto before = profile();
  EXPECT_FALSE(before.signed_in);
  ASSERT_TRUE(before.sign_in_url.has_value());
  const std::string relay = fmt::format("http://127.0.0.1:{}/oauth-callback", d.health_port());
  const std::string prefix =
      "https://auth.corvanta.dev/desktop/sign-in?redirect_uri=" + corvanta::http::query_value(relay) + "&state=";
  ASSERT_EQ(before.sign_in_url->substr(0, prefix.size()), prefix);
  const std::string state = before.sign_in_url->substr(prefix.size());
  ASSERT_EQ(state.size(), 36u);

  struct Step {
    std::string target;
    std::string slot;
    bool signed_in;
  };
  const Step steps[] = {
      {"/oauth-callback?token=planted&state=guessed", "token=planted&state=guessed", false},
      {"/oauth-callback?token=planted", "token=planted", false},
      {"/oauth-callback?token=&state=" + state, "token=&state=" + state, false},
      {"/oauth-callback?token=account-1&state=" + state, "account_signed_in", true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call(d, "GET", s.target).status, 200) << s.target;
    EXPECT_EQ(call(d, "GET", "/oauth-status", "", d.token()).body, s.slot) << s.target;
    EXPECT_EQ(profile().signed_in, s.signed_in) << s.target;
  }
  // the state is good for one sign-in: the address seen before cannot plant
  // another account's token, and the profile names a new one
  EXPECT_EQ(call(d, "GET", "/oauth-callback?token=planted-2&state=" + state).status, 200);
  EXPECT_EQ(call(d, "GET", "/oauth-status", "", d.token()).body, "token=planted-2&state=" + state);
  const auto after = profile();
  ASSERT_TRUE(after.sign_in_url.has_value());
  EXPECT_NE(after.sign_in_url->substr(prefix.size()), state);
}

TEST(PagePreview, CheckAndProxyAgainstALocalServer) {
  Daemon& d = daemon();
  HttpServer site;
  site.route(
      "HEAD", "/app",
      HttpResponse{200, {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}}, ""});
  site.route("HEAD", "/missing", HttpResponse::text(404, ""));
  site.route("GET", "/sub/page",
             HttpResponse{200,
                          {{"Content-Type", "text/html"}},
                          "<html><head><title>t</title></head><head></head><body>x</body></html>"});
  site.route("GET", "/upper", HttpResponse{200, {{"Content-Type", "text/html"}}, "<BODY>hi</BODY>"});
  site.route("GET", "/style.css", HttpResponse{404, {{"Content-Type", "text/css"}}, "a{}\xff"});
  // curl sends quotes and angle brackets in a path as they stand
  site.route_prefix("GET", "/q", [](const HttpRequest&) {
    return HttpResponse{200, {{"Content-Type", "text/html"}}, "<html><head></head><body>ok</body></html>"};
  });
  site.route("GET", "/huge", HttpResponse{200, {{"Content-Type", "text/html"}}, std::string((32u << 20) + 1, 'a')});
  const std::string local = fmt::format("http://localhost:{}", site.port());
  const std::uint16_t closed = [] {
    HttpServer gone;
    return gone.port();
  }();

  struct Case {
    std::string target;
    long status;
    std::string want;  // the whole body, or a part of it after "~"
  };
  const std::string injected_base = fmt::format("<base href=\"{}/\"><script>", local);
  const Case cases[] = {
      {preview("check", local + "/app"), 200,
       R"({"has_frame_ancestors":true,"reachable":true,"status":200,"x_frame_options":"DENY"})"},
      {preview("check", local + "/missing"), 200,
       R"({"has_frame_ancestors":false,"reachable":true,"status":404,"x_frame_options":null})"},
      {preview("check", fmt::format("http://127.0.0.1:{}/", closed)), 200, "~\"reachable\":false"},
      {"/preview/check", 400, R"({"error":"Missing url parameter"})"},
      {"/preview/proxy?x=1", 400, R"({"error":"Missing url parameter"})"},
      {preview("proxy", local + "/sub/page?q=1"), 200, "~<title>t</title>" + injected_base},
      {preview("proxy", local + "/upper"), 200, fmt::format("~{}", injected_base.substr(0, 10))},
      {preview("proxy", local + "/style.css"), 200, "a{}\xff"},
      {preview("proxy", fmt::format("http://localhost:{}/<b>", closed)), 502,
       fmt::format("~Cannot connect to http://localhost:{}/&lt;b&gt;", closed)},
      // an ampersand shows as typed, not as the start of an entity
      {preview("proxy", fmt::format("http://localhost:{}/?a=1&lt;b", closed)), 502,
       fmt::format("~Cannot connect to http://localhost:{}/?a=1&amp;lt;b", closed)},
      {preview("proxy", local + "/huge"), 502, fmt::format("~The page at {}/huge is larger than 32 MiB", local)},
  };
  for (const auto& c : cases) {
    const Answer a = call(d, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.want.starts_with("~"))
      EXPECT_NE(a.body.find(c.want.substr(1)), std::string::npos) << c.target << "\n" << a.body;
    else
      EXPECT_EQ(a.body, c.want) << c.target;
  }
  // one injection, before the first </head>; in front when there is none
  const Answer page = call(d, "GET", preview("proxy", local + "/sub/page"));
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("</script></head>") + 9, page.body.find("</head>"));
  EXPECT_EQ(page.body.rfind("<base"), page.body.find("<base"));
  EXPECT_TRUE(call(d, "GET", preview("proxy", local + "/upper")).body.starts_with("<base"));
  EXPECT_EQ(call(d, "GET", preview("proxy", local + "/style.css")).type, "text/css");
  // an address that does not parse as a URL gives the page no base, rather
  // than its text inside the attribute
  const Answer odd = call(d, "GET", preview("proxy", local + "/q\"><i>x</i>"));
  EXPECT_EQ(odd.status, 200);
  EXPECT_NE(odd.body.find("<head><script>"), std::string::npos) << odd.body;
  EXPECT_EQ(odd.body.find("<base"), std::string::npos);
  EXPECT_EQ(odd.body.find("<i>"), std::string::npos);
  // the sub-folder page was fetched from 127.0.0.1 with its path and query
  bool fetched = false;
  for (const HttpRequest& r : site.requests()) fetched |= r.target == "/sub/page?q=1";
  EXPECT_TRUE(fetched);
}

// The preview fetches pages of this machine only, and answers only requests
// addressed to it by a loopback name and its own port: a page of elsewhere
// whose name was made to resolve to 127.0.0.1 (DNS rebinding) sends its own
// name, and a page cannot have the daemon fetch remote addresses for it.
TEST(PagePreview, ServesOnlyLoopbackPagesToRequestsForLoopback) {
  Daemon& d = daemon();
  HttpServer site;
  site.route("GET", "/",
             HttpResponse{200, {{"Content-Type", "text/html"}}, "<html><head></head><body>local</body></html>"});
  site.route("HEAD", "/", HttpResponse::text(204, ""));
  const std::string local = fmt::format("http://127.0.0.1:{}/", site.port());
  const std::string own = fmt::format(":{}", d.health_port());
  const std::uint16_t closed = [] {
    HttpServer gone;
    return gone.port();
  }();
  const std::string foreign_host = fmt::format(
      R"x({{"error":"Preview answers only requests for localhost, 127.0.0.1 or [::1] on port {}"}})x", d.health_port());
  const std::string only_loopback =
      R"x({"error":"Preview shows only pages of this machine (localhost, 127.0.0.1 or [::1])"})x";
  struct Case {
    std::string target;
    std::optional<std::string> host;  // the Host header, when not the client's own
    long status;
    std::string want;  // the whole body, or a part of it after "~"
    bool fetched;      // whether the local page was asked for
  };
  const Case cases[] = {
      {preview("proxy", local), std::nullopt, 200, "~<body>local</body>", true},
      {preview("proxy", local), "localhost" + own, 200, "~<body>local</body>", true},
      {preview("proxy", local), "LocalHost" + own, 200, "~<body>local</body>", true},
      {preview("proxy", local), "[::1]" + own, 200, "~<body>local</body>", true},
      {preview("check", local), "localhost" + own, 200,
       R"({"has_frame_ancestors":false,"reachable":true,"status":204,"x_frame_options":null})", true},
      {preview("proxy", fmt::format("http://localhost:{}/", site.port())), std::nullopt, 200, "~<body>local</body>",
       true},
      {preview("proxy", local), "rebind.attacker.example", 403, foreign_host, false},
      {preview("proxy", local), "rebind.attacker.example" + own, 403, foreign_host, false},
      {preview("proxy", local), "127.0.0.1.attacker.example" + own, 403, foreign_host, false},
      {preview("proxy", local), fmt::format("127.0.0.1:{}", closed), 403, foreign_host, false},
      {preview("check", local), "rebind.attacker.example" + own, 403, foreign_host, false},
      {preview("proxy", "http://example.com/"), std::nullopt, 400,
       "~Preview shows only pages of this machine (localhost, 127.0.0.1 or [::1]), not http://example.com/", false},
      {preview("proxy", "https://10.0.0.1/"), std::nullopt, 400, "~not https://10.0.0.1/", false},
      {preview("proxy", "http://[2001:db8::1]/"), std::nullopt, 400, "~Preview shows only pages of this machine", false},
      // the user part of an address is no host
      {preview("proxy", fmt::format("http://localhost:{}@example.com/", site.port())), std::nullopt, 400,
       "~Preview shows only pages of this machine", false},
      {preview("proxy", "http://127.0.0.1.example.com/"), std::nullopt, 400,
       "~Preview shows only pages of this machine", false},
      {preview("check", "http://example.com/"), std::nullopt, 400, only_loopback, false},
      {preview("check", "file:///etc/passwd"), std::nullopt, 400, only_loopback, false},
      {preview("check", "gopher://127.0.0.1/"), std::nullopt, 400, only_loopback, false},
      // loopback, but nothing listens: asked, and said so
      {preview("proxy", fmt::format("http://127.1.2.3:{}/", closed)), std::nullopt, 502, "~Cannot connect to", false},
      {preview("check", fmt::format("http://[::1]:{}/", closed)), std::nullopt, 200, "~\"reachable\":false", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = site.requests().size();
    const Answer a = call(d, "GET", c.target, "", std::nullopt, c.host);
    EXPECT_EQ(a.status, c.status) << c.target << " Host " << c.host.value_or("(own)");
    if (c.want.starts_with("~"))
      EXPECT_NE(a.body.find(c.want.substr(1)), std::string::npos) << c.target << "\n" << a.body;
    else
      EXPECT_EQ(a.body, c.want) << c.target << " Host " << c.host.value_or("(own)");
    EXPECT_EQ(site.requests().size() > before, c.fetched) << c.target << " Host " << c.host.value_or("(own)");
  }
}

// Previews whose pages are slow hold no io thread: with more of them waiting
// than the daemon has io threads, /health still answers.
TEST(PagePreview, SlowPagesLeaveHealthAnswering) {
  Daemon& d = daemon();
  HttpServer site;
  std::promise<void> release;
  auto released = release.get_future().share();
  site.route_stream("GET", "/slow", {{"Content-Type", "text/plain"}},
                    [released](const HttpRequest&, corvanta::testkit::HttpStream& out) {
                      released.wait_for(std::chrono::seconds(60));
                      out.send("late");
                    });
  const std::size_t waiting = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<Answer>> slow;
  for (std::size_t i = 0; i < waiting; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return call(d, "GET", preview("proxy", fmt::format("http://127.0.0.1:{}/slow", site.port())));
    }));
  ASSERT_TRUE(site.wait_for_requests(waiting, std::chrono::seconds(30)));
  auto health = corvanta::http::Client().get(fmt::format("http://127.0.0.1:{}/health", d.health_port()));
  health.timeout(std::chrono::seconds(3));  // far longer than an idle daemon needs; short of the pages
  long status = 0;
  try {
    status = health.send().status;
  } catch (const corvanta::http::Error& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(status, 200);
  release.set_value();
  for (auto& s : slow) EXPECT_EQ(s.get().body, "late");
}

}  // namespace
