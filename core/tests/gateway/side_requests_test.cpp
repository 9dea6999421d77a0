// The side requests awaited on the runtime against a local gateway: the
// same requests, answers and error texts as the blocking calls.

#include "corvanta/gateway/side_requests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::gateway {
namespace {

using namespace std::chrono_literals;
using testkit::HttpResponse;

// What a call came to: its value written out, or its error's text.
template <class F>
std::string outcome(F&& call) {
  // Only a GatewayError becomes text to compare; any other exception leaves here and fails the
  // test.
  try {
    return call();
  } catch (const GatewayError& e) {
    return e.what();
  }
}

std::string balance_text(const CreditBalance& b) { return fmt::format("{} {}", b.credits_balance, b.plan_tier); }

std::string model_ids(const std::vector<GatewayModel>& models) {
  std::string out;
  // The closing ";" keeps the ids apart, so "a", "bc" and "ab", "c" give different texts.
  for (const auto& m : models) out += m.model_id + ";";
  return out;
}

class SideRequests : public ::testing::Test {
 protected:
  SideRequests() { rt_.start(); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }

  testkit::HttpServer server_;
  // Built from server_.url(), so server_ must stay declared above it.
  std::shared_ptr<GatewayClient> client_ = std::make_shared<GatewayClient>(server_.url(), "admin");
  // Declared last, so it is destroyed first, while the client and server its tasks use still
  // exist.
  runtime::Runtime rt_{2};
};

TEST_F(SideRequests, AnswerAsTheBlockingCallsDo) {
  const json::Value body = json::parse(R"({"user_message":"hi"})").value();
  struct Call {
    std::string method;
    std::string path;
    std::function<std::string()> blocking;
    std::function<std::string()> awaited;
  };
  // The lambdas reach client_ through the fixture and not through a copy, so a client put there
  // later is the one they call.
  const Call calls[] = {
      {"GET", "/v1/balance", [&] { return balance_text(client_->get_credit_balance(1s)); },
       [&] { return balance_text(run(get_credit_balance_async(client_, 1s))); }},
      {"POST", "/v1/title/generate",
       [&] { return json::to_string(client_->post_json("/v1/title/generate", body, "kids", 1s)); },
       [&] { return json::to_string(run(post_json_async(client_, "/v1/title/generate", body, "kids", 1s))); }},
      {"GET", "/v1/models", [&] { return model_ids(client_->fetch_models(1s)); },
       [&] { return model_ids(run(fetch_models_async(client_, 1s))); }},
  };
  // The first body holds the fields of all three answers at once, so one table serves every path;
  // "oops" is a success status whose body is not JSON.
  const std::pair<unsigned, std::string> answers[] = {
      {200, R"({"credits_balance":2.5,"monthly_included_credits":1,"monthly_credits_used":0,"plan_tier":"pro",)"
            R"("title":"Hi","models":[{"id":"g-1","provider":"anthropic","model_id":"m-1","display_name":"M"}]})"},
      {400, R"({"message":"no account","code":"E1"})"},
      {500, "{}"},
      {200, "oops"},
  };
  for (const Call& c : calls) {
    for (const auto& [status, text] : answers) {
      SCOPED_TRACE(c.path + " " + std::to_string(status) + " " + text);
      server_.route(c.method, c.path, HttpResponse::json(status, text));
      // The server's log grows over all the rounds, so each pair is found from its length
      // beforehand: in the second round before is 2, the blocking request is entry 2 and the
      // awaited one entry 3.
      const std::size_t before = server_.request_count();
      const std::string blocking = outcome(c.blocking);
      const std::string awaited = outcome(c.awaited);
      EXPECT_EQ(awaited, blocking);
      const auto seen = server_.requests();
      // Stops the test before the indexing below could run past the end, and holds each call to
      // exactly one request, even on a 500.
      ASSERT_EQ(seen.size(), before + 2);
      const auto& a = seen[before];
      const auto& b = seen[before + 1];
      EXPECT_EQ(b.method, a.method);
      EXPECT_EQ(b.target, a.target);
      EXPECT_EQ(b.body, a.body);
      for (const char* header : {"authorization", "content-type", "x-corvanta-context", "user-agent"}) {
        EXPECT_EQ(b.header(header), a.header(header)) << header;
      }
    }
  }
  // nobody signed in: nothing is sent
  client_ = std::make_shared<GatewayClient>(server_.url(), std::nullopt);
  const std::size_t before = server_.request_count();
  EXPECT_EQ(outcome(calls[0].awaited), "Not authenticated - call set_auth_token first");
  EXPECT_EQ(outcome(calls[1].awaited), "Not authenticated - call set_auth_token first");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(SideRequests, AStalledGatewayEndsAtTheLimitOrTheStop) {
  auto stalled = server_.stream("GET", "/v1/balance");
  const std::string timed_out = outcome([&] { return balance_text(run(get_credit_balance_async(client_, 100ms))); });
  // rfind from position 0 can match only at the start, so 0 means the text begins with the prefix.
  EXPECT_EQ(timed_out.rfind("Network error: ", 0), 0u) << timed_out;
  EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;

  auto held = server_.stream("GET", "/v1/models");
  runtime::CancellationToken stop;
  // A future leaves this thread free to cancel while the fetch is in flight, where run() would
  // block. The 10s limit is far off, so the stop is what ends the request.
  auto fetch = boost::asio::co_spawn(rt_.context(), fetch_models_async(client_, 10s, stop.stop_token()),
                                     boost::asio::use_future);
  // Cancelling before the gateway has the request would not test a stop in mid-answer.
  ASSERT_TRUE(held->wait_open());
  stop.cancel();
  // get() rethrows the coroutine's exception on this thread, where outcome can turn it into text.
  EXPECT_EQ(outcome([&] { return model_ids(fetch.get()); }), "Network error: request cancelled");
}

}  // namespace
}  // namespace corvanta::gateway
