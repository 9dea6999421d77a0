#include "sidekick/tools/children.h"

#include <boost/asio/io_context.hpp>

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
  auto job = [command = std::move(command), max_lines, stop]() {
    std::vector<std::string> lines;
    asio::io_context io;
    bool ended = false;
    {
      std::optional<process::Child> child;
      child.emplace(io.get_executor(), command, [&](process::Line line) {
        if (line.stream != process::Stream::out || lines.size() >= max_lines) return;
        lines.push_back(text::utf8_lossy(line.text));
        if (lines.size() == max_lines) child->kill();
      });
      if (max_lines == 0) child->kill();
      child->on_exit([&ended](const process::Result&) { ended = true; });
      std::stop_callback kill_on_stop(stop, [&child] { child->kill(); });
      while (!ended && io.run_one() > 0) {
      }
    }
    return lines;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace corvanta::sidekick::tools::children
