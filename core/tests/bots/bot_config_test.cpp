// BotConfig's JSON forms, sub-record readers and validation.

#include "corvanta/bots/bot_config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corvanta/json/parse.h"

namespace corvanta::bots {
namespace {

// A stored definition as creation writes it, with `edit` applied to the text.
const std::string kConfig =
    R"({"id":"b1","project_id":"p1","name":"Scribe","engine":{"kind":"sidekick","version":"1.2"},)"
    R"("role":"storyteller","status":"configured","llm_provider":null,"llm_model":"m","llm_api_key_ref":null,)"
    R"("cage_level":"process","network_policy":{"mode":"deny_all","allowed_domains":[],"allowed_ports":[],)"
    R"("proxy_all":false,"max_connections":10},"filesystem_policy":{"mode":"read_only","read_paths":[],)"
    R"("write_paths":[],"denied_patterns":[".env*","*.key"],"max_write_size_bytes":10485760,"max_total_disk_mb":100},)"
    R"("resource_limits":{"max_memory_mb":512,"max_cpu_percent":25,"max_runtime_hours":null,)"
    R"("max_output_lines_per_minute":1000,"max_tool_calls_per_minute":60},"enabled_skills":[],"allowed_tools":[],)"
    R"("denied_tools":[],"custom_system_prompt":null,"schedule":null,"auto_start":false,"context_budget_tokens":2000,)"
    R"("context_sources":[{"source":"recent_commits","count":10},{"source":"active_tasks"}],"bridge_targets":[],)"
    R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05.250Z","last_active_at":null,)"
    R"("daily_cost_limit_usd":null,"monthly_cost_limit_usd":5.5,"total_cost_usd":0.0,"total_tokens_used":0})";

// Swaps the first occurrence only. If the piece is not found, the test is marked as failed and the
// text comes back unchanged, so a case that no longer matches kConfig cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above does not stop the function, and replace at npos would throw
  // std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads a definition that is expected to be good. On an error it records the failure and returns a
// default BotConfig, so the caller can go on without touching a value that is not there.
BotConfig parsed(const std::string& text) {
  auto r = parse_bot_config_json(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? r.value() : BotConfig{};
}

TEST(BotConfig, WritesWhatItReadsCompactAndPretty) {
  BotConfig c = parsed(kConfig);
  // A byte-for-byte comparison: it pins the member order, the explicit nulls, "0.0" for a whole
  // floating point number and the ".250" fraction in the update time.
  EXPECT_EQ(write_bot_config_json(c), kConfig);
  EXPECT_EQ(c.context_sources.size(), 2u);
  EXPECT_EQ(c.monthly_cost_limit_usd, std::optional<double>(5.5));
  const std::string pretty = write_bot_config_pretty_json(c);
  EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"b1\",\n  \"project_id\": \"p1\",\n")) << pretty;
  // Empty arrays stay on one line in the pretty form, while the filled one checked next puts each
  // element on its own line.
  EXPECT_NE(pretty.find("\n  \"enabled_skills\": [],\n"), std::string::npos) << pretty;
  // Six spaces before the elements: two per level for the record, the nested policy and the array.
  EXPECT_NE(pretty.find("\"denied_patterns\": [\n      \".env*\",\n      \"*.key\"\n    ],"), std::string::npos)
      << pretty;
  // The pretty text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(pretty.ends_with("\"total_tokens_used\": 0\n}")) << pretty;
  // The layout must not change the meaning: both forms read back to the same value.
  EXPECT_EQ(parsed(pretty), c);

  // absent members read as absent, unknown ones are dropped, numbers that
  // are not finite are written as null
  BotConfig d =
      parsed(replaced(replaced(kConfig, R"("bridge_targets":[],)", R"("extra":{"x":[1]},)"), R"("schedule":null,)", ""));
  // The missing bridge_targets equals the empty list in kConfig, and the missing schedule equals
  // its null.
  EXPECT_EQ(d, c);
  d.daily_cost_limit_usd = std::nan("");
  // kConfig has null for the daily limit, so writing NaN as null gives exactly the original text.
  EXPECT_EQ(write_bot_config_json(d), kConfig);
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form, and the writer
  // throws rather than putting out damaged text.
  d.engine = BotEngineKind{BotEngineKind::Kind::Custom, std::nullopt, FsPath("/opt/\xff"), "toml"};
  EXPECT_THROW(write_bot_config_json(d), std::runtime_error);
}

// Each case swaps one piece of kConfig for another accepted spelling, and its check looks at the
// field that this affects. The cases cover tagged records with members in different orders,
// enumeration values given as an object with one key, and numbers at the ends of their ranges.
TEST(BotConfig, ReadsTaggedAndEnumerationForms) {
  struct Case {
    std::string from, to;
    std::function<void(const BotConfig&)> check;
  } cases[] = {
      {R"("role":"storyteller")", R"("role":{"custom":"night watch"})",
       [](const BotConfig& c) {
         // A custom role carries its text as the value of a one-key object. Roles without text may
         // be a plain string or, as in the next case, one key holding null.
         EXPECT_EQ(c.role, (BotRole{BotRole::Kind::Custom, "night watch"}));
       }},
      {R"("role":"storyteller")", R"("role":{"monitor":null})",
       [](const BotConfig& c) { EXPECT_EQ(c.role.kind, BotRole::Kind::Monitor); }},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"version":"1.2","other":1,"kind":"sidekick"})",
       [](const BotConfig& c) { EXPECT_EQ(c.engine.version, std::optional<std::string>("1.2")); }},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"kind":"sidekick"})",
       [](const BotConfig& c) { EXPECT_EQ(c.engine.version, std::nullopt); }},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"config_format":"toml","kind":"custom","binary_path":"/bin/e"})",
       [](const BotConfig& c) {
         // The kind stands after config_format here, so the reader has to find the tag before it
         // can decide which other members belong to the record.
         EXPECT_EQ(c.engine.kind, BotEngineKind::Kind::Custom);
         EXPECT_EQ(c.engine.binary_path, FsPath("/bin/e"));
       }},
      {R"("mode":"deny_all")", R"("mode":{"allow_list":null})",
       [](const BotConfig& c) { EXPECT_EQ(c.network_policy.mode, NetworkMode::AllowList); }},
      {R"({"source":"active_tasks"})", R"({"count":3,"source":"repo_map"})",
       [](const BotConfig& c) {
         // The count is not a member of this source kind. It is dropped like an unknown member,
         // and the stored numbers stay 0.
         EXPECT_EQ(c.context_sources[1], (ContextSource{ContextSource::Kind::RepoMap, 0, 0, {}}));
       }},
      {R"({"source":"active_tasks"})", R"({"paths":["a","b"],"source":"specific_files"})",
       [](const BotConfig& c) { EXPECT_EQ(c.context_sources[1].paths.size(), 2u); }},
      {R"("context_budget_tokens":2000)", R"("context_budget_tokens":4294967295)",
       [](const BotConfig& c) { EXPECT_TRUE(validate_bot_config(c).empty()); }},
      {R"("max_cpu_percent":25)", R"("max_cpu_percent":150)",
       [](const BotConfig& c) { EXPECT_EQ(c.resource_limits.max_cpu_percent, 150); }},
      {R"("schedule":null)",
       R"("schedule":{"cron":"0 * * * *","timezone":"UTC","run_on_commit":true,)"
       R"("run_on_task_change":false,"run_on_push":false,"x":1})",
       [](const BotConfig& c) { EXPECT_EQ(c.schedule->cron, "0 * * * *"); }},
      {R"("allowed_ports":[])", R"("allowed_ports":[0,65535])",
       [](const BotConfig& c) {
         // Both ends of the 16-bit range are accepted, port 0 included.
         EXPECT_EQ(c.network_policy.allowed_ports, (std::vector<std::uint16_t>{0, 65535}));
       }},
      {R"("created_at":"2026-01-02T03:04:05Z")", R"("created_at":"2026-01-02T05:04:05+02:00")",
       [](const BotConfig& c) { EXPECT_EQ(text::format_rfc3339(c.created_at), "2026-01-02T03:04:05Z"); }},
  };
  for (const auto& c : cases) {
    BotConfig got = parsed(replaced(kConfig, c.from, c.to));
    // Runs before the round trip, so a wrong first reading is reported by the check that knows the
    // field.
    c.check(got);
    // Values are compared, not text, because the written form may differ from the one read:
    // 05:04:05+02:00 becomes the same instant as 03:04:05Z.
    EXPECT_EQ(parsed(write_bot_config_json(got)), got) << c.to;
  }
}

// Each case damages kConfig in one place and names a part of the expected message. Required
// members such as id and context_sources are refused when absent, in contrast to bridge_targets
// and schedule, which may be left out. Refusals also cover repeated members, unknown variants,
// wrong types and text after the closing brace.
TEST(BotConfig, RefusesDamagedDefinitions) {
  struct Case {
    // The error is only a fragment, because the complete message also carries a position and
    // sometimes a longer list of variants.
    std::string from, to, error;
  } cases[] = {
      {R"("id":"b1",)", "", "missing field `id`"},
      {R"("id":"b1",)", R"("id":"b1","id":"b2",)", "duplicate field `id`"},
      {R"("context_sources":[{"source":"recent_commits","count":10},{"source":"active_tasks"}],)", "",
       "missing field `context_sources`"},
      {R"("role":"storyteller")", R"("role":"custom")", "invalid type: unit variant, expected newtype variant"},
      {R"("role":"storyteller")", R"("role":"wizard")", "unknown variant `wizard`, expected one of `storyteller`"},
      {R"("role":"storyteller")", R"("role":{"a":null,"b":null})", "expected map with a single key"},
      {R"("role":"storyteller")", R"("role":7)", "expected string or map"},
      {R"("status":"configured")", R"("status":"Running")", "unknown variant `Running`"},
      {R"("mode":"deny_all")", R"("mode":"DENY_ALL")",
       "unknown variant `DENY_ALL`, expected one of `deny_all`, `allow_list`, `allow_all`"},
      {R"("mode":"deny_all")", R"("mode":{"allow_list":true})", "expected unit variant"},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"version":"1.2"})", "missing field `kind`"},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"kind":"docker"})",
       "unknown variant `docker`, expected `sidekick` or `custom`"},
      {R"({"kind":"sidekick","version":"1.2"})", R"({"kind":"custom","binary_path":"/e"})",
       "missing field `config_format`"},
      {R"({"source":"active_tasks"})", R"({"count":5})", "missing field `source`"},
      {R"({"source":"active_tasks"})", R"({"source":"recent_commits"})", "missing field `count`"},
      {R"({"source":"active_tasks"})", R"({"source":"chat_summary","max_messages":1,"max_messages":2})",
       "duplicate field `max_messages`"},
      {R"({"source":"active_tasks"})", R"("active_tasks")", "expected internally tagged enum ContextSource"},
      {R"("allowed_ports":[])", R"("allowed_ports":[70000])", "invalid value: integer `70000`, expected u16"},
      {R"("allowed_ports":[])", R"("allowed_ports":[-1])", "invalid value"},
      {R"("max_cpu_percent":25)", R"("max_cpu_percent":256)", "expected u8"},
      {R"("context_budget_tokens":2000)", R"("context_budget_tokens":4294967296)", "expected u32"},
      {R"("context_budget_tokens":2000)", R"("context_budget_tokens":10.0)", "invalid type: floating point `10.0`"},
      {R"(,"max_connections":10})", R"(})", "missing field `max_connections`"},
      {R"({"max_memory_mb":512,"max_cpu_percent":25,"max_runtime_hours":null,"max_output_lines_per_minute":1000,"max_tool_calls_per_minute":60})",
       "[512,25,null,1000]", "invalid length 4, expected struct ResourceLimits with 5 elements"},
      {R"({"max_memory_mb":512,"max_cpu_percent":25,"max_runtime_hours":null,"max_output_lines_per_minute":1000,"max_tool_calls_per_minute":60})",
       "[512,25,null,1000,60,1]", "expected fewer elements in array"},
      {R"("schedule":null)", R"("schedule":{})", "missing field `cron`"},
      {R"("auto_start":false)", R"("auto_start":null)", "invalid type"},
      {R"("total_tokens_used":0})", R"("total_tokens_used":0} x)", "trailing characters"},
  };
  // The numeric cases sit just outside their types: 256 is one more than a u8 holds, and
  // 4294967296 one more than a u32. 10.0 is refused for an integer although it has no fraction.
  // Resource limits given as an array must match the five fields, so four elements are too few and
  // six too many.
  for (const auto& c : cases) {
    auto r = parse_bot_config_json(replaced(kConfig, c.from, c.to));
    // Stops the test at once, since the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(r.ok()) << c.to;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.to << "\n" << r.error().to_string();
    // kConfig is a single line, so the line is 1 in every case and just the column varies. Missing
    // members and bad values must carry a position as well as syntax errors.
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
  }
}

// Validation works on a config that was already read and returns a list of messages instead of
// stopping at the first problem. An empty list means that the config is valid.
TEST(BotConfig, ValidationCollectsEveryFailureInOrder) {
  BotConfig c = parsed(kConfig);
  EXPECT_TRUE(validate_bot_config(c).empty());
  c.name = "   ";
  // A name of spaces is accepted: the check is for an empty string, and nothing is trimmed first.
  EXPECT_TRUE(validate_bot_config(c).empty());
  c.id.clear();
  c.project_id.clear();
  c.name.clear();
  // Zero can be held by the field's type, so reading does not refuse it and the rule is left to
  // validation.
  c.context_budget_tokens = 0;
  c.resource_limits.max_memory_mb = 0;
  // The cron rule applies only when a schedule is present, which is why the unchanged config with
  // its null schedule gave no message.
  c.schedule = BotSchedule{"", "UTC", false, false, false};
  // Comparing the complete vector pins the texts and their order, and shows that one failure does
  // not hide the next.
  EXPECT_EQ(validate_bot_config(c),
            (std::vector<std::string>{"id must not be empty", "project_id must not be empty", "name must not be empty",
                                      "context_budget_tokens must be > 0", "resource_limits.max_memory_mb must be > 0",
                                      "schedule.cron must not be empty when schedule is set"}));
}

TEST(BotConfig, EnumerationTextsForColumns) {
  // One string collects the output of five writers. Each appends to it without clearing it or
  // adding a separator, so the results stand directly side by side.
  std::string out;
  write_bot_status(out, BotStatus::CostLimitHit);
  write_cage_level(out, CageLevel::Wasm);
  write_content_status(out, ContentStatus::AwaitingApproval);
  write_bot_role(out, BotRole{BotRole::Kind::Custom, "x"});
  write_bot_role(out, BotRole{BotRole::Kind::Analyst, ""});
  // The quotes belong to the output, since these are JSON texts. Just the custom role becomes an
  // object; the analyst role is a plain string even though its record has a text field.
  EXPECT_EQ(out, R"("cost_limit_hit""wasm""awaiting_approval"{"custom":"x"}"analyst")");

  auto v = json::parse(R"({"mode":"allow_all","allowed_domains":["a.io"],"allowed_ports":[443],"proxy_all":true})");
  // The reader takes an already parsed value instead of text. Four of the five members are
  // present, so the missing fifth decides the result.
  auto policy = read_network_policy(*v);
  ASSERT_FALSE(policy.ok());
  // The message is compared as a whole, without a line and column, because a parsed value has no
  // position in a text.
  EXPECT_EQ(policy.error().message, "missing field `max_connections`");
  auto only_mode = read_network_policy(*json::parse(R"({"mode":"deny_all"})"));
  ASSERT_FALSE(only_mode.ok());
  // With four members missing, the first one in field order is reported.
  EXPECT_EQ(only_mode.error().message, "missing field `allowed_domains`");
  auto source = read_context_source(*json::parse(R"({"source":"chat_summary","max_messages":65535})"));
  ASSERT_TRUE(source.ok());
  // The largest 16-bit number must arrive unchanged.
  EXPECT_EQ(source->max_messages, 65535);

  // a stored definition as an object, patched, read back
  auto object = json::parse(kConfig);
  ASSERT_TRUE(object.ok());
  // Members are a list of names and values, so a patch searches by name and replaces the value in
  // place.
  for (auto& m : object->as_object())
    if (m.name == "name") m.value = json::Value(std::string("Renamed"));
  // Builds the config straight from the patched object, without writing it out and parsing it
  // again.
  auto patched = bot_config_from_value(*object);
  ASSERT_TRUE(patched.ok()) << patched.error().to_string();
  EXPECT_EQ(patched->name, "Renamed");
  // Puts a string where a record is expected. The rename from above is still in the object, but
  // the result must be an error, not a partly filled config.
  for (auto& m : object->as_object())
    if (m.name == "resource_limits") m.value = json::Value(std::string("lots"));
  patched = bot_config_from_value(*object);
  ASSERT_FALSE(patched.ok());
  // The message quotes the value it found and names the record it expected.
  EXPECT_EQ(patched.error().message, "invalid type: string \"lots\", expected struct ResourceLimits");

  // The inner quotes are part of the JSON: the status is read from a string value, in the form
  // that write_bot_status puts out.
  auto status = read_bot_status(*json::parse(R"("paused")"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, BotStatus::Paused);
}

}  // namespace
}  // namespace corvanta::bots
