#include "sidekick/tools/children.h"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "corvanta/process/child.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::sidekick::tools::children {

namespace asio = boost::asio;

asio::awaitable<process::Result> run(process::Command command, std::stop_token stop) {
  auto job = [command = std::move(command), stop]() { return process::run(command, stop); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<std::vector<std::string>> first_lines(process::Command command, std::size_t max_lines,
                                                      std::stop_token stop) {
  // The child's lines come on its own strand and its end is awaited here:
  // no pool thread is held for as long as the search runs.
  std::vector<std::string> lines;
  std::optional<process::Child> child;
  auto on_line = [&lines, &child, max_lines](process::Line line) {
    if (line.stream != process::Stream::out || lines.size() >= max_lines) return;
    lines.push_back(text::utf8_lossy(line.text));
    if (lines.size() == max_lines) child->kill();
  };
  child.emplace(co_await asio::this_coro::executor, command, process::LineHandler(std::move(on_line)));
  if (max_lines == 0) child->kill();
  std::stop_callback kill_on_stop(stop, [&child] { child->kill(); });
  auto ended = child->wait();
  co_await std::move(ended);
  co_return lines;
}

}  // namespace corvanta::sidekick::tools::children
