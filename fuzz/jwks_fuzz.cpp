// Any key set the sign-in service serves, and any token a client presents,
// verify or not without a fault. The first byte chooses: odd, the rest is
// a key set and a token (split at the first NUL); even, the rest is a
// header and claims text that the target signs ES256 with a key of its
// own, served as the key set, so the claims of a good signature are read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/sign_in_keys.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/signing_key.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  // the reader logs what it skips: millions of lines that only slow the fuzzer
  static const bool quiet = (log::init("off"), true);
  (void)quiet;
  static const testkit::SigningKey signer("k1");
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  std::string key_set, token;
  if (data[0] % 2 == 1) {
    const auto [set, sent] = fuzz::split_at_nul(rest);
    key_set = set;
    token = sent;
  } else {
    const auto [header, claims] = fuzz::split_at_nul(rest);
    key_set = signer.key_set();
    token = signer.token(header, claims);
  }
  daemon::auth::SignInKeys keys("https://keys.invalid/jwks.json", [&](const std::string&) { return key_set; });
  if (auto claims = keys.verify(token, 1'700'000'000)) fuzz::check(claims->is_object(), "claims are an object");
  return 0;
}
