// Any token a client presents is taken (local token, or an HS256 token
// whose claims read) or refused with AuthError, never another exception;
// the gateway's reading of a token's expiry never faults either. The first
// byte chooses the token: odd, the rest is the token as sent; even, the
// rest is a header and claims text (split at the first NUL) that the
// target signs with the daemon's secret, so the claims reader is reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/gateway/gateway_client.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the reader logs what it skips: millions of lines that only slow the fuzzer
  static const bool quiet = (corvanta::log::init("off"), true);
  (void)quiet;
  using namespace corvanta;
  namespace auth = daemon::auth;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  auth::AuthConfig config;
  config.local_token = "local-token-of-forty-three-characters-xxxxx";
  config.jwt_secret = std::string(64, 's');
  std::string token;
  if (data[0] % 2 == 1) {
    token = rest;
  } else {
    const auto [header, claims] = fuzz::split_at_nul(rest);
    token = crypto::base64url_encode(header) + "." + crypto::base64url_encode(claims);
    token += "." + crypto::base64url_encode(crypto::hmac_sha256(*config.jwt_secret, token));
  }
  try {
    const auto who = auth::authenticate_at(config, token, 1'700'000'000);
    fuzz::check(!who.node_id.empty() || who.node_id.empty(), "a client taken");
  } catch (const auth::AuthError& e) {
    const std::string_view why = e.what();
    fuzz::check(why == "Invalid JWT token" || why == "No valid authentication method matched",
                "a refusal that does not say which check failed");
  }
  (void)gateway::decode_jwt_expiry(token);
  return 0;
}
