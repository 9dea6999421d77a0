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

#include "corvanta/json/write.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::ptc {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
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

class Script : public ::testing::Test {
 protected:
  ScriptResult run(const std::string& script) { return run_script(script, dir.path()); }
  std::string at(const char* rel) const { return (dir / rel).string(); }
  TempDir dir;
};

struct HostCase {
  const char* name;
  const char* script;
  std::string output;
  std::vector<std::string> log;
};

TEST_F(Script, HostFunctionsDoTheirWorkAndLogIt) {
  put(dir / "src/main.rs", "fn main() {\r\n  todo!()\n}\n");
  put(dir / "src/lib/util.rs", "// todo: more\n");
  put(dir / "src/README", "todo\n");                  // no extension: not searched
  put(dir / "node_modules/x/a.js", "todo\n");         // skipped folder
  put(dir / ".hidden/y.rs", "");
  put(dir / "edit.txt", "a-a-a");
  const std::string d = dir.path().string();
  const HostCase cases[] = {
      {"write creates folders", R"(print(write_file("a/b/c.txt", "hello")))", "Wrote 5 bytes to a/b/c.txt\n",
       {R"(write_file {"path":"a/b/c.txt"} {"written":5})"}},
      {"read", R"(print(read_file("src/lib/util.rs")))", "// todo: more\n\n",
       {R"(read_file {"path":"src/lib/util.rs"} {"length":14})"}},
      {"edit changes the first occurrence", R"(print(edit_file("edit.txt", "a", "b")) print(read_file("edit.txt")))",
       "Edited edit.txt\nb-a-a\n",
       {R"(edit_file {"path":"edit.txt"} {"replaced":true})", R"(read_file {"path":"edit.txt"} {"length":5})"}},
      {"grep a folder", R"(print(grep("more", "src")))",
       d + "/src/lib/util.rs:1: // todo: more\n",
       {R"(grep {"path":"src","pattern":"more"} {"match_count":1})"}},
      {"grep a file drops the carriage return", R"(print(grep("(", "src/main.rs")))",
       d + "/src/main.rs:1: fn main() {\n" + d + "/src/main.rs:2:   todo!()\n",
       {R"(grep {"path":"src/main.rs","pattern":"("} {"match_count":2})"}},
      {"grep a missing path", R"(print(#grep("x", "nope")))", "0\n",
       {R"(grep {"path":"nope","pattern":"x"} {"match_count":0})"}},
      {"glob with **", R"(for _, p in ipairs(glob_files("**/*.rs")) do print(p) end)",
       d + "/.hidden/y.rs\n" + d + "/src/lib/util.rs\n" + d + "/src/main.rs\n",
       {R"(glob {"pattern":"**/*.rs"} {"count":3})"}},
      {"glob with an absolute pattern inside", nullptr, d + "/src/main.rs\n",
       {R"(glob {"pattern":")" + d + R"(/src/*.rs"} {"count":1})"}},
      {"list_dir", R"(local t = list_dir("src/lib") print(#t, t[1]))", "1\tutil.rs\n",
       {R"(list_dir {"path":"src/lib"} {"count":1})"}},
      {"bash with stderr", R"(print(bash("echo out; echo err >&2; exit 3")))", "out\n\nerr\n\n",
       {R"(bash {"command":"echo out; echo err >&2; exit 3"} {"exit_code":3})"}},
      {"bash killed by a signal", R"(bash("kill -9 $$"))", "",
       {R"(bash {"command":"kill -9 $$"} {"exit_code":null})"}},
      {"uncounted helpers", R"(print(file_exists("src"), file_exists("none"), path_join("src", "/etc"), path_join("", "x"), path_join("src/", "x")))",
       "true\tfalse\t/etc\tx\tsrc/x\n", {}},
      {"print and debug interleave", R"(print("a", 1) debug("b") print(nil))", "a\t1\n[debug] b\nnil\n", {}},
  };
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
  EXPECT_FALSE(fs::exists(dir / "f51"));
}

TEST_F(Script, GlobKeepsTheFirstThousandMatches) {
  for (int i = 0; i < 1500; ++i) put(dir / fmt::format("many/f{:04}", i), "");
  const auto r = run("local t = glob_files('many/*') print(#t, t[1000])");
  EXPECT_EQ(r.output, "1000\t" + (dir / "many/f0999").string() + "\n");
  EXPECT_EQ(logged(r), (std::vector<std::string>{R"(glob {"pattern":"many/*"} {"count":1000})"}));
}

TEST_F(Script, FailuresCarryTheChunkAndLineAndKeepWhatCameBefore) {
  put(dir / "there.txt", "x");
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
  EXPECT_EQ(logged(r), (std::vector<std::string>{R"(read_file {"path":"there.txt"} {"length":1})"}));
  // a host failure is an ordinary Lua error
  EXPECT_EQ(run("local ok, e = pcall(read_file, 'missing') print(ok)").output, "false\n");
}

TEST_F(Script, PathsOutsideTheWorkingFolderAreRefused) {
  TempDir other;
  put(other / "secret.txt", "s");
  fs::create_directory_symlink(other.path(), dir / "link");
  const std::string o = (other / "secret.txt").string();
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
    EXPECT_TRUE(r.tool_calls.empty()) << script;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "new.txt"));
  EXPECT_EQ(run("print(file_exists('" + o + "'), file_exists('../'))").output, "false\tfalse\n");
}

TEST_F(Script, TheEnvironmentHoldsNoWayOut) {
  const auto r = run(R"(print(io, os, require, package, load, loadfile, dofile, collectgarbage, string.dump,
                               coroutine, type(debug), type(string.format), type(table.concat)))");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tfunction\tfunction\tfunction\n");
}

TEST_F(Script, EngineLimitsEndTheRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"while true do end", "operation limit of 10000000 exceeded"},
      {"while true do pcall(function() while true do end end) end", "operation limit of 10000000 exceeded"},
      {"local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(32)",
       "call depth limit of 32 exceeded"},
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
  for (const char* ok : {"local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(31)",
                         "local function f(n) if n > 0 then return f(n - 1) end return 0 end for i = 1, 100 do f(30) end",
                         "local s = string.rep('x', 1000000)"}) {
    EXPECT_EQ(run(ok).errors, "") << ok;
  }
}

TEST_F(Script, AStopEndsTheRunAndLeavesNoProcess) {
  for (const char* script : {"bash('echo $$ > pid; sleep 300')", "write_file('pid', '0') while true do end"}) {
    std::stop_source stop;
    ScriptResult r;
    std::thread runner([&] { r = run_script(script, dir.path(), stop.get_token()); });
    // wait for the script to have started its work
    while (slurp(dir / "pid").empty() || slurp(dir / "pid").back() != '\n') {
      if (slurp(dir / "pid") == "0") break;
      std::this_thread::yield();
    }
    stop.request_stop();
    runner.join();
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_NE(r.errors.find("stopped"), std::string::npos) << r.errors;
    const int pid = std::stoi(slurp(dir / "pid"));
    if (pid > 0) {
      // the whole process group is gone; a SIGKILL lands at once, but the
      // orphaned sleep is reaped (or left a zombie) by whoever adopts it
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (live_in_group(pid) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      EXPECT_EQ(live_in_group(pid), 0);
    }
    fs::remove(dir / "pid");
  }
}

TEST(ScriptReport, RendersTheRunForTheModel) {
  ScriptResult r;
  r.output = "found 2\n";
  r.duration_ms = 12;
  r.tool_calls.push_back({"glob", json::Object{{"pattern", "src/**/*.rs"}}, json::Object{{"count", 2}}, 3});
  r.tool_calls.push_back({"grep", json::Object{{"path", "src"}, {"pattern", "todo"}}, json::Object{{"match_count", 4}}, 1});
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
  EXPECT_EQ(format_script_result(failed), "Script executed with errors (0 tool calls, 0ms)\n\nErrors:\nscript:1: boom\n");
  EXPECT_EQ(format_script_result(ScriptResult{}), "Script executed successfully (0 tool calls, 0ms)\n");

  ScriptResult cut;
  const std::string command(40, 'c');
  cut.tool_calls.push_back({"bash", json::Object{{"command", command}}, json::Object{{"x", std::string(92, 'r')}}, 0});
  cut.tool_calls.push_back({"t", json::Object{{"c", 3}, {"a", 1}, {"b", true}}, json::Object{{"x", std::string(93, 'r')}}, 0});
  const std::string report = format_script_result(cut);
  EXPECT_NE(report.find("1. bash(command=\"" + std::string(27, 'c') + "...\") \u2192 {\"x\":\"" + std::string(92, 'r') +
                        "\"} (0ms)"),
            std::string::npos)
      << report;  // a result of exactly 100 bytes is shown whole
  EXPECT_NE(report.find("2. t(a=1, b=true) \u2192 {\"x\":\"" + std::string(93, 'r') + "\"...[truncated, 1 chars] (0ms)"),
            std::string::npos)
      << report;
}

TEST(ScriptReport, TruncatesAtCharacterStarts) {
  EXPECT_EQ(truncate_text(std::string(100'001, 'a'), 100'000), std::string(100'000, 'a') + "...[truncated, 1 chars]");
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  EXPECT_EQ(truncate_text("a\u00e9\u00e9", 2), "a...[truncated, 2 chars]");  // never half a character
}

}  // namespace
}  // namespace corvanta::agent::ptc
