#include <signal.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "corvanta/files/files.h"
#include "corvanta/testkit/hostile_tree.h"
#include "tool_fixture.h"

namespace corvanta::sidekick::tools::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolTest, ExecuteCommandSeesOnlyItsFourVariables) {
  const std::string out = call("execute_command", R"({"command":"env | sort"})");
  const std::string root = project().string();
  EXPECT_EQ(out, "$ env | sort\nExit code: 0\n\nSTDOUT:\nHOME=" + root +
                     "\nLANG=en_US.UTF-8\nPATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\nPWD=" + root +
                     "\nTERM=dumb\n");
}

TEST_F(ToolTest, ExecuteCommandExitCodesStreamsAndBlocks) {
  struct Case {
    std::string command;
    std::string result;
  };
  const Case cases[] = {
      {"exit 3", "$ exit 3\nExit code: 3\n"},
      {"kill -9 $$", "$ kill -9 $$\nExit code: -1\n"},
      {"echo out; echo err >&2", "$ echo out; echo err >&2\nExit code: 0\n\nSTDOUT:\nout\n\nSTDERR:\nerr\n"},
      {"sudo rm -rf /tmp/x", "ERROR: Command blocked for safety: contains 'rm -rf /'"},
      {"ls; mkfs.ext4 /dev/null", "ERROR: Command blocked for safety: contains 'mkfs'"},
      {"dd if=/dev/zero of=x", "ERROR: Command blocked for safety: contains 'dd if='"},
      {"mkdir -p ./gone && rm -rf ./gone", "$ mkdir -p ./gone && rm -rf ./gone\nExit code: 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("execute_command", R"({"command":)" + quoted(c.command) + "}"), c.result);
  EXPECT_EQ(call("execute_command", R"({"timeout_secs":5})"), "ERROR: Missing 'command' argument");
}

TEST_F(ToolTest, ExecuteCommandTimeOutKillsTheWholeGroup) {
  // a grandchild that would outlive a killed shell writes its pid first
  const std::string command = "sleep 300 & echo $! > pid; wait";
  EXPECT_EQ(call("execute_command", R"({"command":)" + quoted(command) + R"(,"timeout_secs":1})"),
            "ERROR: Command timed out after 1s: " + command);
  const int pid = std::stoi(files::read_regular(project() / "pid"));
  // the group was killed: the grandchild is gone (reaped by init) or a zombie
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) {
      std::string stat;
      try {
        stat = files::read_regular("/proc/" + std::to_string(pid) + "/stat");
      } catch (const std::exception&) {
        gone = true;
      }
      gone = gone || stat.find(") Z ") != std::string::npos;
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ToolTest, ExecuteCommandFloodIsCappedFromBoundedMemory) {
  // 200 MB of output: the answer is its head and tail with the count between,
  // as a full capture would give
  ctx.max_output_len = 1000;
  const std::string command = "printf 'HEAD'; head -c 200000000 /dev/zero | tr '\\0' x; printf 'TAIL'";
  const std::string out = call("execute_command", R"({"command":)" + quoted(command) + R"(,"timeout_secs":100})");
  const std::string prefix = "$ " + command + "\nExit code: 0\n\nSTDOUT:\n";
  const std::size_t total = prefix.size() + 200'000'008;
  const std::string head = (prefix + "HEAD" + std::string(1000, 'x')).substr(0, 500);
  const std::string tail = std::string(496, 'x') + "TAIL";
  EXPECT_EQ(out, head + "\n\n... [truncated " + std::to_string(total - 1000) + " chars] ...\n\n" + tail);
}

TEST_F(ToolTest, GrepAndFindStayInsideAndReadValuesAsValues) {
  write("src/a.rs", "fn alpha() {}\nfn beta() {}\n");
  write("src/-n.md", "-v dash\n");
  write("-dir/x.rs", "fn gamma() {}\n");
  write("notes.txt", "fn delta() {}\n");
  write("node_modules/m.js", "fn alpha() {}\n");
  struct Case {
    std::string tool;
    std::string args;
    std::string result;
  };
  const Case cases[] = {
      {"grep_codebase", R"j({"pattern":"fn (alpha|beta)"})j",
       "Found 2 matches for 'fn (alpha|beta)':\n./src/a.rs:1:fn alpha() {}\n./src/a.rs:2:fn beta() {}"},
      {"grep_codebase", R"({"pattern":"fn","path":"src","max_results":1})",
       "Found 1 matches for 'fn':\nsrc/a.rs:1:fn alpha() {}"},
      {"grep_codebase", R"({"pattern":"-v"})", "Found 1 matches for '-v':\n./src/-n.md:1:-v dash"},
      {"grep_codebase", R"({"pattern":"gamma","path":"-dir"})",
       "Found 1 matches for 'gamma':\n-dir/x.rs:1:fn gamma() {}"},
      {"grep_codebase", R"({"pattern":"delta","file_pattern":"*.txt"})",
       "Found 1 matches for 'delta':\n./notes.txt:1:fn delta() {}"},
      {"grep_codebase", R"({"pattern":"nothing here"})", "No matches found for pattern: nothing here"},
      {"grep_codebase", R"({"pattern":"x","path":"../"})", "ERROR: Path '../' is outside the workspace"},
      {"grep_codebase", R"({"pattern":"x","path":"/etc"})", "ERROR: Path '/etc' is outside the workspace"},
      {"find_files", R"({"pattern":"*.rs","path":"-dir"})", "Found 1 files matching '*.rs':\n./-dir/x.rs"},
      {"find_files", R"({"pattern":"a.rs"})", "Found 1 files matching 'a.rs':\n./src/a.rs"},
      {"find_files", R"({"pattern":"*.zz"})", "No files found matching: *.zz"},
      {"find_files", R"({"pattern":"*","path":".."})", "ERROR: Path '..' is outside the workspace"},
      {"find_files", "{}", "ERROR: Missing 'pattern' argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.result) << c.tool << " " << c.args;
}

// A project from an archive: links out of it, a hard link to the daemon's
// token, a design folder that is a link out. The bots' searches and the
// design list walk beneath the project and read nothing of what lies
// outside, nor the token under its other name.
TEST_F(ToolTest, SearchesAndTheDesignListReadNothingALinkLeadsToNorTheDaemonsFiles) {
  const testkit::TestHome home;
  std::filesystem::create_directories(home.home() / ".corvanta");
  std::ofstream(home.home() / ".corvanta" / "daemon.token") << "daemon-token-needle\n";
  const testkit::HostileTree tree(tmp.path() / "hostile");
  ctx.project_root = tree.project();
  tree.link_hard(home.home() / ".corvanta" / "daemon.token", "src/token.md");
  std::filesystem::create_directories(tree.victim() / "design");
  std::ofstream(tree.victim() / "design" / "design.json") << R"({"id":"outside","name":"OUTSIDE-CANARY-7f3a"})";
  std::filesystem::create_directories(tree.project() / ".corvanta" / "designs");
  std::filesystem::create_directory_symlink("../../../victim/design", tree.project() / ".corvanta" / "designs" / "evil");

  const std::string grep = call("grep_codebase", R"({"pattern":"needle"})");
  EXPECT_NE(grep.find("./src/main.py:2:    return 'needle inside'"), std::string::npos) << grep;
  const std::string find = call("find_files", R"({"pattern":"*.py"})");
  EXPECT_NE(find.find("./src/main.py"), std::string::npos) << find;
  const std::string designs = call("designer_list_designs");
  EXPECT_EQ(designs, "{\n  \"designs\": [],\n  \"total\": 0\n}");
  for (const std::string& out : {grep, find, designs}) {
    EXPECT_EQ(out.find(testkit::HostileTree::kOutsideCanary), std::string::npos) << out;
    EXPECT_EQ(out.find("daemon-token"), std::string::npos) << out;
    for (const char* outside : {"outside.py", "link_out.py", "dist/", "lib/"})
      EXPECT_EQ(out.find(outside), std::string::npos) << out;
  }
}

TEST_F(ToolTest, GrepKeepsAtMostTheLinesItShows) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "hit\n";
  write("many.md", many);
  struct Case {
    std::string extra;
    std::size_t lines;
  };
  for (const Case& c : {Case{R"(,"max_results":500)", 200}, Case{R"(,"max_results":-1)", 50},
                        Case{R"(,"max_results":"7")", 50}, Case{"", 50}, Case{R"(,"max_results":0)", 0}}) {
    const std::string out = call("grep_codebase", R"({"pattern":"hit")" + c.extra + "}");
    if (c.lines == 0) {
      EXPECT_EQ(out, "No matches found for pattern: hit");
    } else {
      EXPECT_TRUE(out.starts_with("Found " + std::to_string(c.lines) + " matches")) << out.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test

namespace corvanta::sidekick::tools::test {
namespace {

TEST_F(ToolTest, AStoppedRunEndsTheCommandAndItsGroup) {
  std::stop_source stop;
  ctx.stop = stop.get_token();
  const std::string command = "sleep 300 & echo $! > pid; wait";
  auto result =
      std::async(std::launch::async, [&] { return call("execute_command", R"({"command":)" + quoted(command) + "}"); });
  // the grandchild is running once its pid is written
  const fs::path pid_file = project() / "pid";
  std::string pid_text;
  while (pid_text.empty() || pid_text.back() != '\n') {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
      pid_text = files::read_regular(pid_file);
    } catch (const std::exception&) {
    }
  }
  stop.request_stop();
  EXPECT_EQ(result.get(), "ERROR: Command cancelled: " + command);
  const int pid = std::stoi(pid_text);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat;
    try {
      stat = files::read_regular("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      gone = true;
    }
    gone = gone || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
