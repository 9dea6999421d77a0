// The model catalogue against a local gateway, with time moved by hand.

#include "corvanta/gateway/gateway_models.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "corvanta/gateway/catalogue.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"

namespace corvanta::gateway {
namespace {

using namespace std::chrono_literals;
using testkit::HttpResponse;

// The two entries cover both sources of the model id: g-1 brings its own, claude-x, while g-2 has
// an empty one and is therefore known by its id.
const std::string kTwoModels =
    R"({"models":[{"id":"g-1","provider":"anthropic","model_id":"claude-x","display_name":"Claude X"},)"
    R"({"id":"g-2","provider":"openai","display_name":"GPT","model_id":""}]})";

// Members are initialised in the order they are declared, so the server must stand before the
// client, which takes its URL, and the clock before the cache, which takes the pointer to it.
struct Fixture {
  testkit::HttpServer server;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  GatewayClient client{server.url(), std::nullopt};
  GatewayModelCache cache{clock};

  // Each call goes through the cache and may cause a fetch, so the tests read the server's request
  // count to see whether one took place. A failed refresh shows up as an old or empty list, not as
  // an exception.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : get_gateway_models(cache, client)) out.push_back(m.model_id);
    return out;
  }
};

// The steps add up from the first fetch: at 10 s and 300 s the list is served from the cache, at
// 301 s it is fetched again, which makes two requests.
TEST(GatewayModels, FreshForThreeHundredSeconds) {
  Fixture f;
  f.server.route("GET", "/v1/models", HttpResponse::json(200, kTwoModels));
  const std::vector<std::string> both = {"claude-x", "g-2"};
  EXPECT_EQ(f.ids(), both);
  f.clock->advance(10s);
  EXPECT_EQ(f.ids(), both);
  EXPECT_EQ(f.server.request_count(), 1u);
  // exactly 300 s old still counts as fresh
  f.clock->advance(290s);
  EXPECT_EQ(f.ids(), both);
  EXPECT_EQ(f.server.request_count(), 1u);
  f.clock->advance(1s);
  EXPECT_EQ(f.ids(), both);
  EXPECT_EQ(f.server.request_count(), 2u);
  // the catalogue is public: no token goes with it
  EXPECT_EQ(f.server.requests().front().header("authorization"), std::nullopt);
}

TEST(GatewayModels, AnAnsweredErrorKeepsTheLastListAndIsAskedAgainAtTheNextCall) {
  Fixture f;
  testkit::LogCapture logs;
  // the gateway is up: no back-off, the next call fetches again
  f.server.route("GET", "/v1/models", HttpResponse::json(503, R"({"message":"down"})"));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_FALSE(f.cache.backing_off());
  EXPECT_TRUE(f.ids().empty());
  EXPECT_EQ(f.server.request_count(), 2u);
  // One line for each failed fetch, which confirms that both calls really asked the gateway.
  EXPECT_EQ(logs.count("corvanta_daemon::gateway_models", "Failed to refresh gateway models: API error 503: down"), 2u);

  f.server.route("GET", "/v1/models", HttpResponse::json(200, kTwoModels));
  // The empty result of a failed fetch wasn't kept as a fresh list; otherwise this call would
  // return it without a third request.
  EXPECT_EQ(f.ids().size(), 2u);
  EXPECT_EQ(f.server.request_count(), 3u);
  // an answer that does not read is answered too: the last list stands
  f.clock->advance(400s);
  f.server.route("GET", "/v1/models", HttpResponse::text(200, "not json"));
  EXPECT_EQ(f.ids().size(), 2u);
  EXPECT_FALSE(f.cache.backing_off());
  // The clock isn't moved here. The unreadable answer didn't renew the old list, so the next call
  // asks again, and this time the empty list is a proper answer that replaces the two models.
  f.server.route("GET", "/v1/models", HttpResponse::json(200, R"({"models":[]})"));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_EQ(f.server.request_count(), 5u);
}

TEST(GatewayModels, AGatewayThatDoesNotAnswerIsNotAskedAgainForAMinute) {
  auto clock = std::make_shared<runtime::ManualClock>();
  GatewayModelCache cache{clock};
  testkit::LogCapture logs;
  std::string url;
  {
    testkit::HttpServer gone;  // its port, closed once it goes
    url = gone.url();
  }
  GatewayClient unreachable{url, std::nullopt};
  // The first call tries to connect and fails, which starts the back-off. The calls after it, at 0
  // s and at 59 s, return the empty list without trying.
  EXPECT_TRUE(get_gateway_models(cache, unreachable).empty());
  EXPECT_TRUE(get_gateway_models(cache, unreachable).empty());
  clock->advance(59s);
  EXPECT_TRUE(get_gateway_models(cache, unreachable).empty());
  // The closed server can't count requests, so the log stands in for the count: three calls but
  // one failure line means one attempt.
  EXPECT_EQ(logs.count("corvanta_daemon::gateway_models", "Failed to refresh gateway models: Network error"), 1u)
      << logs.text();
  EXPECT_TRUE(cache.backing_off());
  // The back-off is over at exactly 60 s, whereas a list that is exactly 300 s old still counts as
  // fresh.
  clock->advance(1s);
  EXPECT_FALSE(cache.backing_off());
  testkit::HttpServer server;
  server.route("GET", "/v1/models", HttpResponse::json(200, kTwoModels));
  GatewayClient client{server.url(), std::nullopt};
  // The cache isn't bound to one client: the back-off began with the unreachable one, and the same
  // cache now fills from another server.
  EXPECT_EQ(get_gateway_models(cache, client).size(), 2u);
  EXPECT_EQ(server.request_count(), 1u);
}

// An empty array, a missing models field and a models field that is no array all give a valid
// empty list. The second call must not fetch, so being empty can't serve as the sign that nothing
// was loaded.
TEST(GatewayModels, EmptyAnswersAreFreshToo) {
  for (const std::string body : {R"({"models":[]})", "{}", R"({"models":{}})"}) {
    Fixture f;
    f.server.route("GET", "/v1/models", HttpResponse::json(200, body));
    EXPECT_TRUE(f.ids().empty()) << body;
    EXPECT_TRUE(f.ids().empty()) << body;
    EXPECT_EQ(f.server.request_count(), 1u) << body;
  }
}

TEST(GatewayModels, UnreadableEntriesAreSkippedWithTheirId) {
  Fixture f;
  testkit::LogCapture logs;
  // Each entry is read by itself, so a bad one costs only that entry. Here 300 doesn't fit
  // quality_tier, -1 isn't allowed for context_window, and a repeated id is an error. An array
  // entry is read by position and has 19 elements; the one with 20 is refused.
  f.server.route("GET", "/v1/models", HttpResponse::json(200, R"({"models":[
        {"id":"no-name","provider":"p"},
        "bare",
        {"id":"loud","provider":"p","display_name":"L","quality_tier":300},
        {"id":"neg","provider":"p","display_name":"N","context_window":-1},
        {"id":"twice","id":"again","provider":"p","display_name":"T"},
        ["arr","p","","Array model",null,1.5,2,1.2,1000,100,false,true,true,"code",["code"],5,4,"pro",false],
        ["long","p","","L",null,0,0,1,0,0,true,false,false,"chat",[],2,2,"free",true,"extra"],
        {"id":"ok","provider":"p","display_name":"OK"}]})"));
  const std::vector<GatewayModel> models = get_gateway_models(f.cache, f.client);
  // The two readable entries keep their order from the answer. The assertion stops the test before
  // the indexing below could run past a shorter list.
  ASSERT_EQ(models.size(), 2u);
  const GatewayModel& arr = models[0];
  EXPECT_EQ(arr.model_id, "arr");
  EXPECT_EQ(arr.cost_input_per_m, 1.5);
  EXPECT_EQ(arr.context_window, 1000u);
  EXPECT_FALSE(arr.supports_streaming);
  EXPECT_EQ(arr.quality_tier, 5);
  EXPECT_EQ(arr.min_plan_tier, "pro");
  EXPECT_FALSE(arr.enabled);
  const GatewayModel& ok = models[1];
  EXPECT_EQ(ok.model_id, "ok");
  // Only id, provider and display name were given, so the values from here on are the defaults of
  // an object entry: streaming and enabled are on, both tiers are 2, and the markup of 1.0 leaves
  // prices unchanged.
  EXPECT_TRUE(ok.supports_streaming);
  EXPECT_TRUE(ok.enabled);
  EXPECT_EQ(ok.quality_tier, 2);
  EXPECT_EQ(ok.speed_tier, 2);
  EXPECT_EQ(ok.markup_factor, 1.0);
  EXPECT_EQ(ok.category, "chat");
  EXPECT_EQ(ok.min_plan_tier, "free");
  const std::string target = "corvanta_daemon::gateway_client";
  EXPECT_EQ(logs.count(target, "Skipping gateway model 'no-name': missing field `display_name`"), 1u) << logs.text();
  // The question mark stands for an entry whose id can't be looked up by name. That includes the
  // overlong array, although its first element is "long".
  EXPECT_EQ(logs.count(target, "Skipping gateway model '?': invalid type"), 1u) << logs.text();
  EXPECT_EQ(logs.count(target, "Skipping gateway model 'loud': invalid value: integer `300`"), 1u) << logs.text();
  EXPECT_EQ(logs.count(target, "Skipping gateway model 'neg': "), 1u) << logs.text();
  // With two ids in one entry the log names the later one, "again".
  EXPECT_EQ(logs.count(target, "Skipping gateway model 'again': duplicate field `id`"), 1u) << logs.text();
  EXPECT_EQ(logs.count(target, "Skipping gateway model '?': invalid length 20"), 1u) << logs.text();
  EXPECT_EQ(logs.count(target, "Gateway: loaded 2/8 models"), 1u) << logs.text();
}

TEST(GatewayModels, FindsTheFirstEntryByModelId) {
  Fixture f;
  f.server.route("GET", "/v1/models", HttpResponse::json(200, R"({"models":[
                   {"id":"a","provider":"p","display_name":"First","model_id":"same","enabled":false},
                   {"id":"b","provider":"p","display_name":"Second","model_id":"same"},
                   {"id":"by-id","provider":"p","display_name":"No model id"}]})"));
  // The first match in list order wins, even though it is disabled and the second is not:
  // filtering on enabled is left to the caller.
  const auto same = find_gateway_model(f.cache, f.client, "same");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->display_name, "First");
  EXPECT_FALSE(same->enabled);
  EXPECT_EQ(find_gateway_model(f.cache, f.client, "by-id")->display_name, "No model id");
  // The comparison respects case. A lookup without a match still uses the cached list, so three
  // lookups cost one request.
  EXPECT_EQ(find_gateway_model(f.cache, f.client, "SAME"), std::nullopt);
  EXPECT_EQ(f.server.request_count(), 1u);
}

// The coroutine overloads take the catalogue and client as shared pointers. Both lookups go
// through the same cache, so the second needs no request.
TEST(GatewayModels, TheCatalogueMutexServesCoroutines) {
  testkit::HttpServer server;
  server.route("GET", "/v1/models", HttpResponse::json(200, kTwoModels));
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = std::make_shared<const GatewayClient>(server.url(), std::nullopt);
  auto catalogue = std::make_shared<GatewayCatalogue>(std::make_shared<GatewayModelCache>(clock));
  runtime::Runtime rt(2);
  // The runtime has to be started before block_on, which waits for work done on it.
  rt.start();
  EXPECT_EQ(runtime::block_on(rt, get_gateway_models(catalogue, client)).size(), 2u);
  const auto found = runtime::block_on(rt, find_gateway_model(catalogue, client, "claude-x"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "g-1");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(GatewayModels, TheCoroutineCatalogueAsksAgainAfterAnAnsweredErrorOnly) {
  testkit::HttpServer server;
  server.route("GET", "/v1/models", HttpResponse::json(500, R"({"message":"boom"})"));
  auto clock = std::make_shared<runtime::ManualClock>();
  auto catalogue = std::make_shared<GatewayCatalogue>(std::make_shared<GatewayModelCache>(clock));
  runtime::Runtime rt(2);
  rt.start();
  auto client = std::make_shared<const GatewayClient>(server.url(), std::nullopt);
  EXPECT_TRUE(runtime::block_on(rt, get_gateway_models(catalogue, client)).empty());
  // The clock hasn't moved since the 500, so this call succeeds only if an answered error causes
  // no back-off.
  server.route("GET", "/v1/models", HttpResponse::json(200, kTwoModels));
  EXPECT_EQ(runtime::block_on(rt, get_gateway_models(catalogue, client)).size(), 2u);
  EXPECT_EQ(server.request_count(), 2u);

  std::string url;
  {
    testkit::HttpServer gone;
    url = gone.url();
  }
  auto unreachable = std::make_shared<const GatewayClient>(url, std::nullopt);
  // The list must be stale, or it would be returned without an attempt and no back-off would
  // begin. At 301 s the fetch fails, the two old models are kept and the back-off is set.
  clock->advance(301s);
  EXPECT_EQ(runtime::block_on(rt, get_gateway_models(catalogue, unreachable)).size(), 2u);
  EXPECT_TRUE(catalogue->cache->backing_off());
}

TEST(GatewayModels, CallersDuringAFetchWaitForItInsteadOfFetchingToo) {
  testkit::HttpServer server;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // The handler holds its answer until the test releases it, which keeps the first fetch open
  // while the other callers arrive.
  server.route("GET", "/v1/models", [&](const testkit::HttpRequest&) {
    std::unique_lock lock(m);
    // The condition is checked before waiting and after each wake-up, so a release that comes
    // first isn't missed and a spurious wake-up doesn't let the answer out early.
    cv.wait(lock, [&] { return released; });
    return HttpResponse::json(200, kTwoModels);
  });
  auto client = std::make_shared<const GatewayClient>(server.url(), std::nullopt);
  auto catalogue =
      std::make_shared<GatewayCatalogue>(std::make_shared<GatewayModelCache>(std::make_shared<runtime::ManualClock>()));
  runtime::Runtime rt(2);
  rt.start();
  std::vector<std::future<std::vector<GatewayModel>>> calls;
  for (int i = 0; i < 4; ++i) {
    // The calls are started without waiting for their results. Using block_on here would hang on
    // the first one, since its answer is held until the code below releases it.
    calls.push_back(boost::asio::co_spawn(rt.context(), get_gateway_models(catalogue, client), boost::asio::use_future));
  }
  // Releasing before a request has arrived would prove nothing, so the test first waits until one
  // fetch has reached the server.
  ASSERT_TRUE(server.wait_for_requests(1));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  for (auto& call : calls) EXPECT_EQ(call.get().size(), 2u);
  // The list sizes would be right even if all four had fetched; only the request count shows that
  // they shared one fetch.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace corvanta::gateway
