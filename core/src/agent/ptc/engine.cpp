// The Lua side of scripted tool programs: the sandboxed state, its limits
// and the host functions. Lua raises errors with longjmp, which skips C++
// destructors: no C++ object with a destructor may live in a frame that a
// Lua call can jump out of. Host functions therefore do their work in a
// nested scope that catches every exception, leave their results in the
// run's own storage, and only then touch the Lua stack or raise.

#include <lua.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bounded_library.h"
#include "corvanta/agent/ptc/ptc.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/files/glob.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent::ptc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Instructions between two looks at the operation count and the stop token.
constexpr int kHookStep = 1000;

struct HostReturn {
  enum Kind { is_text, is_boolean, is_list } kind = is_text;
  std::string text;
  bool flag = false;
  std::vector<std::string> items;
};

// Everything one run owns outside the Lua state. The allocator gets it as
// its user data, which is how hooks and host functions find it.
struct Run {
  fs::path working_dir;
  fs::path canonical_dir;  // empty when the working folder cannot be resolved
  std::stop_token stop;

  std::string output;
  std::vector<ToolCallRecord> calls;
  std::uint32_t call_count = 0;

  // allocator
  std::size_t memory = 0;
  std::size_t string_overhead = 64;  // measured once the state exists
  bool probing = false;
  std::size_t probe_size = 0;
  std::string refusal;  // why the allocator refused last, for the report

  // hook
  std::uint64_t operations = 0;
  std::vector<int> tail_calls;  // per frame from the bottom: tail calls that replaced it
  bool tripped = false;         // a limit or a stop ended the run: every instruction fails
  std::string trip_message;

  // host-call scratch, outside any frame that Lua may jump over
  std::string error;
  HostReturn ret;
};

Run& run_of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<Run*>(ud);
}

void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  Run& r = *static_cast<Run*>(ud);
  const std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    r.memory -= old;
    return nullptr;
  }
  // A new block's osize is the kind of object it will hold: only here can a
  // string's length be seen before the string exists.
  if (ptr == nullptr && osize == LUA_TSTRING) {
    if (r.probing) {
      r.probe_size = nsize;
    } else if (nsize > r.string_overhead + kMaxStringBytes) {
      r.refusal = fmt::format("string of {} bytes is longer than the limit of {} bytes", nsize - r.string_overhead,
                              kMaxStringBytes);
      return nullptr;
    }
  }
  if (nsize > old && r.memory + (nsize - old) > kMaxMemoryBytes) {
    r.refusal = fmt::format("memory limit of {} bytes exceeded", kMaxMemoryBytes);
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr) {
    r.refusal = "out of memory";
    return nullptr;
  }
  r.memory = r.memory - old + nsize;
  return p;
}

// Raises `message` at the position of stack level `level` (0: the running
// function, 1: its caller).
[[noreturn]] void raise_at(lua_State* L, int level, const char* message) {
  luaL_where(L, level);
  lua_pushstring(L, message);
  lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Once a limit is hit or the run is stopped, every further instruction
// fails, so a script cannot catch the error with pcall and go on.
[[noreturn]] void trip(lua_State* L, const char* message, int level = 0) {
  Run& r = run_of(L);
  if (!r.tripped) {
    r.tripped = true;
    r.trip_message = message;
    lua_sethook(L, lua_gethook(L), lua_gethookmask(L), 1);
  }
  raise_at(L, level, r.trip_message.c_str());
}

// Frames on the stack; beyond `cap` only "more than cap" matters.
int frame_count(lua_State* L, int cap) {
  lua_Debug ar;
  if (lua_getstack(L, cap, &ar)) return cap + 1;
  int lo = 0, hi = cap;  // lo frames exist for sure; hi + 1 do not
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (lua_getstack(L, mid - 1, &ar))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

void hook(lua_State* L, lua_Debug* ar) {
  Run& r = run_of(L);
  if (r.tripped) raise_at(L, 0, r.trip_message.c_str());
  if (ar->event == LUA_HOOKCOUNT) {
    r.operations += kHookStep;
    if (r.stop.stop_requested()) trip(L, "script stopped");
    if (r.operations > kMaxOperations) trip(L, "operation limit of 10000000 exceeded");
    return;
  }
  // The frames below the main chunk, plus every tail call that replaced a
  // frame still on the stack: a tail call does not deepen the stack, but
  // endless tail recursion must end as plain recursion does.
  const int cap = kMaxCallDepth + 8;
  const int frames = frame_count(L, cap);
  if (frames > cap) raise_at(L, 1, "call depth limit of 32 exceeded");
  const auto index = static_cast<std::size_t>(frames - 1);
  if (ar->event == LUA_HOOKTAILCALL) {
    r.tail_calls.resize(index + 1, 0);
    ++r.tail_calls[index];
  } else {
    // frames above `index` that had tail calls have since returned
    r.tail_calls.resize(index);
    r.tail_calls.push_back(0);
  }
  int depth = frames - 1;
  for (std::size_t i = 0; i < r.tail_calls.size(); ++i) depth += r.tail_calls[i];
  if (depth > kMaxCallDepth) raise_at(L, 1, "call depth limit of 32 exceeded");
}

}  // namespace

// The bounded library functions call this while they work: the count hook
// does not run inside a C function, so this is where they see a stop.
void check_library_work(lua_State* L) {
  Run& r = run_of(L);
  if (r.tripped) raise_at(L, 1, r.trip_message.c_str());
  if (r.stop.stop_requested()) trip(L, "script stopped", 1);
}

namespace {

// ---- paths -------------------------------------------------------------

std::string join_text(const fs::path& dir, std::string_view path) {
  std::string out = dir.string();
  if (!out.empty() && out.back() != '/') out += '/';
  out += path;
  return out;
}

bool inside(const fs::path& p, const fs::path& root) {
  auto c = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/"
    if (c == p.end() || *r != *c) return false;
  }
  return true;
}

[[noreturn]] void outside(std::string_view function, std::string_view path) {
  throw std::runtime_error(fmt::format("{}({}): path is outside the working directory", function, path));
}

fs::path resolve_in(const Run& r, std::string_view path, std::string_view function) {
  const fs::path joined =
      !path.empty() && path.front() == '/' ? fs::path(path) : fs::path(join_text(r.working_dir, path));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) resolved = joined.lexically_normal();
  if (r.canonical_dir.empty() || !inside(resolved, r.canonical_dir)) outside(function, path);
  return resolved;
}

std::string system_text(const std::system_error& e) {
  if (e.code() == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
  if (e.code() == files::ReadError::too_large) {
    return fmt::format("file is larger than the string limit of {} bytes", kMaxStringBytes);
  }
  return e.code().message();
}

// The working folder, opened: every file of a script is opened beneath it
// at the moment of use, so a link swapped in since resolve_in() checked the
// path leads nowhere outside, and the daemon's own files are refused.
files::ProjectRoot working_root(const Run& r) { return files::ProjectRoot(r.working_dir); }

// `resolved` (a path resolve_in() gave) beneath the working folder.
std::string beneath(const files::ProjectRoot& root, const fs::path& resolved) {
  std::optional<std::string> rel = root.relative(resolved.string());
  if (!rel) throw std::system_error(files::make_error_code(files::BeneathProblem::outside), resolved.string());
  return *rel;
}

std::string read_text(const Run& r, const fs::path& path) {
  const files::ProjectRoot root = working_root(r);
  std::string text = root.read(beneath(root, path), kMaxStringBytes);
  if (!text::is_valid_utf8(text)) throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

// An existing file keeps its permissions (an executable script stays one).
void write_text(const Run& r, const fs::path& path, std::string_view content) {
  const files::ProjectRoot root = working_root(r);
  const std::string rel = beneath(root, path);
  const auto slash = rel.rfind('/');
  if (slash != std::string::npos) root.create_folders(rel.substr(0, slash));
  root.write(rel, content);
}

// ---- counting ----------------------------------------------------------

void check_cap(const Run& r) {
  // before the operation: a call over the cap must not write or run anything
  if (r.call_count >= kMaxToolCalls) {
    throw std::runtime_error(fmt::format("Max tool calls exceeded ({})", kMaxToolCalls));
  }
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void count_call(Run& r, std::string name, json::Object args, json::Object result, Clock::time_point start) {
  ++r.call_count;
  r.calls.push_back({std::move(name), json::Value(std::move(args)), json::Value(std::move(result)), ms_since(start)});
}

json::Member member(std::string name, json::Value v) {
  json::Member m;
  m.name = std::move(name);
  m.value = std::move(v);
  return m;
}

// ---- host functions ----------------------------------------------------

using Args = std::array<std::string_view, 3>;

void host_read_file(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const fs::path p = resolve_in(r, a[0], "read_file");
  std::string content;
  try {
    content = read_text(r, p);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("read_file({}): {}", a[0], system_text(e)));
  }
  const auto length = content.size();
  r.ret.text = std::move(content);
  count_call(r, "read_file", {member("path", a[0])}, {member("length", length)}, start);
}

void host_write_file(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const fs::path p = resolve_in(r, a[0], "write_file");
  try {
    write_text(r, p, a[1]);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("write_file({}): {}", a[0], system_text(e)));
  }
  r.ret.text = fmt::format("Wrote {} bytes to {}", a[1].size(), a[0]);
  count_call(r, "write_file", {member("path", a[0])}, {member("written", a[1].size())}, start);
}

void host_edit_file(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const fs::path p = resolve_in(r, a[0], "edit_file");
  std::string content;
  try {
    content = read_text(r, p);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("edit_file read({}): {}", a[0], system_text(e)));
  }
  const auto at = content.find(a[1]);
  if (at == std::string::npos)
    throw std::runtime_error(fmt::format("edit_file({}): old_string not found in file", a[0]));
  content.replace(at, a[1].size(), a[2]);
  try {
    write_text(r, p, content);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("edit_file write({}): {}", a[0], system_text(e)));
  }
  r.ret.text = fmt::format("Edited {}", a[0]);
  count_call(r, "edit_file", {member("path", a[0])}, {member("replaced", true)}, start);
}

bool searchable_extension(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {
      "c",   "h",   "rs",  "ts",  "js",  "py",  "md",   "sh",   "go",   "rb",   "kt",   "tsx",  "jsx",
      "yml", "css", "txt", "sql", "cpp", "hpp", "toml", "json", "yaml", "html", "java", "swift"};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = name.substr(dot + 1);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool skipped_folder(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git",   "dist",        "build",       ".next",
                                                  "target", "__pycache__", "node_modules"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// Boyer-Moore: a search in linear time, whatever the pattern and the line
// (a plain find compares a long pattern again at every position).
struct LineSearcher {
  explicit LineSearcher(std::string_view text) : empty(text.empty()), searcher(text.begin(), text.end()) {}
  bool found_in(std::string_view line) const {
    return empty || std::search(line.begin(), line.end(), searcher) != line.end();
  }
  bool empty;
  std::boyer_moore_searcher<std::string_view::const_iterator> searcher;
};

void grep_file(const files::ProjectRoot& root, const std::string& rel, const LineSearcher& pattern,
               std::vector<std::string>& lines) {
  std::string content;
  try {
    content = root.read(rel, files::max_file_bytes());
  } catch (const std::exception&) {
    return;  // unreadable files yield nothing
  }
  if (!text::is_valid_utf8(content)) return;
  const fs::path file = root.real_path() / rel;
  const std::string shown = text::utf8_lossy(file.string());
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (!line.empty() && line.back() == '\r' && end < content.size()) line.remove_suffix(1);
    ++number;
    if (pattern.found_in(line)) lines.push_back(fmt::format("{}:{}: {}", shown, number, line));
    start = end + 1;
  }
}

// Searches below the folder `start` beneath the root, ten levels at most;
// links are neither entered nor searched, so nothing outside is read.
void grep_dir(const Run& r, const files::ProjectRoot& root, const std::string& start, const LineSearcher& pattern,
              std::vector<std::string>& lines) {
  files::WalkOptions options;
  options.limits.max_depth = 10;
  try {
    files::walk_beneath(root, start, options, [&](const files::WalkItem& item) {
      if (lines.size() > 500 || r.stop.stop_requested()) return files::WalkStep::stop;
      if (item.is_link) return files::WalkStep::skip;
      if (item.is_directory) return skipped_folder(item.name) ? files::WalkStep::skip : files::WalkStep::go_on;
      if (item.is_file && searchable_extension(item.name)) grep_file(root, item.relative, pattern, lines);
      return files::WalkStep::go_on;
    });
  } catch (const std::system_error&) {
    // the folder cannot be listed: nothing found
  }
}

void host_grep(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const fs::path p = resolve_in(r, a[1], "grep");
  std::vector<std::string> lines;
  const LineSearcher searcher(a[0]);
  try {
    const files::ProjectRoot root = working_root(r);
    const std::string rel = beneath(root, p);
    const std::optional<struct stat> st = root.status(rel);
    if (st && S_ISREG(st->st_mode)) {
      grep_file(root, rel, searcher, lines);
    } else if (st && S_ISDIR(st->st_mode)) {
      grep_dir(r, root, rel, searcher, lines);
    }
  } catch (const std::system_error&) {
    // a path that leads out, or the folder is gone: nothing found
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  r.ret.text = std::move(joined);
  count_call(r, "grep", {member("path", a[1]), member("pattern", a[0])}, {member("match_count", lines.size())}, start);
}

bool has_wildcard(std::string_view component) { return component.find_first_of("*?[\\") != std::string_view::npos; }

void host_glob_files(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const std::string_view pattern = a[0];
  const std::string joined =
      !pattern.empty() && pattern.front() == '/' ? std::string(pattern) : join_text(r.working_dir, pattern);
  // The components up to the first wildcard name a real folder: resolve it
  // and keep it inside; the rest is matched below it.
  std::string prefix;
  std::string rest;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part(joined.data() + pos, end - pos);
    if (has_wildcard(part)) {
      rest = joined.substr(pos);
      break;
    }
    prefix.append(joined, pos, std::min(end + 1, joined.size()) - pos);
    pos = end + 1;
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(prefix.empty() ? fs::path("/") : fs::path(prefix), ec);
  if (ec) base = fs::path(prefix).lexically_normal();
  if (r.canonical_dir.empty() || !inside(base, r.canonical_dir)) outside("glob", pattern);
  std::string relative = base.lexically_relative(r.canonical_dir).generic_string();
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (relative == ".") relative.clear();
  if (!relative.empty() && !rest.empty()) relative += '/';
  relative += rest;
  if (rest.empty() && !pattern.empty() && pattern.back() == '/' && !relative.empty()) relative += '/';

  std::vector<files::GlobMatch> matches;
  try {
    matches = files::glob(r.working_dir, files::GlobPattern(relative), {.max_results = kMaxGlobMatches});
  } catch (const files::GlobError& e) {
    throw std::runtime_error(fmt::format("glob({}): {}", pattern, e.what()));
  }
  r.ret.kind = HostReturn::is_list;
  for (const auto& m : matches) r.ret.items.push_back(text::utf8_lossy(m.path.string()));
  count_call(r, "glob", {member("pattern", pattern)}, {member("count", matches.size())}, start);
}

void host_list_dir(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  const fs::path p = resolve_in(r, a[0], "list_dir");
  std::vector<files::BeneathEntry> entries;
  try {
    const files::ProjectRoot root = working_root(r);
    entries = root.list(beneath(root, p), kMaxArrayEntries + 1);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("list_dir({}): {}", a[0], e.code().message()));
  }
  if (entries.size() > kMaxArrayEntries)
    throw std::runtime_error(fmt::format("list_dir({}): more than {} entries", a[0], kMaxArrayEntries));
  r.ret.kind = HostReturn::is_list;
  for (const files::BeneathEntry& e : entries) r.ret.items.push_back(text::utf8_lossy(e.name));
  count_call(r, "list_dir", {member("path", a[0])}, {member("count", r.ret.items.size())}, start);
}

void host_bash(Run& r, const Args& a) {
  check_cap(r);
  const auto start = Clock::now();
  process::Command cmd{"sh", {"-c", std::string(a[0])}};
  cmd.cwd = r.working_dir;
  cmd.capture_limit = kMaxStringBytes;
  process::Result res;
  try {
    res = process::run(cmd, r.stop);
  } catch (const process::Error& e) {
    throw std::runtime_error(fmt::format("bash({}): {}", a[0], e.what()));
  }
  if (r.stop.stop_requested()) throw std::runtime_error(fmt::format("bash({}): stopped", a[0]));
  std::string out = text::utf8_lossy(res.out);
  if (!res.err.empty()) out += "\n" + text::utf8_lossy(res.err);
  r.ret.text = std::move(out);
  json::Value exit_code = res.status.signal != 0 ? json::Value() : json::Value(res.status.code);
  count_call(r, "bash", {member("command", a[0])}, {member("exit_code", std::move(exit_code))}, start);
}

void host_file_exists(Run& r, const Args& a) {
  r.ret.kind = HostReturn::is_boolean;
  try {
    const fs::path p = resolve_in(r, a[0], "file_exists");
    struct stat st {};
    r.ret.flag = ::stat(p.c_str(), &st) == 0;
  } catch (const std::exception&) {
    r.ret.flag = false;  // outside the working folder: nothing to see
  }
}

void host_path_join(Run& r, const Args& a) {
  if (!a[1].empty() && a[1].front() == '/') {
    r.ret.text = text::utf8_lossy(a[1]);
  } else {
    std::string out(a[0]);
    if (!out.empty() && out.back() != '/') out += '/';
    out += a[1];
    r.ret.text = text::utf8_lossy(out);
  }
}

struct HostFunction {
  // the function's row in the tool table: a host function without one does
  // not build, and execute_script is judged by every row of the script's road
  tool_table::On<tool_table::road::script> name;
  int arity;
  std::array<const char*, 3> params;
  void (*fn)(Run&, const Args&);
};

constexpr HostFunction kHostFunctions[] = {
    {"read_file", 1, {"path"}, host_read_file},
    {"write_file", 2, {"path", "content"}, host_write_file},
    {"edit_file", 3, {"path", "old", "new"}, host_edit_file},
    {"grep", 2, {"pattern", "path"}, host_grep},
    {"glob_files", 1, {"pattern"}, host_glob_files},
    {"list_dir", 1, {"path"}, host_list_dir},
    {"bash", 1, {"command"}, host_bash},
    {"file_exists", 1, {"path"}, host_file_exists},
    {"path_join", 2, {"a", "b"}, host_path_join},
};

// Writes the refusal of a call with the wrong arguments into r.error.
bool check_arguments(lua_State* L, const HostFunction& f, Run& r, Args& args) {
  const int given = lua_gettop(L);
  bool ok = given == f.arity;
  for (int i = 1; ok && i <= given; ++i) ok = lua_type(L, i) == LUA_TSTRING;
  if (ok) {
    for (int i = 0; i < f.arity; ++i) {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, i + 1, &n);
      args[static_cast<std::size_t>(i)] = std::string_view(s, n);
    }
    return true;
  }
  try {
    std::string wanted;
    for (int i = 0; i < f.arity; ++i)
      wanted += fmt::format("{}{}: string", i == 0 ? "" : ", ", f.params[static_cast<std::size_t>(i)]);
    std::string got;
    for (int i = 1; i <= given; ++i) got += fmt::format("{}{}", i == 1 ? "" : ", ", lua_typename(L, lua_type(L, i)));
    r.error = fmt::format("{}({}) called with ({})", f.name.text, wanted, got);
  } catch (...) {
    r.error = "bad arguments";
  }
  return false;
}

int host_entry(lua_State* L) {
  Run& r = run_of(L);
  const auto& f = kHostFunctions[lua_tointeger(L, lua_upvalueindex(1))];
  bool failed = false;
  {
    Args args{};
    r.ret.kind = HostReturn::is_text;
    r.ret.text.clear();
    r.ret.items.clear();
    if (!check_arguments(L, f, r, args)) {
      failed = true;
    } else {
      try {
        f.fn(r, args);
        if (r.ret.text.size() > kMaxStringBytes) {
          throw std::runtime_error(fmt::format("{}: result of {} bytes is longer than the string limit of {} bytes",
                                               f.name.text, r.ret.text.size(), kMaxStringBytes));
        }
      } catch (const std::exception& e) {
        r.error = e.what();
        failed = true;
      } catch (...) {
        r.error = fmt::format("{}: failed", f.name.text);
        failed = true;
      }
    }
  }
  if (failed) raise_at(L, 1, r.error.c_str());
  switch (r.ret.kind) {
    case HostReturn::is_boolean: lua_pushboolean(L, r.ret.flag); break;
    case HostReturn::is_list:
      lua_createtable(L, static_cast<int>(r.ret.items.size()), 0);
      for (std::size_t i = 0; i < r.ret.items.size(); ++i) {
        lua_pushlstring(L, r.ret.items[i].data(), r.ret.items[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      break;
    case HostReturn::is_text: lua_pushlstring(L, r.ret.text.data(), r.ret.text.size()); break;
  }
  return 1;
}

// print and debug: their arguments as tostring shows them, separated by tabs.
int write_line(lua_State* L, const char* prefix) {
  Run& r = run_of(L);
  const int n = lua_gettop(L);
  lua_pushstring(L, prefix);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) lua_pushliteral(L, "\t");
    luaL_tolstring(L, i, nullptr);
  }
  lua_pushliteral(L, "\n");
  lua_concat(L, lua_gettop(L) - n);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  bool full = false;
  if (r.output.size() + len > kMaxOutputBytes) {
    full = true;
  } else {
    try {
      r.output.append(s, len);
    } catch (...) {
      full = true;
    }
  }
  if (full) trip(L, "output limit of 10000000 bytes exceeded", 1);
  return 0;
}

int lua_print(lua_State* L) { return write_line(L, ""); }
int lua_debug(lua_State* L) { return write_line(L, "[debug] "); }

// Opens the safe libraries and registers the host functions; run under
// lua_pcall, since any allocation may fail.
int setup(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  lua_settop(L, 0);
  lua_pushglobaltable(L);
  for (const char* name : {"dofile", "loadfile", "load", "collectgarbage", "warn"}) {
    lua_pushnil(L);
    lua_setfield(L, 1, name);
  }
  lua_getfield(L, 1, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");  // bytecode out of a function: no use without load
  lua_pop(L, 1);
  bound_library_functions(L);
  // package.loaded keeps the libraries reachable only for require, which is absent
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushcfunction(L, lua_print);
  lua_setfield(L, 1, "print");
  lua_pushcfunction(L, lua_debug);
  lua_setfield(L, 1, "debug");
  for (std::size_t i = 0; i < std::size(kHostFunctions); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(i));
    lua_pushcclosure(L, host_entry, 1);
    // the names are string literals: their text ends in a NUL
    lua_setfield(L, 1, kHostFunctions[i].name.text.data());
  }
  return 0;
}

// The text of the error on top of the stack, without running any script
// code (a __tostring here would run unprotected).
std::string error_text(lua_State* L, int status, const Run& r) {
  if (status == LUA_ERRMEM && !r.refusal.empty()) return "not enough memory: " + r.refusal;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    return std::string(s, n);
  }
  return fmt::format("(error object is a {} value)", luaL_typename(L, -1));
}

class LuaState {
 public:
  explicit LuaState(Run& r) : L_(lua_newstate(allocate, &r)) {}
  ~LuaState() {
    if (L_ != nullptr) lua_close(L_);
  }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

}  // namespace

fs::path resolve_script_path(const fs::path& working_dir, std::string_view path, std::string_view function) {
  Run r;
  r.working_dir = working_dir;
  std::error_code ec;
  r.canonical_dir = fs::canonical(working_dir, ec);
  if (ec) r.canonical_dir.clear();
  return resolve_in(r, path, function);
}

ScriptResult run_script(std::string_view script, const fs::path& working_dir, std::stop_token stop) {
  Run r;
  r.working_dir = working_dir;
  r.stop = std::move(stop);
  {
    std::error_code ec;
    r.canonical_dir = fs::canonical(working_dir, ec);
    if (ec) r.canonical_dir.clear();
  }
  ScriptResult result;
  const auto start = Clock::now();
  std::string error;
  bool failed = false;
  {
    LuaState state(r);
    lua_State* L = state.get();
    if (L == nullptr) {
      failed = true;
      error = "cannot create the script engine: " + r.refusal;
    } else {
      // How many bytes a string costs beyond its text, for the length check:
      // a string over 40 bytes is always a fresh allocation.
      r.probing = true;
      const std::string probe(100, 'p');
      lua_pushlstring(L, probe.data(), probe.size());
      r.probing = false;
      if (r.probe_size > probe.size()) r.string_overhead = r.probe_size - probe.size();
      lua_settop(L, 0);

      lua_pushcfunction(L, setup);
      int status = lua_pcall(L, 0, 0, 0);
      if (status == LUA_OK) {
        status = luaL_loadbufferx(L, script.data(), script.size(), "=script", "t");
      }
      if (status == LUA_OK) {
        lua_sethook(L, hook, LUA_MASKCALL | LUA_MASKCOUNT, kHookStep);
        if (r.stop.stop_requested()) {
          r.tripped = true;
          r.trip_message = "script stopped";
          lua_sethook(L, hook, LUA_MASKCALL | LUA_MASKCOUNT, 1);
        }
        status = lua_pcall(L, 0, 0, 0);
      }
      if (status != LUA_OK) {
        failed = true;
        error = error_text(L, status, r);
      }
      // the hook stays for lua_close: a __gc that loops is still bounded
    }
  }
  result.duration_ms = ms_since(start);
  result.output = std::move(r.output);
  result.tool_calls = std::move(r.calls);
  result.errors = std::move(error);
  result.status = failed ? 1 : 0;
  return result;
}

std::vector<std::string_view> host_function_names() {
  std::vector<std::string_view> out;
  for (const HostFunction& f : kHostFunctions) out.push_back(f.name.text);
  return out;
}

}  // namespace corvanta::agent::ptc
