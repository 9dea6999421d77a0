#include "corvanta/process/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/process/pty.h"
#include "process/group_record.h"

namespace corvanta::process {

namespace fs = std::filesystem;

namespace {

// What /proc/<pid>/stat says of one process.
struct ProcStat {
  char state = '?';
  int pgrp = 0;
  int session = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> read_stat(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // the name in parentheses may hold spaces and parentheses of its own
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat s;
  std::string skip;
  int ppid = 0;
  rest >> s.state >> ppid >> s.pgrp >> s.session;
  // fields 7 to 21, then the start time (field 22)
  for (int i = 7; i <= 21; ++i) rest >> skip;
  rest >> s.start;
  if (!rest) return std::nullopt;
  return s;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The record file:
//   owner <pid> <start> <boot id>
//   group <pgid> <leader's start>
struct Record {
  int owner = 0;
  unsigned long long owner_start = 0;
  std::string boot;
  std::map<int, unsigned long long> groups;
};

template <class T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Record> parse(const std::string& text) {
  Record r;
  bool has_owner = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b, c;
    words >> kind >> a >> b >> c;
    if (kind == "owner") {
      if (!number(a, r.owner) || !number(b, r.owner_start) || c.empty()) return std::nullopt;
      r.boot = c;
      has_owner = true;
    } else if (kind == "group") {
      int pgid = 0;
      unsigned long long start = 0;
      if (!number(a, pgid) || !number(b, start) || pgid <= 1) return std::nullopt;
      r.groups[pgid] = start;
    } else if (!kind.empty()) {
      return std::nullopt;
    }
  }
  if (!has_owner) return std::nullopt;
  return r;
}

// Calls `each(pid, stat)` for every live process (zombies left out).
template <class Each>
void for_each_live_process(Each&& each) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    int pid = 0;
    if (!number(it->path().filename().native(), pid)) continue;
    const auto s = read_stat(pid);
    if (s && s->state != 'Z' && s->state != 'X') each(pid, *s);
  }
}

// The live processes of the given groups, by group.
std::map<int, std::vector<std::pair<int, ProcStat>>> members_of(const std::map<int, unsigned long long>& groups) {
  std::map<int, std::vector<std::pair<int, ProcStat>>> out;
  for_each_live_process([&](int pid, const ProcStat& s) {
    if (groups.contains(s.pgrp)) out[s.pgrp].emplace_back(pid, s);
  });
  return out;
}

struct Recorder {
  std::mutex mutex;
  std::optional<fs::path> file;
  std::string owner_line;
  std::map<int, unsigned long long> groups;

  // under the mutex
  void save() noexcept {
    try {
      if (groups.empty()) {
        std::error_code ec;
        fs::remove(*file, ec);
        return;
      }
      std::string text = owner_line;
      for (const auto& [pgid, start] : groups) text += fmt::format("group {} {}\n", pgid, start);
      // rewritten at every child's start and end; it serves only the next
      // start on this boot, so a sync to disk would buy nothing
      files::write_atomic(*file, text, 0600, files::Durability::process);
    } catch (const std::exception&) {
      // the next change tries again
    }
  }
};

Recorder& recorder() {
  // never destroyed: children may end while the process exits
  static Recorder* r = new Recorder;
  return *r;
}

}  // namespace

void record_groups_in(const fs::path& file) {
  Recorder& r = recorder();
  const auto self = read_stat(::getpid());
  std::lock_guard lock(r.mutex);
  if (file.empty()) {
    r.file.reset();
    return;
  }
  r.file = file;
  r.owner_line = fmt::format("owner {} {} {}\n", ::getpid(), self ? self->start : 0, boot_id());
  if (!r.groups.empty()) r.save();
}

std::vector<int> end_leftover_groups(const fs::path& file, std::chrono::milliseconds wait) {
  // a write cut short by the kill left its temporary file
  files::remove_stale_temporaries(file);
  std::optional<Record> record;
  try {
    record = parse(files::read_regular(file));
  } catch (const std::exception&) {
    return {};
  }
  std::error_code ec;
  if (!record) {
    fs::remove(file, ec);
    return {};
  }
  if (const auto owner = read_stat(record->owner); owner && owner->start == record->owner_start) {
    return {};  // that daemon still runs
  }
  std::vector<int> ended;
  if (record->boot == boot_id()) {
    const int own_group = ::getpgrp();
    for (const auto& [pgid, members] : members_of(record->groups)) {
      const unsigned long long leader_start = record->groups.at(pgid);
      bool same_group = pgid != own_group;
      for (const auto& [pid, s] : members) {
        if (s.start < leader_start || (pid == pgid && s.start != leader_start)) same_group = false;
      }
      if (!same_group || ::kill(-pgid, SIGKILL) != 0) continue;
      ended.push_back(pgid);
    }
  }
  // SIGKILL takes effect a little later; the ports and files they held are
  // free only once they are gone
  const auto until = std::chrono::steady_clock::now() + wait;
  std::map<int, unsigned long long> waited;
  for (int pgid : ended) waited[pgid] = record->groups.at(pgid);
  while (!waited.empty() && !members_of(waited).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(file, ec);
  return ended;
}

std::vector<int> session_groups(int sid) {
  std::set<int> groups;
  for_each_live_process([&](int, const ProcStat& s) {
    if (s.session == sid) groups.insert(s.pgrp);
  });
  return {groups.begin(), groups.end()};
}

namespace detail {

void record_group(int pgid) noexcept {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (!r.file) return;
  try {
    const auto s = read_stat(pgid);
    r.groups[pgid] = s ? s->start : 0;
  } catch (const std::exception&) {
    return;
  }
  r.save();
}

void forget_group(int pgid) noexcept {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (!r.file || r.groups.erase(pgid) == 0) return;
  r.save();
}

}  // namespace detail
}  // namespace corvanta::process
