/*
 * Runs tool servers as child processes and talks JSON-RPC 2.0 to them, one JSON object per line
 * over standard input and output. start_server launches the process and has its output lines
 * pushed into a bounded queue; exchange writes a request and takes lines off that queue until the
 * matching answer comes. discover_tools and call_tool build on exchange and find the server by
 * key, so start_server must have succeeded for that key first. A lock per server keeps requests
 * from overlapping. Failures come back as McpError values, which format_mcp_error turns into text.
 */
#include "corvanta/sidekick/mcp_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/child.h"
#include "corvanta/runtime/async_mutex.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/text/utf8.h"

namespace corvanta::sidekick::mcp_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A server's output lines wait here for the exchange that reads them; an
// empty item says that the output has ended.
using LineQueue = runtime::QueueReceiver<std::optional<process::Line>>;

struct McpClient::Server {
  explicit Server(LineQueue queue) : lines(std::move(queue)) {}
  std::string name;
  // Read only by exchange, whose callers hold the lock; two readers at once could take each
  // other's answers.
  LineQueue lines;
  // set when the server wrote more unread lines than the queue holds
  std::shared_ptr<std::atomic<bool>> overflowed = std::make_shared<std::atomic<bool>>(false);
  // Null until start_server has launched the process; a Server enters the map only after that, so
  // exchange can use it unchecked.
  std::unique_ptr<process::Child> child;
  // one exchange at a time: held from taking the id until the answer is read
  runtime::AsyncMutex lock;
  // Taken with the lock held and never reused. If request 3 times out and its answer arrives while
  // request 4 waits, the ids differ and the late line is skipped.
  std::uint64_t next_id = 1;
};

namespace {

spdlog::logger& lg() { return log::logger("sidekick::mcp_client"); }

// A line of a server longer than this is cut, and then reads as no answer.
constexpr std::size_t kLineLimit = 16u << 20;
// Lines the server may write ahead of the exchange that reads them.
constexpr std::size_t kQueuedLines = 1024;

using Reply = std::variant<json::Value, McpError>;

// The id of an answer when it is a non-negative integer.
std::optional<std::uint64_t> answer_id(const json::Value& v) {
  const json::Value* id = v.find_last("id");
  // A string id such as "7" gives no value, so it never matches the number that exchange sent.
  if (id == nullptr || !id->is_u64()) return std::nullopt;
  return id->as_u64();
}

// Writes one request line and reads lines until the answer with its id,
// all within `limit`.
asio::awaitable<Reply> exchange(McpClient::Server& server, std::chrono::seconds limit, std::uint64_t id,
                                std::string method, json::Value params) {
  // One fixed point for all reads, not a new span per line: with a limit of 120 s, an unrelated
  // line after 100 s leaves 20 s for the answer. Otherwise a chatty server could stretch the wait
  // forever.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  json::Writer w(line);
  w.begin_object().field("id", id).field("jsonrpc", "2.0").field("method", method);
  // Null params leave the key out altogether, while an empty object is still written as a member.
  if (!params.is_null()) w.key("params").any(params);
  w.end_object();
  line += '\n';
  if (!co_await server.child->write_stdin(std::move(line)))
    co_return McpError::io("failed to write to the server's standard input");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Each pass starts a new wait, because the wait that lost the last race was cancelled; the
    // deadline itself stays the same.
    timer.expires_at(deadline);
    auto received = server.lines.recv();
    auto expired = timer.async_wait(asio::use_awaitable);
    // Whichever finishes first cancels the other: index 0 is a received item, index 1 the timer.
    auto race = std::move(received) || std::move(expired);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1)
      co_return McpError::protocol(fmt::format("MCP server did not answer within {} s", limit.count()));
    // Checked before the line is used, since a dropped line may have been the answer and waiting
    // on would only run into the deadline. Reading also clears the flag, so one overflow is
    // reported once.
    if (server.overflowed->exchange(false))
      co_return McpError::io(fmt::format("the server wrote more than {} lines ahead", kQueuedLines));
    // The outer optional comes from recv, the inner one is the queued item; if either is empty, no
    // more output is to be expected.
    std::optional<std::optional<process::Line>> item = std::move(std::get<0>(outcome));
    if (!item || !*item) co_return McpError::protocol("MCP server closed stdout");
    const process::Line& next = **item;
    std::optional<Reply> answer = read_answer_line(next.text, id);
    if (!answer) {
      lg().debug("MCP non-response from {}: a line of {} bytes", server.name, next.text.size());
      continue;
    }
    co_return std::move(*answer);
  }
}

// Joins the text items of a tool result with newlines, so "a", an image and "b" give "a\nb".
// Without a single text item, the whole result is returned as formatted JSON instead, so the
// caller still sees what came back.
std::string result_text(const json::Value* result) {
  const json::Value whole = result ? *result : json::Value();
  if (const json::Value* content = whole.find_last("content"); content && content->is_array()) {
    std::string joined;
    // Kept apart from joined.empty(): a lone text item holding "" must return an empty string, not
    // the JSON fallback.
    bool any = false;
    for (const json::Value& item : content->as_array()) {
      const json::Value* type = item.find_last("type");
      const json::Value* text = item.find_last("text");
      if (!type || !type->is_string() || type->as_string() != "text" || !text || !text->is_string()) continue;
      if (any) joined += '\n';
      joined += text->as_string();
      any = true;
    }
    if (any) return joined;
  }
  return json::to_string(json::canonical(whole), json::Style::pretty);
}

// Tolerates malformed error objects: the code stays 0 if it is missing, not an integer or too
// large, and a missing message gets a fixed text.
McpError server_error(const std::string& server, const json::Value& error) {
  std::int64_t code = 0;
  if (const json::Value* c = error.find_last("code")) {
    if (c->is_i64()) code = c->as_i64();
    // Without the upper bound, an unsigned code above the signed maximum would turn negative in
    // the cast.
    if (c->is_u64() && c->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      code = static_cast<std::int64_t>(c->as_u64());
  }
  const json::Value* message = error.find_last("message");
  return McpError::server_error(server, code, message && message->is_string() ? message->as_string() : "Unknown error");
}

}  // namespace

// Has three outcomes: nullopt means this line is not the answer and reading goes on, an McpError
// ends the exchange, and a value is the whole answer object, in which the caller still has to look
// for "error".
std::optional<std::variant<json::Value, McpError>> read_answer_line(std::string_view line, std::uint64_t id) {
  if (!text::is_valid_utf8(line)) return McpError::io("stream did not contain valid UTF-8");
  const std::string_view trimmed = text::trim_unicode_whitespace(line);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  // An empty id never equals a number, so notifications are passed over just like non-JSON output
  // and answers to other requests.
  if (!parsed || !parsed->is_object() || answer_id(*parsed) != id) return std::nullopt;
  return std::move(*parsed);
}

std::variant<std::vector<McpTool>, McpError> read_tool_list(const json::Value& answer, const std::string& key,
                                                            const std::string& server_name) {
  if (const json::Value* error = answer.find_last("error")) return server_error(server_name, *error);
  const json::Value* result = answer.find_last("result");
  const json::Value* list = result ? result->find_last("tools") : nullptr;
  // A missing or non-array list is an error, but an empty array is valid and yields no tools.
  if (list == nullptr || !list->is_array()) return McpError::protocol("tools/list answer without a tool list");
  std::vector<McpTool> tools;
  for (const json::Value& t : list->as_array()) {
    const json::Value* tool_name = t.find_last("name");
    // An entry without a usable name can't be called, so it is dropped while the rest of the list
    // is kept.
    if (tool_name == nullptr || !tool_name->is_string()) continue;
    const json::Value* description = t.find_last("description");
    const json::Value* schema = t.find_last("inputSchema");
    // A missing description becomes empty, and a missing schema becomes one that accepts any
    // object.
    tools.push_back({key, server_name, tool_name->as_string(),
                     description && description->is_string() ? description->as_string() : std::string(),
                     schema ? *schema : json::Value(json::Object{{"type", "object"}})});
  }
  return tools;
}

std::variant<std::string, McpError> read_call_answer(const json::Value& answer, const std::string& server_name) {
  // "error" wins over "result", whatever its value
  if (const json::Value* error = answer.find_last("error")) return server_error(server_name, *error);
  // A missing result is not an error here: the null pointer goes to result_text, which renders it
  // as JSON.
  return result_text(answer.find_last("result"));
}

McpError McpError::spawn(std::string server, std::string message) {
  return {Kind::Spawn, std::move(server), std::move(message), 0};
}
McpError McpError::io(std::string text) { return {Kind::Io, {}, std::move(text), 0}; }
McpError McpError::protocol(std::string text) { return {Kind::Protocol, {}, std::move(text), 0}; }
McpError McpError::server_error(std::string server, std::int64_t code, std::string message) {
  return {Kind::Server, std::move(server), std::move(message), code};
}
// This kind and the next carry the key or tool name in the message field and leave server empty;
// format_mcp_error relies on that.
McpError McpError::server_not_found(std::string key) { return {Kind::ServerNotFound, {}, std::move(key), 0}; }
McpError McpError::invalid_tool_name(std::string name) { return {Kind::InvalidToolName, {}, std::move(name), 0}; }

std::string format_mcp_error(const McpError& e) {
  switch (e.kind) {
    case McpError::Kind::Spawn: return fmt::format("Failed to spawn MCP server '{}': {}", e.server, e.message);
    case McpError::Kind::Io: return fmt::format("MCP I/O error: {}", e.message);
    case McpError::Kind::Protocol: return fmt::format("MCP protocol error: {}", e.message);
    case McpError::Kind::Server: return fmt::format("MCP server '{}' error ({}): {}", e.server, e.code, e.message);
    case McpError::Kind::ServerNotFound: return fmt::format("MCP server not found: {}", e.message);
    case McpError::Kind::InvalidToolName: return fmt::format("Invalid MCP tool name: {}", e.message);
  }
  return {};
}

std::chrono::seconds call_timeout_setting() {
  constexpr std::chrono::seconds fallback{120};
  const char* value = std::getenv("CORVANTA_MCP_CALL_TIMEOUT_SECS");
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::uint32_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be a number: "30" gives 30 s, while "30s", "-5", "0" and anything beyond
  // 32 bits fall back to 120 s.
  if (ec != std::errc() || end != text.data() + text.size() || seconds == 0) return fallback;
  return std::chrono::seconds(seconds);
}

McpClient::McpClient() = default;
McpClient::~McpClient() = default;

// Only launches the process; the protocol handshake is left to discover_tools. Starting a second
// server under the same key replaces the first in the map.
asio::awaitable<std::optional<McpError>> McpClient::start_server(std::string key, std::string name,
                                                                 process::Command command) {
  // call_tool splits a full name at the first '_' after the prefix. With key "a_b" and tool "run",
  // "mcp__a_b_run" would be read as key "a" and tool "b_run".
  if (key.empty() || key.find('_') != std::string::npos)
    co_return McpError::spawn(name, fmt::format("server key '{}' is empty or holds '_'", key));
  command.keep_stdin_open = true;
  command.line_limit = kLineLimit;
  // named, not bound: clang 14 lets no lambda capture a structured binding
  auto queue = runtime::make_bounded_queue<std::optional<process::Line>>(kQueuedLines);
  auto& tx = queue.first;
  // Created before the child because the line handler needs its overflow flag.
  auto server = std::make_shared<Server>(std::move(queue.second));
  server->name = name;
  // stderr is the server's log, not its answers
  auto on_line = [tx, overflowed = server->overflowed](process::Line l) {
    if (l.stream != process::Stream::out) return;
    // The send does not wait for room: a line that doesn't fit is lost, and the flag lets the next
    // read in exchange report it.
    if (!tx.try_send(std::move(l))) overflowed->store(true);
  };
  try {
    server->child = std::make_unique<process::Child>(co_await asio::this_coro::executor, command,
                                                     process::LineHandler(std::move(on_line)));
  } catch (const std::exception& e) {
    co_return McpError::spawn(std::move(name), e.what());
  }
  // every line has been handed over by the time the exit is reported
  server->child->on_exit([tx](const process::Result&) { tx.try_send(std::nullopt); });
  // Comes last, so a failed launch leaves the map, and any earlier server under this key,
  // untouched.
  servers_[std::move(key)] = std::move(server);
  co_return std::nullopt;
}

asio::awaitable<std::optional<McpError>> McpClient::discover_tools(const std::string& key) {
  auto found = servers_.find(key);
  if (found == servers_.end()) co_return McpError::server_not_found(key);
  Server& server = *found->second;
  // Held across the handshake and the listing, so no tool call can slip in between them.
  auto guard = co_await server.lock.lock();
  json::Value init = json::Object{{"capabilities", json::Object{}},
                                  {"clientInfo", json::Object{{"name", "corvanta-sidekick"}, {"version", "0.1"}}},
                                  {"protocolVersion", "2024-11-05"}};
  std::string method = "initialize";
  Reply hello = co_await exchange(server, call_timeout, server.next_id++, std::move(method), std::move(init));
  if (auto* e = std::get_if<McpError>(&hello)) co_return std::move(*e);
  // a notification has no id and gets no answer
  std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n";
  if (!co_await server.child->write_stdin(std::move(initialized)))
    co_return McpError::io("failed to write to the server's standard input");
  method = "tools/list";
  json::Value no_params = json::Object{};
  Reply listing = co_await exchange(server, call_timeout, server.next_id++, std::move(method), std::move(no_params));
  if (auto* e = std::get_if<McpError>(&listing)) co_return std::move(*e);
  auto listed = read_tool_list(std::get<json::Value>(listing), key, server.name);
  if (auto* e = std::get_if<McpError>(&listed)) co_return std::move(*e);
  // Appended because the list is shared by all servers; a failed discovery has returned by now and
  // adds nothing.
  for (McpTool& t : std::get<std::vector<McpTool>>(listed)) tools.push_back(std::move(t));
  co_return std::nullopt;
}

// Takes names of the form prefix, key, '_', tool: "mcp__files_read_text" calls "read_text" on
// server "files". Later underscores belong to the tool name.
asio::awaitable<std::variant<std::string, McpError>> McpClient::call_tool(std::string_view full_name,
                                                                          const json::Value& arguments) {
  std::string_view rest = full_name;
  if (rest.starts_with("mcp__")) rest.remove_prefix(5);
  const std::size_t cut = rest.find('_');
  // The prefix is tested again here, so a name without it and one without a separator end in the
  // same error.
  if (!full_name.starts_with("mcp__") || cut == std::string_view::npos)
    co_return McpError::invalid_tool_name(std::string(full_name));
  const std::string_view key = rest.substr(0, cut);
  const std::string tool(rest.substr(cut + 1));
  auto found = servers_.find(key);
  if (found == servers_.end()) co_return McpError::server_not_found(std::string(key));
  // the connection outlives this call even if the client drops it meanwhile
  std::shared_ptr<Server> server = found->second;
  // Concurrent calls to one server queue up here, and the time spent waiting does not count
  // towards the call's timeout.
  auto guard = co_await server->lock.lock();
  const std::uint64_t id = server->next_id++;
  json::Value params = json::Object{{"arguments", arguments}, {"name", tool}};
  std::string method = "tools/call";
  Reply reply = co_await exchange(*server, call_timeout, id, std::move(method), std::move(params));
  if (auto* e = std::get_if<McpError>(&reply)) co_return std::move(*e);
  // An error reported by the server itself becomes an McpError only here; the check above catches
  // failures of the exchange.
  co_return read_call_answer(std::get<json::Value>(reply), server->name);
}

}  // namespace corvanta::sidekick::mcp_client
