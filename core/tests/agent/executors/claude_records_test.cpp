#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/claude/streaming.h"

namespace corvanta::agent::executors::claude {
namespace {

using Event = CliStreamEvent;

TEST(ClaudeStreamRecords, LinesThatRead) {
  {
    auto c = read_stream_chunk(R"({"subtype":"init","type":"system","session_id":"s1","model":"m","tools":[1,2]})");
    ASSERT_TRUE(c) << c.error().to_string();
    auto& s = std::get<SystemChunk>(c->record);
    EXPECT_EQ(s.subtype, "init");
    EXPECT_EQ(s.session_id, "s1");
    EXPECT_EQ(s.model, "m");
  }
  {
    auto c = read_stream_chunk(R"({"type":"result","subtype":"success","is_error":false,"result":"ok","duration_ms":5,)"
                               R"("usage":{"input_tokens":3,"output_tokens":4},"session_id":"s","num_turns":1})");
    ASSERT_TRUE(c) << c.error().to_string();
    auto& r = std::get<ResultChunk>(c->record);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.is_error, false);
    EXPECT_EQ(r.duration_ms, 5u);
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(r.usage->input_tokens, 3u);
    EXPECT_EQ(r.usage->cache_read_input_tokens, 0u);
  }
  {
    auto c = read_stream_chunk(R"({"type":"result"})");
    ASSERT_TRUE(c);
    auto& r = std::get<ResultChunk>(c->record);
    EXPECT_FALSE(r.result || r.is_error || r.usage || r.subtype || r.duration_ms || r.session_id);
  }
  {
    auto c = read_stream_chunk(R"({"message":{},"type":"assistant"})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(std::get<AssistantChunk>(c->record).message.content);
  }
  {
    auto c = read_stream_chunk(R"({"type":"error","error":{}})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(std::get<ErrorChunk>(c->record).error.message);
  }
  {
    auto c = read_stream_chunk(R"({"type":"user","message":{"content":"plain"}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<UserChunk>(c->record).message.content, json::Value("plain"));
  }
  // a block the daemon does not act on keeps the message's other blocks
  {
    auto c = read_stream_chunk(
        R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"},{"text":"Hi","type":"text"}]}})");
    ASSERT_TRUE(c) << c.error().to_string();
    const auto& content = *std::get<AssistantChunk>(c->record).message.content;
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(std::get<OtherBlock>(content[0].block).type, "thinking");
    EXPECT_EQ(std::get<TextBlock>(content[1].block).text, "Hi");
  }
  EXPECT_TRUE(read_stream_chunk("{\"type\":\"result\"}  \t\r"));
}

TEST(ClaudeStreamRecords, LinesThatDoNotReadSayWhy) {
  struct Case {
    std::string line;
    std::string error;  // a part of the located error text
  };
  const std::vector<Case> cases = {
      {R"({"type":"nope"})", "unknown variant `nope`, expected one of `system`, `assistant`, `user`, `result`, `error`"},
      {R"({"subtype":"x"})", "missing field `type`"},
      {R"({"type":"assistant"})", "missing field `message`"},
      {R"({"type":"result","type":"result"})", "duplicate field `type`"},
      {R"({"type":"result","result":"a","result":"b"})", "duplicate field `result`"},
      {R"({"type":"result","is_error":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"result","usage":{"input_tokens":null}})", "expected u64"},
      {R"({"type":"result","usage":{"input_tokens":-1}})", "expected u64"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[1]}]}})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t"}]}})", "missing field `name`"},
      {R"({"type":"assistant","message":{"content":[{"text":"no type"}]}})", "missing field `type`"},
      {R"({"type":"result","result":5})", "expected a string"},
      {R"({"type":"result"} x)", "trailing characters"},
      {R"({"type":"result")", "EOF while parsing an object"},
      {R"([1,2])", "invalid type: sequence, expected internally tagged enum StreamChunk"},
      {"plain text", "expected value"},
  };
  for (const auto& c : cases) {
    auto r = read_stream_chunk(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.line << " -> " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
  }
}

// Feeds a transcript through the reader as the streaming run does.
struct Replay {
  std::vector<Event> events;
  CliStreamReader reader;
  CliStreamReader::Step last = CliStreamReader::Step::more;
  int lines_read = 0;
};

Replay replay(const std::vector<std::string>& lines) {
  Replay r;
  for (const auto& line : lines) {
    ++r.lines_read;
    r.last = r.reader.read_line(line, r.events);
    if (r.last != CliStreamReader::Step::more) break;
  }
  return r;
}

TEST(ClaudeStreamReader, TurnsATranscriptIntoEventsAndAnAnswer) {
  auto r = replay({
      R"({"type":"system","subtype":"init","session_id":"s","model":"m"})",
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"Hel"}],"usage":{"input_tokens":10,"output_tokens":5}}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"z":1,"a":[true]}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file"},{"type":"tool_result","content":[{"type":"text"}]},{"type":"text"}]}})",
      "",
      "not json at all",
      R"({"type":"mystery"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"lo"},{"type":"tool_use","id":"t2","name":"Ls"}]}})",
      R"({"type":"result","result":"Hello","usage":{"input_tokens":12,"output_tokens":30}})",
      R"({"type":"error","error":{"message":"never read"}})",
  });
  EXPECT_EQ(r.last, CliStreamReader::Step::result);
  EXPECT_EQ(r.lines_read, 9) << "nothing after the result line is read";
  // the assistant line's counts are part of the result's, reported once
  const std::vector<Event> expected = {
      {Event::Text{"Hel"}},
      {Event::ToolUse{"t1", "Read", R"({"a":[true],"z":1})"}},
      {Event::ToolResult{"t1", "file"}},
      {Event::ToolResult{"unknown", ""}},
      {Event::Text{"lo"}},
      {Event::ToolUse{"t2", "Ls", "null"}},
      {Event::Usage{12, 30}},
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(r.reader.text(), "Hello");
  EXPECT_EQ(r.reader.usage(), (ExecutionUsage{12, 30, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r.reader.result_error());
}

// A run's usage is one Usage event: the result line's counts when it has
// them, else each message's last counts (its lines repeat them as they
// grow) summed once, when the result comes or the output ends.
TEST(ClaudeStreamReader, UsageIsReportedOncePerRun) {
  auto line = [](const std::string& id, int in, int out) {
    return R"({"type":"assistant","message":{)" + (id.empty() ? std::string() : R"("id":")" + id + R"(",)") +
           R"("content":[{"type":"text","text":"x"}],"usage":{"input_tokens":)" + std::to_string(in) +
           R"(,"output_tokens":)" + std::to_string(out) + "}}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ends_output;  // the output ends after the lines (no result line read)
    std::vector<Event> usage;
  };
  const std::vector<Case> cases = {
      {"the result counts the run",
       {line("m1", 12, 1), line("m1", 12, 2), line("m1", 12, 4),
        R"({"type":"result","result":"r","usage":{"input_tokens":12,"output_tokens":4}})"},
       false,
       {{Event::Usage{12, 4}}}},
      {"a result without usage: each message's last counts",
       {line("m1", 12, 1), line("m1", 12, 4), line("m2", 30, 2), line("m2", 30, 9), R"({"type":"result","result":"r"})"},
       false,
       {{Event::Usage{42, 13}}}},
      {"no result line", {line("m1", 5, 1), line("m1", 5, 3), line("", 7, 2)}, true, {{Event::Usage{12, 5}}}},
      {"nothing counted", {line("m1", 0, 0)}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r = replay(c.lines);
    if (c.ends_output) r.reader.finish(r.events);
    std::vector<Event> usage;
    for (const auto& e : r.events)
      if (std::holds_alternative<Event::Usage>(e.event)) usage.push_back(e);
    EXPECT_EQ(usage, c.usage);
    r.reader.finish(r.events);  // finishing again reports nothing more
    std::size_t after = 0;
    for (const auto& e : r.events) after += std::holds_alternative<Event::Usage>(e.event);
    EXPECT_EQ(after, c.usage.size());
  }
}

TEST(ClaudeStreamReader, ResultTextStandsInWhenNothingAccumulated) {
  auto r = replay({R"({"type":"result","result":"Answer"})"});
  EXPECT_EQ(r.events, (std::vector<Event>{{Event::Text{"Answer"}}}));
  EXPECT_EQ(r.reader.text(), "Answer");
  EXPECT_FALSE(r.reader.usage()) << "no usage anywhere";
  auto zero = replay({R"({"type":"result","result":"x","usage":{"input_tokens":0,"output_tokens":0}})"});
  EXPECT_FALSE(zero.reader.usage()) << "both counts 0";
}

TEST(ClaudeStreamReader, ErrorsEndTheReading) {
  auto is_error = replay({R"({"type":"result","is_error":true,"result":"API Error: 500"})"});
  EXPECT_EQ(is_error.last, CliStreamReader::Step::result);
  EXPECT_EQ(is_error.reader.result_error(), "API Error: 500");

  auto record = replay({R"({"type":"error","error":{"type":"overloaded"}})", R"({"type":"result"})"});
  EXPECT_EQ(record.last, CliStreamReader::Step::failed);
  EXPECT_EQ(record.reader.failure(), "Stream error: overloaded");
  EXPECT_EQ(record.events, (std::vector<Event>{{Event::Error{"overloaded"}}}));
  auto unknown = replay({R"({"type":"error","error":{}})"});
  EXPECT_EQ(unknown.reader.failure(), "Stream error: Unknown error");

  auto bytes = replay({"{\"type\":\"result\",\"result\":\"\xff\"}"});
  EXPECT_EQ(bytes.last, CliStreamReader::Step::failed);
  EXPECT_EQ(bytes.reader.failure(), "Error reading stream: stream did not contain valid UTF-8");
  EXPECT_EQ(bytes.events, (std::vector<Event>{{Event::Error{"Read error: stream did not contain valid UTF-8"}}}));
}

TEST(ClaudeTokenLine, CountsOfTheFirstTokensLine) {
  struct Case {
    std::string output;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
  };
  const std::vector<Case> cases = {
      {"answer\nTokens: input=1200, output=350\n", std::pair{1200u, 350u}},
      {"Tokens: input=1200 output=350", std::pair{0u, 350u}},
      {"Tokens: output=7", std::pair{0u, 7u}},
      {"Tokens: input=+5, output=+9 more", std::pair{5u, 9u}},
      {"Tokens: input=abc, output=", std::pair{0u, 0u}},
      {"Tokens: input=99999999999999999999, output=1", std::pair{0u, 1u}},
      {"x\r\nTokens: input=1, output=2\r\nTokens: input=3, output=4", std::pair{1u, 2u}},
      {"no counts here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse_cli_token_line(c.output);
    if (!c.counts) {
      EXPECT_FALSE(u) << c.output;
      continue;
    }
    ASSERT_TRUE(u) << c.output;
    EXPECT_EQ(u->input_tokens, c.counts->first) << c.output;
    EXPECT_EQ(u->output_tokens, c.counts->second) << c.output;
    EXPECT_FALSE(u->cached_input_tokens || u->cache_creation_tokens);
  }
}

}  // namespace
}  // namespace corvanta::agent::executors::claude
