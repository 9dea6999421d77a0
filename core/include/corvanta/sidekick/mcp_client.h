#pragma once
// The sidekick's MCP client: MCP servers as child processes speaking
// JSON-RPC 2.0 lines on their standard input and output. The model reaches
// a server's tool under the name "mcp__{server key}_{tool name}".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/process/command.h"

namespace corvanta::sidekick::mcp_client {

struct McpError {
  enum class Kind { Spawn, Io, Protocol, Server, ServerNotFound, InvalidToolName };
  Kind kind = Kind::Io;
  std::string server;     // Spawn, Server
  std::string message;    // the text of every other kind; Spawn and Server's message
  std::int64_t code = 0;  // Server

  static McpError spawn(std::string server, std::string message);
  static McpError io(std::string text);
  static McpError protocol(std::string text);
  static McpError server_error(std::string server, std::int64_t code, std::string message);
  static McpError server_not_found(std::string key);
  static McpError invalid_tool_name(std::string name);
};
std::string format_mcp_error(const McpError& error);

struct McpTool {
  std::string server_key;   // no "_" in it
  std::string server_name;  // shown to the model and in messages
  std::string tool_name;
  std::string description;
  json::Value input_schema;
};

// The longest an exchange with a server may take:
// CORVANTA_MCP_CALL_TIMEOUT_SECS, 120 s when unset or unreadable.
std::chrono::seconds call_timeout_setting();

// The readers of a server's output records.
// One line of its standard output while the answer `id` is awaited: that
// answer (an object whose "id" is `id`); Io "stream did not contain valid
// UTF-8" for a line that is not UTF-8; nullopt for any other line (blank,
// not JSON, a notification, another id), which is passed over.
std::optional<std::variant<json::Value, McpError>> read_answer_line(std::string_view line, std::uint64_t id);
// The tools of a "tools/list" answer, those without a name left out; Server
// for an "error" member, Protocol "tools/list answer without a tool list".
std::variant<std::vector<McpTool>, McpError> read_tool_list(const json::Value& answer, const std::string& key,
                                                            const std::string& server_name);
// A "tools/call" answer: its result's text items joined with "\n", else the
// whole result as indented JSON; Server for an "error" member, whatever
// "result" holds.
std::variant<std::string, McpError> read_call_answer(const json::Value& answer, const std::string& server_name);

class McpClient {
 public:
  McpClient();
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // What the agent offers the model, one entry per server tool.
  std::vector<McpTool> tools;
  std::chrono::seconds call_timeout = call_timeout_setting();

  // Starts `command` with piped standard input and output on the calling
  // coroutine's executor and keeps it under `key` (which must hold no "_").
  // The child dies with the client. Gives Spawn when it cannot start. The
  // command's environment is what the server gets: start it from
  // process::Environment::without_credentials() and pass what it needs.
  boost::asio::awaitable<std::optional<McpError>> start_server(std::string key, std::string name,
                                                               process::Command command);
  // Runs the handshake ("initialize", "notifications/initialized") and
  // "tools/list" on a started server and adds its tools to `tools`.
  boost::asio::awaitable<std::optional<McpError>> discover_tools(const std::string& key);

  // Calls the tool named as the model named it ("mcp__files_read_file":
  // server key "files", tool "read_file"); the answer's text items joined
  // with "\n", else the whole result as indented JSON.
  boost::asio::awaitable<std::variant<std::string, McpError>> call_tool(std::string_view full_name,
                                                                        const json::Value& arguments);

  struct Server;

 private:
  std::map<std::string, std::shared_ptr<Server>, std::less<>> servers_;
};

}  // namespace corvanta::sidekick::mcp_client
