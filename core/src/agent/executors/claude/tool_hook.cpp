#include "agent/executors/claude/tool_hook.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/executors/child_run.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::executors::claude {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::claude"); }

// A hook call is the tool's name and input with a few of the session's
// fields: far below this, whatever the input (a file's whole new text).
constexpr std::size_t kBodyLimit = 8u << 20;
// The CLI sends its whole call as soon as it connects, over loopback: a
// peer that connects and says nothing holds the hook (and so the CLI's next
// call, answered one at a time) no longer than this.
constexpr std::chrono::seconds kReadLimit{2};

ToolVerdict refused(std::string why) { return {ToolVerdict::Kind::refused, std::move(why)}; }

}  // namespace

asio::awaitable<ToolVerdict> read_only_verdict(std::string tool_name, json::Value /*input*/) {
  const tool_table::Row* row = tool_table::find_cli_call(tool_name);
  if (row && tool_table::reads_only(*row)) co_return ToolVerdict{ToolVerdict::Kind::no_objection, {}};
  co_return refused(fmt::format("{} was not run: this run may only read.", tool_name));
}

namespace detail {

struct ToolHook::Listener {
  explicit Listener(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::string path;
  unsigned short port = 0;
};

ToolHook::ToolHook(const asio::any_io_executor& executor) : listener_(std::make_unique<Listener>(executor)) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  listener_->acceptor.open(at.protocol(), ec);
  if (!ec) listener_->acceptor.bind(at, ec);
  if (!ec) listener_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ExecutorError(fmt::format("Failed to open the Claude CLI's tool hook: {}", ec.message()));
  listener_->port = listener_->acceptor.local_endpoint().port();
  // the path is the run's secret: another local program that finds the
  // port cannot answer for the daemon without it
  listener_->path = "/pre-tool/" + crypto::to_hex(crypto::random_bytes(24));
}

ToolHook::~ToolHook() = default;

std::string ToolHook::settings_json(std::chrono::seconds time_limit) const {
  json::Object hook;
  hook.push_back({"type", json::Value("http")});
  hook.push_back({"url", json::Value(fmt::format("http://127.0.0.1:{}{}", listener_->port, listener_->path))});
  hook.push_back({"timeout", json::Value(static_cast<std::uint64_t>(time_limit.count()))});
  json::Array hooks;
  hooks.emplace_back(std::move(hook));
  json::Object entry;
  // every tool, the MCP servers' included
  entry.push_back({"matcher", json::Value("*")});
  entry.push_back({"hooks", json::Value(std::move(hooks))});
  json::Array pre;
  pre.emplace_back(std::move(entry));
  json::Object events;
  events.push_back({"PreToolUse", json::Value(std::move(pre))});
  json::Object settings;
  // above the user's own settings, which could turn every hook off
  settings.push_back({"disableAllHooks", json::Value(false)});
  settings.push_back({"hooks", json::Value(std::move(events))});
  return json::to_string(json::Value(std::move(settings)));
}

namespace {

// One hook call on its connection: read, judge, answer, close. The answer
// says "Connection: close": the next call comes on a connection of its own,
// never on one this hook would wait on while another is asked.
asio::awaitable<void> answer_one(tcp::socket socket, const std::string& path, const ToolJudge& judge) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  stream.expires_after(kReadLimit);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // the path is the run's secret, compared in constant time: a request for
  // another is answered from its head, its body never read
  const bool ours =
      parser.get().method() == http::verb::post && crypto::constant_time_equal(parser.get().target(), path);
  if (ours) {
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  stream.expires_never();
  const http::request<http::string_body>& request = parser.get();
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  response.set(http::field::content_type, "application/json");
  if (!ours) {
    response.result(http::status::not_found);
    response.body() = "{}";
  } else {
    ToolVerdict verdict = refused("The call could not be read, so it was not run.");
    auto call = json::parse(request.body());
    const json::Value* name = call && call->is_object() ? call->find("tool_name") : nullptr;
    if (name && name->is_string()) {
      const json::Value* input = call->find("tool_input");
      try {
        auto judged = judge(name->as_string(), input ? *input : json::Value(json::Object{}));
        verdict = co_await std::move(judged);
      } catch (const boost::system::system_error& e) {
        // the run ended while the call waited: the CLI goes with it
        if (e.code() == asio::error::operation_aborted) throw;
        verdict = refused(fmt::format("The call could not be judged, so it was not run: {}", e.what()));
      } catch (const std::exception& e) {
        verdict = refused(fmt::format("The call could not be judged, so it was not run: {}", e.what()));
      }
      // the name is the CLI's text: cut before it is logged
      lg().info("Claude CLI tool call {}: {}", text::cut_outside_text(name->as_string(), 200),
                verdict.kind == ToolVerdict::Kind::refused ? "refused" : "let run");
    }
    response.result(http::status::ok);
    response.body() = hook_answer(verdict);
  }
  response.prepare_payload();
  stream.expires_after(kReadLimit);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Ends only when the hook can take no more calls: the run is then stopped,
// since a CLI that cannot reach its hook would run its calls unjudged.
asio::awaitable<void> accept_calls(tcp::acceptor& acceptor, const std::string& path, const ToolJudge& judge) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      lg().error("The Claude CLI's tool hook takes no more calls ({}): the run is stopped", ec.message());
      co_return;
    }
    auto one = answer_one(std::move(socket), path, judge);
    co_await std::move(one);
  }
}

// The run's own failure is kept for its caller: the race below ends at the
// first branch that succeeds, and a run that failed must end it too.
asio::awaitable<void> kept_failure(asio::awaitable<void> run, std::exception_ptr& failure) {
  try {
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

asio::awaitable<void> ToolHook::serve_while(asio::awaitable<void> body, ToolJudge judge) {
  using namespace asio::experimental::awaitable_operators;
  if (!judge) judge = read_only_verdict;
  // whichever ends first ends the other: the hook never outlives the run,
  // and a call still waiting for its verdict goes with the CLI; both on one
  // strand, so that the judge never runs beside the run's own steps
  auto both = [](asio::awaitable<void> run, asio::awaitable<void> calls) -> asio::awaitable<void> {
    co_await (std::move(run) || std::move(calls));
  };
  std::exception_ptr failure;
  bool ran = false;
  auto marked = [](asio::awaitable<void> run, bool& done) -> asio::awaitable<void> {
    co_await std::move(run);
    done = true;
  };
  auto joined = ed::on_own_strand(both(kept_failure(marked(std::move(body), ran), failure),
                                       accept_calls(listener_->acceptor, listener_->path, judge)));
  co_await std::move(joined);
  if (failure) std::rethrow_exception(failure);
  if (!ran) throw ExecutorError("The Claude CLI run was stopped: its tool hook could take no more calls");
}

namespace {
asio::awaitable<void> captured_into(ed::Captured& out, process::Command command, std::chrono::seconds limit,
                                    runtime::CancellationToken cancel) {
  auto op = ed::run_captured(std::move(command), limit, std::move(cancel), "Claude CLI");
  out = co_await std::move(op);
}
}  // namespace

asio::awaitable<ed::Captured> ToolHook::run_captured(process::Command command, std::chrono::seconds limit,
                                                     runtime::CancellationToken cancel, ToolJudge judge) {
  ed::Captured out;
  auto op = captured_into(out, std::move(command), limit, std::move(cancel));
  auto served = serve_while(std::move(op), std::move(judge));
  co_await std::move(served);
  co_return out;
}

std::string hook_answer(const ToolVerdict& verdict) {
  json::Object out;
  if (verdict.kind != ToolVerdict::Kind::no_objection) {
    json::Object specific;
    specific.push_back({"hookEventName", json::Value("PreToolUse")});
    const bool runs = verdict.kind == ToolVerdict::Kind::approved;
    specific.push_back({"permissionDecision", json::Value(runs ? "allow" : "deny")});
    specific.push_back(
        {"permissionDecisionReason", json::Value(runs ? std::string("approved by the user") : verdict.reason)});
    out.push_back({"hookSpecificOutput", json::Value(std::move(specific))});
  }
  return json::to_string(json::Value(std::move(out)));
}

}  // namespace detail
}  // namespace corvanta::agent::executors::claude
