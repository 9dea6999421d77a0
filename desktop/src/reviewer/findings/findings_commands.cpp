/*
 * Stores, changes, lists and deletes custom rules, records feedback on findings, and supplies the
 * transaction, database and time limit helpers that the findings commands share. A command checks
 * its arguments first, then opens the state database, runs its SQL through in_transaction and
 * returns JSON text. Failures leave as FindingsCommandError: in_transaction labels those raised
 * around the SQL as Database, and guarded turns whatever else is left into Internal. No state is
 * kept here between calls; what lasts is in the database.
 */
#include "reviewer/findings/findings_commands.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "reviewer/findings/findings_internal.h"

namespace corvanta::desktop::reviewer::findings {
namespace {

auto& logger() { return log::logger("corvanta_desktop::reviewer::findings"); }

// This limit is compared with a size in bytes, the comment limit below with a count of code
// points, so they are not interchangeable.
constexpr std::size_t kYamlBodyLimit = 16384;
constexpr std::size_t kCommentLimit = 500;

// Reads a whole number of seconds and falls back on anything else. "90" gives 90 s, while "90s",
// "+90", "", "0", "-5" and a number too large for 64 bits all give the fallback, because
// from_chars must succeed and also consume the entire text.
std::chrono::seconds seconds_setting(const char* variable, std::chrono::seconds fallback) {
  auto v = text::utf8_env(variable);
  if (!v) return fallback;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0) return fallback;
  return std::chrono::seconds(n);
}

// Shared by create and update so that both apply the same bound: 16384 bytes pass, 16385 are
// refused.
void check_yaml_body(std::string_view body) {
  if (body.size() > kYamlBodyLimit)
    throw FindingsCommandError::validation("yaml_body exceeds " + std::to_string(kYamlBodyLimit) + " byte limit");
}

// A rule as the front end sees it. yaml_body is kept in the table's `pattern` column, so the SQL
// below uses that name for it.
struct CustomRule {
  std::string id, org_id, name, yaml_body;
  bool enabled = true;
  std::string created_at, updated_at;
};

// Create and list both write rules through here, which keeps the two answers in the same shape.
// The camelCase keys are what callers read, so renaming one changes the command's output.
void write_rule(json::Writer& w, const CustomRule& r) {
  w.begin_object().field("id", r.id).field("orgId", r.org_id).field("name", r.name).field("yamlBody", r.yaml_body);
  w.field("enabled", r.enabled).field("createdAt", r.created_at).field("updatedAt", r.updated_at).end_object();
}

}  // namespace

void in_transaction(database::StateDatabase& db, const std::function<void(SQLite::Database&)>& body) {
  try {
    // FindingsCommandError is itself a std::exception, so it has to be caught first. Otherwise a
    // not_found thrown inside body would come out as "database error: not found: ...".
    db.transaction(body);
  } catch (const FindingsCommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw FindingsCommandError::database(e.what());
  }
}

std::chrono::seconds git_time_limit() { return seconds_setting(kGitTimeoutVariable, std::chrono::seconds(60)); }
std::chrono::seconds chat_time_limit() { return seconds_setting(kChatTimeoutVariable, std::chrono::seconds(120)); }

std::shared_ptr<database::StateDatabase> open_state_db() {
  try {
    // The full qualification matters: an unqualified call would find this function itself and
    // recurse.
    return corvanta::reviewer::store::open_state_db();
  } catch (const corvanta::reviewer::store::NoHomeDirectory&) {
    throw FindingsCommandError::internal("could not locate home directory");
  } catch (const std::exception& e) {
    throw FindingsCommandError::database(e.what());
  }
}

std::string create_custom_rule(const CreateCustomRuleArgs& args) {
  return guarded([&]() -> std::string {
    if (args.org_id.empty()) throw FindingsCommandError::empty_parameter("org_id");
    CustomRule rule;
    // The trimmed name is what gets stored and returned, so "  No eval " becomes "No eval" and a
    // name of whitespace alone is refused as empty.
    rule.name = std::string(text::trim_unicode_whitespace(args.rule.name));
    if (rule.name.empty()) throw FindingsCommandError::validation("rule name must not be empty");
    check_yaml_body(args.rule.yaml_body);
    auto db = open_state_db();
    rule.id = crypto::new_uuid();
    rule.org_id = args.org_id;
    rule.yaml_body = args.rule.yaml_body;
    rule.enabled = args.rule.enabled.value_or(true);
    // One timestamp serves both fields, so a new rule has equal creation and update times; the
    // insert binds it once as ?6 for both columns.
    rule.created_at = rule.updated_at = corvanta::reviewer::store::now_text();
    // ?3 fills both name and message, a pairing that update_custom_rule keeps when it renames a
    // rule.
    in_transaction(*db, [&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO reviewer_custom_rules (id, org_id, name, description, check_type, pattern, "
                          "language, severity_override, message, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, "
                          "NULL, 'regex', ?4, NULL, NULL, ?3, ?5, ?6, ?6)");
      q.bind(1, rule.id);
      q.bind(2, rule.org_id);
      q.bind(3, rule.name);
      q.bind(4, rule.yaml_body);
      q.bind(5, rule.enabled ? 1 : 0);
      q.bind(6, rule.created_at);
      q.exec();
    });
    std::string out;
    json::Writer w(out);
    // The answer is written from the values just bound, without reading the row back, so a column
    // changed in the insert must be changed in `rule` as well.
    write_rule(w, rule);
    return out;
  });
}

std::string update_custom_rule(const UpdateCustomRuleArgs& args) {
  return guarded([&]() -> std::string {
    if (args.id.empty()) throw FindingsCommandError::empty_parameter("id");
    const CustomRulePatch& patch = args.patch;
    // Everything that can be refused is checked before the transaction starts. A field missing
    // from the patch is neither checked nor written.
    if (patch.yaml_body) check_yaml_body(*patch.yaml_body);
    std::optional<std::string> name;
    if (patch.name) {
      name = std::string(text::trim_unicode_whitespace(*patch.name));
      if (name->empty()) throw FindingsCommandError::validation("name must not be empty");
    }
    auto db = open_state_db();
    const std::string now = corvanta::reviewer::store::now_text();
    // one transaction: a name that clashes leaves the new body unstored too
    in_transaction(*db, [&](SQLite::Database& c) {
      // The three statements share one parameter order: ?1 the value, ?2 the time, ?3 the rule's
      // id. A new one has to follow it. An id that matches no row changes nothing and raises no
      // error.
      auto set = [&](const char* sql, auto&& value) {
        SQLite::Statement q(c, sql);
        q.bind(1, value);
        q.bind(2, now);
        q.bind(3, args.id);
        q.exec();
      };
      if (patch.yaml_body)
        set("UPDATE reviewer_custom_rules SET pattern = ?1, updated_at = ?2 WHERE id = ?3", *patch.yaml_body);
      if (patch.enabled)
        set("UPDATE reviewer_custom_rules SET enabled = ?1, updated_at = ?2 WHERE id = ?3", *patch.enabled ? 1 : 0);
      if (name) set("UPDATE reviewer_custom_rules SET name = ?1, message = ?1, updated_at = ?2 WHERE id = ?3", *name);
    });
    logger().info("reviewer_update_custom_rule: updated rule_id={}", args.id);
    return "null";
  });
}

std::string list_custom_rules(const RulesOrgArgs& args) {
  return guarded([&]() -> std::string {
    if (args.org_id.empty()) throw FindingsCommandError::empty_parameter("org_id");
    auto db = open_state_db();
    std::vector<CustomRule> rules;
    in_transaction(*db, [&](SQLite::Database& c) {
      // The column order here fixes the indexes read below; adding a column in the middle shifts
      // those after it.
      SQLite::Statement q(c,
                          "SELECT id, org_id, name, pattern, enabled, created_at, updated_at "
                          "FROM reviewer_custom_rules WHERE org_id = ?1 ORDER BY name");
      q.bind(1, args.org_id);
      while (q.executeStep()) {
        CustomRule r;
        r.id = sqlite::text(q, 0);
        r.org_id = sqlite::text(q, 1);
        r.name = sqlite::text(q, 2);
        r.yaml_body = sqlite::text(q, 3);
        r.enabled = sqlite::int64(q, 4) != 0;
        r.created_at = sqlite::text(q, 5);
        r.updated_at = sqlite::text(q, 6);
        rules.push_back(std::move(r));
      }
    });
    // The JSON is built after the transaction, so the database is not held for it. An organisation
    // without rules gets "[]".
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& r : rules) write_rule(w, r);
    w.end_array();
    return out;
  });
}

std::string delete_custom_rule(const RuleIdArgs& args) {
  return guarded([&]() -> std::string {
    if (args.id.empty()) throw FindingsCommandError::empty_parameter("id");
    auto db = open_state_db();
    // Deleting an id that has no row is no error, so repeating the call also answers null.
    in_transaction(*db, [&](SQLite::Database& c) {
      SQLite::Statement q(c, "DELETE FROM reviewer_custom_rules WHERE id = ?1");
      q.bind(1, args.id);
      q.exec();
    });
    return "null";
  });
}

std::string record_feedback(const RecordFeedbackArgs& args) {
  return guarded([&]() -> std::string {
    if (args.finding_id.empty()) throw FindingsCommandError::empty_parameter("finding_id");
    // The comparison is exact: "Accept" is refused. The accepted word is stored unchanged in the
    // `signal` column, and the comment goes into `reason`.
    if (args.polarity != "accept" && args.polarity != "dismiss")
      throw FindingsCommandError::validation("polarity must be 'accept' or 'dismiss'; got '" + args.polarity + "'");
    if (args.comment && text::code_point_count(*args.comment) > kCommentLimit)
      throw FindingsCommandError::validation("comment exceeds " + std::to_string(kCommentLimit) + " character limit");
    auto db = open_state_db();
    // The id is new for each call, so sending the same feedback twice adds two rows instead of
    // replacing the first.
    const std::string id = crypto::new_uuid();
    const std::string now = corvanta::reviewer::store::now_text();
    in_transaction(*db, [&](SQLite::Database& c) {
      // OR IGNORE covers a clash of the new id only; a finding that does not
      // exist still fails its foreign key
      SQLite::Statement q(c,
                          "INSERT OR IGNORE INTO reviewer_feedback (id, finding_id, signal, reason, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)");
      q.bind(1, id);
      q.bind(2, args.finding_id);
      q.bind(3, args.polarity);
      sqlite::bind_optional(q, 4, args.comment);
      q.bind(5, now);
      q.exec();
    });
    logger().info("reviewer_record_feedback: recorded finding_id={} polarity={}", args.finding_id, args.polarity);
    return "null";
  });
}

}  // namespace corvanta::desktop::reviewer::findings
