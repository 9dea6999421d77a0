/*
 * Feeds YAML text to the flow parser and checks either the exact refusal or the fields of the
 * resulting FlowDefinition. Most cases go through a file in a temporary directory: parse_error
 * turns a refusal into its message, while parse lets the exception escape and fail the test. A
 * table pins wording, path and position of the errors, and one large document covers what is
 * accepted. The remaining tests take on a text without storage, a missing file and aliases that
 * grow exponentially.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corvanta/persistence/error.h"
#include "corvanta/testflow/flow_parser.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::testflow {
namespace {

namespace fs = std::filesystem;

// Each case is a flow file of its own, read through parse_flow_file.
std::filesystem::path write_flow(const testkit::TempDir& dir, const std::string& name, const std::string& yaml) {
  const fs::path p = dir / name;
  // Binary mode keeps the line breaks as written. The temporary stream is closed at the end of
  // this statement, so the whole text is on disk before the path is handed to the parser.
  std::ofstream(p, std::ios::binary) << yaml;
  return p;
}

// Returns the message of the refusal, or "(parsed)" when there was none. Only OrchError is caught;
// another exception type escapes and fails the calling test.
std::string parse_error(const std::string& yaml) {
  testkit::TempDir dir;
  try {
    flow_parser::parse_flow_file(write_flow(dir, "flow.yml", yaml));
  } catch (const persistence::OrchError& e) {
    EXPECT_EQ(e.code, persistence::ErrorCode::InternalError);
    return e.message;
  }
  return "(parsed)";
}

FlowDefinition parse(const std::string& yaml) {
  testkit::TempDir dir;
  // The definition is built before dir is destroyed, so the file exists for as long as it is being
  // read.
  return flow_parser::parse_flow_file(write_flow(dir, "flow.yml", yaml));
}

TEST(FlowParser, RefusesEachBrokenRuleWithItsPathAndPosition) {
  struct Case {
    const char* yaml;
    const char* message;  // after "Internal error: Failed to parse flow YAML: "
  };
  // Lines and columns count from 1: in "runner: jest" on the second line the value starts at
  // column 9. Missing or duplicate keys of the top level carry no position, those of a hook do. A
  // bare "steps:" is an empty list, yet "steps: ~" is refused. "yes" is a string here, not a
  // boolean. The code 2147483648 is one more than a signed 32-bit integer holds; the next test
  // accepts 2147483647.
  const Case cases[] = {
      {"", "missing field `name`"},
      {"# only a comment\n", "missing field `name`"},
      {"- a\n- b\n", "invalid type: sequence, expected struct FlowDefinition"},
      {"name: x\n", "missing field `steps`"},
      {"name: x\nsteps: ~\n", "steps: invalid type: unit value, expected a sequence at line 2 column 8"},
      {"name: a\nname: b\nsteps:\n", "duplicate field `name`"},
      {"name: x\nrunner: jest\nsteps:\n",
       "runner: unknown variant `jest`, expected one of `generic`, `vitest`, `cargo`, `pytest` at line 2 column 9"},
      {"name: x\non_flow_start:\n  - echo hi\nsteps:\n",
       "on_flow_start[0]: invalid type: string \"echo hi\", expected struct HookStep at line 3 column 5"},
      {"name: x\non_flow_start:\n  - cwd: /tmp\nsteps:\n", "on_flow_start[0]: missing field `run` at line 3 column 5"},
      {"name: x\non_flow_start:\n  - run: a\n    run: b\nsteps:\n",
       "on_flow_start[0]: duplicate field `run` at line 3 column 5"},
      {"name: x\nreporter: [1]\nsteps:\n",
       "reporter: invalid type: sequence, expected struct ReporterConfig at line 2 column 11"},
      {"name: x\ntimeout_secs: \"5\"\nsteps:\n",
       "timeout_secs: invalid type: string \"5\", expected u64 at line 2 column 15"},
      {"name: x\ncontinuous: yes\nsteps:\n",
       "continuous: invalid type: string \"yes\", expected a boolean at line 2 column 13"},
      {"name: x\nenv:\n  A: [1]\nsteps:\n", "env.A: invalid type: sequence, expected a string at line 3 column 6"},
      // inside steps only the untagged message surfaces, at the list
      {"name: x\nsteps:\n  - echo hi\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: 5\n    run: a\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    env: {PORT: 8080}\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    runner: jest\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    assertions: [{type: exit_code}]\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    assertions: [{code: 1}]\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    assertions: [{type: exit_code, code: 2147483648}]\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    assertions: [{type: min_pass_rate, pct: \"80\"}]\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    timeout_secs: \"5\"\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n  - label: a\n    run: b\n    run: c\n",
       "steps: data did not match any variant of untagged enum FlowStep at line 3 column 3"},
      {"name: x\nsteps:\n", "(parsed)"},
      {"name: x\nsteps: [\n",
       "did not find expected node content at line 3 column 1, while parsing a flow node at line 3 column 1"},
      {"name: x\nsteps:\n---\nname: y\nsteps:\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"name: x\nsteps:\n  - *nowhere\n", "unknown anchor `nowhere` at line 3 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string got = parse_error(c.yaml);
    // The marker for success carries no prefix, so it is compared bare; the other expectations get
    // the common prefix put in front.
    if (std::string(c.message) == "(parsed)") {
      EXPECT_EQ(got, "(parsed)");
    } else {
      EXPECT_EQ(got, std::string("Internal error: Failed to parse flow YAML: ") + c.message);
    }
  }
}

TEST(FlowParser, ReadsEveryFieldWithTopLevelTextAndTypedSteps) {
  // The keys defaults and misspelt_key belong to no field and are passed over, though the anchor
  // set under the first still serves env further down.
  const FlowDefinition d = parse(R"(
defaults: &defaults {NODE_ENV: test, RETRIES: 3}
name: 42
description: ~
tags: [smoke, 7]
runner: pytest
env: *defaults
timeout_secs: 5
on_flow_start:
  - run: ./prepare.sh
    env: {PORT: 8080}
on_flow_complete:
reporter:
continuous: True
misspelt_key: ignored
steps:
  - label: unit
    run: npm test
    run_flow: ignored.yml
    cwd: web
    env: {PORT: "8080"}
    optional: false
    timeout_secs: ~
    runner: vitest
    assertions:
      - type: exit_code
        code: 2147483647
      - {text: ok, type: output_contains}
      - {type: output_matches, pattern: "ok.*"}
      - {type: all_tests_pass}
      - {type: min_pass_rate, pct: 80}
  - label: nested
    run_flow: other.yml
    assert_with_ai: ignored
    optional: maybe
  - label: judged
    assert_with_ai: the page loads
    context: ~
)");
  // Outside steps a plain number is taken as text where a string is expected: the name 42, the tag
  // 7, RETRIES from the alias and PORT in the hook. Inside a step the same unquoted PORT is
  // refused, as the table above shows, which is why the step here quotes it.
  EXPECT_EQ(d.name, "42");
  EXPECT_FALSE(d.description);
  EXPECT_EQ(d.tags, (std::vector<std::string>{"smoke", "7"}));
  EXPECT_EQ(d.runner, RunnerKind::pytest);
  EXPECT_EQ(d.env, (EnvMap{{"NODE_ENV", "test"}, {"RETRIES", "3"}}));
  EXPECT_EQ(d.timeout_secs, 5u);
  ASSERT_EQ(d.on_flow_start.size(), 1u);
  EXPECT_EQ(d.on_flow_start[0].env, (EnvMap{{"PORT", "8080"}}));
  // A key with nothing after it gives an empty hook list, and in the same way a default
  // ReporterConfig below.
  EXPECT_TRUE(d.on_flow_complete.empty());
  EXPECT_EQ(d.reporter, ReporterConfig{});
  // "True" is read as a boolean, in contrast to the "yes" refused above.
  EXPECT_TRUE(d.continuous);
  ASSERT_EQ(d.steps.size(), 3u);
  // The first step has both run and run_flow, and the command form wins; the second has run_flow
  // and assert_with_ai, and the flow reference wins. std::get throws if another alternative was
  // chosen.
  const auto& run = std::get<RunStep>(d.steps[0]);
  EXPECT_EQ(run.cwd, "web");
  EXPECT_EQ(run.env, (EnvMap{{"PORT", "8080"}}));
  // An explicit null leaves the limit unset, the same as leaving out the key.
  EXPECT_FALSE(run.timeout_secs);
  EXPECT_EQ(run.runner, RunnerKind::vitest);
  ASSERT_EQ(run.assertions.size(), 5u);
  EXPECT_EQ(run.assertions[0].code, 2147483647);
  EXPECT_EQ(run.assertions[1].kind, StepAssertion::Kind::OutputContains);
  // The pattern of output_matches lands in the same text field that output_contains uses.
  EXPECT_EQ(run.assertions[2].text, "ok.*");
  EXPECT_EQ(run.assertions[4].pct, 80.0);
  // a bad `optional` rejects the command step; the flow reference reads
  EXPECT_EQ(std::get<RunFlowStep>(d.steps[1]).run_flow, "other.yml");
  EXPECT_EQ(std::get<AiAssertStep>(d.steps[2]).assert_with_ai, "the page loads");
}

TEST(FlowParser, AnEmptyTextWithoutStorageIsRefusedNotAnAbort) {
  // an empty view may carry no pointer at all; libyaml asserts on that
  try {
    // A default-constructed view has a null data pointer, which an empty file's text need not
    // have, so the table's empty case does not cover this.
    flow_parser::parse_flow_text(std::string_view());
    FAIL() << "parsed an empty text";
  } catch (const persistence::OrchError& e) {
    // The same refusal as for an empty file, so both ways in agree on what an empty text means.
    EXPECT_EQ(e.message, "Internal error: Failed to parse flow YAML: missing field `name`");
  }
}

TEST(FlowParser, AMissingFileSaysWhichAndWhy) {
  testkit::TempDir dir;
  try {
    flow_parser::parse_flow_file(dir / "absent.yml");
    FAIL() << "parsed a missing file";
  } catch (const persistence::OrchError& e) {
    // rfind with position 0 only tests for the prefix. The reason after the colon is left open,
    // because its wording comes from outside this test.
    EXPECT_EQ(e.message.rfind("Internal error: Failed to read flow file " + (dir / "absent.yml").string() + ": ", 0), 0u)
        << e.message;
  }
}

TEST(FlowParser, AliasesThatMultiplyAreBounded) {
  // each level doubles the tree that typing a step would walk
  std::string yaml = "name: x\na0: &a0 [1, 2]\n";
  // a0 holds 2 numbers, a1 holds 4, and a39 stands for 2 to the power of 40, over a trillion, from
  // about forty short lines. Walking that would not end in useful time, so without a bound this
  // test would hang or run out of memory.
  for (int i = 1; i < 40; ++i)
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  // The alias sits in the env of a step, so the parser meets the expanded tree while it tries to
  // type that step.
  yaml += "steps:\n  - {label: a, run: b, env: *a39}\n";
  // Only the telling words are looked for, which leaves the rest of the message free to change.
  EXPECT_NE(parse_error(yaml).find("too many nodes"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testflow
