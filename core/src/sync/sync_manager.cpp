#include "corvanta/sync/sync_manager.h"

#include <chrono>

#include <fmt/format.h>

#include "corvanta/sync/sync_records.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::sync {

namespace {

constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKib = 65536;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;

// The sessions of the snapshot, read as records (so a session lacking a
// field is refused here, not on another device).
std::vector<SyncSessionData> read_sessions(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) throw SyncManagerError::serialization("sessions: " + doc.error().to_string());
  json::fields::Failure failure;
  std::vector<SyncSessionData> out;
  if (!doc->is_array()) {
    json::fields::fail_at(*doc, failure, json::fields::invalid_type(*doc, "a sequence"));
  } else {
    out.resize(doc->as_array().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!read_sync_session_data(doc->as_array()[i], out[i], failure)) break;
    }
  }
  if (!failure.text.empty()) {
    json::Error e(failure.text, failure.offset);
    e.locate(text);
    throw SyncManagerError::serialization("sessions: " + e.to_string());
  }
  return out;
}

json::Value read_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) throw SyncManagerError::serialization("settings: " + doc.error().to_string());
  return json::canonical(std::move(*doc));
}

std::string write_snapshot(const std::vector<SyncSessionData>& sessions, const json::Value& settings,
                           const std::vector<json::Value>& agent_configs, std::string_view timestamp,
                           std::string_view device_id) {
  std::string out = R"({"sessions":[)";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out += ',';
    SyncSessionData s = sessions[i];
    for (json::Value& m : s.messages) m = json::canonical(std::move(m));
    write_sync_session_data_object(out, s);
  }
  out += R"(],"settings":)";
  out += json::to_string(settings);
  out += R"(,"agent_configs":[)";
  for (std::size_t i = 0; i < agent_configs.size(); ++i) {
    if (i > 0) out += ',';
    out += json::to_string(json::canonical(agent_configs[i]));
  }
  out += R"(],"timestamp":)";
  json::write_string(out, timestamp);
  out += R"(,"device_id":)";
  json::write_string(out, device_id);
  out += '}';
  return out;
}

}  // namespace

std::string SyncState::debug_text() const {
  switch (kind) {
    case Kind::Idle: return "Idle";
    case Kind::Syncing: return "Syncing";
    case Kind::Error: return "Error(" + text::quoted(message) + ")";
  }
  return "Idle";
}

SyncManager::SyncManager(std::string device_id, std::string server_url)
    : device_id_(std::move(device_id)), server_url_(std::move(server_url)) {}

SyncManager::~SyncManager() {
  if (key_) crypto::wipe(*key_);
}

void SyncManager::ensure_enabled() const {
  std::lock_guard lock(mutex_);
  if (!enabled_) throw SyncManagerError::disabled();
}

void SyncManager::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}

void SyncManager::disable() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
  if (key_) crypto::wipe(*key_);
  key_.reset();
  state_ = SyncState::idle();
}

void SyncManager::set_passphrase(std::string_view passphrase) {
  std::string key;
  {
    derivations_.acquire();
    struct Release {
      std::counting_semaphore<2>& s;
      ~Release() { s.release(); }
    } release{derivations_};
    try {
      key = crypto::argon2id(passphrase, kSyncSalt, kPasses, kMemoryKib, kKeyBytes);
    } catch (const std::exception& e) {
      throw SyncManagerError::encryption(fmt::format("Key derivation failed: {}", e.what()));
    }
  }
  std::lock_guard lock(mutex_);
  if (key_) crypto::wipe(*key_);
  key_ = std::move(key);
}

EncryptedSnapshot SyncManager::build_encrypted_snapshot(std::string_view sessions_json, std::string_view settings_json,
                                                        std::vector<json::Value> agent_configs) const {
  ensure_enabled();
  const std::vector<SyncSessionData> sessions = read_sessions(sessions_json);
  const json::Value settings = read_settings(settings_json);
  const std::string timestamp =
      text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                           {.offset = text::Rfc3339Style::Offset::plus_zero});
  const std::string plaintext = write_snapshot(sessions, settings, agent_configs, timestamp, device_id_);
  EncryptedSnapshot out;
  out.version_hash = crypto::to_hex(crypto::sha256(plaintext));
  std::string key;
  {
    std::lock_guard lock(mutex_);
    if (!key_) throw SyncManagerError::no_key();
    key = *key_;
  }
  const std::string nonce = crypto::random_bytes(kNonceBytes);
  std::string sealed;
  try {
    sealed = crypto::aes256_gcm_seal(key, nonce, plaintext);
  } catch (const std::exception& e) {
    crypto::wipe(key);
    throw SyncManagerError::encryption(e.what());
  }
  crypto::wipe(key);
  out.encrypted_data = crypto::base64_encode(nonce + sealed);
  return out;
}

void SyncManager::set_state(SyncState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void SyncManager::record_push(std::string last_synced) {
  std::lock_guard lock(mutex_);
  last_synced_ = std::move(last_synced);
  pending_changes_ = 0;
  state_ = SyncState::idle();
}

void SyncManager::set_device_count(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  device_count_ = n;
}

SyncStatus SyncManager::status() const {
  std::lock_guard lock(mutex_);
  return SyncStatus{enabled_, key_.has_value(), last_synced_, pending_changes_, state_, device_count_};
}

std::string snapshot_text(std::string_view sessions_json, std::string_view settings_json,
                          const std::vector<json::Value>& agent_configs, std::string_view timestamp,
                          std::string_view device_id) {
  return write_snapshot(read_sessions(sessions_json), read_settings(settings_json), agent_configs, timestamp, device_id);
}

}  // namespace corvanta::sync
