// The DNS policy client on loopback: a local server stands in for the
// DNS-over-HTTPS endpoint (pinned to 127.0.0.1) and another for a backend
// known only by the name backend.test.

#include "kid_protections/dns_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::kid_protections {
namespace {

using namespace std::chrono_literals;
using testkit::HttpRequest;
using testkit::HttpResponse;

// Joins the two servers, a clock moved by hand and a replaceable DNS answer. Each test makes its
// own, so request counts start at zero.
struct DnsFixture {
  testkit::HttpServer doh;
  testkit::HttpServer backend;
  // Shared with the client through settings(), so advancing it here ages the client's cache
  // without any waiting.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Guards the answer, which the route handler reads while a test may be replacing it.
  std::mutex mutex;
  HttpResponse answer = HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})");

  DnsFixture() {
    // The response is copied out while the lock is held. The handler keeps a pointer to this
    // fixture, which stays valid because the mutex makes the fixture impossible to move.
    doh.route("GET", "/dns-query", [this](const HttpRequest&) {
      std::lock_guard lock(mutex);
      return answer;
    });
    backend.route("GET", "/api/ping", HttpResponse::json(200, R"({"ok":true})"));
  }
  void answer_with(HttpResponse r) {
    std::lock_guard lock(mutex);
    answer = std::move(r);
  }
  // Returns a fresh copy each time, so a test can change one field, such as the origin, without
  // touching the fixture.
  DohSettings settings() {
    DohSettings s;
    s.origin = "http://doh.test:" + std::to_string(doh.port());
    s.resolver_address = "127.0.0.1";
    s.clock = clock;
    return s;
  }
  // The name exists only in the fixture's DNS answer, so a call that arrives must have gone
  // through the policy resolver.
  std::string backend_url() const { return "http://backend.test:" + std::to_string(backend.port()) + "/api/ping"; }
};

TEST(DnsPolicy, ACallReachesTheBackendThroughTheDohAnswer) {
  DnsFixture f;
  auto client = build_policy_client(kDnsPolicyMalwareProtection, f.settings());
  const http::Response r = client->send(client->request("GET", f.backend_url()));
  EXPECT_EQ(r.status, 200);
  // Checked as an assertion because the next line reads the first request.
  ASSERT_EQ(f.doh.request_count(), 1u);
  const HttpRequest q = f.doh.requests()[0];
  EXPECT_EQ(q.target, "/dns-query?name=backend.test&type=A");
  EXPECT_EQ(q.header("Accept"), "application/dns-json");
  EXPECT_EQ(f.backend.request_count(), 1u);
  // the answer is kept: a second call asks nothing
  client->send(client->request("GET", f.backend_url()));
  EXPECT_EQ(f.doh.request_count(), 1u);
}

// Separates an answer that holds no address from a failed query. The first is kept like any other
// answer; the second is kept for only 30 seconds.
TEST(DnsPolicy, AnswersAndWhatIsKept) {
  struct Case {
    const char* what;
    HttpResponse answer;
    std::vector<std::string> addresses;
    // whether a look-up after 30 s asks again (within 30 s none does)
    bool asks_again;
  };
  // A refused name and a missing Answer key are readable replies, so they are not asked again at
  // 30 seconds. A 404, a broken body, a repeated Status or none at all count as failures.
  const Case cases[] = {
      {"refused name", HttpResponse::json(200, R"({"Status":3})"), {}, false},
      {"no Answer key", HttpResponse::json(200, R"({"Status":0})"), {}, false},
      {"alias then A record",
       HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":5,"data":"x.example."},)"
                               R"({"type":1,"data":"192.0.2.7"}]})"),
       {"192.0.2.7"},
       false},
      {"IPv6 and a trailing blank skipped",
       HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"::1"},{"type":1,"data":"192.0.2.8 "},)"
                               R"({"type":1,"data":"192.0.2.9"}]})"),
       {"192.0.2.9"},
       false},
      {"404", HttpResponse::text(404, "gone"), {}, true},
      {"unreadable body", HttpResponse::json(200, "not json"), {}, true},
      {"Status twice", HttpResponse::json(200, R"({"Status":0,"Status":0})"), {}, true},
      {"no Status", HttpResponse::json(200, R"({"Answer":[]})"), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsFixture f;
    f.answer_with(c.answer);
    auto client = build_policy_client(kDnsPolicyFamily, f.settings());
    // The steps fall at 0, 29 and 30 seconds. The first asks, the second is served from the cache,
    // and the third asks again only after a failure, which brings the count to 2.
    EXPECT_EQ(client->resolver()->resolve("backend.test"), c.addresses);
    f.clock->advance(29s);
    EXPECT_EQ(client->resolver()->resolve("backend.test"), c.addresses);
    EXPECT_EQ(f.doh.request_count(), 1u) << "a failed query was not remembered";
    f.clock->advance(1s);
    EXPECT_EQ(client->resolver()->resolve("backend.test"), c.addresses);
    EXPECT_EQ(f.doh.request_count(), c.asks_again ? 2u : 1u);
  }
}

TEST(DnsPolicy, AResolverThatDoesNotAnswerIsAskedOnceInTheBackOff) {
  DnsFixture f;
  std::string url;
  {
    testkit::HttpServer gone;  // its port, closed once it goes
    url = "http://doh.test:" + std::to_string(gone.port());
  }
  // Only the origin is replaced; the pinned address and the clock stay, so the back-off can still
  // be stepped by hand.
  DohSettings s = f.settings();
  s.origin = url;
  auto client = build_policy_client(kDnsPolicyMalwareProtection, s);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(client->send(client->request("GET", f.backend_url())), http::Error);
  // Three failed calls leave one remembered name, and the backend's zero count shows that no other
  // way of resolving the name was tried.
  EXPECT_EQ(client->resolver()->cached_names(), 1u) << "the failure was not kept";
  EXPECT_EQ(f.backend.request_count(), 0u);
  // past the back-off the name is asked again (and fails again)
  f.clock->advance(DnsPolicyResolver::kFailureBackoff);
  EXPECT_THROW(client->send(client->request("GET", f.backend_url())), http::Error);
}

TEST(DnsPolicy, ARefusedNameFailsTheCallAndIsAskedAgainAfter300Seconds) {
  DnsFixture f;
  f.answer_with(HttpResponse::json(200, R"({"Status":3})"));
  auto client = build_policy_client(kDnsPolicyMalwareProtection, f.settings());
  // The call is written out rather than wrapped in EXPECT_THROW because the kind of error matters
  // too: a refused name must look like a failure to connect.
  try {
    client->send(client->request("GET", f.backend_url()));
    ADD_FAILURE() << "a refused name was reached";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::connect);
  }
  EXPECT_EQ(f.backend.request_count(), 0u);
  // 299 seconds is still inside the time the refusal is kept, so the call fails without a second
  // query. One more second makes 300 and the entry expires.
  f.clock->advance(299s);
  EXPECT_THROW(client->send(client->request("GET", f.backend_url())), http::Error);
  EXPECT_EQ(f.doh.request_count(), 1u);
  f.clock->advance(1s);
  // The endpoint now gives an address, so the 200 below can only come from a new query.
  f.answer_with(HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  EXPECT_EQ(client->send(client->request("GET", f.backend_url())).status, 200);
  EXPECT_EQ(f.doh.request_count(), 2u);
}

// The name is escaped before it goes into the query. Left raw, its "&" would start a second type
// parameter and its "#" would cut off the rest of the target.
TEST(DnsPolicy, ANameIsOneQueryValue) {
  DnsFixture f;
  auto client = build_policy_client(kDnsPolicyFamily, f.settings());
  client->resolver()->resolve("a&type=AAAA#b.test");
  ASSERT_EQ(f.doh.request_count(), 1u);
  EXPECT_EQ(f.doh.requests()[0].target, "/dns-query?name=a%26type%3DAAAA%23b.test&type=A");
}

// The cache belongs to one client, so answers given under one policy are not carried over to a
// client built for another.
TEST(DnsPolicy, ARebuiltClientStartsWithAnEmptyCache) {
  DnsFixture f;
  auto old_client = build_policy_client(kDnsPolicyMalwareProtection, f.settings());
  old_client->resolver()->resolve("backend.test");
  auto new_client = build_policy_client(kDnsPolicyFamily, f.settings());
  EXPECT_EQ(new_client->resolver()->cached_names(), 0u);
  new_client->resolver()->resolve("backend.test");
  EXPECT_EQ(f.doh.request_count(), 2u);
  // the old client keeps its own answers
  old_client->resolver()->resolve("backend.test");
  EXPECT_EQ(f.doh.request_count(), 2u);
}

// 1100 different names overfill the cache, which stops at kMaxNames. After 300 seconds they have
// all expired, and the next look-up clears them out, leaving only its own name.
TEST(DnsPolicy, TheCacheStaysBoundedAndDropsExpiredNames) {
  DnsFixture f;
  auto client = build_policy_client(kDnsPolicyFamily, f.settings());
  for (int i = 0; i < 1100; ++i) client->resolver()->resolve("h" + std::to_string(i) + ".test");
  EXPECT_EQ(client->resolver()->cached_names(), DnsPolicyResolver::kMaxNames);
  f.clock->advance(300s);
  client->resolver()->resolve("fresh.test");
  EXPECT_EQ(client->resolver()->cached_names(), 1u);
}

TEST(DnsPolicy, ModeZeroIsAPlainClient) {
  DnsFixture f;
  auto client = build_policy_client(kDnsPolicyOff, f.settings());
  // With the policy off there is no policy resolver at all, so callers must expect a null here.
  EXPECT_EQ(client->resolver(), nullptr);
  // Uses the server's own address, since backend.test could not be resolved without the
  // DNS-over-HTTPS endpoint.
  const std::string url = f.backend.url() + "/api/ping";
  EXPECT_EQ(client->send(client->request("GET", url)).status, 200);
  EXPECT_EQ(f.doh.request_count(), 0u);
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
