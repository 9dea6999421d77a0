/*
 * Runs small Lua scripts through run_script in a temporary working folder and compares the
 * ScriptResult that comes back: printed output, error text, status and the log of host calls. The
 * tests go from the host functions and their path rules to the limits on calls, operations, depth,
 * strings, memory and pattern steps, and then to stopping a run from another thread. Library
 * functions are checked against a plain Lua state that runs the same code. The last tests need no
 * script: they fill a ScriptResult by hand and check the report rendered from it.
 */
#include "corvanta/agent/ptc/ptc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "corvanta/json/write.h"
#include "corvanta/testkit/hostile_tree.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::ptc {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// A file that cannot be opened reads as an empty string. Two callers need this: the stop test
// polls a pid file that may not exist yet, and live_in_group may meet a process that ended after
// its folder was listed.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, since an output stream does not, and closes the file before
// returning, so a script started next sees the whole content.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Turns each logged call into one line of name, arguments and result, such as write_file
// {"path":"a/b/c.txt"} {"written":5}, so that a whole log compares as a list of strings.
std::vector<std::string> logged(const ScriptResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.tool_calls) {
    out.push_back(c.name + " " + json::to_string(c.args) + " " + json::to_string(c.result));
  }
  return out;
}

// Processes of the group that are still alive (zombies do not count).
int live_in_group(int pgid) {
  int live = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // In /proc the entries whose names are all digits are the processes; the rest are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    // The second field of stat is the command name in parentheses, which may itself contain spaces
    // or a closing parenthesis. Searching from the end finds the real end of that field, and close
    // + 2 steps over the parenthesis and the space to the state letter.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// Every test gets a new folder, but the runs within one test share it, so files written by one
// script are there for the next.
class Script : public ::testing::Test {
 protected:
  ScriptResult run(const std::string& script) { return run_script(script, dir.path()); }
  std::string at(const char* rel) const { return (dir / rel).string(); }
  TempDir dir;
};

// A null script marks the one case whose text needs the folder's absolute path; the loop builds it
// at run time.
struct HostCase {
  const char* name;
  const char* script;
  std::string output;
  std::vector<std::string> log;
};

TEST_F(Script, HostFunctionsDoTheirWorkAndLogIt) {
  put(dir / "src/main.rs", "fn main() {\r\n  todo!()\n}\n");
  put(dir / "src/lib/util.rs", "// todo: more\n");
  put(dir / "src/README", "todo\n");           // no extension: not searched
  put(dir / "node_modules/x/a.js", "todo\n");  // skipped folder
  put(dir / ".hidden/y.rs", "");
  put(dir / "edit.txt", "a-a-a");
  // glob_files and grep answer with absolute paths even for a relative argument, so the expected
  // output needs this prefix. The log keeps the path as the script gave it, and list_dir gives
  // bare names.
  const std::string d = dir.path().string();
  const HostCase cases[] = {
      {"write creates folders",
       R"(print(write_file("a/b/c.txt", "hello")))",
       "Wrote 5 bytes to a/b/c.txt\n",
       {R"(write_file {"path":"a/b/c.txt"} {"written":5})"}},
      {"read",
       R"(print(read_file("src/lib/util.rs")))",
       "// todo: more\n\n",
       {R"(read_file {"path":"src/lib/util.rs"} {"length":14})"}},
      {"edit changes the first occurrence",
       R"(print(edit_file("edit.txt", "a", "b")) print(read_file("edit.txt")))",
       "Edited edit.txt\nb-a-a\n",
       {R"(edit_file {"path":"edit.txt"} {"replaced":true})", R"(read_file {"path":"edit.txt"} {"length":5})"}},
      {"grep a folder",
       R"(print(grep("more", "src")))",
       d + "/src/lib/util.rs:1: // todo: more\n",
       {R"(grep {"path":"src","pattern":"more"} {"match_count":1})"}},
      {"grep a file drops the carriage return",
       R"(print(grep("(", "src/main.rs")))",
       d + "/src/main.rs:1: fn main() {\n" + d + "/src/main.rs:2:   todo!()\n",
       {R"(grep {"path":"src/main.rs","pattern":"("} {"match_count":2})"}},
      {"grep a missing path",
       R"(print(#grep("x", "nope")))",
       "0\n",
       {R"(grep {"path":"nope","pattern":"x"} {"match_count":0})"}},
      {"glob with **",
       R"(for _, p in ipairs(glob_files("**/*.rs")) do print(p) end)",
       d + "/.hidden/y.rs\n" + d + "/src/lib/util.rs\n" + d + "/src/main.rs\n",
       {R"(glob {"pattern":"**/*.rs"} {"count":3})"}},
      {"glob with an absolute pattern inside",
       nullptr,
       d + "/src/main.rs\n",
       {R"(glob {"pattern":")" + d + R"(/src/*.rs"} {"count":1})"}},
      {"list_dir",
       R"(local t = list_dir("src/lib") print(#t, t[1]))",
       "1\tutil.rs\n",
       {R"(list_dir {"path":"src/lib"} {"count":1})"}},
      {"bash with stderr",
       R"(print(bash("echo out; echo err >&2; exit 3")))",
       "out\n\nerr\n\n",
       {R"(bash {"command":"echo out; echo err >&2; exit 3"} {"exit_code":3})"}},
      {"bash killed by a signal", R"(bash("kill -9 $$"))", "", {R"(bash {"command":"kill -9 $$"} {"exit_code":null})"}},
      {"uncounted helpers",
       R"(print(file_exists("src"), file_exists("none"), path_join("src", "/etc"), path_join("", "x"), path_join("src/", "x")))",
       "true\tfalse\t/etc\tx\tsrc/x\n",
       {}},
      {"print and debug interleave", R"(print("a", 1) debug("b") print(nil))", "a\t1\n[debug] b\nnil\n", {}},
  };
  // The cases run in order in one folder. The edit case changes edit.txt from a-a-a to b-a-a for
  // good, so a second case on that file would start from the changed text.
  for (const auto& c : cases) {
    const std::string script = c.script ? c.script : "print(glob_files(\"" + d + "/src/*.rs\")[1])";
    const auto r = run(script);
    EXPECT_EQ(r.errors, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(logged(r), c.log) << c.name;
  }
  EXPECT_EQ(slurp(dir / "a/b/c.txt"), "hello");
}

TEST_F(Script, TheFiftyFirstCountedCallDoesNotRun) {
  const auto r = run(R"(
    for i = 1, 50 do write_file("f" .. i, "x") end
    print(file_exists("f50"), path_join("a", "b"))
    write_file("f51", "x")
    print("not reached"))");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "script:4: Max tool calls exceeded (50)");
  EXPECT_EQ(r.output, "true\ta/b\n");
  EXPECT_EQ(r.tool_calls.size(), 50u);
  EXPECT_TRUE(fs::exists(dir / "f50"));
  // The limit is checked before the work is done: the refused call is missing from the log and has
  // left no file either.
  EXPECT_FALSE(fs::exists(dir / "f51"));
}

TEST_F(Script, GlobKeepsTheFirstThousandMatches) {
  // Four digits with leading zeros make name order the same as number order, so the thousandth
  // match must be f0999.
  for (int i = 0; i < 1500; ++i) put(dir / fmt::format("many/f{:04}", i), "");
  const auto r = run("local t = glob_files('many/*') print(#t, t[1000])");
  EXPECT_EQ(r.output, "1000\t" + (dir / "many/f0999").string() + "\n");
  // The logged count is the number of matches kept, 1000, not the 1500 files that exist.
  EXPECT_EQ(logged(r), (std::vector<std::string>{R"(glob {"pattern":"many/*"} {"count":1000})"}));
}

TEST_F(Script, FailuresCarryTheChunkAndLineAndKeepWhatCameBefore) {
  put(dir / "there.txt", "x");
  // The first row is run again after the loop for its output and log, so it has to stay first. In
  // the last row the byte position counts from zero: the bracket in src/[ab comes after four
  // bytes. A table passed to error has no text to put a position in front of, so that message has
  // none.
  const std::pair<const char*, const char*> cases[] = {
      {"print('before')\nread_file('there.txt')\nread_file('missing.txt')",
       "script:3: read_file(missing.txt): No such file or directory"},
      {"x = = 1", "script:1: unexpected symbol near '='"},
      {"\nread_file(1)", "script:2: read_file(path: string) called with (number)"},
      {"write_file('a')", "script:1: write_file(path: string, content: string) called with (string)"},
      {"edit_file('there.txt', 'nope', 'y')", "script:1: edit_file(there.txt): old_string not found in file"},
      {"error({})", "(error object is a table value)"},
      {"glob_files('src/[ab')", "script:1: glob(src/[ab): unclosed character class at byte 4"},
  };
  for (const auto& [script, message] : cases) {
    const auto r = run(script);
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_EQ(r.errors, message) << script;
  }
  const auto r = run(cases[0].first);
  EXPECT_EQ(r.output, "before\n");
  // The read that succeeded is logged and the one that failed is not.
  EXPECT_EQ(logged(r), (std::vector<std::string>{R"(read_file {"path":"there.txt"} {"length":1})"}));
  // a host failure is an ordinary Lua error
  EXPECT_EQ(run("local ok, e = pcall(read_file, 'missing') print(ok)").output, "false\n");
}

TEST_F(Script, PathsOutsideTheWorkingFolderAreRefused) {
  TempDir other;
  put(other / "secret.txt", "s");
  // The link lies inside the working folder and leads out of it, so a check of the path's text
  // alone would let link/secret.txt through.
  fs::create_directory_symlink(other.path(), dir / "link");
  const std::string o = (other / "secret.txt").string();
  // The second string is the call as the error names it, which for glob_files is glob. The path
  // a/../../new.txt goes into a and then up twice, so it ends beside the working folder although
  // it starts inside it.
  const std::pair<std::string, std::string> cases[] = {
      {"read_file('../x')", "read_file(../x)"},
      {"read_file('" + o + "')", "read_file(" + o + ")"},
      {"read_file('link/secret.txt')", "read_file(link/secret.txt)"},
      {"write_file('../new.txt', 'x')", "write_file(../new.txt)"},
      {"write_file('a/../../new.txt', 'x')", "write_file(a/../../new.txt)"},
      {"edit_file('/etc/hostname', 'a', 'b')", "edit_file(/etc/hostname)"},
      {"grep('s', '..')", "grep(..)"},
      {"list_dir('/')", "list_dir(/)"},
      {"glob_files('../*')", "glob(../*)"},
      {"glob_files('/etc/*')", "glob(/etc/*)"},
      {"glob_files('link/*')", "glob(link/*)"},
  };
  for (const auto& [script, call] : cases) {
    const auto r = run(script);
    EXPECT_EQ(r.errors, "script:1: " + call + ": path is outside the working directory") << script;
    // A refused path leaves no entry in the log.
    EXPECT_TRUE(r.tool_calls.empty()) << script;
  }
  // Both write cases would have put their file here, in the parent of the working folder.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "new.txt"));
  // file_exists does not raise an error for an outside path: it answers false, even for the secret
  // file that does exist.
  EXPECT_EQ(run("print(file_exists('" + o + "'), file_exists('../'))").output, "false\tfalse\n");
}

// A project from an archive searched by a script: grep lists and reads
// nothing a link leads to, and no file of the daemon's under another name.
TEST_F(Script, GrepReadsNothingALinkLeadsToNorTheDaemonsFiles) {
  const testkit::TestHome home;
  fs::create_directories(home.home() / ".corvanta");
  put(home.home() / ".corvanta" / "daemon.token", "daemon-token-needle\n");
  const testkit::HostileTree tree(dir / "hostile");
  tree.link_hard(home.home() / ".corvanta" / "daemon.token", "src/token.txt");
  const auto r = run_script("print(grep('needle', '.'))", tree.project());
  EXPECT_TRUE(r.errors.empty()) << r.errors;
  // This expected hit proves that the search ran and found the word; without it an empty result
  // would pass the two checks below.
  EXPECT_NE(r.output.find("main.py:2: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(testkit::HostileTree::kOutsideCanary), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("daemon-token"), std::string::npos) << r.output;
}

TEST_F(Script, TheEnvironmentHoldsNoWayOut) {
  // The first ten values must be nil. The last three are wrapped in type because they must be
  // functions: debug is here the function that prints a marked line, not Lua's library table.
  const auto r = run(R"(print(io, os, require, package, load, loadfile, dofile, collectgarbage, string.dump,
                               coroutine, type(debug), type(string.format), type(table.concat)))");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tfunction\tfunction\tfunction\n");
}

TEST_F(Script, EngineLimitsEndTheRun) {
  // The second row wraps the endless loop in pcall inside another loop, so a script cannot catch
  // the operation limit and carry on. The call f(32) enters f 33 times, for n from 32 down to 0,
  // one more than the depth limit. The fourth row does this with tail calls, which Lua runs
  // without growing its stack, and they count all the same.
  const std::pair<const char*, const char*> cases[] = {
      {"while true do end", "operation limit of 10000000 exceeded"},
      {"while true do pcall(function() while true do end end) end", "operation limit of 10000000 exceeded"},
      {"local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(32)", "call depth limit of 32 exceeded"},
      {"local function f(n) if n > 0 then return f(n - 1) end return 0 end f(32)", "call depth limit of 32 exceeded"},
      {"local s = string.rep('x', 2000000)", "string of 2000000 bytes is longer than the limit of 1000000 bytes"},
      {"local s = string.rep('x', 1000000) s = s .. 'y'", "string of 1000001 bytes is longer than the limit"},
      {"local t = {} for i = 1, 1e7 do t[i] = i end", "memory limit of 33554432 bytes exceeded"},
  };
  for (const auto& [script, message] : cases) {
    const auto r = run(script);
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_NE(r.errors.find(message), std::string::npos) << script << " gave " << r.errors;
  }
  // the edges that still run
  for (const char* ok :
       {"local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(31)",
        "local function f(n) if n > 0 then return f(n - 1) end return 0 end for i = 1, 100 do f(30) end",
        "local s = string.rep('x', 1000000)"}) {
    // At the edge, f(31) enters f exactly 32 times. The row with 100 rounds of f(30) makes 3100
    // calls in all but never goes deeper than 31, so it fails if tail calls are not taken off the
    // depth again when they return.
    EXPECT_EQ(run(ok).errors, "") << ok;
  }
}

TEST_F(Script, AStopEndsTheRunAndLeavesNoProcess) {
  // The loop has no call in it, so only the count hook can see the stop;
  // each pass copies 200 KB, so that its operation limit lies seconds
  // away: a bare `while true do end` reached it within a loaded machine's
  // time slice, before this thread came round to stopping it.
  for (const char* script :
       {"bash('echo $$ > pid; sleep 300')",
        "write_file('pid', '0') local a = string.rep('x', 100000) while true do local b = a .. a end"}) {
    std::stop_source stop;
    // The runner thread writes this, and it is read only after join, so it needs no lock.
    ScriptResult r;
    std::thread runner([&] { r = run_script(script, dir.path(), stop.get_token()); });
    // wait for the script to have started its work
    while (slurp(dir / "pid").empty() || slurp(dir / "pid").back() != '\n') {
      // The two scripts signal their start differently. The shell's echo ends the pid with a line
      // break, which shows that the number is complete, while write_file leaves a bare 0 without
      // one, and this line ends the wait for it.
      if (slurp(dir / "pid") == "0") break;
      std::this_thread::yield();
    }
    stop.request_stop();
    runner.join();
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_NE(r.errors.find("stopped"), std::string::npos) << script << " gave " << r.errors;
    // For the shell, $$ is its own process id, and stoi stops at the line break after it. The Lua
    // loop wrote 0 because it starts no process, so the check on the group is skipped for it.
    const int pid = std::stoi(slurp(dir / "pid"));
    if (pid > 0) {
      // the whole process group is gone; a SIGKILL lands at once, but the
      // orphaned sleep is reaped (or left a zombie) by whoever adopts it
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (live_in_group(pid) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // The shell's pid is used as a group id, so the check covers the sleep it started as well.
      // It relies on the shell leading a group of its own.
      EXPECT_EQ(live_in_group(pid), 0);
    }
    // Without this the next script's wait would end at once on the old pid, before that script had
    // started.
    fs::remove(dir / "pid");
  }
}

// What one expression gives (pcall's status and results, joined by "|")
// under Lua's own library, in a plain state with the same chunk name.
std::string under_plain_lua(const std::string& body) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string out;
  const std::string script = "local function emit(s) captured = s end " + body;
  if (luaL_loadbufferx(L, script.data(), script.size(), "=script", "t") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
    out = std::string("failed: ") + lua_tostring(L, -1);
  } else {
    lua_getglobal(L, "captured");
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // Copied with its length, since a result may contain zero bytes, and before lua_close, which
    // frees the string. If captured was never set, s is null and the answer stays empty.
    if (s != nullptr) out.assign(s, n);
  }
  lua_close(L);
  return out;
}

TEST_F(Script, BoundedLibraryFunctionsAnswerAsLuasOwn) {
  const char* expressions[] = {
      R"L(string.find("hello world", "o w"))L",
      R"L(string.find("hello world", "o", 6))L",
      R"L(string.find("hello world", "o", -3))L",
      R"L(string.find("hello", "l", 10))L",
      R"L(string.find("a.b", ".", 1, true))L",
      R"L(string.find("a+b", "+", 1, true))L",
      R"L(string.find("abc", ""))L",
      R"L(string.find("abc", "", 4))L",
      R"L(string.find("abc", "", 5))L",
      R"L(string.find("a\0b", "\0b"))L",
      R"L(string.find("  key = value", "(%w+)%s*=%s*(%w+)"))L",
      R"L(string.find("hello", "^h"))L",
      R"L(string.find("hello", "^e"))L",
      R"L(string.find("hello", "o$"))L",
      R"L(string.find("a$b", "$b"))L",
      R"L(string.match("hello world", "%a+"))L",
      R"L(string.match("2024-01-15", "(%d+)-(%d+)-(%d+)"))L",
      R"L(string.match("hello", "()ll()"))L",
      R"L(string.match("f(a(b)c) d", "%b()"))L",
      R"L(string.match("THE (quick) fox", "%f[%a]%a+%f[%A]"))L",
      R"L(string.match("abcabc", "(abc)%1"))L",
      R"L(string.match("xyz", "[^%a]"))L",
      R"L(string.match("a-z]", "[a%-z%]]+"))L",
      R"L(string.match("Hello123", "[A-Z][a-z]+(%d-)3"))L",
      R"L(string.match("aaab", "a-b"))L",
      R"L(string.match("aaa", "a?a?a?a"))L",
      R"L(string.match(" \t\n x", "%s*()"))L",
      R"L(string.match("0x1F", "%x+", 3))L",
      R"L(string.match("[[x]]", "%[(.-)%]"))L",
      R"L(string.match("a.b", "%."))L",
      R"L(string.gsub("hello world", "o", "0"))L",
      R"L(string.gsub("hello world", "o", "0", 1))L",
      R"L(string.gsub("hello world", "(%w+)", "<%1>"))L",
      R"L(string.gsub("hello world", "%w+", "%0 %0"))L",
      R"L(string.gsub("abc", "", "-"))L",
      R"L(string.gsub("hello", "l+", {ll = "LL"}))L",
      R"L(string.gsub("hello", "l", {}))L",
      R"L(string.gsub("$name is $age", "%$(%w+)", {name = "Ann", age = 7}))L",
      R"L(string.gsub("a b c", "%w", function(c) return c:upper() end))L",
      R"L(string.gsub("a b c", "%w", function(c) return false end))L",
      R"L(string.gsub("abc", "^a", "x"))L",
      R"L(string.gsub("100%", "%%", "%%%%"))L",
      R"L(string.gsub("x", "x", "%2"))L",
      R"L(string.gsub("x", "x", "%a"))L",
      R"L(string.gsub("x", "x", function() return {} end))L",
      R"L(string.gsub("abc", "()b", "%1"))L",
      R"L(string.rep("ab", 3, ","))L",
      R"L(string.rep("x", 0))L",
      R"L(string.rep("x", -5))L",
      R"L(string.rep("", 5, "-"))L",
      R"L(("ab"):rep(2))L",
      R"L(string.find("a", "%"))L",
      R"L(string.find("a", "[a"))L",
      R"L(string.find("a", "(a"))L",
      R"L(string.find("a", "a)"))L",
      R"L(string.find("a", "%1"))L",
      R"L(string.find("a", "%f"))L",
      R"L(string.find("a", "%b"))L",
      R"L(string.find(string.rep("a", 300), string.rep("a?", 300)))L",
      R"L(string.match("a", string.rep("()", 33)))L",
      R"L(table.concat({table.unpack({1, 2, 3})}, ","))L",
      R"L((function() local t = {1, 2, 3} table.move(t, 1, 3, 2) return table.concat(t, ",") end)())L",
      R"L((function() local t = {1, 2} table.insert(t, 1, 0) table.insert(t, 9) return table.concat(t, ",") end)())L",
      R"L((function() local t = {1, 2, 3} return table.remove(t, 1), table.remove(t), table.concat(t, ",") end)())L",
      R"L(table.move({1, 2}, 1, 0, 1)[1])L",
  };
  // The expected values are not written down: both sides run the same text and must agree, error
  // messages included. Malformed patterns such as "%" and "[a" are in the list for that reason.
  for (const char* expression : expressions) {
    // For fmt a doubled brace is a literal one, and the single pair takes the expression.
    // table.pack records the count in n, so nil results are not lost: string.find("abc", "", 5)
    // starts past the end and gives true|nil, while a start of 4 gives true|4|3.
    const std::string body = fmt::format(
        "local function run() return {} end local r = table.pack(pcall(run)) local out = {{}} "
        "for i = 1, r.n do out[i] = tostring(r[i]) end emit(table.concat(out, '|'))",
        expression);
    const auto r = run("local emit = print " + body);
    EXPECT_EQ(r.errors, "") << expression;
    // print ends its output with a line break and the plain emit does not, hence the one added
    // here.
    EXPECT_EQ(r.output, under_plain_lua(body) + "\n") << expression;
  }
  // gmatch, its init and its empty matches
  for (const char* loop : {R"L(for k, v in string.gmatch("a=1, b=2", "(%w+)=(%w+)") do out[#out + 1] = k .. v end)L",
                           R"L(for w in string.gmatch("abc", "x*") do out[#out + 1] = "[" .. w .. "]" end)L",
                           R"L(for w in string.gmatch("one two three", "%a+", 5) do out[#out + 1] = w end)L",
                           R"L(for w in string.gmatch("one two", "%a+", 50) do out[#out + 1] = w end)L",
                           R"L(for p in string.gmatch("abc", "()") do out[#out + 1] = p end)L",
                           R"L(for w in ("a,b,,c"):gmatch("([^,]*)") do out[#out + 1] = "<" .. w .. ">" end)L"}) {
    // What each pass of the loop collects is joined with spaces, so the first loop gives a1 b2 and
    // a loop without matches gives an empty line.
    const std::string body = fmt::format("local out = {{}} {} emit(table.concat(out, ' '))", loop);
    const auto r = run("local emit = print " + body);
    EXPECT_EQ(r.errors, "") << loop;
    EXPECT_EQ(r.output, under_plain_lua(body) + "\n") << loop;
  }
}

TEST_F(Script, LibraryCallsThatWouldLoopInCAreBounded) {
  // For string.rep the length is worked out before anything is built: 1e15 empty strings with a
  // one-byte separator need 1e15 - 1 bytes, and a total too large for a signed 64-bit number is
  // reported as the largest one. The pattern rows backtrack without finding a match, or rescan the
  // rest of the text from each start. The plain find is a row too, because its comparisons use up
  // the same step limit.
  const std::pair<const char*, const char*> cases[] = {
      {"string.rep('x', 1e15)", "string.rep: string of 1000000000000000 bytes is longer than the limit of 1000000 bytes"},
      {"string.rep('', 1e15, ',')", "string.rep: string of 999999999999999 bytes is longer than the limit"},
      {"string.rep('ab', math.maxinteger, ',')", "string.rep: string of 9223372036854775807 bytes is longer than"},
      {"string.rep('ab', 600000)", "string.rep: string of 1200000 bytes is longer than the limit of 1000000 bytes"},
      {"string.find(string.rep('a', 40), ('a*'):rep(25) .. 'b')", "script:1: pattern step limit of 10000000 exceeded"},
      {"string.match(string.rep('a', 40), ('a*'):rep(25) .. 'b')", "pattern step limit of 10000000 exceeded"},
      {"string.gsub(string.rep('a', 40), ('a*'):rep(25) .. 'b', '')", "pattern step limit of 10000000 exceeded"},
      {"for m in string.gmatch(string.rep('a', 40), ('a-'):rep(25) .. 'b') do end",
       "pattern step limit of 10000000 exceeded"},
      {"string.find(string.rep('(', 200000), '%b()')", "pattern step limit of 10000000 exceeded"},
      {"string.find(string.rep('a', 1000000), string.rep('a', 500000) .. 'b', 1, true)",
       "pattern step limit of 10000000 exceeded"},
      {"string.find(string.rep('ab', 400000), '(.-)%1%1$')", "pattern step limit of 10000000 exceeded"},
      {"table.move({}, 1, 1e15, 1)",
       "table.move: range of 1000000000000000 elements is longer than the limit of 2097152"},
      {"table.move({}, math.mininteger, math.maxinteger, 1)", "table.move: range of"},
      {"table.insert(setmetatable({}, {__len = function() return 1e15 end}), 1, 'x')",
       "table.insert: range of 1000000000000000 elements is longer than the limit of 2097152"},
      {"table.remove(setmetatable({}, {__len = function() return 1e15 end}), 1)", "table.remove: range of"},
  };
  for (const auto& [script, message] : cases) {
    const auto r = run(script);
    EXPECT_EQ(r.status, 1) << script;
    // Only a part of the message is looked for, so rows may leave out the position or a count, as
    // the one from mininteger to maxinteger does: its 2^64 elements fit no 64-bit number.
    EXPECT_NE(r.errors.find(message), std::string::npos) << script << " gave " << r.errors;
  }
  // an empty string repeated any number of times is empty, at once
  const auto r = run("print(#string.rep('', 1e15), #string.rep('', math.maxinteger, ''))");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "0\t0\n");
}

TEST_F(Script, AStopEndsWorkInsideLibraryCalls) {
  // each call is cut by its own limit, so only the stop ends the loop
  const char* scripts[] = {
      "write_file('started', '') local s = string.rep('a', 40) local p = ('a*'):rep(25) .. 'b' "
      "while true do pcall(string.find, s, p) end",
      "write_file('started', '') local s = string.rep('(', 200000) while true do pcall(string.gsub, s, '%b()', '') end",
      "write_file('started', '') local s = string.rep('a', 1000000) local p = string.rep('a', 500000) .. 'b' "
      "while true do pcall(string.find, s, p, 1, true) end",
  };
  for (const char* script : scripts) {
    std::stop_source stop;
    ScriptResult r;
    std::thread runner([&] { r = run_script(script, dir.path(), stop.get_token()); });
    while (!fs::exists(dir / "started")) std::this_thread::yield();
    stop.request_stop();
    runner.join();
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_NE(r.errors.find("script stopped"), std::string::npos) << r.errors;
    // The next script's wait looks for this same file, so it has to be gone before that script
    // starts.
    fs::remove(dir / "started");
  }
}

TEST(ScriptReport, RendersTheRunForTheModel) {
  ScriptResult r;
  r.output = "found 2\n";
  r.duration_ms = 12;
  // The fields are the name, the arguments, the result and the call's own time in milliseconds.
  // The run's 12 ms is set separately and is not the sum of the calls.
  r.tool_calls.push_back({"glob", json::Object{{"pattern", "src/**/*.rs"}}, json::Object{{"count", 2}}, 3});
  r.tool_calls.push_back(
      {"grep", json::Object{{"path", "src"}, {"pattern", "todo"}}, json::Object{{"match_count", 4}}, 1});
  // The output brings its own line break and the report adds more after it, which is why two empty
  // lines come before the calls.
  EXPECT_EQ(format_script_result(r),
            "Script executed successfully (2 tool calls, 12ms)\n"
            "\n"
            "Output:\n"
            "found 2\n"
            "\n"
            "\n"
            "Tool calls:\n"
            "1. glob(pattern=\"src/**/*.rs\") \u2192 {\"count\":2} (3ms)\n"
            "2. grep(path=\"src\", pattern=\"todo\") \u2192 {\"match_count\":4} (1ms)\n");

  ScriptResult failed;
  failed.status = 1;
  failed.errors = "script:1: boom";
  EXPECT_EQ(format_script_result(failed),
            "Script executed with errors (0 tool calls, 0ms)\n\nErrors:\nscript:1: boom\n");
  // Sections with nothing in them are left out, so an empty run gives the heading line alone.
  EXPECT_EQ(format_script_result(ScriptResult{}), "Script executed successfully (0 tool calls, 0ms)\n");

  ScriptResult cut;
  const std::string command(40, 'c');
  // The command of 40 letters is cut to 27 and three dots, 30 characters in all. The result is 8
  // bytes of JSON around 92 letters, exactly the 100 that are still shown whole.
  cut.tool_calls.push_back({"bash", json::Object{{"command", command}}, json::Object{{"x", std::string(92, 'r')}}, 0});
  cut.tool_calls.push_back(
      {"t", json::Object{{"c", 3}, {"a", 1}, {"b", true}}, json::Object{{"x", std::string(93, 'r')}}, 0});
  const std::string report = format_script_result(cut);
  EXPECT_NE(report.find("1. bash(command=\"" + std::string(27, 'c') + "...\") \u2192 {\"x\":\"" + std::string(92, 'r') +
                        "\"} (0ms)"),
            std::string::npos)
      << report;  // a result of exactly 100 bytes is shown whole
  // One letter more makes 101 bytes, so the closing brace is what gets cut and counted. The
  // arguments come out by key, not in the order given here, and after a and b the third one, c, is
  // left out.
  EXPECT_NE(report.find("2. t(a=1, b=true) \u2192 {\"x\":\"" + std::string(93, 'r') + "\"...[truncated, 1 chars] (0ms)"),
            std::string::npos)
      << report;
}

TEST(ScriptReport, TruncatesAtCharacterStarts) {
  // The limit is the length of the text that is kept; the note about the cut is added on top of
  // it.
  EXPECT_EQ(truncate_text(std::string(100'001, 'a'), 100'000), std::string(100'000, 'a') + "...[truncated, 1 chars]");
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  // The limit counts bytes and the note counts characters. Byte 2 falls inside the first two-byte
  // letter, so the cut moves back to byte 1, and the four bytes left over are reported as 2
  // characters.
  EXPECT_EQ(truncate_text("a\u00e9\u00e9", 2), "a...[truncated, 2 chars]");  // never half a character
}

}  // namespace
}  // namespace corvanta::agent::ptc
