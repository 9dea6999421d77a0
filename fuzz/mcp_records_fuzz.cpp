// Any output of an MCP server reads without a fault: each line as the
// sidekick's client reads it while it waits for answer 1, and every answer
// found as a tool listing and as a tool call's result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "corvanta/sidekick/mcp_client.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  using namespace corvanta::sidekick::mcp_client;
  const std::string_view input = fuzz::text_of(data, size);
  for (std::size_t at = 0; at <= input.size();) {
    const auto nl = input.find('\n', at);
    const std::string_view line = input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (auto answer = read_answer_line(line, 1)) {
      if (const auto* value = std::get_if<json::Value>(&*answer)) {
        fuzz::check(value->is_object(), "an answer is an object");
        auto listed = read_tool_list(*value, "files", "Files");
        if (const auto* tools = std::get_if<std::vector<McpTool>>(&listed)) {
          for (const McpTool& t : *tools) fuzz::check(t.server_key == "files", "a tool of the server");
        } else {
          (void)format_mcp_error(std::get<McpError>(listed));
        }
        auto called = read_call_answer(*value, "Files");
        if (const auto* e = std::get_if<McpError>(&called)) (void)format_mcp_error(*e);
      } else {
        fuzz::check(std::get<McpError>(*answer).kind == McpError::Kind::Io, "only a non-UTF-8 line fails");
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
