// The sign-in key set against a local HTTP server: tokens and key sets made
// by python3-jwt, time moved by hand.

#include "auth/sign_in_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/gate.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/signing_key.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::auth {
namespace {

using namespace std::chrono_literals;
using testkit::HttpResponse;

// Prints the first key set (r1), the second (r1 and r2), a third (r3, whose
// x coordinate begins with a zero byte), then one token per line: name and
// token.
constexpr const char* kTokens = R"PY(
import json, time, jwt
from cryptography.hazmat.primitives.asymmetric import ec
from jwt.algorithms import ECAlgorithm
def jwk(key, kid):
    j = json.loads(ECAlgorithm.to_jwk(key.public_key())); j["kid"] = kid; return j
k1 = ec.generate_private_key(ec.SECP256R1())
k2 = ec.generate_private_key(ec.SECP256R1())
print("FIRST " + json.dumps({"keys": [jwk(k1, "r1")]}))
print("SECOND " + json.dumps({"keys": [jwk(k1, "r1"), jwk(k2, "r2")]}))
k3 = ec.generate_private_key(ec.SECP256R1())
while k3.public_key().public_numbers().x >= 1 << 248:
    k3 = ec.generate_private_key(ec.SECP256R1())
print("THIRD " + json.dumps({"keys": [jwk(k3, "r3")]}))
now = int(time.time())
print("ONE " + jwt.encode({"exp": now + 600, "who": "one"}, k1, algorithm="ES256", headers={"kid": "r1"}))
print("TWO " + jwt.encode({"exp": now + 600, "who": "two"}, k2, algorithm="ES256", headers={"kid": "r2"}))
print("THREE " + jwt.encode({"exp": now + 600, "who": "three"}, k3, algorithm="ES256", headers={"kid": "r3"}))
print("END")
)PY";

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SignInKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "tokens.py") << kTokens;
    testkit::Program py("/usr/bin/python3", {(dir_ / "tokens.py").string()});
    // the whole line: a token may hold "END" and come in a read before the rest
    ASSERT_TRUE(py.wait_for_line([](std::string_view line) { return line == "END"; }, 60s)) << py.output();
    std::istringstream lines(py.output());
    for (std::string line; std::getline(lines, line);)
      if (auto sp = line.find(' '); sp != std::string::npos) t_[line.substr(0, sp)] = line.substr(sp + 1);
    server_.route("GET", "/jwks", [this](const testkit::HttpRequest&) {
      gate_.pass();
      std::lock_guard lock(mutex_);
      return answer_;
    });
  }
  void TearDown() override { gate_.open(); }

  void answer_with(HttpResponse r) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(r);
  }
  // Who the token says it is, "refused" when it does not verify.
  std::string who(const std::string& token) {
    const auto claims = keys_.verify(t_.at(token), now_secs());
    return claims ? claims->find_last("who")->as_string() : "refused";
  }

  testkit::TempDir dir_;
  std::map<std::string, std::string> t_;
  testkit::Gate gate_;  // before the server: its handler waits on it
  std::mutex mutex_;
  HttpResponse answer_ = HttpResponse::json(200, "");
  testkit::HttpServer server_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  SignInKeys keys_{server_.url() + "/jwks", {}, clock_};
};

TEST_F(SignInKeysTest, AKeptKeyIsCheckedWhileAFetchIsUnderWay) {
  answer_with(HttpResponse::json(200, t_["FIRST"]));
  EXPECT_EQ(who("ONE"), "one");
  ASSERT_EQ(server_.request_count(), 1u);

  // a token of a key not kept fetches the set again; the service holds it
  clock_->advance(11s);
  answer_with(HttpResponse::json(200, t_["SECOND"]));
  gate_.close();
  auto two = std::async(std::launch::async, [&] { return who("TWO"); });
  ASSERT_TRUE(server_.wait_for_requests(2));
  // a second caller for that key waits for the same fetch
  auto two_again = std::async(std::launch::async, [&] { return who("TWO"); });

  // meanwhile a token of a kept key is checked at once
  auto one = std::async(std::launch::async, [&] { return who("ONE"); });
  const bool answered = one.wait_for(10s) == std::future_status::ready;
  gate_.open();
  EXPECT_TRUE(answered) << "the check of a kept key waited for the fetch";
  EXPECT_EQ(one.get(), "one");
  EXPECT_EQ(two.get(), "two");
  EXPECT_EQ(two_again.get(), "two");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(SignInKeysTest, AFailedFetchIsRememberedForThePause) {
  answer_with(HttpResponse::text(503, "down"));
  EXPECT_EQ(who("ONE"), "refused");
  EXPECT_EQ(who("ONE"), "refused");
  clock_->advance(9s);
  EXPECT_EQ(who("TWO"), "refused");
  EXPECT_EQ(server_.request_count(), 1u) << "every caller asked a failing key set again";

  clock_->advance(1s);
  answer_with(HttpResponse::json(200, t_["SECOND"]));
  EXPECT_EQ(who("ONE"), "one");
  EXPECT_EQ(who("TWO"), "two");
  EXPECT_EQ(server_.request_count(), 2u);
  // kept ten minutes
  clock_->advance(9min);
  EXPECT_EQ(who("ONE"), "one");
  EXPECT_EQ(server_.request_count(), 2u);
  clock_->advance(1min);
  EXPECT_EQ(who("ONE"), "one");
  EXPECT_EQ(server_.request_count(), 3u);
}

// A key set that writes a coordinate without its leading zero byte (as
// some libraries do for about one key in 256) names the same key.
TEST_F(SignInKeysTest, AKeyWhoseCoordinateLostItsLeadingZeroStillVerifies) {
  answer_with(HttpResponse::json(200, t_["THIRD"]));
  EXPECT_EQ(who("THREE"), "three");
}

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SignInKeys, TimesPastTheRangeOfSecondsAreAsFarAsTheRangeGoes) {
  // a floating time past 64 bits used to convert to the earliest time: a
  // token valid only from the far future was taken now, one valid until
  // then was refused
  testkit::SigningKey key("k1");
  SignInKeys keys("https://keys.invalid/jwks.json", [&](const std::string&) { return key.key_set(); });
  struct Case {
    const char* claims;
    bool taken;
  };
  const Case cases[] = {
      {R"({"exp":1700000600})", true},
      {R"({"exp":1e300})", true},
      {R"({"exp":1700000600,"nbf":1e300})", false},
      {R"({"exp":1700000600,"nbf":-1e300})", true},
      {R"({"exp":-1e300})", false},
      {R"({"exp":1699990000.5})", false},
      {R"({"nbf":1})", false},
  };
  for (const Case& c : cases) {
    const auto claims = keys.verify(key.token(R"({"alg":"ES256","kid":"k1"})", c.claims), kNow);
    EXPECT_EQ(claims.has_value(), c.taken) << c.claims;
  }
  EXPECT_FALSE(keys.verify(key.token(R"({"alg":"ES256","kid":"other"})", R"({"exp":1e300})"), kNow));
}

}  // namespace
}  // namespace corvanta::daemon::auth
