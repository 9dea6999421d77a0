// The bot secret vault over the real daemon: the key file it makes in the
// temporary HOME, values opened by the test with that file and the context
// constant, concurrent stores of one name, the audit of rotations, and a
// log that never holds a value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "bots_fixture.h"
#include "corvanta/bots/secret_vault.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::sidekick_bots::testing {
namespace {

using protocol::ResponseKind;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks each secret from two sides: through the daemon's answers, and through its database and
// key file, which the test reads for itself.
class BotSecrets : public BotsDaemonTest {
 protected:
  fs::path key_file() const { return d_->home().path() / ".corvanta" / "vault.key"; }
  // An empty bot leaves the bot_id member out of the request instead of sending an empty string.
  std::string store(const std::string& key, const std::string& value, const std::string& scope = "project",
                    const std::string& bot = "", const std::string& project = "p") {
    return answer(call("StoreBotSecret", R"({"project_id":)" + q(project) + R"(,"key":)" + q(key) + R"(,"value":)" +
                                             q(value) + R"(,"scope":)" + q(scope) +
                                             (bot.empty() ? "" : R"(,"bot_id":)" + q(bot)) + "}"));
  }
  // Listed secrets as "key scope_kind:id".
  std::vector<std::string> list(const std::string& data) {
    const auto r = call("ListBotSecrets", data);
    const auto* l = protocol::record_of<ResponseKind::BotSecretList>(r);
    if (l == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    for (const auto& s : l->secrets) {
      // Checked on each listing, so no test here may expect a secret to name the bots that used
      // it.
      EXPECT_TRUE(s.accessed_by.empty());
      // The two ids are printed side by side with nothing between them. The scopes listed here
      // fill at most one, as in "A_OWN bot_only:a", and a global secret shows neither: "B_GLOBAL
      // global:".
      out.push_back(
          fmt::format("{} {}:{}{}", s.key, protocol::to_string(s.scope.kind), s.scope.bot_id, s.scope.project_id));
    }
    return out;
  }
  // The value stored under `key`, opened with the key file and the constant.
  std::optional<std::string> opened(const std::string& key) {
    // Looks up by name alone and takes the first row, so a test must not use one name in two
    // projects when it calls this.
    SQLite::Statement s(*db_, "SELECT ciphertext, nonce FROM sidekick_secrets WHERE key_name = ?1");
    s.bind(1, key);
    if (!s.executeStep()) return std::nullopt;
    const std::string vault_key = bots::secret_vault::derive_vault_key(testkit::read_file(key_file()));
    const auto& c = s.getColumn(0);
    const auto& n = s.getColumn(1);
    // Both blobs are copied with their lengths, because sealed bytes may contain zeros that would
    // end a C string early.
    return crypto::aes256_gcm_open(vault_key, std::string(static_cast<const char*>(n.getBlob()), n.getBytes()),
                                   std::string(static_cast<const char*>(c.getBlob()), c.getBytes()));
  }
};

TEST_F(BotSecrets, KeyNamesScopesAndTheKeyFile) {
  // Starting the daemon makes no key file; it appears only once the vault is used.
  EXPECT_FALSE(fs::exists(key_file()));
  struct Case {
    std::string key;
    std::string scope;
    std::string bot;
    std::string expected;
    std::string stored_scope;
  };
  const std::string prefix = "500 Failed to store secret: [6006] Bot config invalid: ";
  // Length is counted in bytes: "é" takes two in UTF-8, so 128 of them make 256 and pass, while
  // 129 make 258 and fail. Letters and digits outside ASCII are allowed. bot_only without a bot,
  // and "GLOBAL" in capitals, are both stored as project scope. An empty expected text skips the
  // exact comparison; an empty stored_scope means the name must be refused.
  const Case cases[] = {
      {std::string(256, 'a'), "project", "", "Ok Secret '" + std::string(256, 'a') + "' stored", "project:p"},
      {std::string(257, 'a'), "project", "", prefix + "Secret key name too long (max 256) recoverable", ""},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "é";
         return s;
       }(),
       "project", "", "", "project:p"},
      {[] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "é";
         return s;
       }(),
       "project", "", prefix + "Secret key name too long (max 256) recoverable", ""},
      {"Größe_日本_٣", "bot_only", "b1", "Ok Secret 'Größe_日本_٣' stored", "bot_only:b1"},
      {"NO_BOT", "bot_only", "", "Ok Secret 'NO_BOT' stored", "project:p"},
      {"UPPER", "GLOBAL", "b1", "Ok Secret 'UPPER' stored", "project:p"},
      {"G", "global", "b2", "Ok Secret 'G' stored", "global"},
      {"", "project", "", prefix + "Secret key name cannot be empty recoverable", ""},
      {"a-b", "project", "", prefix + "Secret key name must be alphanumeric with underscores only recoverable", ""},
      {"a b", "project", "", prefix + "Secret key name must be alphanumeric with underscores only recoverable", ""},
      {"a.b", "project", "", prefix + "Secret key name must be alphanumeric with underscores only recoverable", ""},
      {"a/b", "project", "", prefix + "Secret key name must be alphanumeric with underscores only recoverable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string got = store(c.key, "value-" + c.key, c.scope, c.bot);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    }
    if (!c.stored_scope.empty()) {
      EXPECT_THAT(got, ::testing::StartsWith("Ok "));
      // The bot id is kept whatever the scope: UPPER is stored as "project:p|b1". ifnull makes a
      // missing id visible, as joining text with NULL would give NULL.
      EXPECT_EQ(
          column("SELECT scope || '|' || ifnull(bot_id, 'NULL') FROM sidekick_secrets WHERE key_name = " + q(c.key)),
          c.stored_scope + "|" + (c.bot.empty() ? "NULL" : c.bot));
      EXPECT_EQ(opened(c.key), "value-" + c.key);
    } else {
      // A refused name must leave no row behind.
      EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_secrets WHERE key_name = " + q(c.key)), "0");
    }
  }
  // the key file: made once, 32 bytes, owner-only from its creation
  const int fd = ::open(key_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  // The mask keeps the set-id and sticky bits as well, so an extra one of those would also fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // a ciphertext is 16 bytes longer than its value; storing the same value
  // again seals it under a new nonce
  EXPECT_EQ(column("SELECT length(ciphertext) || '|' || length(nonce) FROM sidekick_secrets WHERE key_name = 'G'"),
            "23|12");
  // "value-G" has 7 bytes, which with the 16 added gives the 23 checked above. The old ciphertext
  // is kept to compare with the next store.
  const std::string before = column("SELECT hex(ciphertext) FROM sidekick_secrets WHERE key_name = 'G'");
  EXPECT_EQ(store("G", "value-G", "global"), "Ok Secret 'G' stored");
  EXPECT_NE(column("SELECT hex(ciphertext) FROM sidekick_secrets WHERE key_name = 'G'"), before);
  EXPECT_EQ(store("EMPTY", ""), "Ok Secret 'EMPTY' stored");
  // An empty value still yields the 16 added bytes, so its row differs from one that holds
  // nothing.
  EXPECT_EQ(column("SELECT length(ciphertext) FROM sidekick_secrets WHERE key_name = 'EMPTY'"), "16");
  EXPECT_EQ(opened("EMPTY"), "");
}

TEST_F(BotSecrets, ListingShowsAllButOtherBotsOwnSecrets) {
  ASSERT_EQ(store("A_OWN", "1", "bot_only", "a"), "Ok Secret 'A_OWN' stored");
  ASSERT_EQ(store("B_OWN", "2", "bot_only", "b"), "Ok Secret 'B_OWN' stored");
  ASSERT_EQ(store("B_PROJECT", "3", "project", "b"), "Ok Secret 'B_PROJECT' stored");
  ASSERT_EQ(store("B_GLOBAL", "4", "global", "b"), "Ok Secret 'B_GLOBAL' stored");
  ASSERT_EQ(store("SHARED", "5"), "Ok Secret 'SHARED' stored");
  ASSERT_EQ(store("OTHER", "6", "project", "", "q"), "Ok Secret 'OTHER' stored");
  // Bot a sees its own secret and those of global or project scope, even when b stored them, but
  // not B_OWN. OTHER belongs to project q. Project scope is listed as "project_bots", and the
  // names come in alphabetical order.
  EXPECT_EQ(list(R"({"project_id":"p","bot_id":"a"})"),
            (std::vector<std::string>{"A_OWN bot_only:a", "B_GLOBAL global:", "B_PROJECT project_bots:p",
                                      "SHARED project_bots:p"}));
  // Without a bot_id the listing is not narrowed to one bot, so B_OWN is counted too.
  EXPECT_EQ(list(R"({"project_id":"p"})").size(), 5u);
  EXPECT_TRUE(list(R"({"project_id":"none"})").empty());

  // one name in one project is one secret, whoever stores it at once
  {
    // jthread joins when it is destroyed, so the end of this block waits for all the writers and
    // the row count below sees their finished work.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
      writers.emplace_back([&, i] {
        // Each writer opens its own connection; on a shared one a thread could take another
        // thread's answer.
        auto ws = d_->authenticated();
        const auto r =
            d_->request(*ws, "w", "StoreBotSecret",
                        R"({"project_id":"p","key":"RACE","value":"v)" + std::to_string(i) + R"(","scope":"project"})");
        // Every writer must succeed, so a collision on the name may not reach a client as an
        // error.
        EXPECT_EQ(answer(std::get<protocol::WsResponse>(r.payload)), "Ok Secret 'RACE' stored");
      });
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_secrets WHERE key_name = 'RACE'"), "1");

  // The project is part of a secret's identity: SHARED exists in p, but asking in q does not find
  // it.
  EXPECT_EQ(answer(call("DeleteBotSecret", R"({"project_id":"q","key":"SHARED","bot_id":"a"})")),
            "500 Failed to delete secret: [6007] Bot secret not found: SHARED recoverable");
  EXPECT_EQ(answer(call("DeleteBotSecret", R"({"project_id":"p","key":"SHARED"})")), "Ok Secret 'SHARED' deleted");
  // Deleting a second time is an error, so a client can tell that nothing was removed.
  EXPECT_EQ(answer(call("DeleteBotSecret", R"({"project_id":"p","key":"SHARED"})")),
            "500 Failed to delete secret: [6007] Bot secret not found: SHARED recoverable");
}

TEST_F(BotSecrets, RotationIsAuditedAndNoValueIsEverShown) {
  // Distinctive enough that finding it in the log can only mean the value was written there.
  const std::string value = "sk-very-secret-4711";
  ASSERT_EQ(store("API", value, "bot_only", "a"), "Ok Secret 'API' stored");
  // Sent without a bot_id, which the audit below shows as "system". The next rotation names bot a.
  EXPECT_EQ(answer(call("RotateBotSecret", R"({"project_id":"p","key":"API","new_value":"sk-rotated-0815"})")),
            "Ok Secret 'API' rotated");
  EXPECT_EQ(opened("API"), "sk-rotated-0815");
  EXPECT_EQ(
      answer(call("RotateBotSecret", R"({"project_id":"p","key":"API","bot_id":"a","new_value":"sk-rotated-0815"})")),
      "Ok Secret 'API' rotated");
  // A rotation that finds no secret adds no entry to the audit checked below.
  EXPECT_EQ(answer(call("RotateBotSecret", R"({"project_id":"q","key":"API","new_value":"x"})")),
            "500 Failed to rotate secret: [6007] Bot secret not found: API recoverable");
  // Seeds spellings the daemon does not write for a rotation: "Rotate" with a capital reads back
  // as read, and a granted of 2 as true. Its old date puts it last.
  exec(
      "INSERT INTO sidekick_secret_audit (secret_id, bot_id, operation, granted, reason, timestamp) "
      "SELECT id, 'a', 'Rotate', 2, 'why', '2025-03-01T10:30:00+00:00' FROM sidekick_secrets WHERE key_name = 'API'");
  // This row names no bot, and it does not appear in the audit expected below.
  exec(
      "INSERT INTO sidekick_secret_audit (secret_id, bot_id, operation, granted) "
      "SELECT id, NULL, 'write', 1 FROM sidekick_secrets WHERE key_name = 'API'");

  // Prints a missing reason as "-", so that it can be told from one that was given.
  auto audit = [&](const std::string& data) {
    const auto r = call("GetBotSecretAudit", data);
    const auto* a = protocol::record_of<ResponseKind::BotSecretAudit>(r);
    if (a == nullptr) throw std::runtime_error(answer(r));
    std::vector<std::string> out;
    for (const auto& e : a->entries)
      out.push_back(fmt::format("{} {} {} {} {}", e.key, e.bot_id, protocol::to_string(e.operation), e.granted,
                                e.reason.value_or("-")));
    return out;
  };
  // Newest first: a's rotation came after the one by "system", and the seeded row is the oldest.
  EXPECT_EQ(audit(R"({"project_id":"p"})"),
            (std::vector<std::string>{"API a rotate true -", "API system rotate true -", "API a read true why"}));
  EXPECT_EQ(audit(R"({"project_id":"p","bot_id":"system"})"), std::vector<std::string>{"API system rotate true -"});
  EXPECT_TRUE(audit(R"({"project_id":"q"})").empty());
  EXPECT_THAT(list(R"({"project_id":"p"})"), ::testing::ElementsAre("API bot_only:a"));
  // Kept in a variable because the pointer taken from it on the next line points into this answer.
  const auto list_answer = call("ListBotSecrets", R"({"project_id":"p"})");
  const auto listed = protocol::record_of<ResponseKind::BotSecretList>(list_answer);
  ASSERT_TRUE(listed->secrets[0].last_accessed_at.has_value());

  // a store of the same name replaces the row: its audit is no longer answered
  ASSERT_EQ(store("API", value), "Ok Secret 'API' stored");
  // Audit rows hang on the secret's id, not its name, so the new row under the same name starts
  // with an empty audit.
  EXPECT_TRUE(audit(R"({"project_id":"p"})").empty());

  // Waiting for this line first makes the two searches below meaningful: the output is known to
  // have arrived up to a rotation. The line names the project and the key but no value.
  ASSERT_TRUE(d_->program().wait_for_line("Rotated bot secret: project=p, key=API", testkit::Daemon::kWait));
  EXPECT_THAT(d_->program().output(), Not(HasSubstr(value)));
  EXPECT_THAT(d_->program().output(), Not(HasSubstr("sk-rotated-0815")));
}

TEST_F(BotSecrets, AVaultThatCannotBeMadeAnswersItsOwnText) {
  // a folder where the key file should be: it can be neither read nor made
  fs::create_directories(key_file());
  // The empty key would be refused by the name check, but the vault is set up before that, so its
  // failure is what gets answered.
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"StoreBotSecret", R"({"project_id":"p","key":"","value":"v","scope":"project"})"},
           {"ListBotSecrets", R"({"project_id":"p"})"},
           {"GetBotSecretAudit", R"({"project_id":"p"})"}}) {
    SCOPED_TRACE(kind);
    // Only the fixed part is compared; what follows is the text of the IO error.
    EXPECT_THAT(answer(call(kind, data)),
                ::testing::StartsWith("500 Failed to initialize secret vault: [9001] Internal error: IO error: "));
  }
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots::testing
