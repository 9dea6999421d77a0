/*
 * Drives McpClient against a bash script that plays the server and, where it can be had, against a
 * real npm server, and checks the error and setting texts on their own. The fixture's call()
 * writes the replies to a numbered file, starts the script on it, sends the tool call and folds
 * answer or error into one string. The script logs what it receives next to that file, so
 * requests() can show what the client sent during the latest call(). A new client is made per
 * call(), so request ids begin at 1 again.
 */
#include "corvanta/sidekick/mcp_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::sidekick::mcp_client {
namespace {

namespace asio = boost::asio;

// An MCP server stand-in: logs each request line, then prints the lines of
// the replies file with @ID@ replaced by the request's id. "closing" ends
// after the first request; "silent" reads and never answers.
constexpr const char* kStandIn = R"(
mode=$2
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$1.log"
  [ "$mode" = closing ] && exit 0
  [ "$mode" = silent ] && continue
  id=${line#\{\"id\":}; id=${id%%,*}
  sed "s/@ID@/$id/g" "$1"
done
)";

class SidekickMcpClient : public ::testing::Test {
 protected:
  SidekickMcpClient() { rt_.start(); }

  // The outcome of calling `tool` on a stand-in that answers with `replies`.
  std::string call(const std::string& replies, const std::string& tool, const std::string& mode = "answer") {
    // The script appends to its log, so a new number per call keeps the requests of one call apart
    // from those of the next.
    const auto file = dir_.path() / ("replies" + std::to_string(++n_));
    // The temporary stream closes at the end of this statement, so the replies are written out
    // before the script starts.
    std::ofstream(file) << replies;
    return runtime::block_on(rt_, [&]() -> asio::awaitable<std::string> {
      McpClient client;
      client.call_timeout = std::chrono::seconds(1);
      // After -c and the script, bash takes the next word as $0, so the replies file becomes $1
      // and the mode $2. The script takes as id what stands between the opening {"id": and the
      // first comma, which works only while id is the first member of a request.
      process::Command command("bash", {"-c", kStandIn, "stand-in", file.string(), mode});
      command.env = process::Environment::without_credentials();
      auto started = co_await client.start_server("files", "Files", std::move(command));
      if (started) co_return format_mcp_error(*started);
      const json::Value args = json::Object{{"path", "a.txt"}, {"all", true}};
      std::string out;
      for (int i = 0; i < 2; ++i) {  // the second call takes the next id
        auto answer = co_await client.call_tool(tool, args);
        out = std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer)
                                                          : format_mcp_error(std::get<McpError>(answer));
        // In "closing" mode the script has exited by now, and in "silent" mode a second call would
        // only wait out the time limit again.
        if (mode != "answer") break;
      }
      co_return out;
    }());
  }

  std::string requests() const {
    std::ifstream in(dir_.path() / ("replies" + std::to_string(n_) + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testkit::TempDir dir_;
  int n_ = 0;
  // Declared last and so destroyed first, while the directory with the replies and logs still
  // exists.
  runtime::Runtime rt_{2};
};

TEST_F(SidekickMcpClient, AnswersAndTheirTexts) {
  struct Case {
    std::string replies;
    std::string outcome;
  };
  // An error member counts even when it is null. A code of 2^64 - 1 is reported as 0, and a
  // message that is not a string as "Unknown error". Text items are joined by newlines and the
  // image between them is dropped, but a result without any text comes back whole as indented
  // JSON.
  const Case cases[] = {
      // noise before the answer: a plain line, a notification, another id, a string id
      {"hello there\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n{\"id\":77,\"result\":{}}\n"
       "{\"id\":\"@ID@\",\"result\":{}}\n  \n"
       "{\"id\":@ID@,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"image\"},"
       "{\"type\":\"text\",\"text\":\"b\"}]}}\n",
       "a\nb"},
      {"{\"id\":@ID@,\"error\":null,\"result\":{}}\n", "MCP server 'Files' error (0): Unknown error"},
      {"{\"id\":@ID@,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n",
       "MCP server 'Files' error (-32601): Method not found"},
      {"{\"id\":@ID@,\"error\":{\"code\":18446744073709551615,\"message\":7}}\n",
       "MCP server 'Files' error (0): Unknown error"},
      {"{\"id\":@ID@,\"result\":{\"content\":[{\"type\":\"image\",\"data\":\"x\"}],\"isError\":false}}\n",
       "{\n  \"content\": [\n    {\n      \"data\": \"x\",\n      \"type\": \"image\"\n    }\n  ],\n  \"isError\": false\n}"},
      {"{\"id\":@ID@}\n", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.replies, "mcp__files_read_file"), c.outcome) << c.replies;
  // keys in ascending order, one line each, ids growing by one
  EXPECT_EQ(
      requests(),
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"all\":true,\"path\":\"a.txt\"},"
      "\"name\":\"read_file\"}}\n"
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"all\":true,\"path\":\"a.txt\"},"
      "\"name\":\"read_file\"}}\n");
}

TEST_F(SidekickMcpClient, FailuresOfNamesAndServers) {
  struct Case {
    std::string tool;
    std::string mode;
    std::string outcome;
  };
  // The replies file is empty here, so a request in "answer" mode would end in the time limit; the
  // first two outcomes show that the name is refused before that. The server's name ends at the
  // first underscore after mcp__, so mcp__other_read asks for "other".
  const Case cases[] = {
      {"mcp__x", "answer", "Invalid MCP tool name: mcp__x"},
      {"mcp__other_read", "answer", "MCP server not found: other"},
      {"mcp__files_read_file", "closing", "MCP protocol error: MCP server closed stdout"},
      {"mcp__files_read_file", "silent", "MCP protocol error: MCP server did not answer within 1 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("", c.tool, c.mode), c.outcome) << c.tool << " " << c.mode;
}

TEST_F(SidekickMcpClient, TheRealEverythingServer) {
  auto tool = testkit::npm_tool("@modelcontextprotocol/server-everything", "2026.8.31", "mcp-server-everything");
  if (!tool.bin) GTEST_SKIP() << "the npm MCP server is not available here: " << tool.why_not;
  auto [names, echoed] =
      runtime::block_on(rt_, [&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        McpClient client;
        process::Command command(tool.bin->string(), {"stdio"});
        command.env = process::Environment::without_credentials();
        auto started = co_await client.start_server("everything", "Everything", std::move(command));
        // Checks in here must be the EXPECT kind: ASSERT macros use a plain return, which a
        // coroutine may not contain.
        EXPECT_EQ(started, std::nullopt);
        auto listed = co_await client.discover_tools("everything");
        EXPECT_FALSE(listed.has_value()) << (listed ? format_mcp_error(*listed) : "");
        std::vector<std::string> names;
        // tool_name is the server's own name for the tool, such as "echo"; the call below needs
        // the mcp__everything_ prefix.
        for (const McpTool& t : client.tools) names.push_back(t.tool_name);
        const json::Value args = json::Object{{"message", "hello from the sidekick"}};
        auto answer = co_await client.call_tool("mcp__everything_echo", args);
        co_return std::make_pair(names, std::holds_alternative<std::string>(answer)
                                            ? std::get<std::string>(answer)
                                            : format_mcp_error(std::get<McpError>(answer)));
      }());
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(echoed.find("hello from the sidekick"), std::string::npos) << echoed;
}

TEST(SidekickMcpErrors, Texts) {
  EXPECT_EQ(format_mcp_error(McpError::spawn("files", "not found")), "Failed to spawn MCP server 'files': not found");
  EXPECT_EQ(format_mcp_error(McpError::io("broken pipe")), "MCP I/O error: broken pipe");
  testkit::ScopedEnv limit{"CORVANTA_MCP_CALL_TIMEOUT_SECS", "7"};
  EXPECT_EQ(call_timeout_setting(), std::chrono::seconds(7));
  // The setting is read anew on each call, so this second value takes effect at once. "7s" is not
  // cut down to 7: a value that is not wholly a number gives the default of 120 seconds.
  testkit::ScopedEnv junk{"CORVANTA_MCP_CALL_TIMEOUT_SECS", "7s"};
  EXPECT_EQ(call_timeout_setting(), std::chrono::seconds(120));
}

}  // namespace
}  // namespace corvanta::sidekick::mcp_client
