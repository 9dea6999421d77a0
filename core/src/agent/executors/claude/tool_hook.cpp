#include "agent/executors/claude/tool_hook.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <deque>
#include <memory>
#include <vector>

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
// peer that connects and says nothing holds its own connection no longer
// than this (the others are read beside it).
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

// What the connections being read share with the one coroutine that judges
// their calls: the calls read whole, in the order they came in, and its
// wake-up. Each connection is read on its own, so that a local peer that
// connects and says nothing holds only its own connection, never the
// CLI's call; the calls are judged one at a time, as the CLI makes them.
// A connection still being read when the run ends keeps this alive and
// finds it closed; the judge is the run's alone.
struct Calls {
  explicit Calls(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  struct Call {
    std::shared_ptr<beast::tcp_stream> stream;
    http::request<http::string_body> request;
  };
  std::deque<Call> waiting;
  asio::steady_timer wake;
  // the connections not yet answered, closed when the run ends
  std::vector<std::weak_ptr<beast::tcp_stream>> open;
  bool closed = false;
};

// Writes the answer and closes the connection. The answer says
// "Connection: close": the next call comes on a connection of its own.
asio::awaitable<void> answer_with(beast::tcp_stream& stream, http::status status, std::string body) {
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  response.set(http::field::content_type, "application/json");
  response.result(status);
  response.body() = std::move(body);
  response.prepare_payload();
  boost::system::error_code ec;
  stream.expires_after(kReadLimit);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// One connection, read within kReadLimit: a call to the run's path joins
// the calls waiting for their verdict; a request for another path is
// answered from its head, its body never read.
asio::awaitable<void> read_call(std::shared_ptr<beast::tcp_stream> stream, std::string path,
                                std::shared_ptr<Calls> calls) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  stream->expires_after(kReadLimit);
  co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || calls->closed) co_return;
  // the path is the run's secret: compared in constant time
  if (parser.get().method() != http::verb::post || !crypto::constant_time_equal(parser.get().target(), path)) {
    co_await answer_with(*stream, http::status::not_found, "{}");
    co_return;
  }
  co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || calls->closed) co_return;
  stream->expires_never();
  calls->waiting.push_back({std::move(stream), parser.release()});
  calls->wake.cancel_one();
}

// Takes each connection as it comes and reads it beside the others. Ends
// only when the hook can take no more calls: the run is then stopped, since
// a CLI that cannot reach its hook would run its calls unjudged.
asio::awaitable<void> accept_calls(tcp::acceptor& acceptor, std::string path, std::shared_ptr<Calls> calls) {
  const auto strand = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    // the connection's socket and its deadline's timer on this strand too
    tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      lg().error("The Claude CLI's tool hook takes no more calls ({}): the run is stopped", ec.message());
      co_return;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::erase_if(calls->open, [](const auto& w) { return w.expired(); });
    calls->open.push_back(stream);
    asio::co_spawn(strand, read_call(std::move(stream), path, calls), asio::detached);
  }
}

// Judges the calls read, one at a time and in order, and answers each.
// Ends only with the run.
asio::awaitable<void> judge_calls(std::shared_ptr<Calls> calls, const ToolJudge& judge) {
  for (;;) {
    while (calls->waiting.empty()) {
      boost::system::error_code ec;
      co_await calls->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // a call read wakes it as the run's end does: only the end is the run's
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    Calls::Call call = std::move(calls->waiting.front());
    calls->waiting.pop_front();
    ToolVerdict verdict = refused("The call could not be read, so it was not run.");
    auto parsed = json::parse(call.request.body());
    const json::Value* name = parsed && parsed->is_object() ? parsed->find("tool_name") : nullptr;
    if (name && name->is_string()) {
      const json::Value* input = parsed->find("tool_input");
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
    co_await answer_with(*call.stream, http::status::ok, hook_answer(verdict));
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
  // and a call still waiting for its verdict goes with the CLI; all on one
  // strand, so that the judge never runs beside the run's own steps, and
  // the connections still being read are closed with it
  auto calls = std::make_shared<Calls>(listener_->acceptor.get_executor());
  auto both = [](asio::awaitable<void> run, asio::awaitable<void> accepted, asio::awaitable<void> judged,
                 std::shared_ptr<Calls> calls) -> asio::awaitable<void> {
    const auto end = [&calls] {
      calls->closed = true;
      for (const auto& open : calls->open)
        if (auto stream = open.lock()) stream->close();
      calls->waiting.clear();
    };
    try {
      co_await (std::move(run) || (std::move(accepted) || std::move(judged)));
    } catch (...) {
      end();
      throw;
    }
    end();
  };
  std::exception_ptr failure;
  bool ran = false;
  auto marked = [](asio::awaitable<void> run, bool& done) -> asio::awaitable<void> {
    co_await std::move(run);
    done = true;
  };
  auto joined = ed::on_own_strand(both(kept_failure(marked(std::move(body), ran), failure),
                                       accept_calls(listener_->acceptor, listener_->path, calls),
                                       judge_calls(calls, judge), calls));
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
