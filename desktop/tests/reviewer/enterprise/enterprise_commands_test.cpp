#include "reviewer/enterprise/enterprise_commands.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../../app/command_call.h"
#include "corvanta/database/state_database.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/pattern.h"
#include "reviewer/enterprise/truncate.h"

namespace corvanta::desktop::reviewer::enterprise {
namespace {

using app::CommandHarness;
using app::Reply;

// Commands through the real dispatcher, in a home of their own.
struct Enterprise : ::testing::Test {
  testkit::TestHome home;
  CommandHarness h;

  std::string ok(std::string_view name, std::string_view args) {
    Reply r = h.call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  std::string err(std::string_view name, std::string_view args) {
    Reply r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  std::filesystem::path db_path() const { return home.home() / ".corvanta" / "state.db"; }
  bool has_table(const std::string& table) {
    if (!std::filesystem::exists(db_path())) return false;
    SQLite::Database db(db_path().string());
    return db.tableExists(table);
  }
};

TEST_F(Enterprise, ArgumentChecksComeFirst) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"reviewer_sso_set_config", R"({"orgId":"","metadataUrl":"","entityId":""})", "org_id must not be empty"},
      {"reviewer_update_sso_config", R"({"orgId":"o","metadataUrl":"","entityId":""})", "metadata_url must not be empty"},
      {"reviewer_sso_set_config", R"({"orgId":"o","metadataUrl":"u","entityId":""})", "entity_id must not be empty"},
      {"reviewer_audit_export", R"({"orgId":"o","from":"","to":"z"})", "from and to must not be empty"},
      {"reviewer_get_audit_log", R"({"orgId":"","from":"","to":""})", "org_id must not be empty"},
      {"reviewer_residency_set", R"({"orgId":"o","region":""})", "region must not be empty"},
      {"reviewer_residency_set", R"({"orgId":"o","region":"US"})", "Unknown region: US"},
      {"reviewer_set_data_residency", R"({"orgId":"o","region":"Eu"})", "Unknown region: Eu"},
      {"reviewer_residency_set", R"({"orgId":"o","region":"eu "})", "Unknown region: eu "},
      {"reviewer_get_scim_events", R"({"orgId":"","limit":3})", "org_id must not be empty"},
      {"reviewer_scim_list_events", R"({"orgId":"o","limit":-1})",
       "invalid args `limit` for command `reviewer_scim_list_events`: invalid value: integer `-1`, expected u32"},
      {"reviewer_rotate_key", "{}",
       "invalid args `orgId` for command `reviewer_rotate_key`: command reviewer_rotate_key missing required key orgId"},
      {"reviewer_sso_test", R"({"orgId":"nobody"})", "IdP metadata not found for org: nobody"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.name, c.args), c.text) << c.name << " " << c.args;
  // a 300-character org id: the not-found text is cut to 200 characters
  const std::string long_org(300, 'x');
  EXPECT_EQ(err("reviewer_sso_test", R"({"orgId":")" + long_org + R"("})"),
            ("IdP metadata not found for org: " + long_org).substr(0, 200));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST(TruncateMessage, CutsBetweenCharacters) {
  const std::string tail = std::string(198, 'a') + "é✓€";  // 201 characters
  EXPECT_EQ(truncate_message(tail), std::string(198, 'a') + "é✓");
  EXPECT_EQ(truncate_message(std::string(200, 'b')), std::string(200, 'b'));
  EXPECT_EQ(truncate_message(std::string(250, 'c')), std::string(200, 'c'));
  EXPECT_EQ(truncate_message("short ✓"), "short ✓");
}

TEST_F(Enterprise, ResidencyAndKeysLiveInMemoryPerOrganisation) {
  EXPECT_EQ(ok("reviewer_residency_get", R"({"orgId":"o"})"), R"({"orgId":"o","region":"us"})");
  EXPECT_EQ(ok("reviewer_set_data_residency", R"({"orgId":"o","region":"any"})"), R"({"orgId":"o","region":"any"})");
  err("reviewer_residency_set", R"({"orgId":"o","region":"US"})");
  EXPECT_EQ(ok("reviewer_get_data_residency", R"({"orgId":"o"})"), R"({"orgId":"o","region":"any"})");
  EXPECT_EQ(ok("reviewer_residency_get", R"({"orgId":" "})"), R"({"orgId":" ","region":"us"})");

  EXPECT_EQ(ok("reviewer_key_rotation_status", R"({"orgId":"a"})"),
            R"({"orgId":"a","activeVersion":null,"totalKeys":0})");
  for (int v : {2, 3, 4}) {
    EXPECT_EQ(ok("reviewer_rotate_key", R"({"orgId":"a"})"),
              R"({"orgId":"a","newVersion":)" + std::to_string(v) + R"(,"rowsRotated":0})");
    if (v == 3) ok("reviewer_rotate_key", R"({"orgId":"b"})");
  }
  EXPECT_EQ(ok("reviewer_get_key_info", R"({"orgId":"a"})"), R"({"orgId":"a","activeVersion":4,"totalKeys":4})");
  const std::string record(
      R"(\{"orgId":"a","newVersion":(\d),"rowsRotated":0,"rotatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
  const std::string history = ok("reviewer_key_rotation_history", R"({"orgId":"a"})");
  std::vector<std::string> versions;
  for (const auto& groups : testkit::find_all(history, record)) versions.push_back(groups[1]);
  EXPECT_EQ(versions, (std::vector<std::string>{"2", "3", "4"})) << history;
  EXPECT_EQ(ok("reviewer_key_rotation_history", R"({"orgId":"c"})"), "[]");

  // a new start: nothing is kept
  CommandHarness restarted;
  EXPECT_EQ(restarted.call("reviewer_residency_get", R"({"orgId":"o"})").text, R"({"orgId":"o","region":"us"})");
  EXPECT_EQ(restarted.call("reviewer_key_rotation_history", R"({"orgId":"a"})").text, "[]");
  EXPECT_EQ(restarted.call("reviewer_rotate_key", R"({"orgId":"a"})").text,
            R"({"orgId":"a","newVersion":2,"rowsRotated":0})");
}

TEST_F(Enterprise, EveryCallLogsItsCanonicalName) {
  log::init("corvanta_desktop=info");
  testkit::LogCapture logs;
  ok("reviewer_get_data_residency", R"({"orgId":"o"})");
  ok("reviewer_regenerate_scim_token", R"({"orgId":"o"})");
  ok("reviewer_get_scim_events", R"({"orgId":"o"})");
  EXPECT_EQ(logs.count("reviewer::enterprise", "reviewer_residency_get org_id=o"), 1u);
  EXPECT_EQ(logs.count("reviewer::enterprise", "reviewer_scim_generate_token org_id=o"), 1u);
  EXPECT_EQ(logs.count("reviewer::enterprise", "reviewer_scim_list_events org_id=o"), 1u);
  EXPECT_EQ(logs.count("reviewer::enterprise", "reviewer_get_"), 0u);
  // the token is never logged
  const std::string token = ok("reviewer_scim_generate_token", R"({"orgId":"o"})");
  EXPECT_FALSE(logs.contains(token.substr(22, 64)));
}

TEST_F(Enterprise, ScimTokensAreTwoRandomUuids) {
  const std::string form(R"(\{"orgId":"o","token":"([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}"\})");
  const std::string a = ok("reviewer_scim_generate_token", R"({"orgId":"o"})");
  const std::string b = ok("reviewer_regenerate_scim_token", R"({"orgId":"o"})");
  EXPECT_TRUE(testkit::full_match(a, form)) << a;
  EXPECT_TRUE(testkit::full_match(b, form)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(ok("reviewer_scim_list_events", R"({"orgId":"o","limit":0})"), "[]");
  EXPECT_EQ(ok("reviewer_get_scim_events", R"({"orgId":"o","limit":null})"), "[]");
}

TEST_F(Enterprise, AllowListRoundTripsThroughTheStateDatabase) {
  EXPECT_EQ(ok("reviewer_ip_allowlist_get", R"({"orgId":"o"})"), R"({"orgId":"o","cidrs":[]})");
  EXPECT_FALSE(has_table("reviewer_ip_allowlists"));
  EXPECT_EQ(err("reviewer_update_ip_allowlist", R"({"orgId":"o","cidrs":["10.0.0.0/8","10.0.0.0/33","bad"]})"),
            "Invalid CIDR: 10.0.0.0/33");
  EXPECT_FALSE(has_table("reviewer_ip_allowlists"));

  const std::string list = R"(["10.0.0.0/8","::1/128","10.0.0.0/8","2001:db8::/32"])";
  EXPECT_EQ(ok("reviewer_ip_allowlist_set", R"({"orgId":"o","cidrs":)" + list + "}"),
            R"({"orgId":"o","cidrs":)" + list + "}");
  EXPECT_EQ(ok("reviewer_get_ip_allowlist", R"({"orgId":"o"})"), R"({"orgId":"o","cidrs":)" + list + "}");
  {
    std::lock_guard lock(h.state.enterprise.ip_allowlists->mutex);
    EXPECT_EQ(h.state.enterprise.ip_allowlists->value.at("o").cidrs.size(), 4u);
  }
  // a replacement is whole, one row per organisation, stored compact
  ok("reviewer_ip_allowlist_set", R"({"orgId":"o","cidrs":[]})");
  ok("reviewer_ip_allowlist_set", R"({"orgId":"p","cidrs":["0.0.0.0/0"]})");
  SQLite::Database db(db_path().string());
  SQLite::Statement rows(db, "SELECT org_id, cidrs_json FROM reviewer_ip_allowlists ORDER BY org_id");
  std::vector<std::string> stored;
  while (rows.executeStep()) stored.push_back(rows.getColumn(0).getString() + "=" + rows.getColumn(1).getString());
  EXPECT_EQ(stored, (std::vector<std::string>{"o=[]", R"(p=["0.0.0.0/0"])"}));
  // a new start reads the stored list
  CommandHarness restarted;
  EXPECT_EQ(restarted.call("reviewer_ip_allowlist_get", R"({"orgId":"p"})").text,
            R"({"orgId":"p","cidrs":["0.0.0.0/0"]})");
}

TEST_F(Enterprise, AuditExportReadsTheOrganisationsRowsBySeq) {
  auto db = database::StateDatabase::open(db_path());
  db->transaction([](SQLite::Database& c) {
    c.exec(R"(INSERT INTO reviewer_audit_log (seq, id, org_id, ts, actor, action, resource, result, prev_hash, hash) VALUES
      (5, 'e', 'o', '2026-01-01T00:00:00Z', 'a "q"', 'line
feed', 'r', 'ok', 'h4', 'h5'),
      (2, 'b', 'o', '2026-01-03T00:00:00Z', 'Zoë', 'x', 'r', 'ok', '', 'h2'),
      (3, 'c', 'o', '2026-01-05T00:00:00Z', 'late', 'x', 'r', 'ok', 'h2', 'h3'),
      (4, 'd', 'other', '2026-01-02T00:00:00Z', 'them', 'x', 'r', 'ok', '', 'z'))");
  });
  const std::string got =
      ok("reviewer_get_audit_log", R"({"orgId":"o","from":"2026-01-01T00:00:00Z","to":"2026-01-03T00:00:00Z"})");
  auto text = json::parse(got);
  ASSERT_TRUE(text && text->is_string()) << got;
  EXPECT_EQ(
      text->as_string(),
      "{\"seq\":2,\"org_id\":\"o\",\"ts\":\"2026-01-03T00:00:00Z\",\"actor\":\"Zoë\",\"action\":\"x\","
      "\"resource\":\"r\",\"result\":\"ok\",\"prev_hash\":\"\",\"hash\":\"h2\"}\n"
      "{\"seq\":5,\"org_id\":\"o\",\"ts\":\"2026-01-01T00:00:00Z\",\"actor\":\"a \\\"q\\\"\",\"action\":\"line\\nfeed\","
      "\"resource\":\"r\",\"result\":\"ok\",\"prev_hash\":\"h4\",\"hash\":\"h5\"}");
  EXPECT_EQ(ok("reviewer_audit_export", R"({"orgId":"o","from":"2027","to":"2026"})"), "\"\"");

  db->transaction([](SQLite::Database& c) {
    c.exec(
        "INSERT INTO reviewer_audit_log (seq, id, org_id, ts, actor, action, resource, result, prev_hash, hash) "
        "VALUES (6, 'f', 'o', '2026-01-02T00:00:00Z', NULL, 'x', 'r', 'ok', '', 'h')");
  });
  EXPECT_EQ(err("reviewer_audit_export", R"({"orgId":"o","from":"2026","to":"2027"})"),
            "column `actor`: NULL where text is required");
}

// Runs python3 on `script` with the argument; its standard output.
std::string python(const std::string& script, const std::string& arg) {
  process::Command cmd{"python3", {"-c", script, arg}};
  auto r = process::run(cmd);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

TEST_F(Enterprise, SignInTestSendsACompressedEscapedAuthnRequest) {
  testkit::ScopedEnv service{kSsoServiceUrlVariable, "https://review.example/"};
  EXPECT_EQ(ok("reviewer_sso_get_config", R"({"orgId":"o"})"),
            R"({"orgId":"o","entityId":null,"ssoUrl":null,"configured":false})");
  ok("reviewer_sso_set_config", R"({"orgId":"o","metadataUrl":"https://idp.example/first","entityId":"e0"})");
  EXPECT_EQ(ok("reviewer_update_sso_config",
               R"({"orgId":"o","metadataUrl":"https://idp.example/sso?tenant=a&x=\"1\"","entityId":"e1"})"),
            R"({"orgId":"o","entityId":"e1","ssoUrl":"https://idp.example/sso?tenant=a&x=\"1\"","configured":true})");
  EXPECT_EQ(ok("reviewer_sso_get_config", R"({"orgId":"o"})"),
            R"({"orgId":"o","entityId":"e1","ssoUrl":"https://idp.example/sso?tenant=a&x=\"1\"","configured":true})");
  EXPECT_EQ(h.state.enterprise.sso_configs->value.size(), 1u);

  std::vector<std::string> ids;
  for (const char* name : {"reviewer_sso_test", "reviewer_test_sso_roundtrip"}) {
    auto answer = json::parse(ok(name, R"({"orgId":"o"})"));
    ASSERT_TRUE(answer && answer->is_object());
    const std::string url = answer->find("loginUrl")->as_string();
    const std::string prefix = "https://idp.example/sso?tenant=a&x=\"1\"&SAMLRequest=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string value = url.substr(prefix.size());
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    const std::string document = python(
        "import sys, base64, zlib, urllib.parse\n"
        "raw = base64.b64decode(urllib.parse.unquote(sys.argv[1]), validate=True)\n"
        "sys.stdout.write(zlib.decompress(raw, -15).decode('utf-8'))\n",
        value);
    const std::string shape(
        "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"\n"
        " {15}ID=\"(_corvanta_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\n"
        " {15}Version=\"2\\.0\"\n"
        " {15}IssueInstant=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
        " {15}Destination=\"https://idp\\.example/sso\\?tenant=a&amp;x=&quot;1&quot;\"\n"
        " {15}AssertionConsumerServiceURL=\"https://review\\.example/reviewer/sso/callback\">\n"
        " {15}<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2\\.0:assertion\">\n"
        " {19}https://review\\.example\n"
        " {15}</saml:Issuer>\n"
        " {11}</samlp:AuthnRequest>");
    const auto m = testkit::full_match_groups(document, shape);
    ASSERT_TRUE(m) << document;
    EXPECT_EQ((*m)[1].length(), 46);
    ids.push_back((*m)[1]);
    const auto file = home.work() / "authn.xml";
    testkit::write_file(file, document);
    process::Command lint{"xmllint", {"--noout", file.string()}};
    auto r = process::run(lint);
    EXPECT_TRUE(r.status.success()) << r.err;
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::enterprise
