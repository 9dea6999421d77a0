// Any key set the sign-in service serves, and any token a client presents,
// verify or not without a fault. The first byte chooses: odd, the rest is
// a key set and a token (split at the first NUL); even, the rest is a
// header and claims text that the target signs ES256 with a key of its
// own, served as the key set, so the claims of a good signature are read.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/sign_in_keys.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "fuzz_check.h"

namespace {

using namespace corvanta;

// a P-256 key made once, and its public half as a key set
struct SigningKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string key_set;

  SigningKey() {
    fuzz::check(key != nullptr, "a P-256 key");
    key_set = R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","x":")" + coordinate(OSSL_PKEY_PARAM_EC_PUB_X) +
              R"(","y":")" + coordinate(OSSL_PKEY_PARAM_EC_PUB_Y) + R"("}]})";
  }
  std::string coordinate(const char* name) const {
    BIGNUM* bn = nullptr;
    fuzz::check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "a coordinate");
    std::string bytes(32, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), 32);
    BN_free(bn);
    return crypto::base64url_encode(bytes);
  }
  // the JWS signature: r || s, 32 bytes each
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    fuzz::check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1,
                "a signature's length");
    std::vector<unsigned char> der(len);
    fuzz::check(EVP_DigestSign(ctx.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size()) == 1,
                "a signature");
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the reader logs what it skips: millions of lines that only slow the fuzzer
  static const bool quiet = (corvanta::log::init("off"), true);
  (void)quiet;
  static const SigningKey signer;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  std::string key_set, token;
  if (data[0] % 2 == 1) {
    const auto [set, sent] = fuzz::split_at_nul(rest);
    key_set = set;
    token = sent;
  } else {
    const auto [header, claims] = fuzz::split_at_nul(rest);
    key_set = signer.key_set;
    token = crypto::base64url_encode(header) + "." + crypto::base64url_encode(claims);
    token += "." + crypto::base64url_encode(signer.sign(token));
  }
  daemon::auth::SignInKeys keys("https://keys.invalid/jwks.json", [&](const std::string&) { return key_set; });
  if (auto claims = keys.verify(token, 1'700'000'000)) fuzz::check(claims->is_object(), "claims are an object");
  return 0;
}
