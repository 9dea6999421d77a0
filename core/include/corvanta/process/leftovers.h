#pragma once
// Process groups that outlive a killed daemon. Every child dies with the
// daemon (a parent-death signal), but what a child started in its process
// group does not (a model tool's MCP servers). So the daemon keeps the list
// of its children's groups in a file, and its next start ends the groups a
// killed run left:
//
//   auto ended = process::end_leftover_groups(file);  // before the first child
//   process::record_groups_in(file);

#include <chrono>
#include <filesystem>
#include <vector>

namespace corvanta::process {

// From now on, every child's process group is written to `file` as the
// child starts and taken out when the Child (or run()) is done with it;
// the file is replaced atomically each time (owner-only), and removed when
// no group is left. A write that fails is skipped: the record is a
// safeguard, never a reason for a child not to start. An empty path stops
// the recording.
void record_groups_in(const std::filesystem::path& file);

// Ends (SIGKILL) the process groups that `file` names, unless the process
// that wrote it still runs (a live daemon's children are its own) or the
// machine was restarted since. A group is ended only while it is still the
// one recorded: its leader, when still there, has the recorded start time,
// and no member started before the leader did (a group number taken again
// by unrelated processes is left alone). Waits up to `wait` for the ended
// processes to go, then removes the file. A missing or unreadable file ends
// nothing. Returns the groups it ended.
std::vector<int> end_leftover_groups(const std::filesystem::path& file,
                                     std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace corvanta::process
