// The vault and the plugin security scan through the real daemon program,
// driven over a real WebSocket connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/plain_git.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::WsClient;
using protocol::ResponseKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSecret = "sk-ant-daemon-secret-4242";

protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// "code message" of an Error, or the kind's name.
std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) {
    EXPECT_TRUE(e->recoverable);
    return std::to_string(e->code) + " " + e->message;
  }
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

std::string set_data(const std::string& scope, const std::string& name, const std::string& value,
                     const std::string& metadata = R"({"secret_type":"api_key"})") {
  return fmt::format(R"({{"scope":{},"name":"{}","value":"{}","metadata":{}}})", scope, name, value, metadata);
}

constexpr const char* kGlobal = R"({"type":"global"})";

class VaultDaemon : public ::testing::Test {
 protected:
  Daemon d_;
  std::unique_ptr<WsClient> ws_ = d_.authenticated();
  int next_ = 0;

  protocol::WsResponse call(const std::string& kind, const std::string& data, WsClient* ws = nullptr) {
    return response(d_.request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data));
  }
  fs::path corvanta() const { return d_.home().path() / ".corvanta"; }
  std::vector<json::Value> listed(const std::string& scope) {
    auto r = call("VaultList", fmt::format(R"({{"scope":{}}})", scope));
    const auto* l = protocol::record_of<ResponseKind::VaultSecretList>(r);
    EXPECT_NE(l, nullptr) << answer(r);
    return l ? l->secrets.as_array() : std::vector<json::Value>{};
  }
};

TEST_F(VaultDaemon, SetGetListRotateAndDelete) {
  // start-up touched nothing of the vault
  EXPECT_FALSE(fs::exists(corvanta() / "vault-metadata.json"));
  EXPECT_FALSE(fs::exists(corvanta() / "credentials.enc"));

  EXPECT_EQ(answer(call("VaultSet", set_data(kGlobal, "ANTHROPIC", kSecret))), "Ok Secret 'ANTHROPIC' stored");
  auto got = call("VaultGet", fmt::format(R"({{"scope":{},"name":"ANTHROPIC","extra":1}})", kGlobal));
  const auto* v = protocol::record_of<ResponseKind::VaultSecretValue>(got);
  ASSERT_NE(v, nullptr) << answer(got);
  EXPECT_EQ(v->name, "ANTHROPIC");
  EXPECT_EQ(v->value, kSecret);

  auto first = listed(kGlobal);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("provider")->as_string(), "anthropic");
  EXPECT_TRUE(first[0].find("rotated_at")->is_null());
  EXPECT_TRUE(listed(R"({"type":"project","project_id":"p1"})").empty());

  EXPECT_EQ(answer(call("VaultSet", set_data(kGlobal, "ANTHROPIC", "second", R"({"secret_type":{"token":null}})"))),
            "Ok Secret 'ANTHROPIC' stored");
  auto second = listed(kGlobal);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].find("created_at")->as_string(), first[0].find("created_at")->as_string());
  EXPECT_THAT(second[0].find("rotated_at")->as_string(), HasSubstr("+00:00"));
  EXPECT_EQ(second[0].find("secret_type")->as_string(), "token");

  // the wire form of the list: built keys in ascending order, data in declared order
  auto raw = d_.request(*ws_, "raw", "VaultList", R"({"scope":{"type":"global"}})");
  auto text = protocol::write_ws_message(raw);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"("data":{"secrets":[{"created_at":)"));
  EXPECT_THAT(*text, HasSubstr(R"("scope":{"type":"global"},"secret_type":"token"}],"scope":{"type":"global"}})"));

  EXPECT_EQ(answer(call("VaultDelete", fmt::format(R"({{"scope":{},"name":"ANTHROPIC"}})", kGlobal))),
            "Ok Secret 'ANTHROPIC' deleted");
  EXPECT_EQ(answer(call("VaultGet", fmt::format(R"({{"scope":{},"name":"ANTHROPIC"}})", kGlobal))),
            "404 Secret 'ANTHROPIC' not found");
  EXPECT_TRUE(listed(kGlobal).empty());

  // no value in any file under HOME, nor in the daemon's output
  for (const auto& e : fs::recursive_directory_iterator(d_.home().path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find("daemon-secret"), std::string::npos) << e.path();
    }
  }
  EXPECT_THAT(d_.program().output(), HasSubstr("[vault] Stored secret 'ANTHROPIC' in scope 'global'"));
  EXPECT_EQ(d_.program().output().find("daemon-secret"), std::string::npos);
}

TEST_F(VaultDaemon, RequestsThatDoNotReadAreRefused) {
  struct Case {
    const char* kind;
    std::string data;
    std::string answer;
  };
  const Case cases[] = {
      {"VaultSet", set_data(kGlobal, "A", "v", "null"), "400 Invalid scope or metadata"},
      {"VaultSet", set_data(R"({"type":"Global"})", "A", "v"), "400 Invalid scope or metadata"},
      {"VaultSet", set_data(kGlobal, "A", "v", R"({"secret_type":{"token":null,"secret":null}})"),
       "400 Invalid scope or metadata"},
      {"VaultList", R"({"scope":{"type":"Global"}})",
       "400 Invalid scope: unknown variant `Global`, expected `global` or `project`"},
      {"VaultGet", R"({"scope":null,"name":"A"})",
       "400 Invalid scope: invalid type: null, expected internally tagged enum SecretScope"},
      {"VaultDelete", R"({"scope":{"type":"project"},"name":"A"})", "400 Invalid scope: missing field `project_id`"},
      // project "a:b" with "c" and project "a" with "b:c" would share one item
      {"VaultSet", set_data(R"({"type":"project","project_id":"a:b"})", "c", "v"), "400 Invalid scope or metadata"},
      {"VaultImport", R"({"scope":{"type":"project","project_id":"a:b"},"file_path":"x"})",
       "400 Invalid scope: project id must not contain ':'"},
      {"VaultCheck", R"({"project_id":"no-such-project"})", "VaultCheckResult"},
      {"GetSecurityScanResult", R"({"plugin_id":"p9"})", "404 No cached scan result for plugin p9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(answer(call(c.kind, c.data)), c.answer);
  }
  EXPECT_FALSE(fs::exists(corvanta() / "vault-metadata.json"));
  EXPECT_FALSE(fs::exists(corvanta() / "credentials.enc"));
  // a request without `metadata` does not read at all: the envelope's
  // answer, and no handler ran
  EXPECT_EQ(answer(call("VaultSet", fmt::format(R"({{"scope":{},"name":"A","value":"v"}})", kGlobal))),
            "501 Unknown request kind: VaultSet");
  EXPECT_FALSE(fs::exists(corvanta() / "credentials.enc"));
  // a value of the wrong type is not quoted in the log
  EXPECT_EQ(
      answer(call("VaultSet", fmt::format(R"({{"scope":{},"name":"A","value":987654321,"metadata":null}})", kGlobal))),
      "501 Unknown request kind: VaultSet");
  EXPECT_TRUE(d_.program().wait_for_line("Unknown request kind 'VaultSet'", Daemon::kWait));
  EXPECT_EQ(d_.program().output().find("987654321"), std::string::npos);
}

TEST_F(VaultDaemon, TwoConcurrentSetsAreBothKept) {
  auto other = d_.authenticated();
  for (int round = 0; round < 5; ++round) {
    const std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round);
    ws_->send_text(corvanta::testkit::ws_request("a" + a, "VaultSet", set_data(kGlobal, a, "va")));
    other->send_text(corvanta::testkit::ws_request("b" + b, "VaultSet", set_data(kGlobal, b, "vb")));
    EXPECT_EQ(answer(response(corvanta::testkit::read_ws_frame(ws_->receive(Daemon::kWait)))),
              "Ok Secret '" + a + "' stored");
    EXPECT_EQ(answer(response(corvanta::testkit::read_ws_frame(other->receive(Daemon::kWait)))),
              "Ok Secret '" + b + "' stored");
  }
  EXPECT_EQ(listed(kGlobal).size(), 10u);
}

TEST_F(VaultDaemon, ABrokenMetadataFileOrCredentialStoreGivesItsError) {
  call("VaultSet", set_data(kGlobal, "A", "value-a"));
  std::ofstream(corvanta() / "vault-metadata.json", std::ios::trunc) << "[{]";
  const std::string parse = "Parse error: key must be a string at line 1 column 3";
  EXPECT_EQ(answer(call("VaultList", R"({"scope":{"type":"global"}})")), "500 Vault list failed: " + parse);
  EXPECT_EQ(answer(call("VaultSet", set_data(kGlobal, "B", "v"))), "500 Vault set failed: " + parse);
  EXPECT_EQ(answer(call("VaultDelete", R"({"scope":{"type":"global"},"name":"B"})")),
            "500 Vault delete failed: " + parse);
  EXPECT_EQ(answer(call("VaultGet", R"({"scope":{"type":"global"},"name":"A"})")), "VaultSecretValue");

  // a tampered credential store: a clear error, the file left as it was
  const fs::path enc = corvanta() / "credentials.enc";
  std::string bytes = read_file(enc);
  bytes[bytes.size() / 2] ^= 0x20;
  std::ofstream(enc, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(answer(call("VaultGet", R"({"scope":{"type":"global"},"name":"A"})")),
            "500 Vault get failed: Keychain error: Failed to get password: credential store cannot be decrypted");
  EXPECT_EQ(answer(call("VaultSet", set_data(kGlobal, "C", "v"))),
            "500 Vault set failed: Keychain error: Failed to set password: credential store cannot be decrypted");
  EXPECT_EQ(read_file(enc), bytes);
}

TEST_F(VaultDaemon, ImportAndCheck) {
  const fs::path env = d_.home().path() / "app.env";
  std::ofstream(env) << "OPENAI_API_KEY=sk-one\nGITHUB=ghp_two\nbroken line\n";
  auto r = call("VaultImport", fmt::format(R"({{"scope":{},"file_path":"{}"}})", kGlobal, env.string()));
  const auto* d = protocol::record_of<ResponseKind::VaultImportResult>(r);
  ASSERT_NE(d, nullptr) << answer(r);
  EXPECT_EQ(json::to_string(d->result), R"({"errors":[],"imported":2,"skipped":1})");
  EXPECT_EQ(answer(call("VaultImport", R"({"scope":{"type":"global"},"file_path":"/dev/zero"})")),
            "500 Vault import failed: File I/O error: /dev/zero: not a regular file");
  EXPECT_EQ(answer(call("VaultImport", R"({"scope":{"type":"global"},"file_path":"nope.env"})")),
            "404 File not found: nope.env");
  EXPECT_EQ(listed(kGlobal).size(), 2u);
}

// A file inside a registered project is read beneath it when the import
// runs: the project's own .env is imported, the daemon's token hard linked
// into the project is not, nor what a link of the project leads out to.
TEST_F(VaultDaemon, AFileInAProjectIsReadBeneathIt) {
  const fs::path project = d_.home().path() / "proj";
  fs::create_directories(project);
  const auto created = call("CreateProject", fmt::format(R"({{"name":"p","path":"{}"}})", project.string()));
  ASSERT_NE(protocol::record_of<ResponseKind::ProjectCreated>(created), nullptr) << answer(created);
  std::ofstream(project / ".env") << "OPENAI_API_KEY=sk-one\n";
  std::ofstream(d_.home().path() / "outside.env") << "OUTSIDE_KEY=sk-outside\n";
  fs::create_symlink(d_.home().path() / "outside.env", project / "out.env");
  fs::create_hard_link(corvanta() / "daemon.token", project / "token.env");
  auto r = call("VaultImport", fmt::format(R"({{"scope":{},"file_path":"{}"}})", kGlobal, (project / ".env").string()));
  const auto* d = protocol::record_of<ResponseKind::VaultImportResult>(r);
  ASSERT_NE(d, nullptr) << answer(r);
  EXPECT_EQ(json::to_string(d->result), R"({"errors":[],"imported":1,"skipped":0})");
  for (const char* name : {"out.env", "token.env"}) {
    SCOPED_TRACE(name);
    const std::string refused = answer(
        call("VaultImport", fmt::format(R"({{"scope":{},"file_path":"{}"}})", kGlobal, (project / name).string())));
    EXPECT_EQ(refused.rfind("500 Vault import failed: File I/O error: ", 0), 0u) << refused;
  }
  EXPECT_EQ(listed(kGlobal).size(), 1u);
}

// A relative name counts from the daemon's working folder: a registered
// project that holds a file of that name is never read in its place.
TEST(VaultImportDaemon, ARelativeNameIsReadFromTheWorkingFolderNeverFromAProject) {
  corvanta::testkit::TempDir cwd("corvanta-vault-cwd");
  std::ofstream(cwd / "app.env") << "FROM_THE_WORKING_FOLDER=sk-cwd\n";
  auto d = Daemon::with_home_files({}, {}, cwd.path());
  auto ws = d->authenticated();
  int n = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return response(d->request(*ws, "r" + std::to_string(++n), kind, data));
  };
  const fs::path project = d->home().path() / "proj";
  fs::create_directories(project);
  std::ofstream(project / "app.env") << "FROM_THE_PROJECT=sk-project\n";
  std::ofstream(project / "only-here.env") << "FROM_THE_PROJECT=sk-project\n";
  const auto created = call("CreateProject", fmt::format(R"({{"name":"p","path":"{}"}})", project.string()));
  ASSERT_NE(protocol::record_of<ResponseKind::ProjectCreated>(created), nullptr) << answer(created);

  const auto imported = call("VaultImport", R"({"scope":{"type":"global"},"file_path":"app.env"})");
  const auto* d1 = protocol::record_of<ResponseKind::VaultImportResult>(imported);
  ASSERT_NE(d1, nullptr) << answer(imported);
  EXPECT_EQ(json::to_string(d1->result), R"({"errors":[],"imported":1,"skipped":0})");
  EXPECT_EQ(answer(call("VaultImport", R"({"scope":{"type":"global"},"file_path":"only-here.env"})")),
            "404 File not found: only-here.env");
  const auto list = call("VaultList", R"({"scope":{"type":"global"}})");
  const auto* l = protocol::record_of<ResponseKind::VaultSecretList>(list);
  ASSERT_NE(l, nullptr) << answer(list);
  ASSERT_EQ(l->secrets.as_array().size(), 1u);
  EXPECT_EQ(l->secrets.as_array()[0].find("name")->as_string(), "FROM_THE_WORKING_FOLDER");
}

// The scan through the daemon: events on System in order, the answer, and
// the 404 for a stored result.
TEST(ScanDaemon, EventsAnswerAndFailures) {
  corvanta::testkit::TempDir work;
  corvanta::testkit::TempDir tmp("corvanta-daemon-tmp");
  const fs::path repo = work / "repo";
  fs::create_directories(repo / "src");
  std::ofstream(repo / "src" / "a.js") << "x = eval(input)\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-qm", "p"}}) {
    std::vector<std::string> all = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    corvanta::process::Command c("git", all);
    c.cwd = repo;
    ASSERT_TRUE(corvanta::testkit::run_plain(c).status.success());
  }
  Daemon d(Daemon::Options{{}, {{"TMPDIR", tmp.path().string()}}});
  auto ws = d.authenticated();
  d.request(*ws, "s", "Subscribe", R"({"channels":[{"channel":"System"}]})");

  auto r = response(d.request(*ws, "scan", "ScanPluginSecurity",
                              fmt::format(R"({{"repo_url":"file://{}","plugin_id":"plug"}})", repo.string())));
  const auto* result = protocol::record_of<ResponseKind::SecurityScanResultResp>(r);
  ASSERT_NE(result, nullptr) << answer(r);
  EXPECT_EQ(result->plugin_id, "plug");
  EXPECT_EQ(result->score.score, 70u);
  EXPECT_EQ(result->score.overall, protocol::SecurityVerdict::Warning);
  ASSERT_EQ(result->score.findings.size(), 1u);
  EXPECT_EQ(result->score.findings[0].file, "src/a.js");
  // other System events (the daemon's own, on a slow machine) may come
  // between the scan's: only the scan's are counted
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "complete") {
    auto e = d.next_event(*ws);
    ASSERT_TRUE(e) << "seen so far: " << seen.size();
    const auto& ev = std::get<protocol::WsEvent>(e->payload);
    if (const auto* p = protocol::record_of<protocol::EventKind::SecurityScanProgress>(ev)) {
      seen.push_back(p->phase);
    } else if (const auto* c = protocol::record_of<protocol::EventKind::SecurityScanComplete>(ev)) {
      seen.push_back("complete");
      EXPECT_EQ(c->score, result->score);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"cloning", "static_analysis", "scoring", "complete"}));
  EXPECT_EQ(answer(response(d.request(*ws, "g", "GetSecurityScanResult", R"({"plugin_id":"plug"})"))),
            "404 No cached scan result for plugin plug");

  auto failed =
      response(d.request(*ws, "bad", "ScanPluginSecurity",
                         fmt::format(R"({{"repo_url":"file://{}/none","plugin_id":"x"}})", work.path().string())));
  EXPECT_THAT(answer(failed), StartsWith("500 Security scan failed: git clone failed: "));
  bool progress = false;
  while (auto e = d.next_event(*ws, std::chrono::seconds(5))) {
    progress |= std::get<protocol::WsEvent>(e->payload).kind == protocol::EventKind::SecurityScanProgress;
    if (progress) break;
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
