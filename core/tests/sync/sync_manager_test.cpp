// The sync manager's snapshot: what is sealed, under which key, and the
// order in which a build fails.

#include "corvanta/sync/sync_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/json/parse.h"

namespace corvanta::sync {
namespace {

// Argon2id of "correct horse battery" with the sync salt, 3 passes, 64 MiB,
// computed with Python's cryptography package.
constexpr const char* kKeyHex = "0932bdaae53ec0bfe0ff8c38e28ab064f72975f561238b680517d034a31f40d4";

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const SyncManagerError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SyncManager, TheSealedSnapshotOpensUnderTheKeyOfThePassphraseAndHashesToItsVersion) {
  SyncManager m("dev-1", "http://127.0.0.1:1");
  m.set_enabled(true);
  m.set_passphrase("correct horse battery");
  const std::string sessions =
      R"([{"id":"s1","model":"m","messages":[{"z":1,"a":2}],"created_at":"c","updated_at":"u"},)"
      R"(["s2","t","m",[],"c","u",null]])";
  const EncryptedSnapshot snap =
      m.build_encrypted_snapshot(sessions, R"({"b":1,"a":"x"})", {json::Value(json::Object{{"y", 1}, {"p", "q"}})});
  const auto raw = crypto::base64_decode(snap.encrypted_data);
  ASSERT_TRUE(raw);
  ASSERT_GT(raw->size(), 28u);
  const auto plain = crypto::aes256_gcm_open(from_hex(kKeyHex), raw->substr(0, 12), raw->substr(12));
  ASSERT_TRUE(plain);
  EXPECT_EQ(crypto::to_hex(crypto::sha256(*plain)), snap.version_hash);
  const std::string prefix =
      R"({"sessions":[{"id":"s1","title":null,"model":"m","messages":[{"a":2,"z":1}],"created_at":"c","updated_at":"u","folder_id":null},)"
      R"({"id":"s2","title":"t","model":"m","messages":[],"created_at":"c","updated_at":"u","folder_id":null}],)"
      R"("settings":{"a":"x","b":1},"agent_configs":[{"p":"q","y":1}],"timestamp":")";
  ASSERT_EQ(plain->substr(0, prefix.size()), prefix);
  auto doc = json::parse(*plain);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->find("timestamp")->as_string().ends_with("+00:00"));
  EXPECT_EQ(doc->find("device_id")->as_string(), "dev-1");

  // a new nonce and time every build
  const EncryptedSnapshot again = m.build_encrypted_snapshot("[]", "{}", {});
  EXPECT_NE(again.encrypted_data, snap.encrypted_data);
}

TEST(SyncManager, ABuildFailsOnSwitchThenInputsThenKey) {
  SyncManager m("d", "u");
  struct Case {
    bool enabled;
    std::string sessions, settings, expected;
  };
  const Case cases[] = {
      {false, "[", "{", "Sync disabled"},
      {true, "[{}]", "{}", "Serialization failed: sessions: missing field `id` at line 1 column 3"},
      {true, R"([["s","t","m",[],"c"]])", "{}",
       "Serialization failed: sessions: invalid length 5, expected struct SyncSessionData with 7 elements at line 1 column 21"},
      {true, R"([{"id":"s","model":null,"messages":[],"created_at":"c","updated_at":"u"}])", "{}",
       "Serialization failed: sessions: invalid type: unit value, expected a string at line 1 column 23"},
      {true, "[]", "{x", "Serialization failed: settings: key must be a string at line 1 column 2"},
      {true, "[]", "{}", "No encryption key set — call set_passphrase first"},
  };
  for (const Case& c : cases) {
    m.set_enabled(c.enabled);
    EXPECT_EQ(failure([&] { m.build_encrypted_snapshot(c.sessions, c.settings, {}); }), c.expected) << c.sessions;
  }
  m.set_passphrase("p");
  m.set_enabled(true);
  EXPECT_EQ(failure([&] { m.build_encrypted_snapshot("[]", "{}", {}); }), "no error");
  m.disable();
  EXPECT_FALSE(m.status().has_key);
  EXPECT_EQ(m.status().state, SyncState::idle());
  m.set_enabled(true);
  EXPECT_EQ(failure([&] { m.build_encrypted_snapshot("[]", "{}", {}); }),
            "No encryption key set — call set_passphrase first");
}

TEST(SyncManager, StateTextsAreDebugLiterals) {
  EXPECT_EQ(SyncState::idle().debug_text(), "Idle");
  EXPECT_EQ(SyncState::syncing().debug_text(), "Syncing");
  EXPECT_EQ(SyncState::error("Disk \"Full\"\n").debug_text(), R"(Error("Disk \"Full\"\n"))");
}

}  // namespace
}  // namespace corvanta::sync
