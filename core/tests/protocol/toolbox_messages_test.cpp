// The MCP, toolbox, command, hook and event-log messages: what reads, what
// does not, and how optional values and maps are written back.

#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/toolbox.h"

namespace corvanta::protocol {
namespace {

// Wraps JSON data in a message envelope and uses that text on both sides of the toolbox tests: as
// input for read_ws_message and as the exact output expected from write_ws_message. The pieces are
// joined without escaping, so data must already be JSON and the key order and lack of spaces here
// must match the writer. The first test looks just at whether a message reads, not at the error
// text. The second reads messages, writes them back and compares whole envelopes, or looks into
// the typed record.
std::string frame(const std::string& type, const std::string& kind, const std::string& data) {
  return R"({"id":"x","payload":{"type":")" + type + R"(","kind":")" + kind + R"(","data":)" + data + "}}";
}

TEST(ToolboxMessages, WhatReads) {
  struct Case {
    const char* type;
    const char* kind;
    // A std::string rather than a pointer, because several rows build their data by joining pieces
    // and the joined text has to live as long as the table.
    std::string data;
    bool reads;
  };
  // Left open after install_count so that a row can add just the number and the closing brackets.
  // 18446744073709551615, the largest unsigned 64-bit value, reads; -1, 1.5 and the quoted "1" do
  // not.
  const std::string listing =
      R"({"id":"a","name":"A","description":"d","author":"","category":"c","transport":"stdio","config_fields":[],"featured":false,"install_count":)";
  // An executor is chosen by its type key, which need not come first: command before type reads.
  // The name must match in case, so "bash" reads and "Bash" does not, and without a type the read
  // fails. Config values must be strings, so {"k":1} is refused while an empty config is fine.
  const Case cases[] = {
      {"Response", "McpCatalog", R"({"listings":[)" + listing + "18446744073709551615}]}", true},
      {"Response", "McpCatalog", R"({"listings":[)" + listing + "-1}]}", false},
      {"Response", "McpCatalog", R"({"listings":[)" + listing + "1.5}]}", false},
      {"Response", "McpCatalog", R"({"listings":[)" + listing + "\"1\"}]}", false},
      {"Response", "McpCatalog",
       R"({"listings":[{"id":"a","name":"A","description":"d","author":"","category":"c","transport":"stdio","install_count":0,"config_fields":[]}]})",
       false},
      {"Request", "McpInstallServer", R"({"listing_id":"a"})", false},
      {"Request", "McpInstallServer", R"({"listing_id":"a","config":{}})", true},
      {"Request", "McpInstallServer", R"({"listing_id":"a","config":{"k":1}})", false},
      {"Request", "McpGetTools", R"({"instance_id":"a","other":1})", true},
      {"Request", "ToolboxSetEnabled", R"({"tool_id":"a","enabled":"true"})", false},
      {"Request", "ToolboxApproveDraft", R"(["d1"])", false},
      {"Request", "ToolboxApproveDraft", R"({"draft_id":1})", false},
      {"Request", "GetEventLog", R"({"session_id":"s","filter":null,"offset":null,"limit":null})", true},
      {"Request", "GetEventLog", R"({"session_id":"s","offset":-1})", false},
      {"Response", "ToolboxToolList",
       R"({"tools":[{"id":"a","name":"A","category":"c","description":"d","enabled":true,"built_in":false,"scope":"Global"}]})",
       false},
      {"Response", "ToolboxToolDetail",
       std::string(R"({"tool":{"id":"a","name":"A","category":"c","description":"d","executor":)") +
           R"({"command":"ls","type":"bash"})" +
           R"(,"enabled":true,"built_in":false,"scope":"global","created_at":"t","updated_at":"t"}})",
       true},
      {"Response", "ToolboxToolDetail",
       std::string(R"({"tool":{"id":"a","name":"A","category":"c","description":"d","executor":)") +
           R"({"command":"ls","type":"Bash"})" +
           R"(,"enabled":true,"built_in":false,"scope":"global","created_at":"t","updated_at":"t"}})",
       false},
      {"Response", "ToolboxToolDetail",
       std::string(R"({"tool":{"id":"a","name":"A","category":"c","description":"d","executor":)") +
           R"({"command":"ls"})" +
           R"(,"enabled":true,"built_in":false,"scope":"global","created_at":"t","updated_at":"t"}})",
       false},
      {"Response", "ToolboxDraftList",
       R"({"drafts":[{"id":"d","name":"A","category":"c","description":"d","executor":{"tool_name":"t","server_id":"s","type":"mcp"},"created_by":"x","session_id":"s"}]})",
       false},
      {"Response", "ToolboxToolList",
       R"({"tools":[{"id":"a","name":"A","category":"c","description":"d","enabled":true,"built_in":false}]})", false},
  };
  for (const auto& c : cases) {
    // The result is converted to bool explicitly so that it can be compared with reads. Kind and
    // data are printed on a mismatch because many rows share a kind.
    EXPECT_EQ(static_cast<bool>(read_ws_message(frame(c.type, c.kind, c.data))), c.reads) << c.kind << " " << c.data;
  }
}

TEST(ToolboxMessages, OptionalValuesAndMapsWrittenBack) {
  auto m = read_ws_message(frame("Request", "McpSearchCatalog", R"({"query":"git"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*write_ws_message(*m), frame("Request", "McpSearchCatalog", R"({"query":"git","category":null})"));
  m = read_ws_message(frame("Request", "McpGetInstalled", "{}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*write_ws_message(*m), frame("Request", "McpGetInstalled", R"({"project_id":null})"));
  // A repeated key inside the free config map is no error, unlike a repeated record field: the
  // later value wins, so K ends up as "2".
  m = read_ws_message(frame("Request", "McpInstallServer", R"({"listing_id":"a","config":{"K":"1","K":"2"}})"));
  ASSERT_TRUE(m);
  // This reference points into m, so it must be used before m is assigned again below.
  const auto& request = std::get<WsRequest>(m->payload);
  EXPECT_EQ(request.get_if<McpInstallServerData>()->config.at("K"), "2");
  // The input leaves out three members. last_connected and project_id come back as null, but
  // built_in comes back as false, and each is written at its own place in the record,
  // last_connected between installed_at and tools.
  m = read_ws_message(frame(
      "Response", "McpServerInstalled",
      R"({"instance":{"id":"a","listing_id":"a","name":"A","status":"disconnected","config":{},"installed_at":"","tools":[],"error_log":[]}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(
      *write_ws_message(*m),
      frame(
          "Response", "McpServerInstalled",
          R"({"instance":{"id":"a","listing_id":"a","name":"A","status":"disconnected","config":{},"installed_at":"","last_connected":null,"tools":[],"error_log":[],"project_id":null,"built_in":false}})"));
}

}  // namespace
}  // namespace corvanta::protocol
