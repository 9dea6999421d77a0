#pragma once
// How many processors this process may compute on.

#include <cstddef>

namespace corvanta::runtime {

// The logical processors this process may run on: those of its affinity
// mask, within its cgroup's CPU quota; at least 1. A program pinned to two
// cores of a large machine gets 2, not the machine's count.
std::size_t logical_processors();

}  // namespace corvanta::runtime
