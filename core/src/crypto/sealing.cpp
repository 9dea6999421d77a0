/*
 * Derives bytes from a password with Argon2id through libsodium, and seals and opens data with
 * AES-256-GCM through OpenSSL. A sealed text is the ciphertext followed by its 16-byte tag. The
 * nonce is not part of it, so the caller must keep it and pass the same one to open.
 */
#include "corvanta/crypto/sealing.h"

#include <sodium.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <stdexcept>

namespace corvanta::crypto {
namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string argon2id(std::string_view password, std::string_view salt, std::uint32_t passes, std::uint32_t memory_kib,
                     std::size_t length) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    throw std::invalid_argument(fmt::format("salt must be {} bytes", crypto_pwhash_SALTBYTES));
  }
  std::string out(length, '\0');
  // The KiB count is widened before the multiplication: 4194304 KiB times 1024 would wrap to 0 in
  // 32 bits.
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), out.size(), password.data(), password.size(),
                    bytes_of(salt), passes, static_cast<std::size_t>(memory_kib) * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("out of memory or password too long");
  }
  return out;
}

namespace {

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

void check_gcm_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) throw std::invalid_argument("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != 12) throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
}

constexpr std::size_t kTagBytes = 16;

}  // namespace

// The caller must never use one nonce twice with the same key, as GCM loses its protection then.
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  check_gcm_sizes(key, nonce);
  CipherContext c;
  std::string out(plaintext.size() + kTagBytes, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, o, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  check_gcm_sizes(key, nonce);
  // Exactly 16 bytes is a valid input: the tag of an empty plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t n = sealed.size() - kTagBytes;
  CipherContext c;
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(n));
  // The final step is the one that checks the tag, so the tag must be set before it; until then
  // the bytes in `out` are unverified, and a failure drops them.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, o, &len, bytes_of(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, o + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

// The string keeps its length and holds zero bytes afterwards.
void wipe(std::string& secret) noexcept { sodium_memzero(secret.data(), secret.size()); }

}  // namespace corvanta::crypto
