// reviewer.yaml: the accepted shapes, the refused ones and the ignore test.

#include <gtest/gtest.h>

#include "corvanta/reviewer/error.h"
#include "corvanta/reviewer/rules.h"

namespace corvanta::reviewer::rules {
namespace {

std::string error_of(std::string_view text) {
  try {
    yaml::load_rules(text);
  } catch (const ReviewError& e) {
    EXPECT_EQ(e.kind(), ReviewError::Kind::InvalidInput);
    return e.what();
  }
  return "";
}

TEST(LoadRules, AcceptedFiles) {
  for (std::string_view text : {"---\n", "---", "# only\n---\n# comment\n", "unknown: [1, {a: b}]\n"}) {
    SCOPED_TRACE(text);
    ReviewerRules r = yaml::load_rules(text);
    EXPECT_EQ(r.max_comments, 30u);
    EXPECT_FALSE(r.require_codeowners_approval);
    EXPECT_TRUE(r.ignore_paths.empty());
    EXPECT_TRUE(r.generated_detectors.empty());
    EXPECT_TRUE(r.severity_overrides.empty());
  }
  ReviewerRules r = yaml::load_rules(
      "ignore_paths:\n"
      "generated_detectors: ['^// Code generated', 'x+']\n"
      "severity_overrides:\n  sec: critical\n  sec: nit\n  style: warning\n"
      "max_comments: 0\n"
      "require_codeowners_approval: true\n"
      "extra: 5\n");
  EXPECT_TRUE(r.ignore_paths.empty());
  EXPECT_EQ(r.generated_detectors.size(), 2u);
  EXPECT_EQ(r.severity_overrides.at("sec"), Severity::Nit);
  EXPECT_EQ(r.severity_overrides.at("style"), Severity::Warning);
  EXPECT_EQ(r.max_comments, 0u);
  EXPECT_TRUE(r.require_codeowners_approval);
}

TEST(LoadRules, RefusedFiles) {
  struct Case {
    const char* text;
    const char* starts;    // the message begins so
    const char* contains;  // and holds this reason
  };
  const Case cases[] = {
      {"", "invalid input: reviewer.yaml parse error: ", "EOF while parsing a value"},
      {"# nothing\n", "invalid input: reviewer.yaml parse error: ", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "invalid input: reviewer.yaml parse error: ", "more than one document"},
      {"max_comments: -1\n", "invalid input: reviewer.yaml parse error: ", "invalid value: integer `-1`, expected u64"},
      {"max_comments: 1.5\n", "invalid input: reviewer.yaml parse error: ", "expected u64"},
      {"max_comments:\n", "invalid input: reviewer.yaml parse error: ", "invalid type: unit value, expected u64"},
      {"ignore_paths: null\n", "invalid input: reviewer.yaml parse error: ", "invalid type: unit value"},
      {"ignore_paths: ~\n", "invalid input: reviewer.yaml parse error: ", "invalid type: unit value"},
      {"max_comments: 3\nmax_comments: 4\n",
       "invalid input: reviewer.yaml parse error: ", "duplicate field `max_comments`"},
      {"severity_overrides:\n  a: error\n", "invalid input: reviewer.yaml parse error: ",
       "unknown variant `error`, expected one of `critical`, `warning`, `nit`"},
      {"- a\n- b\n",
       "invalid input: reviewer.yaml parse error: ", "invalid type: sequence, expected struct ReviewerRules"},
      {"require_codeowners_approval: yes please\n", "invalid input: reviewer.yaml parse error: ", "boolean"},
      {"a: [\n", "invalid input: reviewer.yaml parse error: ", "line"},
      {"generated_detectors: ['ok', '(']\n", "invalid input: generated_detectors[1] invalid regex `(`: ", "missing )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = error_of(c.text);
    EXPECT_EQ(e.rfind(c.starts, 0), 0u) << e;
    EXPECT_NE(e.find(c.contains), std::string::npos) << e;
  }
}

TEST(IsIgnored, PrefixesVendoredFoldersAndLockFiles) {
  ReviewerRules docs;
  docs.ignore_paths = {"docs"};
  ReviewerRules everything;
  everything.ignore_paths = {""};
  const ReviewerRules none;
  struct Case {
    const ReviewerRules& rules;
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {docs, "docs/a.md", true},
      {docs, "docs2/b.md", true},
      {docs, "src/docs/c.md", false},
      {everything, "src/main.c", true},
      {none, "vendor/lib.c", true},
      {none, "third_party/x.c", true},
      {none, "node_modules/a/index.js", true},
      {none, "src/vendor/lib.c", false},
      {none, "web/node_modules/x.js", false},
      {none, "frontend/package-lock.json", true},
      {none, "Cargo.lock", true},
      {none, "cargo.lock", false},
      {none, "Cargo.lock.bak", false},
      {none, "a/b/pnpm-lock.yaml", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rules.is_ignored(c.path), c.ignored) << c.path;
}

}  // namespace
}  // namespace corvanta::reviewer::rules
