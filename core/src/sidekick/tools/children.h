#pragma once
// Child processes of the tools, run with the run's stop: a stop, or a time
// limit, kills the child's whole process group.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::sidekick::tools::children {

// process::run on the blocking pool. Throws process::Error when the child
// cannot start.
boost::asio::awaitable<process::Result> run(process::Command command, std::stop_token stop);

// The first `max_lines` lines of the child's standard output (decoded as
// UTF-8 with replacement); the child is killed once it has given them, so
// a search over a large tree stops early. Standard error is read and
// dropped. Throws process::Error when the child cannot start.
boost::asio::awaitable<std::vector<std::string>> first_lines(process::Command command, std::size_t max_lines,
                                                             std::stop_token stop);

}  // namespace corvanta::sidekick::tools::children
