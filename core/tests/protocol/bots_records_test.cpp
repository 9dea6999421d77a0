// The sidekick bot messages: one reading table and one writing table per
// group of messages (definitions, bot records, chat, activity and canvas,
// secrets and audit, engines, logs, content and metrics, tool calls), and
// the bot records built from a stored definition or read from its columns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/bots/bot_config.h"
#include "corvanta/protocol/bot_info.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

const std::string kEngine = R"({"kind":"sidekick","version":null})";
// A complete bot record, all 17 keys, in the form the writer gives: missing values as null, the
// cost with a decimal point, the time in UTC with Z. It serves as input and as expected output,
// and info_with makes its variants from it, so a change here reaches most rows of the bot record
// tables.
const std::string kInfo =
    R"({"id":"b1","project_id":"p","name":"Scout","engine":{"kind":"sidekick","version":null},"role":"builder","status":"running","cage_level":"process","health":null,"total_cost_usd":1.5,"total_tokens_used":12,"last_active_at":null,"created_at":"2025-03-01T09:30:00Z","auto_start":false,"has_secrets":false,"enabled_skills_count":3,"network_mode":"deny_all","fs_mode":"read_only"})";
// The first 16 values of kInfo in key order, without brackets and without the last one, fs_mode. A
// row closes the list itself and so picks its length: as it stands it has 16 values, with
// "read_only" added 17, and with one more 18. The engine leaves out its version, which reads the
// same as the null in kInfo.
const std::string kInfoValues =
    R"("b1","p","Scout",{"kind":"sidekick"},"builder","running","process",null,1.5,12,null,"2025-03-01T09:30:00Z",false,false,3,"deny_all")";
// A health report that reads but is not in the writer's form: last_output_at is absent and
// cpu_percent is a whole number. Written back, it gains "last_output_at":null and 3 becomes 3.0,
// which is why the writing table spells out its expected text instead of using this string.
const std::string kHealth =
    R"({"bot_id":"b1","alive":true,"memory_mb":12.5,"cpu_percent":3,"uptime_seconds":60,"pending_tool_calls":0,"warnings":["w"]})";

// Returns a copy of kInfo in which the value of one key is exchanged. The key must occur in kInfo,
// as the search result is used unchecked, and its first occurrence is taken. The new value goes in
// as raw JSON, so a string brings its own quotes. For example, info_with("total_cost_usd", "3")
// turns "total_cost_usd":1.5 into "total_cost_usd":3 and leaves the other keys alone.
std::string info_with(const std::string& key, const std::string& value) {
  std::string s = kInfo;
  const auto at = s.find("\"" + key + "\":");
  // The 3 covers the two quotes and the colon around the key. For role that is 4 + 3 = 7
  // characters, which lands on the opening quote of "builder".
  const auto from = at + key.size() + 3;
  auto to = from;
  int depth = 0;
  // Finds the end of the old value by counting open brackets. For engine, the comma between kind
  // and version is met at depth 1 and passed over; the closing brace brings the depth back to 0,
  // and the next comma ends the value. Quotes are not tracked, so this holds only as long as no
  // string in kInfo contains a comma or a bracket.
  for (; to < s.size(); ++to) {
    const char c = s[to];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the record itself and not to the value. This is
      // what ends fs_mode, the last key, which has no comma after it. The test must come before
      // the decrement, or the depth would go to -1 and the brace would become part of the value.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return s.replace(from, to - from, value);
}

// A chat message around the given metadata, which is pasted in as raw JSON. Two fields are chosen
// so that reading and writing differ or take the longer path: the time has an offset, so
// 10:00:00+02:00 is written as 08:00:00Z, and the role is the custom one, which carries its own
// text.
std::string chat(const std::string& metadata) {
  return R"({"bot_id":"b1","bot_name":"Scout","bot_role":{"custom":"night watch"},"content":"hi","message_type":"text_response","timestamp":"2025-03-01T10:00:00+02:00","metadata":)" +
         metadata + "}";
}

// A definition sent by a client is read loosely where its parts are free JSON. The engine may be
// null, 1 or {}, and the patch of an update may be null, but the keys themselves must be there:
// leaving one out is a missing field, not a null.
TEST(BotMessages, DefinitionsRead) {
  // Five keys are enough for a definition in object form; the other eleven may be absent or null.
  // The array form gives no such freedom and wants all 16 values, so five are too few. The token
  // budget is a u32 and takes no floating point number, even a whole one such as 2000.0. In the
  // row with id twice, name and others are missing as well, yet the duplicate is reported, because
  // it is met while the keys are still being read.
  const ReadingCase cases[] = {
      {"Request", "CreateBot",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":null,"role":"Night Watch"}})", "read"},
      {"Request", "CreateBot", R"({"config":{"id":"b","project_id":"p","name":"n","role":"r"}})",
       "missing field `engine`"},
      {"Request", "CreateBot",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":{},"role":"r","context_budget_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "CreateBot",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":{},"role":"r","context_budget_tokens":2000.0}})",
       "invalid type: floating point `2000"},
      {"Request", "CreateBot", R"({"config":{"id":"b","id":"c"}})", "duplicate field `id`"},
      {"Request", "CreateBot", R"({"config":["b","p","n",null,"r"]})",
       "invalid length 5, expected struct BotConfigWire with 16 elements"},
      {"Request", "CreateBot",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":1,"role":"r","cage_level":null,"auto_start":null,"daily_cost_limit_usd":3}})",
       "read"},
      {"Request", "UpdateBot", R"({"bot_id":"b","patch":null})", "read"},
      {"Request", "UpdateBot", R"({"bot_id":"b"})", "missing field `patch`"},
      {"Request", "UpdateBot", R"(["b",{}])", "invalid type: sequence, expected struct variant WsRequest::UpdateBot"},
  };
  expect_reading(cases);
}

// Covers the record a client gets back about a bot. Unlike a definition, its engine, role, status
// and cage level are checked against known names, and the rows change one value of a good record
// at a time, so an error can only come from that value.
TEST(BotMessages, BotRecordsRead) {
  // A plain role name has three accepted spellings: "builder", {"builder":null} and
  // {"builder":{}}; with 0 as the value it is refused. The custom role is the reverse: it carries
  // a text, so the bare string "custom" fails. Names are matched with their case, and an object
  // naming two variants is an error. The engine is told apart by its kind key, and the custom kind
  // then asks for further keys. enabled_skills_count reads up to 18446744073709551615, the largest
  // u64. A null cost is refused, although health and last_active_at may be null.
  const ReadingCase cases[] = {
      {"Response", "Bot", R"({"bot":)" + kInfo + "}", "read"},
      {"Response", "Bot", R"({"bot":[)" + kInfoValues + R"(,"read_only"]})", "read"},
      {"Response", "Bot", R"({"bot":[)" + kInfoValues + "]}",
       "invalid length 16, expected struct BotInfo with 17 elements"},
      {"Response", "Bot", R"({"bot":[)" + kInfoValues + R"(,"read_only",1]})",
       "invalid length 18, expected 17 elements in sequence"},
      {"Response", "Bot", R"({"bot":"b1"})", "invalid type: string \"b1\", expected struct BotInfo"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"("custom")") + "}",
       "invalid type: unit variant, expected newtype variant"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"custom":"night watch"})") + "}", "read"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"builder":{}})") + "}", "read"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"builder":null})") + "}", "read"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"builder":0})") + "}",
       "invalid type: integer `0`, expected unit variant"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"("Storyteller")") + "}",
       "unknown variant `Storyteller`, expected one of"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", "1") + "}",
       "invalid type: integer `1`, expected string or map"},
      {"Response", "Bot", R"({"bot":)" + info_with("status", "4") + "}",
       "invalid type: integer `4`, expected string or map"},
      {"Response", "Bot", R"({"bot":)" + info_with("status", R"({"paused":{},"running":null})") + "}",
       "invalid value: map, expected map with a single key"},
      {"Response", "Bot", R"({"bot":)" + info_with("cage_level", R"({"wasm":{}})") + "}", "read"},
      {"Response", "Bot", R"({"bot":)" + info_with("engine", R"({"kind":"custom","binary_path":"/b"})") + "}",
       "missing field `config_format`"},
      {"Response", "Bot", R"({"bot":)" + info_with("engine", R"("sidekick")") + "}",
       "invalid type: string \"sidekick\", expected internally tagged enum BotEngineKind"},
      {"Response", "Bot", R"({"bot":)" + info_with("total_cost_usd", "null") + "}",
       "invalid type: unit value, expected f64"},
      {"Response", "Bot", R"({"bot":)" + info_with("total_tokens_used", "-1") + "}",
       "invalid value: integer `-1`, expected u64"},
      {"Response", "Bot", R"({"bot":)" + info_with("enabled_skills_count", "1.5") + "}",
       "invalid type: floating point `1.5`"},
      {"Response", "Bot", R"({"bot":)" + info_with("enabled_skills_count", "18446744073709551615") + "}", "read"},
      {"Response", "Bot", R"({"bot":)" + info_with("health", kHealth) + "}", "read"},
      {"Response", "Bot",
       R"({"bot":)" +
           info_with(
               "health",
               R"({"bot_id":"b1","alive":true,"memory_mb":1,"cpu_percent":1,"uptime_seconds":1,"pending_tool_calls":0})") +
           "}",
       "missing field `warnings`"},
      {"Response", "Bot",
       R"({"bot":)" +
           info_with(
               "health",
               R"({"bot_id":"b1","alive":true,"memory_mb":null,"cpu_percent":1,"uptime_seconds":1,"pending_tool_calls":0,"warnings":[]})") +
           "}",
       "invalid type: unit value, expected f64"},
      {"Response", "BotList", R"({"bots":[]})", "read"},
      {"Response", "BotList", R"({})", "missing field `bots`"},
      {"Request", "GetBot", R"({"bot_id":"b","extra":[1]})", "read"},
      {"Request", "GetBot", R"(["b"])", "invalid type: sequence, expected struct variant WsRequest::GetBot"},
      {"Request", "StopBot", R"({})", "missing field `bot_id`"},
      {"Event", "BotHealthUpdate", R"({"bot_id":"b1","health":)" + kHealth + "}", "read"},
  };
  expect_reading(cases);
}

// Different spellings of the same record must end in the same text. The array form and
// {"builder":{}} both come back as kInfo, while a custom role stays an object because its text has
// to be kept.
TEST(BotMessages, BotRecordsWritten) {
  // Times are moved to UTC and a fraction is written with three digits: 10:00:00.25+02:00 becomes
  // 08:00:00.250Z. In CreateBot the free JSON of the engine is written with its keys sorted, so
  // {"b":1,"a":2} comes out as {"a":2,"b":1}, while the definition's own keys follow the declared
  // order and the absent ones are written as null.
  const WritingCase cases[] = {
      {"Response", "Bot", R"({"bot":)" + kInfo + "}", R"({"bot":)" + kInfo + "}"},
      // the array form, health and last activity left out, the cost a whole number
      {"Response", "BotCreated", R"({"bot":[)" + kInfoValues + R"(,"read_only"]})", R"({"bot":)" + kInfo + "}"},
      {"Response", "Bot", R"({"bot":)" + info_with("total_cost_usd", "3") + "}",
       R"({"bot":)" + info_with("total_cost_usd", "3.0") + "}"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"builder":{}})") + "}", R"({"bot":)" + kInfo + "}"},
      {"Response", "Bot", R"({"bot":)" + info_with("role", R"({"custom":"night watch"})") + "}",
       R"({"bot":)" + info_with("role", R"({"custom":"night watch"})") + "}"},
      {"Response", "Bot", R"({"bot":)" + info_with("last_active_at", R"("2025-03-01T10:00:00.25+02:00")") + "}",
       R"({"bot":)" + info_with("last_active_at", R"("2025-03-01T08:00:00.250Z")") + "}"},
      {"Response", "Bot", R"({"bot":)" + info_with("health", kHealth) + "}",
       R"({"bot":)" +
           info_with(
               "health",
               R"({"bot_id":"b1","alive":true,"memory_mb":12.5,"cpu_percent":3.0,"uptime_seconds":60,"last_output_at":null,"pending_tool_calls":0,"warnings":["w"]})") +
           "}"},
      {"Response", "BotList", R"({"bots":[]})", R"({"bots":[]})"},
      {"Request", "CreateBot",
       R"({"config":{"role":"r","engine":{"b":1,"a":2},"name":"n","project_id":"p","id":"b","daily_cost_limit_usd":3}})",
       R"({"config":{"id":"b","project_id":"p","name":"n","engine":{"a":2,"b":1},"role":"r","llm_provider":null,"llm_model":null,"cage_level":null,"network_policy":null,"filesystem_policy":null,"resource_limits":null,"custom_system_prompt":null,"auto_start":null,"daily_cost_limit_usd":3.0,"monthly_cost_limit_usd":null,"context_budget_tokens":null}})"},
      {"Request", "UpdateBot", R"({"patch":null,"bot_id":"b"})", R"({"bot_id":"b","patch":null})"},
  };
  expect_writing(cases);
}

// Chat messages nest records three deep: the event, the message in it, then its metadata with an
// optional content preview. The rows check that an error inside the innermost record still
// surfaces as the error of the whole message.
TEST(BotMessages, ChatReadAndWritten) {
  // The variant lists do not agree on the one-key object form. context_trigger refuses
  // {"git_commit":{}}, yet the preview status takes {"approved":{}}, as the bot role does. The row
  // with message_type "Error" also lacks timestamp and metadata, but the unknown variant is
  // reported, since a value is checked when it is met and missing keys only after the object ends.
  // A limit of 0 is valid, while -1 and 10.5 are not.
  const ReadingCase reading[] = {
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat("null") + "}", "read"},
      {"Event", "BotMessage", R"({"bot_id":"b1","session_id":null,"message":)" + chat(R"({})") + "}", "read"},
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"({"tokens_used":12.0})") + "}",
       "invalid type: floating point `12"},
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"({"tokens_used":-1})") + "}",
       "invalid value: integer `-1`, expected u64"},
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"({"context_trigger":{"git_commit":null}})") + "}",
       "read"},
      // the message value lists are generated: their one-key form takes null only
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"({"context_trigger":{"git_commit":{}}})") + "}",
       "invalid type: map, expected unit variant"},
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"({"context_trigger":"Git_Commit"})") + "}",
       "unknown variant `Git_Commit`, expected one of `user_message`, `git_commit`"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":)" + chat(R"({"content_preview":{"platform":"x","body":"b","status":"draft"}})") + "}",
       "missing field `media`"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":)" +
           chat(R"({"content_preview":{"platform":"x","body":"b","media":[],"status":"Approved"}})") + "}",
       "unknown variant `Approved`, expected one of `draft`, `awaiting_approval`, `approved`, `published`, `rejected`"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":)" +
           chat(R"({"content_preview":{"platform":"x","body":"b","media":[],"status":{"approved":{}}}})") + "}",
       "read"},
      {"Event", "BotMessage", R"({"bot_id":"b1","message":)" + chat(R"([1,2,null,null])") + "}",
       "invalid length 4, expected struct BotMessageMetadata with 5 elements"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":["b1","Scout","builder","hi","digest","2025-03-01T10:00:00Z"]})",
       "invalid length 6, expected struct BotChatMessage with 7 elements"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":["b1","Scout","builder","hi","digest","2025-03-01T10:00:00Z",null,1]})",
       "invalid length 8, expected 7 elements in sequence"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":{"bot_id":"b1","bot_name":"","bot_role":"monitor","content":"","message_type":"Error"}})",
       "unknown variant `Error`"},
      {"Event", "BotTextDelta", R"({"bot_id":"b1","content":"he","x":{}})", "read"},
      {"Request", "SendBotMessage", R"(["b1","hi"])",
       "invalid type: sequence, expected struct variant WsRequest::SendBotMessage"},
      {"Request", "GetBotMessages", R"({"bot_id":"b1","limit":10.5})", "invalid type: floating point `10.5`"},
      {"Request", "GetBotMessages", R"({"bot_id":"b1","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"Request", "GetBotMessages", R"({"bot_id":"b1","limit":0})", "read"},
  };
  expect_reading(reading);
  // A missing session_id is written in two ways, depending on the message: the BotMessage event
  // leaves the key out, even when the input said null, and the SendBotMessage request writes it as
  // null. Metadata likewise keeps null apart from an object: null stays null, but {"cost_usd":3}
  // comes back with all five keys, four of them null and the cost as 3.0.
  const WritingCase writing[] = {
      {"Event", "BotMessage", R"({"bot_id":"b1","session_id":null,"message":)" + chat(R"({"cost_usd":3})") + "}",
       R"({"bot_id":"b1","message":{"bot_id":"b1","bot_name":"Scout","bot_role":{"custom":"night watch"},"content":"hi","message_type":"text_response","timestamp":"2025-03-01T08:00:00Z","metadata":{"tokens_used":null,"cost_usd":3.0,"tool_calls":null,"context_trigger":null,"content_preview":null}}})"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","session_id":"s","message":["b1","Scout","builder","hi","digest","2025-03-01T10:00:00Z",null]})",
       R"({"bot_id":"b1","session_id":"s","message":{"bot_id":"b1","bot_name":"Scout","bot_role":"builder","content":"hi","message_type":"digest","timestamp":"2025-03-01T10:00:00Z","metadata":null}})"},
      {"Event", "BotMessage",
       R"({"bot_id":"b1","message":)" +
           chat(R"({"context_trigger":{"git_commit":null},"content_preview":{"platform":"x","body":"b","media":[],"status":"approved"}})") +
           "}",
       R"({"bot_id":"b1","message":{"bot_id":"b1","bot_name":"Scout","bot_role":{"custom":"night watch"},"content":"hi","message_type":"text_response","timestamp":"2025-03-01T08:00:00Z","metadata":{"tokens_used":null,"cost_usd":null,"tool_calls":null,"context_trigger":"git_commit","content_preview":{"platform":"x","title":null,"body":"b","media":[],"scheduled_at":null,"status":"approved"}}}})"},
      {"Event", "BotTextDelta", R"({"content":"he","bot_id":"b1"})", R"({"bot_id":"b1","content":"he"})"},
      {"Request", "SendBotMessage", R"({"bot_id":"b1","content":"hi"})",
       R"({"bot_id":"b1","content":"hi","session_id":null})"},
      {"Request", "GetBotMessages", R"({"bot_id":"b1"})", R"({"bot_id":"b1","since":null,"limit":null})"},
      {"Response", "BotMessages", R"({"messages":[]})", R"({"messages":[]})"},
  };
  expect_writing(writing);
}

// These events are mostly flat, so what matters is which keys are required. Optional ones, such as
// suggested_action and params, come out as null when they were not given.
TEST(BotMessages, ActivityAndCanvasEvents) {
  // No value is converted to fit: the string "false" is not a boolean, and null is not a cost. The
  // AmbientObservation row without severity lacks suggested_action too, yet only severity is
  // named, because the other one is optional.
  const ReadingCase reading[] = {
      {"Event", "BotError", R"({"bot_id":"b","code":"c","message":"m","recoverable":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {"Event", "BotStatusChanged", R"({"bot_id":"b","bot_id":"c"})", "duplicate field `bot_id`"},
      {"Event", "AmbientObservation", R"({"bot_id":"b","project_id":"p","message":"m"})", "missing field `signal`"},
      {"Event", "AmbientObservation", R"({"bot_id":"b","project_id":"p","signal":"s","message":"m"})",
       "missing field `severity`"},
      {"Event", "BotCostLimitHit", R"(["b","daily",1])",
       "invalid type: sequence, expected struct variant WsEvent::BotCostLimitHit"},
      {"Event", "BotCostUpdate", R"({"bot_id":"b","session_cost_usd":null,"total_cost_usd":1})",
       "invalid type: unit value, expected f64"},
      {"Event", "CanvasRunWidgetCommand", R"({"bot_id":"b","widget_id":"w"})", "missing field `command`"},
      {"Event", "BotSecretAccessed", R"({"bot_id":"b","key":"K","operation":"read","granted":true})", "read"},
  };
  expect_reading(reading);
  // The params row shows that duplicate keys are treated differently inside free JSON. In
  // {"b":1,"a":[true],"b":2} the last b wins and the keys are sorted, giving {"a":[true],"b":2},
  // whereas a repeated key of the event itself, such as bot_id above, is an error.
  const WritingCase writing[] = {
      {"Event", "BotCostUpdate", R"({"bot_id":"b","session_cost_usd":3,"total_cost_usd":0})",
       R"({"bot_id":"b","session_cost_usd":3.0,"total_cost_usd":0.0})"},
      {"Event", "AmbientObservation", R"({"severity":"low","bot_id":"b","project_id":"p","signal":"s","message":"m"})",
       R"({"bot_id":"b","project_id":"p","signal":"s","message":"m","suggested_action":null,"severity":"low"})"},
      {"Event", "CanvasRunWidgetCommand", R"({"bot_id":"b","widget_id":"w","command":"c"})",
       R"({"bot_id":"b","widget_id":"w","command":"c","params":null})"},
      {"Event", "CanvasRunWidgetCommand",
       R"({"bot_id":"b","widget_id":"w","command":"c","params":{"b":1,"a":[true],"b":2}})",
       R"({"bot_id":"b","widget_id":"w","command":"c","params":{"a":[true],"b":2}})"},
      {"Event", "CanvasFocusWidget", R"({"widget_id":"w","bot_id":"b"})", R"({"bot_id":"b","widget_id":"w"})"},
      {"Event", "CanvasRemoveWidget", R"({"widget_id":"w","bot_id":"b"})", R"({"bot_id":"b","widget_id":"w"})"},
  };
  expect_writing(writing);
}

// Scope has two shapes here. When a secret is stored it is plain text and is passed on as given,
// so "project" is accepted; in the metadata of a stored secret it is an object told apart by its
// scope_kind key, which accepts only the listed names.
TEST(BotMessages, SecretsAndAudit) {
  // Reads, but is not in the writer's form: the scope holds an extra key x, and last_accessed_at
  // is absent. After writing, x is gone and last_accessed_at is null.
  const std::string meta =
      R"({"key":"K","scope":{"scope_kind":"global","x":1},"created_at":"2025-03-01T09:30:00Z","access_count":0,"accessed_by":[]})";
  // project_id is required even where a bot_id is given, and bot_id itself may be null or absent.
  // Variant names must match in case, so Global and Rotate fail. A time needs an offset:
  // 2025-03-01T09:30:00 stops where Z or +01:00 should follow, hence the premature end of input.
  // The five-value array is one short, since the optional last access still takes its place in a
  // list of six.
  const ReadingCase reading[] = {
      {"Request", "StoreBotSecret", R"({"project_id":"p","key":"K","value":""})", "missing field `scope`"},
      {"Request", "StoreBotSecret", R"({"bot_id":null,"project_id":"p","key":"K","value":"","scope":"bot_only"})",
       "read"},
      {"Request", "RotateBotSecret", R"({"project_id":"p","key":"K"})", "missing field `new_value`"},
      {"Request", "DeleteBotSecret", R"({"project_id":"p","key":"K","bot_id":"b"})", "read"},
      {"Response", "BotSecretList", R"({"secrets":[)" + meta + "]}", "read"},
      {"Response", "BotSecretList",
       R"({"secrets":[{"key":"K","scope":{"scope_kind":"Global"},"created_at":"2025-03-01T09:30:00Z","access_count":0,"accessed_by":[]}]})",
       "unknown variant `Global`, expected one of `bot_only`, `project_bots`, `global`"},
      {"Response", "BotSecretList",
       R"({"secrets":[{"key":"K","scope":{"bot_id":"b"},"created_at":"2025-03-01T09:30:00Z","access_count":0,"accessed_by":[]}]})",
       "missing field `scope_kind`"},
      {"Response", "BotSecretList",
       R"({"secrets":[{"key":"K","scope":{"scope_kind":"global"},"created_at":"2025-03-01T09:30:00Z","access_count":0}]})",
       "missing field `accessed_by`"},
      {"Response", "BotSecretList", R"({"secrets":[["K",{"scope_kind":"global"},"2025-03-01T09:30:00Z",null,0]]})",
       "invalid length 5, expected struct SecretMetadata with 6 elements"},
      {"Request", "GetBotSecretAudit", R"({"bot_id":"b"})", "missing field `project_id`"},
      {"Response", "BotSecretAudit",
       R"({"entries":[{"key":"K","bot_id":"b","operation":"Rotate","timestamp":"2025-03-01T09:30:00Z","granted":true}]})",
       "unknown variant `Rotate`, expected one of `read`, `write`, `delete`, `rotate`"},
      {"Response", "BotSecretAudit",
       R"({"entries":[{"key":"K","bot_id":"b","operation":"rotate","timestamp":"2025-03-01T09:30:00Z","granted":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {"Response", "BotSecretAudit",
       R"({"entries":[{"key":"K","bot_id":"b","operation":"rotate","timestamp":"2025-03-01T09:30:00","granted":true}]})",
       "premature end of input"},
  };
  expect_reading(reading);
  // The tag of a scope may stand anywhere in the input: {"bot_id":"b","scope_kind":"bot_only"} is
  // understood, and the writer puts scope_kind first. In the audit row the operation
  // {"rotate":null} is shortened to "rotate", 10:30:00+01:00 becomes 09:30:00Z, and the absent
  // reason is written as null.
  const WritingCase writing[] = {
      {"Request", "StoreBotSecret", R"({"project_id":"p","key":"K","value":"v","scope":"project"})",
       R"({"bot_id":null,"project_id":"p","key":"K","value":"v","scope":"project"})"},
      {"Request", "ListBotSecrets", R"({"project_id":"p"})", R"({"bot_id":null,"project_id":"p"})"},
      {"Request", "GetBotSecretAudit", R"({"project_id":"p"})", R"({"bot_id":null,"project_id":"p"})"},
      {"Response", "BotSecretList", R"({"secrets":[)" + meta + "]}",
       R"({"secrets":[{"key":"K","scope":{"scope_kind":"global"},"created_at":"2025-03-01T09:30:00Z","last_accessed_at":null,"access_count":0,"accessed_by":[]}]})"},
      {"Response", "BotSecretList",
       R"({"secrets":[{"key":"A","scope":{"bot_id":"b","scope_kind":"bot_only"},"created_at":"2025-03-01T09:30:00Z","access_count":2,"accessed_by":[]},{"key":"B","scope":{"scope_kind":"project_bots","project_id":"p"},"created_at":"2025-03-01T09:30:00Z","access_count":0,"accessed_by":[]}]})",
       R"({"secrets":[{"key":"A","scope":{"scope_kind":"bot_only","bot_id":"b"},"created_at":"2025-03-01T09:30:00Z","last_accessed_at":null,"access_count":2,"accessed_by":[]},{"key":"B","scope":{"scope_kind":"project_bots","project_id":"p"},"created_at":"2025-03-01T09:30:00Z","last_accessed_at":null,"access_count":0,"accessed_by":[]}]})"},
      {"Response", "BotSecretAudit",
       R"({"entries":[{"key":"K","bot_id":"b","operation":{"rotate":null},"timestamp":"2025-03-01T10:30:00+01:00","granted":true}]})",
       R"({"entries":[{"key":"K","bot_id":"b","operation":"rotate","timestamp":"2025-03-01T09:30:00Z","granted":true,"reason":null}]})"},
      {"Response", "BotSecretAudit", R"({"entries":[]})", R"({"entries":[]})"},
  };
  expect_writing(writing);
}

// Checks the narrow number types of the engine messages: a u8 for the security rating and a 32-bit
// float for the install progress.
TEST(BotMessages, Engines) {
  // The rating is 255, the largest u8, so this text reads as it stands. The next table cuts it
  // just before the first 255 and goes on with 256 to get the smallest value that is refused; no
  // earlier field may therefore contain those digits. installed_version is left out to show it is
  // optional.
  const std::string info =
      R"({"name":"sidekick","display_name":"Sidekick","language":"C++","description":"d","min_ram_mb":0,"security_rating":255,"installed":true,"available_versions":[]})";
  // ListAvailableEngines has no fields, and null is accepted as its data. Requests with fields
  // want an object, so the bare string "sidekick" is refused. The eight-value array fails because
  // the record has nine fields, the optional installed version included.
  const ReadingCase reading[] = {
      {"Request", "ListAvailableEngines", "null", "read"},
      {"Request", "InstallEngine", R"({"version":"1"})", "missing field `engine`"},
      {"Request", "GetEngineStatus", R"("sidekick")",
       "invalid type: string \"sidekick\", expected struct variant WsRequest::GetEngineStatus"},
      {"Response", "AvailableEngines", R"({"engines":[)" + info + "]}", "read"},
      {"Response", "AvailableEngines",
       R"({"engines":[)" + info.substr(0, info.find("255")) + R"(256,"installed":true,"available_versions":[]}]})",
       "invalid value: integer `256`, expected u8"},
      {"Response", "AvailableEngines", R"({"engines":[["s","S","C++","d",1,1,true,null]]})",
       "invalid length 8, expected struct EngineInfoWire with 9 elements"},
      {"Response", "EngineStatus", R"({"engine":"x","installed":false})", "missing field `available_versions`"},
      {"Event", "EngineInstallProgress", R"({"engine":"x","progress":null,"status":"s"})",
       "invalid type: unit value, expected f32"},
  };
  expect_reading(reading);
  // Two version keys look alike but are written differently: version in EngineStatus is left out
  // when null, while installed_version in the engine list is written as null. The progress 0.1 has
  // to come back as 0.1; a writer that first widened the float to a double would give
  // 0.10000000149011612.
  const WritingCase writing[] = {
      {"Request", "InstallEngine", R"({"engine":"sidekick"})", R"({"engine":"sidekick","version":null})"},
      {"Response", "EngineStatus", R"({"engine":"x","installed":false,"version":null,"available_versions":[]})",
       R"({"engine":"x","installed":false,"available_versions":[]})"},
      {"Response", "EngineStatus", R"({"engine":"x","installed":true,"version":"1","available_versions":["1"]})",
       R"({"engine":"x","installed":true,"version":"1","available_versions":["1"]})"},
      {"Response", "AvailableEngines", R"({"engines":[)" + info + "]}",
       R"({"engines":[{"name":"sidekick","display_name":"Sidekick","language":"C++","description":"d","min_ram_mb":0,"security_rating":255,"installed":true,"installed_version":null,"available_versions":[]}]})"},
      {"Event", "EngineInstallProgress", R"({"engine":"x","progress":1,"status":"s"})",
       R"({"engine":"x","progress":1.0,"status":"s"})"},
      {"Event", "EngineInstallProgress", R"({"engine":"x","progress":0.1,"status":"s"})",
       R"({"engine":"x","progress":0.1,"status":"s"})"},
  };
  expect_writing(writing);
}

// Log entries carry their time and level as plain text, so "t" is a valid timestamp and comes back
// unchanged, unlike the times of chat messages, which are parsed and moved to UTC.
TEST(BotMessages, Logs) {
  // The limit must be a whole JSON number: 2.5 fails as a float, and "10" fails as a string, since
  // digits in quotes are not converted. An entry may be an array, but then it needs all four
  // values.
  const ReadingCase reading[] = {
      {"Request", "GetBotLogs", R"({"bot_id":"b","limit":2.5})", "invalid type: floating point `2.5`"},
      {"Request", "GetBotLogs", R"({"bot_id":"b","limit":"10"})", "invalid type: string \"10\", expected u64"},
      {"Response", "BotLogs", R"({})", "missing field `entries`"},
      {"Response", "BotLogs", R"({"entries":[["t","info","m"]]})",
       "invalid length 3, expected struct BotLogEntryWire with 4 elements"},
      {"Response", "BotLogs", R"({"entries":[1]})", "invalid type: integer `1`, expected struct BotLogEntryWire"},
      {"Event", "BotLog", R"({"bot_id":"b","level":"info"})", "missing field `message`"},
  };
  expect_reading(reading);
  // Fixes the order of an entry's array form: time, level, message, bot. The unknown key x beside
  // the entries is dropped on writing.
  const WritingCase writing[] = {
      {"Request", "GetBotLogs", R"({"bot_id":"b1"})", R"({"bot_id":"b1","since":null,"limit":null,"level":null})"},
      {"Response", "BotLogs", R"({"entries":[["t","warn","m","a"]],"x":1})",
       R"({"entries":[{"timestamp":"t","level":"warn","message":"m","bot_id":"a"}]})"},
  };
  expect_writing(writing);
}

// Content records come with fields that elsewhere are parsed but here are plain text. The status
// AwaitingApproval keeps its capitals, although the preview in a chat message accepts only
// awaiting_approval, and created_at keeps its +00:00 where a parsed time would be written with Z.
TEST(BotMessages, ContentMetricsAndSummary) {
  // The id is negative on purpose of the type it exercises: content ids are i64, so -1 must
  // survive a round trip. The counts in the bot summary are unsigned and refuse the same -1.
  const std::string content =
      R"({"id":-1,"bot_id":"b","project_id":"p","platform":"x","body":"t","media":[],"status":"AwaitingApproval","created_at":"2025-03-01T09:30:00+00:00"})";
  // media must be a list; null is not taken for an empty one. In the metrics row errors is the
  // only key left out, so the text can only name that one.
  const ReadingCase reading[] = {
      {"Request", "ApproveBotContent", R"({"content_id":"1"})", "invalid type: string \"1\", expected i64"},
      {"Request", "ApproveBotContent", R"({"content_id":-7})", "read"},
      {"Response", "BotContentList", R"({"content":[)" + content + "]}", "read"},
      {"Response", "BotContentList",
       R"({"content":[{"id":1,"bot_id":"b","project_id":"p","platform":"x","body":"t","media":null,"status":"s","created_at":"c"}]})",
       "invalid type: null, expected a sequence"},
      {"Response", "BotMetrics",
       R"({"metrics":[{"bot_id":"b","period":"daily","period_start":"s","tokens_used":1,"cost_usd":1,"tool_calls":1,"messages_sent":1,"content_generated":1,"uptime_seconds":1}]})",
       "missing field `errors`"},
      {"Response", "ProjectBotSummary",
       R"({"active_count":-1,"paused_count":0,"failed_count":0,"total_cost_today_usd":0,"total_tokens_today":0})",
       "invalid value: integer `-1`, expected u64"},
  };
  expect_reading(reading);
  // The metrics row uses the numbers 2 to 6 for the last five fields, so two swapped fields would
  // show: tool_calls is 2, messages_sent 3, content_generated 4, errors 5 and uptime_seconds 6.
  // For content, the five optional fields are written as null and keep their declared places
  // between the others.
  const WritingCase writing[] = {
      {"Response", "BotContentList", R"({"content":[)" + content + "]}",
       R"({"content":[{"id":-1,"bot_id":"b","project_id":"p","platform":"x","title":null,"body":"t","media":[],"status":"AwaitingApproval","scheduled_at":null,"published_at":null,"external_url":null,"created_at":"2025-03-01T09:30:00+00:00","reviewed_by":null}]})"},
      {"Request", "GetBotMetrics", R"({"bot_id":"b"})", R"({"bot_id":"b","period":null})"},
      {"Request", "RejectBotContent", R"({"content_id":1})", R"({"content_id":1,"reason":null})"},
      {"Response", "ProjectBotSummary",
       R"({"active_count":1,"paused_count":0,"failed_count":0,"total_cost_today_usd":2,"total_tokens_today":5})",
       R"({"active_count":1,"paused_count":0,"failed_count":0,"total_cost_today_usd":2.0,"total_tokens_today":5})"},
      {"Response", "BotMetrics", R"({"metrics":[["b","daily","s",1,0.5,2,3,4,5,6]]})",
       R"({"metrics":[{"bot_id":"b","period":"daily","period_start":"s","tokens_used":1,"cost_usd":0.5,"tool_calls":2,"messages_sent":3,"content_generated":4,"errors":5,"uptime_seconds":6}]})"},
  };
  expect_writing(writing);
}

// The arguments of a tool call are free JSON: null, an object or a list are fine, but the key must
// be present. A client can thus tell a call without arguments from a malformed message.
TEST(BotMessages, ToolCalls) {
  // The time 2025-03-01 10:00:00 fails for its missing offset and not for the space in the middle:
  // the error speaks of the end of the input, which the parser reaches only after passing the
  // space. success must be a real boolean, not the string "true".
  const ReadingCase reading[] = {
      {"Response", "PendingApprovals", R"({})", "missing field `approvals`"},
      {"Response", "PendingApprovals",
       R"({"approvals":[{"call_id":"c","bot_id":"b","bot_name":"n","tool_name":"t","requested_at":"2025-03-01T10:00:00Z"}]})",
       "missing field `args`"},
      {"Response", "PendingApprovals",
       R"({"approvals":[{"call_id":"c","bot_id":"b","bot_name":"n","tool_name":"t","args":null,"requested_at":"2025-03-01 10:00:00"}]})",
       "premature end of input"},
      {"Response", "PendingApprovals", R"({"approvals":[["c","b","n","t",null]]})",
       "invalid length 5, expected struct PendingToolCall with 6 elements"},
      {"Event", "BotToolCallRequested", R"({"bot_id":"b","call_id":"c","tool":"t","args":{}})",
       "missing field `requires_approval`"},
      {"Event", "BotToolCallCompleted", R"({"bot_id":"b","call_id":"c","tool":"","success":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Event", "BotToolCallCompleted", R"({"bot_id":"b","call_id":"c","tool":"","success":true})", "read"},
  };
  expect_reading(reading);
  // Objects in args are written with sorted keys, while a list such as [1] keeps its form. The
  // array row puts null in the fifth place, where args belongs, and the writer keeps it as an
  // explicit null.
  const WritingCase writing[] = {
      {"Request", "ListPendingApprovals", R"({})", R"({"project_id":null})"},
      {"Request", "DenyBotToolCall", R"({"call_id":"c"})", R"({"call_id":"c","reason":null})"},
      {"Response", "PendingApprovals", R"({"approvals":[]})", R"({"approvals":[]})"},
      {"Response", "PendingApprovals",
       R"({"approvals":[{"call_id":"c","bot_id":"b","bot_name":"n","tool_name":"t","args":{"b":1,"a":2},"requested_at":"2025-03-01T10:00:00+02:00"}]})",
       R"({"approvals":[{"call_id":"c","bot_id":"b","bot_name":"n","tool_name":"t","args":{"a":2,"b":1},"requested_at":"2025-03-01T08:00:00Z"}]})"},
      {"Response", "PendingApprovals", R"({"approvals":[["c","b","n","t",null,"2025-03-01T08:00:00Z"]]})",
       R"({"approvals":[{"call_id":"c","bot_id":"b","bot_name":"n","tool_name":"t","args":null,"requested_at":"2025-03-01T08:00:00Z"}]})"},
      {"Event", "BotToolCallRequested", R"({"requires_approval":false,"args":[1],"tool":"t","call_id":"c","bot_id":"b"})",
       R"({"bot_id":"b","call_id":"c","tool":"t","args":[1],"requires_approval":false})"},
  };
  expect_writing(writing);
}

// A number that is not finite has no JSON form: null, which does not read back.
TEST(BotMessages, NonFiniteNumbersAreWrittenAsNullAndRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // One value of each kind that has no JSON number: infinity and minus infinity in doubles, and
  // NaN in a 32-bit float. They sit in required number fields, where null is not accepted on
  // reading; the same null in an optional field would read back as no value.
  const WsPayload payloads[] = {
      WsEvent{{EventKind::BotCostUpdate, BotCostUpdateData{"b", inf, 1.0}}},
      WsEvent{{EventKind::EngineInstallProgress,
               EngineInstallProgressData{"e", std::numeric_limits<float>::quiet_NaN(), "s"}}},
      WsEvent{
          {EventKind::BotHealthUpdate, BotHealthUpdateData{"b", BotHealthReport{"b", true, -inf, 0.0, 0, {}, 0, {}}}}},
  };
  // Goes through the whole envelope, not just the data, because the point is what the reader does
  // with the writer's own output.
  for (const auto& p : payloads) {
    auto text = write_ws_message(WsMessage{"w", p, std::nullopt});
    // Stops the test here when writing failed, since the next lines dereference the result.
    // Writing such a number is no error; only reading the text back is.
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, ::testing::HasSubstr(":null"));
    EXPECT_FALSE(read_ws_message(*text).ok()) << *text;
  }
}

// A bot record is a summary of the stored definition: the two policies shrink to their mode, the
// skill list shrinks to its length, and fields such as updated_at, the limits and the prompt do
// not appear at all.
TEST(BotRecords, InfoFromAStoredDefinition) {
  // The values differ from those of kInfo wherever the record copies something that could be mixed
  // up: allow_list and scoped for the two modes, a, b and c for a skill count of 3, and a custom
  // role, whose text has to come through.
  auto config = bots::parse_bot_config_json(
      R"({"id":"b1","project_id":"p","name":"Scout","engine":{"kind":"sidekick","version":"0.3.4"},"role":{"custom":"night watch"},"status":"paused","llm_provider":null,"llm_model":null,"llm_api_key_ref":null,"cage_level":"wasm","network_policy":{"mode":"allow_list","allowed_domains":[],"allowed_ports":[],"proxy_all":false,"max_connections":10},"filesystem_policy":{"mode":"scoped","read_paths":[],"write_paths":[],"denied_patterns":[],"max_write_size_bytes":1,"max_total_disk_mb":1},"resource_limits":{"max_memory_mb":512,"max_cpu_percent":25,"max_runtime_hours":null,"max_output_lines_per_minute":1000,"max_tool_calls_per_minute":60},"enabled_skills":["a","b","c"],"allowed_tools":[],"denied_tools":[],"custom_system_prompt":null,"schedule":null,"auto_start":true,"context_budget_tokens":2000,"context_sources":[],"created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-02T09:30:00Z","last_active_at":null,"daily_cost_limit_usd":null,"monthly_cost_limit_usd":null,"total_cost_usd":2.5,"total_tokens_used":40})");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  // Whether a bot has secrets is not part of its definition; the caller passes it in. Both values
  // are tried, so a constant in the result would fail one pass. Health also comes from the caller,
  // and with none given it is written as null.
  for (const bool has_secrets : {false, true}) {
    const BotInfo info = bot_info_from_config(*config, std::nullopt, has_secrets);
    EXPECT_EQ(
        written(WsResponse{{ResponseKind::Bot, BotData{info}}}),
        std::string(
            R"({"bot":{"id":"b1","project_id":"p","name":"Scout","engine":{"kind":"sidekick","version":"0.3.4"},"role":{"custom":"night watch"},"status":"paused","cage_level":"wasm","health":null,"total_cost_usd":2.5,"total_tokens_used":40,"last_active_at":null,"created_at":"2025-03-01T09:30:00Z","auto_start":true,"has_secrets":)") +
            (has_secrets ? "true" : "false") +
            R"(,"enabled_skills_count":3,"network_mode":"allow_list","fs_mode":"scoped"}})");
  }
}

// Stored columns are read more forgivingly than messages: the message type and the content status
// fall back to a default in place of an error. Metadata has no such fallback and reports what is
// wrong.
TEST(BotRecords, StoredColumnsFallBack) {
  struct TypeCase {
    const char* stored;
    BotMessageType type;
  };
  // The column holds a JSON string, quotes included. The bare word digest is therefore not
  // understood and becomes TextResponse, and so does "Digest", whose case does not match.
  const TypeCase types[] = {{R"("digest")", BotMessageType::Digest},
                            {"digest", BotMessageType::TextResponse},
                            {R"("Digest")", BotMessageType::TextResponse},
                            {R"("status_update")", BotMessageType::StatusUpdate},
                            {"", BotMessageType::TextResponse}};
  for (const auto& c : types) EXPECT_EQ(message_type_from_column(c.stored), c.type) << c.stored;

  struct StatusCase {
    const char* stored;
    bots::ContentStatus status;
    const char* display;
  };
  // The first row gives Draft through the fallback, as the bare word is not JSON; "Approved" gives
  // it because the name is matched in lower case. A fallback row expecting another status than
  // Draft would thus be needed if the default ever changed.
  const StatusCase statuses[] = {{"draft", bots::ContentStatus::Draft, "Draft"},
                                 {R"("approved")", bots::ContentStatus::Approved, "Approved"},
                                 {R"("awaiting_approval")", bots::ContentStatus::AwaitingApproval, "AwaitingApproval"},
                                 {R"("Approved")", bots::ContentStatus::Draft, "Draft"}};
  for (const auto& c : statuses) {
    EXPECT_EQ(bots::content_status_from_column(c.stored), c.status) << c.stored;
    // The display name is a third form beside the stored one and the enum value:
    // "awaiting_approval" in the column is shown as AwaitingApproval, without the underscore.
    EXPECT_EQ(bots::content_status_display(bots::content_status_from_column(c.stored)), c.display);
  }

  struct MetadataCase {
    const char* stored;
    const char* outcome;  // "read" or the start of the error
  };
  // White space after the object, including a newline, is accepted, but any other text there is an
  // error, so the reader checks the input to its end. {} reads because none of the fields is
  // required.
  const MetadataCase metadata[] = {{R"({"tokens_used":5,"cost_usd":0} )"
                                    "\n",
                                    "read"},
                                   {R"({})", "read"},
                                   {R"({"tokens_used":5} x)", "trailing characters"},
                                   {R"({"tokens_used":1.5})", "invalid type: floating point `1.5`"},
                                   {"not json", "expected"}};
  for (const auto& c : metadata) {
    auto m = read_bot_message_metadata_json(c.stored);
    // Only the start of the error is compared, so the rows need not repeat whatever follows it.
    // error() is called only on a failed result, because the conditional evaluates just the chosen
    // side.
    EXPECT_THAT(m.ok() ? std::string("read") : m.error().message, ::testing::StartsWith(c.outcome)) << c.stored;
  }
  // The writer gives the quoted form, the same one that content_status_from_column understands;
  // the unquoted word would come back as Draft only through the fallback.
  std::string draft;
  bots::write_content_status(draft, bots::ContentStatus::Draft);
  EXPECT_EQ(draft, R"("draft")");
}

}  // namespace
}  // namespace corvanta::protocol
