/*
 * Walks a folder tree beneath a root, depth first and in name order, and uses that walk to clear
 * temporary files left by cut writes. `walk_beneath` keeps its own stack of frames, calls the
 * visitor for an entry before going into it, and reports entering and leaving folders through
 * hooks. `remove_stale_temporaries_beneath` does its work in the entering hook and uses the
 * visitor just to keep out of some folders.
 */
#include "corvanta/files/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include "files/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace corvanta::files {

namespace {

std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append(1, '/').append(name);
  return out;
}

// One folder on the way down: its listing and how far it was handed out.
struct Frame {
  std::string relative;
  std::size_t depth = 0;  // of its entries
  std::vector<BeneathEntry> entries;
  // Index of the entry to hand out next; the folder is finished when it equals the number of
  // entries.
  std::size_t next = 0;
};

}  // namespace

// A failure to list the start folder reaches the caller as an exception, while a failure further
// down merely leaves that folder out. On an early return the `left` hook is not called for folders
// still open.
WalkEnd walk_beneath(const ProjectRoot& root, std::string_view start, const WalkOptions& options,
                     const std::function<WalkStep(const WalkItem&)>& visit, const WalkHooks& hooks) {
  const WalkLimits& limits = options.limits;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  std::set<std::pair<dev_t, ino_t>> entered;
  const auto first_time = [&](const std::string& rel) {
    if (!options.follow_inside_links) return true;
    try {
      const std::optional<struct stat> st = root.status(rel);
      // Identities stay in the set for the whole walk, so with links followed a folder is entered
      // once, whichever path comes first.
      return st && entered.emplace(st->st_dev, st->st_ino).second;
    } catch (const std::system_error&) {
      return false;
    }
  };
  const auto listing = [&](const std::string& rel) {
    std::vector<BeneathEntry> entries = root.list(rel, limits.max_entries);
    std::sort(entries.begin(), entries.end(),
              [](const BeneathEntry& a, const BeneathEntry& b) { return a.name < b.name; });
    return entries;
  };

  std::vector<Frame> path;
  const std::string first(start == "." ? std::string_view() : start);
  // Called for its effect: it records the start, so that a link back to it is not entered.
  first_time(first);
  path.push_back(Frame{first, 0, listing(first), 0});
  if (hooks.entered) hooks.entered(path.back().relative, path.back().entries);
  std::size_t handed = 0;
  WalkEnd end = WalkEnd::done;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == frame.entries.size()) {
      if (hooks.left) hooks.left(frame.relative);
      path.pop_back();
      continue;
    }
    // Tested when a further entry is waiting, so a tree of exactly `max_entries` entries still
    // ends as done.
    if (handed >= limits.max_entries) return WalkEnd::too_many;
    // the clock is read once in a while: a walk hands out many small entries
    if (handed % 256 == 0 && std::chrono::steady_clock::now() > deadline) return WalkEnd::too_long;
    const BeneathEntry& entry = frame.entries[frame.next++];
    WalkItem item;
    item.relative = joined(frame.relative, entry.name);
    // A view into `item.relative`, so it is set after it and is valid for the visitor during the
    // call alone.
    item.name = std::string_view(item.relative).substr(item.relative.size() - entry.name.size());
    item.depth = frame.depth;
    item.is_directory = entry.is_directory;
    item.is_file = entry.is_file;
    item.is_link = entry.is_link;
    ++handed;
    const WalkStep step = visit(item);
    if (step == WalkStep::stop) return WalkEnd::stopped;
    if (step == WalkStep::skip || !item.is_directory) continue;
    if (item.is_link && !options.follow_inside_links) continue;
    // Too deep does not end the walk; the siblings are still visited. The test precedes
    // `first_time`, so a folder refused here can still be entered by a shorter way.
    if (frame.depth + 1 > limits.max_depth) {
      end = WalkEnd::too_deep;
      continue;
    }
    if (!first_time(item.relative)) continue;
    std::vector<BeneathEntry> entries;
    try {
      entries = listing(item.relative);
    } catch (const std::system_error&) {
      continue;  // gone, unreadable, or it leads out
    }
    // `frame` refers into `path` and must not be used after the push, which may reallocate.
    const std::size_t depth = frame.depth + 1;
    path.push_back(Frame{std::move(item.relative), depth, std::move(entries), 0});
    if (hooks.entered) hooks.entered(path.back().relative, path.back().entries);
  }
  return end;
}

std::vector<std::string> remove_stale_temporaries_beneath(const ProjectRoot& root, const WalkLimits& limits) {
  std::vector<std::string> removed;
  // The name test spares opening folders without a candidate; `remove_stale_temporaries_at`
  // decides what really goes.
  const auto sweep = [&](std::string_view folder, const std::vector<BeneathEntry>& entries) {
    bool any = false;
    for (const BeneathEntry& e : entries)
      any = any || (e.is_file && !e.is_link && e.name.find(".tmp-") != std::string::npos);
    if (!any) return;
    try {
      // the folder itself, opened beneath the root without links on its way
      const ProjectRoot dir = root.open_folder(folder);
      for (std::string& name : detail::remove_stale_temporaries_at(dir.fd(), {}))
        removed.push_back(folder.empty() ? std::move(name) : std::string(folder) + "/" + name);
    } catch (const std::system_error&) {
      // gone, or a link by now: nothing of it is touched
    }
  };
  WalkOptions options;
  options.limits = limits;
  WalkHooks hooks;
  hooks.entered = sweep;
  walk_beneath(
      root, "", options,
      [](const WalkItem& item) {
        // Skipping a folder keeps the hook, and so the sweep, from running in it.
        if (item.is_directory && (item.name == ".git" || item.name == "node_modules")) return WalkStep::skip;
        return WalkStep::go_on;
      },
      hooks);
  return removed;
}

}  // namespace corvanta::files
