
#include "corvanta/json/parse.h"
#include "findings_fixture.h"
#include "reviewer/findings/findings_commands.h"
#include "corvanta/testkit/pattern.h"

namespace corvanta::desktop::reviewer::findings {
namespace {

using app::json_quote;

std::string create_args(std::string org, std::string name, std::string body, std::string extra = "") {
  return "{\"orgId\":" + json_quote(org) + ",\"rule\":{\"name\":" + json_quote(name) +
         ",\"yamlBody\":" + json_quote(body) + extra + "}}";
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(FindingsCommandError, DisplayTexts) {
  const std::pair<FindingsCommandError, std::string> cases[] = {
      {FindingsCommandError::empty_parameter("org_id"), "empty parameter: org_id"},
      {FindingsCommandError::not_found("f1"), "not found: f1"},
      {FindingsCommandError::validation("v"), "validation error: v"},
      {FindingsCommandError::database("d"), "database error: d"},
      {FindingsCommandError::llm("l"), "LLM error: l"},
      {FindingsCommandError::git("g"), "git error: g"},
      {FindingsCommandError::internal("i"), "internal error: i"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.what(), text);
}

TEST_F(ReviewerFindings, RuleChecksComeFirstAndTouchNothing) {
  struct Case {
    const char* name;
    std::string args, text;
  };
  const std::string big(16385, 'x');
  const Case cases[] = {
      {"reviewer_create_custom_rule", create_args("", "n", "b"), "empty parameter: org_id"},
      {"reviewer_create_custom_rule", create_args("o", " \t\u00a0\u2003", "b"),
       "validation error: rule name must not be empty"},
      // the name is checked before the body on create ...
      {"reviewer_create_custom_rule", create_args("o", "  ", big), "validation error: rule name must not be empty"},
      {"reviewer_create_custom_rule", create_args("o", "n", big), "validation error: yaml_body exceeds 16384 byte limit"},
      {"reviewer_create_custom_rule", create_args("o", "n", repeat("\u20ac", 6000)),
       "validation error: yaml_body exceeds 16384 byte limit"},
      // ... and after it on update
      {"reviewer_update_custom_rule", R"({"id":"r","patch":{"name":" ","yamlBody":")" + big + "\"}}",
       "validation error: yaml_body exceeds 16384 byte limit"},
      {"reviewer_update_custom_rule", R"({"id":"r","patch":{"name":" "}})", "validation error: name must not be empty"},
      {"reviewer_update_custom_rule", R"({"id":"","patch":{}})", "empty parameter: id"},
      {"reviewer_list_custom_rules", R"({"orgId":""})", "empty parameter: org_id"},
      {"reviewer_delete_custom_rule", R"({"id":""})", "empty parameter: id"},
      {"reviewer_create_custom_rule", R"({"orgId":"o","rule":{"name":"n"}})",
       "invalid args `rule` for command `reviewer_create_custom_rule`: missing field `yamlBody`"},
      {"reviewer_create_custom_rule", R"({"orgId":"o","rule":{"name":"n","yamlBody":"","enabled":1}})",
       "invalid args `rule` for command `reviewer_create_custom_rule`: invalid type: integer `1`, expected a "
       "boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.name, c.args), c.text) << c.name << " " << c.args;
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(ReviewerFindings, RulesAreCreatedListedChangedAndDeleted) {
  const json::Value made =
      parsed(ok("reviewer_create_custom_rule", create_args("acme", "  no-todo \n", "pattern: TODO")));
  const std::string id = made.find("id")->as_string();
  EXPECT_TRUE(testkit::full_match(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const std::string at = made.find("createdAt")->as_string();
  EXPECT_TRUE(testkit::full_match(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")) << at;
  EXPECT_EQ(ok("reviewer_list_custom_rules", R"({"orgId":"acme"})"),
            "[{\"id\":\"" + id + R"(","orgId":"acme","name":"no-todo","yamlBody":"pattern: TODO","enabled":true,)" +
                "\"createdAt\":\"" + at + "\",\"updatedAt\":\"" + at + "\"}]");
  EXPECT_EQ(column("SELECT check_type || '|' || message || '|' || enabled || '|' || ifnull(description, 'NULL') "
                   "FROM reviewer_custom_rules"),
            std::vector<std::string>{"regex|no-todo|1|NULL"});

  // the same trimmed name again clashes in its organisation only
  EXPECT_EQ(err("reviewer_create_custom_rule", create_args("acme", "no-todo", "")),
            "database error: UNIQUE constraint failed: reviewer_custom_rules.org_id, reviewer_custom_rules.name");
  ok("reviewer_create_custom_rule", create_args("other", "no-todo", ""));
  ok("reviewer_create_custom_rule", create_args("acme", "alpha", std::string(16384, 'y'), ",\"enabled\":false"));
  ok("reviewer_create_custom_rule", create_args("acme", "Zeta", ""));
  ok("reviewer_create_custom_rule", create_args(" ", "blank org", ""));

  json::Value listed = parsed(ok("reviewer_list_custom_rules", R"({"orgId":"acme"})"));
  std::vector<std::string> names;
  for (const auto& r : listed.as_array()) names.push_back(r.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "no-todo"}));
  EXPECT_FALSE(listed.as_array()[1].find("enabled")->as_bool());
  EXPECT_EQ(listed.as_array()[1].find("yamlBody")->as_string().size(), 16384u);

  // an empty patch and an unknown id change nothing
  ok("reviewer_update_custom_rule", "{\"id\":\"" + id + "\",\"patch\":{}}");
  ok("reviewer_update_custom_rule", R"({"id":"nope","patch":{"name":"x","enabled":false}})");
  EXPECT_EQ(column("SELECT updated_at FROM reviewer_custom_rules WHERE id = '" + id + "'"),
            std::vector<std::string>{at});

  ok("reviewer_update_custom_rule",
     "{\"id\":\"" + id + R"(","patch":{"name":" todo-free ","yamlBody":"b2","enabled":false}})");
  EXPECT_EQ(column("SELECT name || '|' || message || '|' || pattern || '|' || enabled || '|' || (updated_at <> "
                   "created_at) FROM reviewer_custom_rules WHERE id = '" +
                   id + "'"),
            std::vector<std::string>{"todo-free|todo-free|b2|0|1"});

  ok("reviewer_delete_custom_rule", "{\"id\":\"" + id + "\"}");
  ok("reviewer_delete_custom_rule", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(ok("reviewer_list_custom_rules", R"({"orgId":"nobody"})"), "[]");
  EXPECT_EQ(column("SELECT name FROM reviewer_custom_rules WHERE org_id = 'acme' ORDER BY name"),
            (std::vector<std::string>{"Zeta", "alpha"}));
}

TEST_F(ReviewerFindings, RuleUpdateWhoseNameClashesStoresNothing) {
  ok("reviewer_create_custom_rule", create_args("acme", "taken", "old"));
  const std::string id =
      parsed(ok("reviewer_create_custom_rule", create_args("acme", "mine", "old"))).find("id")->as_string();
  const auto before = column(
      "SELECT pattern || '|' || enabled || '|' || updated_at FROM reviewer_custom_rules "
      "WHERE id = '" +
      id + "'");
  EXPECT_EQ(err("reviewer_update_custom_rule",
                "{\"id\":\"" + id + R"(","patch":{"yamlBody":"new","enabled":false,"name":"taken"}})"),
            "database error: UNIQUE constraint failed: reviewer_custom_rules.org_id, reviewer_custom_rules.name");
  EXPECT_EQ(
      column("SELECT pattern || '|' || enabled || '|' || updated_at FROM reviewer_custom_rules WHERE id = '" + id + "'"),
      before);
}

TEST_F(ReviewerFindings, FeedbackAppendsRowsAndLeavesTheFindingAlone) {
  const std::string job = seed_job();
  const std::string finding = seed_finding(job);
  struct Case {
    std::string args, error;  // empty error: accepted
  };
  const std::string f = json_quote(finding);
  const Case cases[] = {
      {R"({"findingId":"","polarity":"bad"})", "empty parameter: finding_id"},
      {"{\"findingId\":" + f + ",\"polarity\":\"Accept\"}",
       "validation error: polarity must be 'accept' or 'dismiss'; got 'Accept'"},
      {"{\"findingId\":" + f + ",\"polarity\":\"accept\",\"comment\":" + json_quote(repeat("\u00e9", 501)) + "}",
       "validation error: comment exceeds 500 character limit"},
      {R"({"findingId":"missing","polarity":"accept"})", "database error: FOREIGN KEY constraint failed"},
      {"{\"findingId\":" + f + ",\"polarity\":\"accept\"}", ""},
      {"{\"findingId\":" + f + ",\"polarity\":\"dismiss\",\"comment\":null}", ""},
      {"{\"findingId\":" + f + ",\"polarity\":\"dismiss\",\"comment\":\"\"}", ""},
      {"{\"findingId\":" + f + ",\"polarity\":\"dismiss\",\"comment\":" + json_quote(repeat("\u00e9", 500)) + "}", ""},
  };
  for (const Case& c : cases) {
    if (c.error.empty())
      EXPECT_EQ(ok("reviewer_record_feedback", c.args), "null") << c.args;
    else
      EXPECT_EQ(err("reviewer_record_feedback", c.args), c.error) << c.args;
  }
  EXPECT_EQ(column("SELECT signal || '|' || ifnull(length(reason), 'NULL') FROM reviewer_feedback ORDER BY rowid"),
            (std::vector<std::string>{"accept|NULL", "dismiss|NULL", "dismiss|0", "dismiss|500"}));
  EXPECT_EQ(column("SELECT COUNT(DISTINCT id) FROM reviewer_feedback WHERE finding_id = '" + finding + "'"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(column("SELECT dismissed_by_user || '|' || ifnull(dismissed_reason, 'NULL') FROM reviewer_findings"),
            std::vector<std::string>{"0|NULL"});

  // the feedback goes with its finding
  db()->transaction([&](SQLite::Database& c) { c.exec("DELETE FROM reviewer_findings"); });
  EXPECT_EQ(column("SELECT COUNT(*) FROM reviewer_feedback"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::findings
