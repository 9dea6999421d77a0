#pragma once
// The bot secret vault's cipher: the vault key, derived from the machine's
// key file (~/.corvanta/vault.key, shared with the credential store), and
// the AES-256-GCM sealing of one secret value. Values are sealed and never
// opened again by the daemon; the rows that hold them are the bot
// handlers'.

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanta::bots::secret_vault {

// Hashed ahead of the key file's bytes: the vault key is
// SHA-256(kKeyContext || file bytes). Changing it changes every vault key.
inline constexpr std::string_view kKeyContext = "corvanta-bot-secret-vault1";
static_assert(kKeyContext.size() == 26);

// A failure of the vault, its text without any secret value.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 32-byte vault key of a key file's content.
std::string derive_vault_key(std::string_view key_file_bytes);

// The vault key of the key file at `key_file`, made (32 random bytes, 0600)
// when missing. Throws std::system_error naming the path when the file
// cannot be made or read, VaultError "{path}: key file is empty" for an
// empty one (every empty file would give the same key).
std::string init_vault_key(const std::filesystem::path& key_file);

// ~/.corvanta/vault.key, or .corvanta/vault.key in the working folder when
// there is no home folder.
std::filesystem::path default_key_file();

// One sealed value: the ciphertext with the 16-byte tag appended, and its
// fresh 12-byte nonce.
struct SealedSecret {
  std::string ciphertext;
  std::string nonce;
};

// Seals `value` under the 32-byte `key` with a nonce drawn for this call
// from the secure generator; no associated data. Throws VaultError
// "Cipher init: {}" (a key of another size) or "Encryption failed: {}" (a
// value over 2^36 bytes).
SealedSecret encrypt_secret(std::string_view key, std::string_view value);

// The daemon's vault key, derived once from the key file on first use and
// kept; a failed derivation is not kept, so the next request tries again.
class BotSecretVault {
 public:
  explicit BotSecretVault(std::filesystem::path key_file = default_key_file()) : key_file_(std::move(key_file)) {}
  // The key; throws as init_vault_key.
  std::string key();

 private:
  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<std::string> key_;
};

}  // namespace corvanta::bots::secret_vault
