#pragma once
// Which tool calls wait for the user's approval (approvals.h waits): the
// policy alone, for those that choose it without waiting on anything.

#include <cstdint>

namespace corvanta::agent {

// Which tool calls wait for the user's approval before they run.
enum class ApprovalPolicy : std::uint8_t {
  none,     // every call runs at once
  acting,   // calls that run code, write files, undo work or hand work to an agent ask first
  changes,  // every call that is not read-only asks first
};

}  // namespace corvanta::agent
