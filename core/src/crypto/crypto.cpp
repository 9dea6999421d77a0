#include "corvanta/crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace corvanta::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // written in place, not appended a symbol at a time: a terminal's output
  // passes through here, a few megabytes a second
  std::string out(whole * 4 + tail, '\0');
  const unsigned char* in = bytes_of(bytes);
  char* to = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, to += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    to[0] = alphabet[(v >> 18) & 63];
    to[1] = alphabet[(v >> 12) & 63];
    to[2] = alphabet[(v >> 6) & 63];
    to[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rest == 2) v |= std::uint32_t{in[1]} << 8;
    to[0] = alphabet[(v >> 18) & 63];
    to[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) to[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) to[2] = '=';
      to[3] = '=';
    }
  }
  return out;
}

// Each byte's value in `alphabet`, or -1: one look-up a symbol, as uploads
// of tens of megabytes pass through here.
using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable decode_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = decode_table(kStandard);
constexpr DecodeTable kUrlSafeTable = decode_table(kUrlSafe);

// `text` without padding; the padding rule is the caller's.
std::optional<std::string> decode(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // the unused low bits of the last character must be zero (canonical form)
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  return out;
}

namespace {
// 16 bytes as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", built in place: new_uuid
// runs once per event sent to each client.
void uuid_text(const unsigned char* b, std::span<char, kUuidTextBytes> out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
}

std::string uuid_string(const unsigned char* b) {
  std::string out(kUuidTextBytes, '\0');
  uuid_text(b, std::span<char, kUuidTextBytes>(out.data(), kUuidTextBytes));
  return out;
}

// Forks of this process so far, counted in the child (see new_uuid).
std::atomic<unsigned> g_forks{0};
}  // namespace

std::string new_uuid() {
  std::string out(kUuidTextBytes, '\0');
  new_uuid(std::span<char, kUuidTextBytes>(out.data(), kUuidTextBytes));
  return out;
}

void new_uuid(std::span<char, kUuidTextBytes> out) {
  // OpenSSL's generator, as for every other random value, drawn 4 KiB at a
  // time per thread: each event sent to each client gets a fresh identifier,
  // and both a getrandom call per identifier (the previous generator) and
  // RAND_bytes per identifier (a getpid call inside for its fork check) were
  // system calls per delivery. A forked child refills before its first
  // identifier, so it never hands out bytes its parent drew too.
  thread_local struct Pool {
    unsigned char bytes[4096];
    std::size_t used = sizeof bytes;
    unsigned forks_seen = 0;
  } pool;
  static const bool watching = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watching;
  unsigned char b[16];
  if (const unsigned forks = g_forks.load(std::memory_order_relaxed); forks != pool.forks_seen) {
    pool.forks_seen = forks;
    pool.used = sizeof pool.bytes;
  }
  if (pool.used + sizeof b > sizeof pool.bytes) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) throw std::runtime_error("the random generator failed");
    pool.used = 0;
  }
  std::memcpy(b, pool.bytes + pool.used, sizeof b);
  OPENSSL_cleanse(pool.bytes + pool.used, sizeof b);  // an identifier's bytes are not kept once handed out
  pool.used += sizeof b;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  uuid_text(b, out);
}

std::string sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(bytes_of(data), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  std::string input(namespace_uuid);
  input.append(name);
  std::string d = sha1(input).substr(0, 16);
  d[6] = static_cast<char>((static_cast<unsigned char>(d[6]) & 0x0F) | 0x50);
  d[8] = static_cast<char>((static_cast<unsigned char>(d[8]) & 0x3F) | 0x80);
  return uuid_string(reinterpret_cast<const unsigned char*>(d.data()));
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(data), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view part) {
  if (EVP_DigestUpdate(state_->context.get(), part.data(), part.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out, &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  std::string why;
  return base64_decode(text, why);
}

// The complete quads before the last are plain symbols; the last quad (or
// the 1 to 3 symbols after the complete ones) carries the padding, so the
// faults of padding, length and trailing bits can only be found there.
std::optional<std::string> base64_decode(std::string_view text, std::string& why) {
  const DecodeTable& table = kStandardTable;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto invalid_symbol = [&why](std::size_t offset, unsigned char b) {
    why = fmt::format("Invalid symbol {}, offset {}.", b, offset);
    return std::nullopt;
  };
  const std::size_t n = text.size();
  const std::size_t rest = n % 4;
  // a stray byte after the last quad (a line break, say) is named as such
  // rather than as a wrong length
  if (rest == 1 && byte(n - 1) != '=' && table[byte(n - 1)] < 0) return invalid_symbol(n - 1, byte(n - 1));
  const std::size_t body = rest == 0 ? (n >= 4 ? n - 4 : 0) : n - rest;

  std::string out;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const int v = table[byte(k)];
      if (v < 0) return invalid_symbol(k, byte(k));
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(acc >> 16);
    out += static_cast<char>((acc >> 8) & 0xFF);
    out += static_cast<char>(acc & 0xFF);
  }

  std::uint32_t acc = 0;  // the tail's symbols from the top bit down
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < n; ++k) {
    const unsigned char b = byte(k);
    if (b == '=') {
      // padding fills the third and fourth places only
      if (k - body < 2) return invalid_symbol(k, b);
      if (pads++ == 0) first_pad = k;
      continue;
    }
    if (pads > 0) return invalid_symbol(first_pad, '=');
    const int v = table[b];
    if (v < 0) return invalid_symbol(k, b);
    acc |= static_cast<std::uint32_t>(v) << (26 - 6 * symbols);
    ++symbols;
    last_symbol = b;
  }
  if (n > 0 && symbols < 2) {
    why = fmt::format("Invalid input length: {}", body + symbols);
    return std::nullopt;
  }
  if ((pads + symbols) % 4 != 0) {
    why = "Invalid padding";
    return std::nullopt;
  }
  const std::size_t tail_bytes = symbols * 6 / 8;
  if ((acc & (~std::uint32_t{0} >> (tail_bytes * 8))) != 0) {
    why = fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1);
    return std::nullopt;
  }
  for (std::size_t j = 0; j < tail_bytes; ++j) out += static_cast<char>((acc >> (24 - 8 * j)) & 0xFF);
  return out;
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable); }

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

BIGNUM* bignum(std::string_view bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

// A public key built from its parameters, or null.
Pkey public_key(const char* type, OSSL_PARAM_BLD* bld) {
  Pkey key;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* raw = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1)
    key.reset(raw);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return key;
}

bool verify_sha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

bool verify_rs256(std::string_view n, std::string_view e, std::string_view data, std::string_view signature) {
  if (n.empty() || e.empty()) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn_n = bignum(n);
  BIGNUM* bn_e = bignum(e);
  Pkey key;
  if (bld != nullptr && bn_n != nullptr && bn_e != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1)
    key = public_key("RSA", bld);
  BN_free(bn_n);
  BN_free(bn_e);
  OSSL_PARAM_BLD_free(bld);
  return key && verify_sha256(key.get(), data, signature);
}

bool verify_es256(std::string_view x, std::string_view y, std::string_view data, std::string_view signature) {
  if (x.empty() || y.empty() || x.size() > 32 || y.size() > 32 || signature.size() != 64) return false;
  // the point in its uncompressed form: 0x04 || x || y, each coordinate 32
  // bytes; a key set that wrote a coordinate without its leading zero bytes
  // (some libraries do, for about one key in a hundred) means the same point
  std::string point = "\x04";
  point.append(32 - x.size(), '\0').append(x).append(32 - y.size(), '\0').append(y);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Pkey key;
  if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    key = public_key("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return false;
  // the JWS form r || s becomes the DER signature OpenSSL verifies
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = bignum(signature.substr(0, 32));
  BIGNUM* s = bignum(signature.substr(32));
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return false;
  const bool ok = verify_sha256(key.get(), data, std::string_view(reinterpret_cast<const char*>(der), len));
  OPENSSL_free(der);
  return ok;
}

}  // namespace corvanta::crypto
