#pragma once
// The step that runs once a call that changes files may run.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvanta::agent::harness {

// What runs once a call that changes files may run (approved by the user,
// or needing no approval) and right before it runs: the snapshot. The error
// it gives keeps the call from running and becomes the call's result.
using BeforeRun = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

}  // namespace corvanta::agent::harness
