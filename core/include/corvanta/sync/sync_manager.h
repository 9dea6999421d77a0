#pragma once
// SyncManager: the cloud-sync state of one running daemon and its
// cryptography. It holds the device id, the sync service's address, whether
// sync is on, the 32-byte key derived from the user's passphrase and the
// status that GetSyncStatus reports, and builds the encrypted snapshot of
// sessions, settings and agent configurations that a push sends.
//
// One mutex guards every changing field; it is held only to copy or store
// a value, never across a key derivation, an encryption or a network call.
// Keys live in memory only and are wiped when replaced or when sync is
// switched off.

#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::sync {

// The salt of every key derivation, the same on every device so that one
// passphrase gives one key everywhere.
inline constexpr std::string_view kSyncSalt = "fennel-quay-z9w3";

// What sync is doing; Error carries the last failure's text.
struct SyncState {
  enum class Kind : std::uint8_t { Idle, Syncing, Error };
  Kind kind = Kind::Idle;
  std::string message;

  static SyncState idle() { return {}; }
  static SyncState syncing() { return {Kind::Syncing, {}}; }
  static SyncState error(std::string message) { return {Kind::Error, std::move(message)}; }
  // "Idle", "Syncing" or Error("...") with the message quoted and escaped.
  std::string debug_text() const;
  bool operator==(const SyncState&) const = default;
};

class SyncManagerError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { NoKey, Encryption, Decryption, Serialization, Network, Disabled };

  static SyncManagerError no_key() { return {Kind::NoKey, "No encryption key set — call set_passphrase first"}; }
  static SyncManagerError encryption(std::string_view t) {
    return {Kind::Encryption, "Encryption failed: " + std::string(t)};
  }
  static SyncManagerError decryption(std::string_view t) {
    return {Kind::Decryption, "Decryption failed: " + std::string(t)};
  }
  static SyncManagerError serialization(std::string_view t) {
    return {Kind::Serialization, "Serialization failed: " + std::string(t)};
  }
  static SyncManagerError network(std::string_view t) { return {Kind::Network, "Network error: " + std::string(t)}; }
  static SyncManagerError disabled() { return {Kind::Disabled, "Sync disabled"}; }

  Kind kind() const noexcept { return kind_; }

 private:
  SyncManagerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// What GetSyncStatus shows, copied under the lock at once.
struct SyncStatus {
  bool enabled = false;
  bool has_key = false;
  std::optional<std::string> last_synced;
  std::uint32_t pending_changes = 0;
  SyncState state;
  std::uint32_t device_count = 0;
};

struct EncryptedSnapshot {
  std::string encrypted_data;  // Base64 of nonce, ciphertext and tag
  std::string version_hash;    // SHA-256 of the plaintext, lower-case hex
};

class SyncManager {
 public:
  SyncManager(std::string device_id, std::string server_url);
  ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  const std::string& device_id() const noexcept { return device_id_; }
  const std::string& server_url() const noexcept { return server_url_; }

  // Throws SyncManagerError::disabled() while sync is off.
  void ensure_enabled() const;
  void set_enabled(bool on);
  // Switches sync off: the key is wiped and the state is Idle.
  void disable();

  // Derives the key from `passphrase` (Argon2id, 64 MiB, 3 passes) and
  // keeps it, wiping the one it replaces. At most two derivations run at
  // once; more wait. Throws Encryption("Key derivation failed: ...").
  void set_passphrase(std::string_view passphrase);

  // The snapshot of the three inputs, hashed and sealed under the key.
  // Throws Disabled, Serialization ("sessions: ..." / "settings: ...") or
  // NoKey, in that order of checking.
  EncryptedSnapshot build_encrypted_snapshot(std::string_view sessions_json, std::string_view settings_json,
                                             std::vector<json::Value> agent_configs) const;

  void set_state(SyncState state);
  // After a successful push: the time, no pending changes, Idle.
  void record_push(std::string last_synced);
  void set_device_count(std::uint32_t n);
  SyncStatus status() const;

 private:
  const std::string device_id_;
  const std::string server_url_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> key_;
  std::optional<std::string> last_synced_;
  std::uint32_t pending_changes_ = 0;
  SyncState state_;
  std::uint32_t device_count_ = 0;
  // 64 MiB a derivation: two at once at most
  std::counting_semaphore<2> derivations_{2};
};

// The plaintext snapshot as build_encrypted_snapshot writes it (for tests
// and benchmarks that check what is sealed).
std::string snapshot_text(std::string_view sessions_json, std::string_view settings_json,
                          const std::vector<json::Value>& agent_configs, std::string_view timestamp,
                          std::string_view device_id);

}  // namespace corvanta::sync
