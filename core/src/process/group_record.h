#pragma once
// Inside the process runner: what the child set-up and the record of child
// process groups share with child.cpp.

#include <cstddef>

namespace corvanta::process::detail {

// Closes every descriptor numbered `first` or above except the n in
// `keep`. Async-signal-safe: runs in the child between fork and exec. Uses
// close_range, and close_descriptors_by_walk where the kernel refuses it.
void close_descriptors_from(int first, const int* keep, std::size_t n) noexcept;
// The same through /proc/self/fd, or every number up to the descriptor
// limit when /proc is not there.
void close_descriptors_by_walk(int first, const int* keep, std::size_t n) noexcept;

// Adds a child's process group to the record file (record_groups_in), and
// removes it once the child is done with. No-ops while nothing is recorded;
// a record that cannot be written is skipped, never an error of the child.
void record_group(int pgid) noexcept;
void forget_group(int pgid) noexcept;

}  // namespace corvanta::process::detail
