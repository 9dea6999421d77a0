/*
 * Makes a fresh P-256 key and uses it to sign ES256 tokens. The constructor generates the pair and
 * writes its public half into a JSON key set; token() then signs with the private half kept in
 * Key. A failed OpenSSL step goes through require and throws.
 */
#include "corvanta/testkit/signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "corvanta/crypto/crypto.h"

namespace corvanta::testkit {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing key: ") + what);
}

std::string padded(const BIGNUM* bn) {
  std::string bytes(32, '\0');
  // The fixed width keeps leading zeros: a number of 31 significant bytes comes back as a zero
  // byte and those 31. A number over 32 bytes makes the call return -1, so require throws.
  require(BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), 32) == 32, "a 32-byte number");
  return bytes;
}

}  // namespace

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::string kid) : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(key_->pkey != nullptr, "a P-256 key");
  auto coordinate = [&](const char* name) {
    // Starts null so that OpenSSL allocates the number, which is then ours to free.
    BIGNUM* bn = nullptr;
    require(EVP_PKEY_get_bn_param(key_->pkey, name, &bn) == 1, "a coordinate");
    std::string bytes = padded(bn);
    BN_free(bn);
    return crypto::base64url_encode(bytes);
  };
  // kid goes in as it is, so it must need no JSON escaping.
  key_set_ = R"({"keys":[{"kty":"EC","crv":"P-256","kid":")" + kid + R"(","x":")" +
             coordinate(OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" + coordinate(OSSL_PKEY_PARAM_EC_PUB_Y) + R"("}]})";
}

SigningKey::~SigningKey() = default;

std::string SigningKey::token(std::string_view header, std::string_view claims) const {
  const std::string text = crypto::base64url_encode(header) + "." + crypto::base64url_encode(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = 0;
  // The call without a buffer gives only an upper bound; the signing call below sets len to the
  // true size, and that is what the DER parser gets.
  require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &len, data, text.size()) == 1,
          "a signature's length");
  std::vector<unsigned char> der(len);
  require(EVP_DigestSign(ctx.get(), der.data(), &len, data, text.size()) == 1, "a signature");
  // the JWS form of an ES256 signature: r || s, 32 bytes each
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  require(sig != nullptr, "a DER signature");
  return text + "." +
         crypto::base64url_encode(padded(ECDSA_SIG_get0_r(sig.get())) + padded(ECDSA_SIG_get0_s(sig.get())));
}

}  // namespace corvanta::testkit
