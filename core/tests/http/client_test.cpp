#include "corvanta/http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "corvanta/http/sse.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::http {
namespace {

using namespace std::chrono_literals;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

// Every test starts without proxies, whatever the machine has set.
class HttpClient : public ::testing::Test {
 protected:
  ScopedEnv env_[8] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  HttpServer server_;
  Client client_;
};

// Chunks handed over by a streamed request, for the test thread to wait on.
class ChunkLog {
 public:
  bool add(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(chunk);
    cv_.notify_all();
    return true;
  }
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return joined() == text; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return joined();
  }

 private:
  std::string joined() const {
    std::string all;
    for (const auto& c : chunks_) all += c;
    return all;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
};

TEST_F(HttpClient, MethodsHeadersAndBodiesRoundTrip) {
  server_.route_prefix("", "/echo", [](const HttpRequest& req) {
    HttpResponse res{201, {{"X-Method", req.method}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, req.body};
    return res;
  });
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""},    {"POST", "posted"}, {"PUT", "put body"},
                        {"PATCH", "p"}, {"DELETE", ""},     {"POST", ""}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " '" + c.body + "'");
    Request req = client_.request(c.method, server_.url() + "/echo/" + std::to_string(i) + "?q=1");
    req.header("X-Trace", "t" + std::to_string(i)).header("X-Empty", "");
    req.body = c.body;
    Response res = req.send();

    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.get("x-method"), c.method);
    EXPECT_EQ(res.headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(res.headers.get("x-absent"));

    ASSERT_TRUE(server_.wait_for_requests(i + 1));
    const HttpRequest seen = server_.requests().at(i);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo/" + std::to_string(i) + "?q=1");
    EXPECT_EQ(seen.header("x-trace"), "t" + std::to_string(i));
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_EQ(seen.body, c.body);
    // no content type made up for a body that did not name one
    EXPECT_FALSE(seen.header("Content-Type"));
    EXPECT_FALSE(seen.header("Expect"));
  }
}

TEST_F(HttpClient, CallsOnOneThreadReuseTheConnection) {
  server_.route("GET", "/a", HttpResponse::text(200, "a"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_.get(server_.url() + "/a").send().body, "a");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

TEST_F(HttpClient, JsonBodyNamesItsContentType) {
  server_.route("POST", "/v1/messages", HttpResponse::json(200, R"({"ok":true})"));
  Response res = client_.post(server_.url() + "/v1/messages").json(R"({"model":"m","n":1})").send();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  ASSERT_EQ(server_.request_count(), 1u);
  const HttpRequest seen = server_.requests()[0];
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"model":"m","n":1})");
}

// A body read while it is sent, in pieces smaller than curl asks for, by
// POST and PUT: it arrives whole, with its length announced up front.
TEST_F(HttpClient, StreamedRequestBodyArrivesWholeWithItsLength) {
  server_.route_prefix("", "/up", [](const HttpRequest& req) { return HttpResponse::text(200, req.body); });
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto at = std::make_shared<std::size_t>(0);
    Request req = client_.request(method, server_.url() + "/up");
    req.body_source = BodySource{text.size(), [&text, at](char* buffer, std::size_t size) {
                                   const std::size_t n = std::min({size, text.size() - *at, std::size_t{777}});
                                   std::memcpy(buffer, text.data() + *at, n);
                                   *at += n;
                                   return n;
                                 }};
    const Response res = req.send();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), text.size());
    EXPECT_TRUE(res.body == text);
    const HttpRequest seen = server_.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(text.size()));
    EXPECT_FALSE(seen.header("Transfer-Encoding"));
    EXPECT_FALSE(seen.header("Expect"));
  }
}

// A source that fails ends the request with its own exception; one that
// ends before its announced length, with a transfer error that says so.
TEST_F(HttpClient, AStreamedBodyThatFailsOrEndsShortEndsTheRequest) {
  server_.route("POST", "/up", HttpResponse::text(200, "ok"));
  Request failing = client_.post(server_.url() + "/up");
  auto calls = std::make_shared<int>(0);
  failing.body_source = BodySource{1 << 20, [calls](char* buffer, std::size_t size) -> std::size_t {
                                     if (++*calls > 3) throw std::runtime_error("the file went away");
                                     std::memset(buffer, 'a', size);
                                     return size;
                                   }};
  try {
    failing.send();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the file went away");
  }
  Request short_body = client_.post(server_.url() + "/up");
  auto given = std::make_shared<bool>(false);
  short_body.body_source = BodySource{100, [given](char* buffer, std::size_t) -> std::size_t {
                                        if (*given) return 0;
                                        *given = true;
                                        std::memset(buffer, 'b', 10);
                                        return 10;
                                      }};
  try {
    short_body.send();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::transfer);
    EXPECT_STREQ(e.what(), "request body ended 90 bytes short");
  }
}

TEST_F(HttpClient, ErrorStatusesAreAnswersNotErrors) {
  for (unsigned status : {204u, 400u, 401u, 404u, 429u, 500u, 503u}) {
    server_.route("GET", "/s", HttpResponse::text(status, status == 204 ? "" : "status body"));
    Response res = client_.get(server_.url() + "/s").send();
    EXPECT_EQ(res.status, static_cast<long>(status));
    EXPECT_EQ(res.body, status == 204 ? "" : "status body");
  }
  EXPECT_EQ(client_.get(server_.url() + "/unrouted").send().status, 404);

  server_.route("HEAD", "/s", HttpResponse::text(200, "not sent"));
  Response head = client_.request("HEAD", server_.url() + "/s").send();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("content-length"), "8");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  server_.route("GET", "/old", HttpResponse{302, {{"Location", "/new"}}, "moved"});
  server_.route("GET", "/new", HttpResponse::text(200, "arrived"));
  server_.route("GET", "/loop", HttpResponse{302, {{"Location", "/loop"}}, ""});

  Response stay = client_.get(server_.url() + "/old").send();
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.headers.get("location"), "/new");
  EXPECT_EQ(stay.body, "moved");

  Settings follow;
  follow.follow_redirects = true;
  follow.max_redirects = 3;
  Client following(follow);
  Response moved = following.get(server_.url() + "/old").send();
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "arrived");
  EXPECT_EQ(moved.url, server_.url() + "/new");
  EXPECT_FALSE(moved.headers.get("location")) << "headers are the final answer's";

  const std::size_t before = server_.request_count();
  try {
    following.get(server_.url() + "/loop").send();
    FAIL() << "a redirect loop must end";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_many_redirects);
    EXPECT_NE(std::string(e.what()).find("redirect"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server_.request_count() - before, 4u) << "the first request and three redirects";
}

TEST_F(HttpClient, TimeLimitEndsAStalledAnswer) {
  auto stalled = server_.stream("GET", "/slow");
  try {
    client_.get(server_.url() + "/slow").timeout(200ms).send();
    FAIL() << "the answer never ends";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::timeout);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClient, RefusedConnectionIsAConnectError) {
  const std::uint16_t port = testkit::free_port();
  try {
    client_.get("http://127.0.0.1:" + std::to_string(port) + "/").send();
    FAIL() << "nothing listens there";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connect);
    EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    std::string url;
    std::string header_value;
    std::string method;
    std::string expected;
  };
  const std::string ok = server_.url() + "/x";
  const Case cases[] = {
      {"file:///etc/passwd", "v", "GET", "unsupported URL scheme \"file\": only http and https are allowed"},
      {"FTP://127.0.0.1/", "v", "GET", "unsupported URL scheme \"ftp\""},
      {"not a url", "v", "GET", "invalid URL"},
      {ok, "key\nInjected: 1", "GET", "invalid value for header \"X-Key\": control character 0x0a"},
      {ok, "key\x7f", "GET", "control character 0x7f"},
      {ok, "v", "GE T", "invalid request method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    try {
      client_.request(c.method, c.url).header("X-Key", c.header_value).send();
      FAIL() << "must be refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_request);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClient, RedirectToAnotherSchemeIsRefused) {
  server_.route("GET", "/to-file", HttpResponse{302, {{"Location", "file:///etc/passwd"}}, ""});
  Settings follow;
  follow.follow_redirects = true;
  Client following(follow);
  try {
    following.get(server_.url() + "/to-file").send();
    FAIL() << "file:// must not be followed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_request) << e.what();
  }
}

// Every whole answer has a bound unless its caller names another: a
// service answering 1 GiB is refused near the bound, announced or not.
TEST_F(HttpClient, AWholeAnswerPastTheBodyLimitIsAnError) {
  std::atomic<std::uint64_t> sent{0};
  server_.route_stream("GET", "/gib", {{"Content-Type", "application/json"}},
                       [&](const HttpRequest&, testkit::HttpStream& s) {
                         const std::string mib(1 << 20, ' ');
                         for (int i = 0; i < 1024 && s.send(mib); ++i) sent += mib.size();
                       });
  server_.route("GET", "/five", HttpResponse::json(500, std::string(5 << 20, 'e')));
  server_.route("GET", "/four", HttpResponse::json(200, std::string(4 << 20, 'f')));
  Settings larger;
  larger.max_body_bytes = 6u << 20;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::size_t> limit;  // the caller's own; none: the default
    std::optional<std::size_t> env;    // CORVANTA_HTTP_MAX_BODY_BYTES
    std::size_t body;                  // 0: refused
  };
  const Case cases[] = {
      {"1 GiB streamed", "/gib", std::nullopt, std::nullopt, 0},
      {"5 MiB announced", "/five", std::nullopt, std::nullopt, 0},
      {"4 MiB is within", "/four", std::nullopt, std::nullopt, 4u << 20},
      {"a larger limit named", "/five", 6u << 20, std::nullopt, 5u << 20},
      {"the setting lowers it", "/four", std::nullopt, 1u << 20, 0},
      {"the setting raises it", "/five", std::nullopt, 8u << 20, 5u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv setting("CORVANTA_HTTP_MAX_BODY_BYTES",
                      c.env ? std::optional<std::string>(std::to_string(*c.env)) : std::nullopt);
    Settings settings;
    if (c.limit) settings.max_body_bytes = *c.limit;
    const std::size_t limit = settings.max_body_bytes;
    EXPECT_EQ(limit, c.limit.value_or(c.env.value_or(4u << 20)));
    try {
      const Response r = Client(settings).get(server_.url() + c.path).send();
      EXPECT_EQ(r.body.size(), c.body);
    } catch (const Error& e) {
      EXPECT_EQ(c.body, 0u) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::too_large);
      EXPECT_EQ(std::string(e.what()), "response body larger than " + std::to_string(limit) + " bytes");
    }
  }
  // the 1 GiB answer was left near the bound, not read whole
  EXPECT_LT(sent.load(), 256u << 20);
}

TEST_F(HttpClient, HttpsOnlyRedirectsRefusePlainHttp) {
  server_.route("GET", "/there", HttpResponse::text(200, "here"));
  server_.route("GET", "/moved", HttpResponse{302, {{"Location", server_.url() + "/there"}}, ""});
  Settings follow;
  follow.follow_redirects = true;
  EXPECT_EQ(Client(follow).get(server_.url() + "/moved").send().body, "here");
  follow.https_redirects_only = true;
  try {
    Client(follow).get(server_.url() + "/moved").send();
    FAIL() << "a redirect to http must not be followed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_request) << e.what();
  }
  EXPECT_EQ(server_.request_count(), 2u + 1u);
}

TEST_F(HttpClient, StreamedBodyArrivesChunkByChunk) {
  auto events = server_.stream("GET", "/events");
  ChunkLog log;
  std::optional<long> head_status;
  auto done = std::async(std::launch::async, [&] {
    return client_.get(server_.url() + "/events")
        .stream([&](std::string_view c) { return log.add(c); }, {},
                [&](const Response& head) { head_status = head.status; });
  });
  ASSERT_TRUE(events->wait_open());
  ASSERT_TRUE(events->send("data: one\n\n"));
  // the second chunk is only sent once the first has reached the caller
  ASSERT_TRUE(log.wait_for_text("data: one\n\n"));
  EXPECT_EQ(head_status, 200);
  ASSERT_TRUE(events->send("data: two\n\n"));
  ASSERT_TRUE(log.wait_for_text("data: one\n\ndata: two\n\n"));
  events->close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  Response res = done.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/event-stream");
  EXPECT_TRUE(res.body.empty());
}

TEST_F(HttpClient, StreamedNdjsonSplitsIntoLines) {
  server_.route_stream("POST", "/api/chat", {{"Content-Type", "application/x-ndjson"}},
                       [](const HttpRequest&, testkit::HttpStream& s) {
                         for (const char* segment : {"{\"a\":1}\n{\"b\"", ":2}\r\n\n{\"c", "\":3}"}) {
                           if (!s.send(segment)) return;
                         }
                       });
  std::vector<std::string> lines;
  NdjsonSplitter splitter;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  client_.post(server_.url() + "/api/chat").json("{}").stream([&](std::string_view c) {
    splitter.feed(c, sink);
    return true;
  });
  splitter.finish(sink);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})"}));
}

TEST_F(HttpClient, SinkMayEndTheStreamEarly) {
  auto endless = server_.stream("GET", "/endless");
  std::thread writer([&] {
    ASSERT_TRUE(endless->wait_open());
    while (endless->send("tick\n")) {
    }
  });
  int seen = 0;
  Response res = client_.get(server_.url() + "/endless").stream([&](std::string_view) { return ++seen < 3; });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(seen, 3);
  writer.join();  // the server's writes fail once the client has gone
}

TEST_F(HttpClient, StopTokenCancelsAnOpenStream) {
  auto events = server_.stream("GET", "/events");
  ChunkLog log;
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    client_.get(server_.url() + "/events").stream([&](std::string_view c) { return log.add(c); }, stop.get_token());
  });
  ASSERT_TRUE(events->wait_open());
  ASSERT_TRUE(events->send("data: first\n\n"));
  ASSERT_TRUE(log.wait_for_text("data: first\n\n"));
  // the server keeps the stream open; only the stop ends the call
  stop.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  try {
    done.get();
    FAIL() << "a cancelled stream reports it";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled);
  }
  EXPECT_EQ(log.text(), "data: first\n\n");
}

TEST_F(HttpClient, StopRequestedBeforeTheCallSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  server_.route("GET", "/x", HttpResponse::text(200, "x"));
  try {
    client_.get(server_.url() + "/x").send(stop.get_token());
    FAIL() << "already cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled);
  }
}

TEST_F(HttpClient, ProxyComesFromTheRequestOrTheEnvironment) {
  HttpServer proxy;
  proxy.route("GET", "/via", HttpResponse::text(200, "from proxy"));
  server_.route("GET", "/via", HttpResponse::text(200, "direct"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool through_proxy;
    std::optional<std::string> named = std::nullopt;  // the request's own proxy setting
  };
  const std::string p = proxy.url();
  const Case cases[] = {
      {{{"HTTP_PROXY", p}}, true},
      {{{"http_proxy", p}}, true},
      {{{"ALL_PROXY", p}}, true},
      {{{"all_proxy", p}}, true},
      // the upper-case name wins over the lower-case one
      {{{"HTTP_PROXY", p}, {"http_proxy", "http://127.0.0.1:1"}}, true},
      // an https proxy is not used for http
      {{{"HTTPS_PROXY", p}}, false},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", p}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      // a proxy named by the request wins over the environment, "" meaning none
      {{}, true, p},
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}}, true, p},
      {{{"HTTP_PROXY", p}}, false, ""},
  };
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::string trace;
    for (const auto& [k, v] : c.env) {
      set.push_back(std::make_unique<ScopedEnv>(k, v));
      trace += k + "=" + v + " ";
    }
    SCOPED_TRACE(trace + c.named.value_or("<not named>"));
    Request req = client_.get(server_.url() + "/via");
    req.settings.proxy = c.named;
    Response res = req.send();
    EXPECT_EQ(res.body, c.through_proxy ? "from proxy" : "direct");
    if (c.through_proxy) {
      ++proxied;
      ASSERT_EQ(proxy.request_count(), proxied);
      EXPECT_EQ(proxy.requests().back().target, server_.url() + "/via") << "a proxy gets the absolute form";
    }
  }
  EXPECT_EQ(server_.request_count(), std::size(cases) - proxied);
}

TEST_F(HttpClient, HostOverrideSendsTheHostElsewhere) {
  server_.route("GET", "/pinned",
                [](const HttpRequest& req) { return HttpResponse::text(200, req.header("host").value_or("")); });
  const std::string authority = "example.invalid:" + std::to_string(server_.port());
  Settings pin;
  pin.host_overrides = {{"example.invalid", server_.port(), "127.0.0.1"}};
  Client pinned(pin);
  Response res = pinned.get("http://" + authority + "/pinned").send();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, authority) << "the request still names the host";

  try {
    client_.get("http://" + authority + "/pinned").send();
    FAIL() << "without the override the name does not resolve";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::resolve) << e.what();
  }
}

}  // namespace
}  // namespace corvanta::http
