// The sign-in service's tokens: signed ES256 with a key of the served set,
// their times read from the claims.

#include <gtest/gtest.h>

#include "auth/sign_in_keys.h"
#include "corvanta/testkit/signing_key.h"

namespace corvanta::daemon::auth {
namespace {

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
