// The vault's operations on real files in a temporary folder, over the
// in-memory credential store (the encrypted store has its own tests).

#include "vault/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::vault {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string error_text(const WsResponse& r, std::uint32_t code) {
  EXPECT_EQ(r.kind, ResponseKind::Error);
  const auto* e = r.get_if<protocol::ErrorData>();
  if (e == nullptr) return "";
  EXPECT_EQ(e->code, code);
  EXPECT_TRUE(e->recoverable);
  return e->message;
}

std::string ok_text(const WsResponse& r) {
  EXPECT_EQ(r.kind, ResponseKind::Ok);
  const auto* m = r.get_if<protocol::MessageData>();
  return m ? m->message : "";
}

TEST(VaultRecords, ScopeReaderTable) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"type":"global"})", ""},
      {R"({"extra":1,"type":"global"})", ""},
      {R"({"project_id":"p1","type":"project"})", ""},  // the tag anywhere
      {R"({"type":"Global"})", "unknown variant `Global`, expected `global` or `project`"},
      {R"({"type":"project"})", "missing field `project_id`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"project","project_id":5})", "invalid type: integer `5`, expected a string"},
      {R"(null)", "invalid type: null, expected internally tagged enum SecretScope"},
      {R"({"type":"global","type":"global"})", "duplicate field `type`"},
      {R"({"type":"project","project_id":"a:b"})", "project id must not contain ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_secret_scope(parse(c.json));
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(*read_secret_scope(parse(R"({"type":"project","project_id":"p1"})")), SecretScope::project("p1"));
}

TEST(VaultRecords, MetadataReaderTable) {
  struct Case {
    const char* json;
    const char* error;
    SecretType type = SecretType::secret;
    std::optional<std::string> provider = std::nullopt;
  };
  const Case cases[] = {
      {R"({"secret_type":"token"})", "", SecretType::token, std::nullopt},
      {R"({"secret_type":{"token":null},"provider":null})", "", SecretType::token, std::nullopt},
      {R"({"secret_type":"api_key","provider":""})", "", SecretType::api_key, ""},
      {R"({"secret_type":{"token":null,"secret":null}})", "invalid value: map, expected map with a single key"},
      {R"({"secret_type":"password"})",
       "unknown variant `password`, expected one of `api_key`, `ssh_key`, `token`, `connection_string`, "
       "`certificate`, `secret`"},
      {R"({"secret_type":3})", "invalid type: integer `3`, expected string or map"},
      {R"({})", "missing field `secret_type`"},
      {R"(null)", "invalid type: null, expected struct SecretMetadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_secret_metadata(parse(c.json));
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->secret_type, c.type);
      EXPECT_EQ(r->provider, c.provider);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(VaultRecords, ProviderAndTypeGuesses) {
  struct Case {
    const char* value;
    std::optional<std::string> provider;
    SecretType type;
  };
  const Case cases[] = {
      {"sk-ant-api03-x", "anthropic", SecretType::api_key},
      {"sk-", "openai", SecretType::api_key},
      {"sk", std::nullopt, SecretType::secret},
      {"AIzaSyX", "google", SecretType::api_key},
      {"gsk_abc", "groq", SecretType::api_key},
      {"ghp_abc", "github", SecretType::token},
      {"gho_abc", "github", SecretType::token},
      {"ghs_abc", "github", SecretType::token},
      {"ghu_abc", std::nullopt, SecretType::secret},
      {"sk_live_abc", "stripe", SecretType::api_key},
      {"sk_test_abc", "stripe", SecretType::api_key},
      {"-----BEGIN CERTIFICATE-----", "ssh", SecretType::ssh_key},
      {"postgres://u:p@h/db", std::nullopt, SecretType::connection_string},
      {"ghp_://x", "github", SecretType::token},
      {"", std::nullopt, SecretType::secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(detect_provider(c.value), c.provider);
    EXPECT_EQ(guess_secret_type(c.value), c.type);
  }
  EXPECT_EQ(account_of(SecretScope::global(), "A"), "global:A");
  EXPECT_EQ(account_of(SecretScope::project("p"), "A"), "project:p:A");
}

class Vault : public ::testing::Test {
 protected:
  testkit::TempDir home_;
  fs::path path_ = home_ / ".corvanta" / "vault-metadata.json";
  credentials::MemoryCredentialStore store_;

  std::string get(const SecretScope& scope, const std::string& name) {
    WsResponse r = handle_vault_get(store_, scope, name);
    const auto* v = protocol::record_of<ResponseKind::VaultSecretValue>(r);
    return v ? v->value : "<" + error_text(r, 404) + ">";
  }
};

TEST_F(Vault, StoresRotatesListsAndDeletes) {
  const SecretScope project = SecretScope::project("p1");
  EXPECT_EQ(ok_text(handle_vault_set(store_, path_, SecretScope::global(), "KEY", "sk-ant-1",
                                     {SecretType::api_key, std::nullopt})),
            "Secret 'KEY' stored");
  ASSERT_TRUE(fs::exists(path_));  // the folder and file made on the first store
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  handle_vault_set(store_, path_, project, "KEY", "plain", {SecretType::secret, ""});
  std::vector<SecretEntry> first = read_secret_entries(path_);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].provider, "anthropic");
  EXPECT_EQ(first[1].provider, "");  // an empty provider is kept, not detected
  EXPECT_EQ(first[0].rotated_at, std::nullopt);
  EXPECT_THAT(first[0].created_at, HasSubstr("+00:00"));
  EXPECT_EQ(get(SecretScope::global(), "KEY"), "sk-ant-1");
  EXPECT_EQ(get(project, "KEY"), "plain");

  handle_vault_set(store_, path_, SecretScope::global(), "KEY", "nothing-known", {SecretType::token, std::nullopt});
  std::vector<SecretEntry> second = read_secret_entries(path_);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].created_at, first[0].created_at);
  EXPECT_TRUE(second[0].rotated_at.has_value());
  EXPECT_EQ(second[0].secret_type, SecretType::token);
  EXPECT_EQ(second[0].provider, std::nullopt);

  // the file: the data model's key order, two spaces, no final line break
  const std::string text = testkit::read_file(path_);
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"name\": \"KEY\",\n    \"scope\": {\n      \"type\": \"global\"\n    },\n"
                               "    \"secret_type\": \"token\",\n    \"provider\": null,\n    \"created_at\": "));
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text.find("nothing-known"), std::string::npos);

  WsResponse list = handle_vault_list(path_, project);
  const auto* l = protocol::record_of<ResponseKind::VaultSecretList>(list);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->secrets.as_array().size(), 1u);
  const json::Object& o = l->secrets.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "name", "provider", "rotated_at", "scope", "secret_type"}));
  EXPECT_EQ(l->scope, scope_json(project));

  EXPECT_EQ(ok_text(handle_vault_delete(store_, path_, SecretScope::global(), "KEY")), "Secret 'KEY' deleted");
  EXPECT_EQ(get(SecretScope::global(), "KEY"), "<Secret 'KEY' not found>");
  EXPECT_EQ(get(project, "KEY"), "plain");
  EXPECT_EQ(read_secret_entries(path_).size(), 1u);
  // a name never stored: deleted all the same, the file written back unchanged
  const std::string before = testkit::read_file(path_);
  EXPECT_EQ(ok_text(handle_vault_delete(store_, path_, SecretScope::global(), "NEVER")), "Secret 'NEVER' deleted");
  EXPECT_EQ(testkit::read_file(path_), before);
}

TEST_F(Vault, ABrokenMetadataFileFailsListStoreAndDeleteButNotGet) {
  store_.set_password(store_.entry(kService, "global:A"), "v");
  write_text(path_, "{\"not\": \"a list\"}");
  const std::string parse_error = "Parse error: invalid type: map, expected a sequence at line 1 column 0";
  EXPECT_EQ(error_text(handle_vault_list(path_, SecretScope::global()), 500), "Vault list failed: " + parse_error);
  EXPECT_EQ(error_text(handle_vault_set(store_, path_, SecretScope::global(), "B", "w", {}), 500),
            "Vault set failed: " + parse_error);
  EXPECT_EQ(get(SecretScope::global(), "B"), "w");  // the value was stored before the file failed
  EXPECT_EQ(error_text(handle_vault_delete(store_, path_, SecretScope::global(), "A"), 500),
            "Vault delete failed: " + parse_error);
  EXPECT_EQ(testkit::read_file(path_), "{\"not\": \"a list\"}");
  EXPECT_EQ(get(SecretScope::global(), "zzz"), "<Secret 'zzz' not found>");

  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_THAT(error_text(handle_vault_list(path_, SecretScope::global()), 500),
              StartsWith("Vault list failed: File I/O error: " + path_.string()));
}

TEST_F(Vault, CredentialStoreFailuresNameTheStep) {
  store_.fail_with("store locked");
  EXPECT_EQ(error_text(handle_vault_set(store_, path_, SecretScope::global(), "A", "v", {}), 500),
            "Vault set failed: Keychain error: Failed to create entry: store locked");
  EXPECT_EQ(error_text(handle_vault_get(store_, SecretScope::global(), "A"), 500),
            "Vault get failed: Keychain error: Failed to create entry: store locked");
  EXPECT_EQ(error_text(handle_vault_delete(store_, path_, SecretScope::global(), "A"), 500),
            "Vault delete failed: Keychain error: Failed to create entry: store locked");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Vault, ConcurrentStoresLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store_secret(store_, path_, SecretScope::global(), fmt::format("S{}_{}", t, i), "v", {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_secret_entries(path_).size(), 80u);
}

TEST(VaultImportReader, EnvFileTable) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::uint32_t skipped;
  };
  const Case cases[] = {
      {"plain and CRLF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, 0},
      {"comments and blanks", "# c\n\n   \n  # indented\nA=1", {{"A", "1"}}, 0},
      {"first equals", "URL=postgres://h/db?a=b", {{"URL", "postgres://h/db?a=b"}}, 0},
      {"export stays", "export KEY=v", {{"export KEY", "v"}}, 0},
      {"quotes", "A=\"  x  \"\nB=' y '\nC=\"mixed'", {{"A", "  x  "}, {"B", " y "}, {"C", "\"mixed'"}}, 0},
      {"lone quote", "A=\"\nB='", {{"A", "\""}, {"B", "'"}}, 0},
      {"empty value", "A=\nB=  ", {{"A", ""}, {"B", ""}}, 0},
      {"skipped", "no equals\n=value\n  = x", {}, 3},
      {"hash in value", "A=x # not a comment", {{"A", "x # not a comment"}}, 0},
      {"repeated key", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}, 0},
      {"unicode spaces", "\u00a0A\u3000=\u2003v\u00a0", {{"A", "v"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvFile env = parse_env_file(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& l : env.pairs) got.emplace_back(l.key, l.value);
    EXPECT_EQ(got, c.pairs);
    EXPECT_EQ(env.skipped, c.skipped);
  }
}

TEST(VaultManifestReader, ManifestTable) {
  struct Case {
    const char* text;
    const char* error;
    std::size_t count = 0;
  };
  const Case cases[] = {
      {R"({"required":[]})", "", 0},
      {R"({"required":[{"name":"A","type":"api_key"},{"name":"B","type":{"token":null},"scope":"project"}]})", "", 2},
      {R"([[["A","token"],["B","secret","global",null]]])", "", 2},
      {R"({"required":[["A"]]})", "invalid length 1, expected struct RequiredSecret with 4 elements at line 1 column 13"},
      {R"({"required":[["A","token",null,null,5]]})",
       "invalid length 5, expected fewer elements in array at line 1 column 13"},
      {R"({})", "missing field `required` at line 1 column 2"},
      {R"({"required":[{"name":"A","type":"password"}]})",
       "unknown variant `password`, expected one of `api_key`, `ssh_key`, `token`, `connection_string`, "
       "`certificate`, `secret` at line 1 column 42"},
      {R"({"required":[{"name":"A"}]})", "missing field `type` at line 1 column 25"},
      {R"({"required":[{"name":"A","name":"B","type":"token"}]})", "duplicate field `name` at line 1 column 31"},
      {R"("x")", "invalid type: string \"x\", expected struct SecretsManifest at line 1 column 3"},
      {R"({"required":[]} x)", "trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_secrets_manifest(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(Vault, ImportStoresEachLineAndReportsFailures) {
  const fs::path file = home_ / "secrets.env";
  write_text(file,
             "# keys\r\nOPENAI=sk-abc\r\nexport GH=ghp_x\r\nDB=\"postgres://u@h/db\"\r\nnoequals\r\n=x\r\n"
             "EMPTY=\r\nOPENAI=sk-second\r\n");
  WsResponse r = handle_vault_import(store_, path_, SecretScope::project("p"), file.string());
  const auto* d = protocol::record_of<ResponseKind::VaultImportResult>(r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(json::to_string(d->result), R"({"errors":[],"imported":5,"skipped":2})");
  const SecretScope scope = SecretScope::project("p");
  EXPECT_EQ(store_.get_password(store_.entry(kService, "project:p:export GH")), "ghp_x");
  EXPECT_EQ(store_.get_password(store_.entry(kService, "project:p:DB")), "postgres://u@h/db");
  EXPECT_EQ(store_.get_password(store_.entry(kService, "project:p:OPENAI")), "sk-second");
  std::vector<SecretEntry> entries = read_secret_entries(path_);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "OPENAI");
  EXPECT_EQ(entries[0].secret_type, SecretType::api_key);
  EXPECT_EQ(entries[0].provider, "openai");
  EXPECT_TRUE(entries[0].rotated_at.has_value());
  EXPECT_EQ(entries[1].secret_type, SecretType::token);
  EXPECT_EQ(entries[2].secret_type, SecretType::connection_string);
  EXPECT_EQ(entries[3].secret_type, SecretType::secret);

  // a broken metadata file: each line is tried and reported, the values stay stored
  write_text(path_, "broken");
  r = handle_vault_import(store_, path_, SecretScope::global(), file.string());
  d = protocol::record_of<ResponseKind::VaultImportResult>(r);
  ASSERT_NE(d, nullptr);
  const json::Array& errors = d->result.find("errors")->as_array();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].as_string(), "OPENAI: Parse error: expected value at line 1 column 1");
  EXPECT_EQ(d->result.find("imported")->as_u64(), 0u);
  EXPECT_EQ(store_.get_password(store_.entry(kService, "global:DB")), "postgres://u@h/db");
}

TEST_F(Vault, ImportRefusesWhatIsNoSmallRegularFile) {
  const fs::path big = home_ / "big.env";
  write_text(big, "A=" + std::string(1u << 20, 'x'));
  struct Case {
    std::string path;
    std::uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"no/such.env", 404, "File not found: no/such.env"},
      {home_.path().string(), 500, "Vault import failed: File I/O error: " + home_.path().string() + ": Is a directory"},
      {"/dev/zero", 500, "Vault import failed: File I/O error: /dev/zero: not a regular file"},
      {big.string(), 500, "Vault import failed: File I/O error: " + big.string() + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_text(handle_vault_import(store_, path_, SecretScope::global(), c.path), c.code), c.message);
  }
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Vault, CheckListsTheManifestsMissingSecrets) {
  DaemonState state;
  auto store = std::make_shared<credentials::MemoryCredentialStore>();
  state.credential_store = store;
  project_registry::ProjectRegistry registry;
  const fs::path root = home_ / "proj";
  project_registry::ProjectMetadata meta;
  meta.id = "p1";
  meta.path = root.string();
  registry.projects["p1"] = meta;
  state.project_registry = std::make_shared<runtime::RwLock<project_registry::ProjectRegistry>>(std::move(registry));

  auto missing = [&](const std::string& id) {
    WsResponse r = handle_vault_check(state, id);
    const auto* d = protocol::record_of<ResponseKind::VaultCheckResult>(r);
    return d ? d->missing : std::vector<std::string>{"<" + error_text(r, 500) + ">"};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(missing("unknown"), V{});
  EXPECT_EQ(missing("p1"), V{});  // no manifest

  const fs::path manifest = root / ".corvanta" / "secrets.json";
  write_text(manifest, R"({"required":[
    {"name":"G","type":"api_key"},
    {"name":"P","type":"token","scope":"project"},
    {"name":"C","type":"secret","scope":"GLOBAL"},
    {"name":"G","type":"api_key","scope":null}]})");
  store->set_password(store->entry(kService, "global:P"), "x");  // global only: the project's is missing
  EXPECT_EQ(missing("p1"), (V{"G", "P", "C", "G"}));
  store->set_password(store->entry(kService, "global:G"), "x");
  store->set_password(store->entry(kService, "project:p1:P"), "x");
  store->set_password(store->entry(kService, "project:p1:C"), "x");  // "GLOBAL" is a project scope
  EXPECT_EQ(missing("p1"), V{});

  testkit::LogCapture logs;
  write_text(manifest, "{}");
  EXPECT_EQ(missing("p1"), V{});
  EXPECT_TRUE(logs.contains("[vault] Failed to parse secrets manifest: missing field `required` at line 1 column 2"));

  write_text(manifest, "\xff\xfe");
  EXPECT_THAT(missing("p1")[0], StartsWith("<Vault check failed: File I/O error: "));

  write_text(manifest, R"({"required":[{"name":"G","type":"api_key"}]})");
  store->fail_with("locked");
  EXPECT_EQ(missing("p1"), V{"<Vault check failed: Keychain error: Failed to create entry: locked>"});
}

}  // namespace
}  // namespace corvanta::daemon::vault
