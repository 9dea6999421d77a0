/*
 * Derives a vault key from a key file and encrypts bot secrets with it under AES-256-GCM. The
 * file's bytes are hashed together with a fixed context string, and the digest serves as the key.
 * The vault object loads it on first use and keeps it under a mutex.
 */
#include "corvanta/bots/secret_vault.h"

#include <cstdint>

#include <fmt/format.h>

#include "corvanta/credentials/key_file.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/files/files.h"

namespace corvanta::bots::secret_vault {

namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// GCM's limit for one message under one nonce: 2^32 - 2 blocks of 16 bytes
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{1} << 36;
}  // namespace

std::string derive_vault_key(std::string_view key_file_bytes) {
  // The context prefix is part of the hashed input: changing it yields another key, and secrets
  // sealed before would no longer open.
  std::string message(kKeyContext);
  message.append(key_file_bytes);
  std::string key = crypto::sha256(message);
  crypto::wipe(message);
  return key;
}

std::string init_vault_key(const std::filesystem::path& key_file) {
  std::string bytes = credentials::read_or_make_key_file(key_file, kKeyBytes);
  if (bytes.empty()) throw VaultError(fmt::format("{}: key file is empty", key_file.string()));
  std::string key = derive_vault_key(bytes);
  crypto::wipe(bytes);
  return key;
}

std::filesystem::path default_key_file() {
  try {
    return files::global_dir() / "vault.key";
  } catch (const std::exception&) {
    // This fallback is relative, so the file it names depends on the working directory.
    return std::filesystem::path(".corvanta") / "vault.key";
  }
}

SealedSecret encrypt_secret(std::string_view key, std::string_view value) {
  if (key.size() != kKeyBytes)
    throw VaultError(fmt::format("Cipher init: a key of {} bytes, not {}", key.size(), kKeyBytes));
  if (value.size() > kMaxValueBytes) throw VaultError("Encryption failed: the value is too long");
  SealedSecret out;
  // A fresh nonce per call, as GCM must not repeat one under the same key. It is returned beside
  // the ciphertext because opening needs it.
  out.nonce = crypto::random_bytes(kNonceBytes);
  try {
    out.ciphertext = crypto::aes256_gcm_seal(key, out.nonce, value);
  } catch (const std::exception& e) {
    throw VaultError(fmt::format("Encryption failed: {}", e.what()));
  }
  return out;
}

std::string BotSecretVault::key() {
  std::lock_guard lock(mutex_);
  // If loading throws, key_ stays unset and the next call tries again.
  if (!key_) key_ = init_vault_key(key_file_);
  return *key_;
}

}  // namespace corvanta::bots::secret_vault
