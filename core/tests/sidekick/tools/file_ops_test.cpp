#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "corvanta/files/files.h"
#include "corvanta/sidekick/tools/file_ops.h"
#include "corvanta/sidekick/tools/support.h"
#include "tool_fixture.h"

namespace corvanta::sidekick::tools::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolTest, ResolveWorkspacePathKeepsPathsInsideTheProject) {
  write("src/main.rs", "fn main() {}\n");
  write("../secrets.txt", "s");
  write("../p2/a", "a");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", project() / "link");
  const fs::path root = fs::canonical(project());
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // none: refused
  };
  const Case cases[] = {
      {"src/main.rs", root / "src/main.rs"},
      {"", root},
      {".", root},
      {"new/dir/file.txt", root / "new/dir/file.txt"},
      {"../secrets.txt", std::nullopt},
      {"../missing.txt", std::nullopt},
      {"new/dir/../../../x.txt", std::nullopt},
      {"link/new.txt", std::nullopt},
      {"link", std::nullopt},
      {(root / "src/main.rs").string(), root / "src/main.rs"},
      {"/etc/hosts", std::nullopt},
      {(tmp / "p2/a").string(), std::nullopt},
      {"src/../src/./main.rs", root / "src/main.rs"},
  };
  for (const auto& c : cases) {
    if (c.resolved) {
      EXPECT_EQ(file_ops::resolve_workspace_path(project(), c.path), *c.resolved) << c.path;
    } else {
      try {
        file_ops::resolve_workspace_path(project(), c.path);
        ADD_FAILURE() << "accepted " << c.path;
      } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "Path '" + c.path + "' is outside the workspace");
      }
    }
  }
}

TEST_F(ToolTest, FileToolsRefuseEscapesAndWriteNothing) {
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", project() / "link");
  for (std::string_view path : {"../x.txt", "link/new.txt", "new/dir/../../../x.txt"}) {
    const std::string p = quoted(path);
    EXPECT_EQ(call("write_file", R"({"path":)" + p + R"(,"content":"x"})"),
              "ERROR: Path '" + std::string(path) + "' is outside the workspace");
    EXPECT_EQ(call("read_file", R"({"path":)" + p + "}"),
              "ERROR: Path '" + std::string(path) + "' is outside the workspace");
  }
  EXPECT_FALSE(fs::exists(tmp / "x.txt"));
  EXPECT_FALSE(fs::exists(tmp / "outside/new.txt"));
  EXPECT_EQ(call("list_directory", R"({"path":"../"})"), "ERROR: Path '../' is outside the workspace");
}

// A link that leads inside while the path is checked and outside when the
// file is opened: no read returns a byte of the outside file, no write lands
// there.
TEST_F(ToolTest, ALinkSwappedAfterTheCheckLeadsNowhereOutside) {
  write("in/secret.txt", "inside");
  fs::create_directories(tmp / "out");
  testkit::write_file(tmp / "out/secret.txt", "OUTSIDE");
  // "in" turns from the folder into a link to the outside one and back
  fs::create_directory_symlink(tmp / "out", project() / "swap");
  // stopped and joined however the test ends
  std::jthread flipper([&](std::stop_token stop) {
    const std::string in = (project() / "in").string(), swap = (project() / "swap").string();
    while (!stop.stop_requested()) ::renameat2(AT_FDCWD, in.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string read = call("read_file", R"({"path":"in/secret.txt"})");
    ASSERT_EQ(read.find("OUTSIDE"), std::string::npos) << read;
    call("write_file", R"({"path":"in/secret.txt","content":"WRITTEN"})");
    ASSERT_EQ(testkit::read_file(tmp / "out/secret.txt"), "OUTSIDE");
  }
}

TEST_F(ToolTest, ArgumentReadings) {
  struct Case {
    std::string args;
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
    bool flag;
  };
  const Case cases[] = {
      {R"({"a":"x"})", "x", std::nullopt, false},         {R"({"a":3})", std::nullopt, 3, false},
      {R"({"a":-1})", std::nullopt, std::nullopt, false}, {R"({"a":1.5})", std::nullopt, std::nullopt, false},
      {R"({"a":"3"})", "3", std::nullopt, false},         {R"({"a":true})", std::nullopt, std::nullopt, true},
      {R"({"a":"true"})", "true", std::nullopt, false},   {R"({"a":null})", std::nullopt, std::nullopt, false},
      {R"(["a"])", std::nullopt, std::nullopt, false},    {R"("a")", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const json::Value v = *json::parse(c.args);
    EXPECT_EQ(text_arg(v, "a"), c.text) << c.args;
    EXPECT_EQ(count_arg(v, "a"), c.count) << c.args;
    EXPECT_EQ(flag_arg(v, "a"), c.flag) << c.args;
  }
}

TEST(CapOutput, KeepsHeadAndTailOnCharacterBoundaries) {
  EXPECT_EQ(cap_output(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(cap_output("abcdefghijk", 10), "abcde\n\n... [truncated 1 chars] ...\n\nghijk");
  // "é" (2 bytes) across both cuts: the head drops it, the tail starts after it
  const std::string s =
      "abcd\xc3\xa9\xc3\xa9"
      "wxab";  // 12 bytes, cuts at 5 and 7
  EXPECT_EQ(cap_output(s, 10), "abcd\n\n... [truncated 2 chars] ...\n\nwxab");
  // 50,000-byte cap over a text of three-byte characters
  std::string big;
  for (int i = 0; i < 30'000; ++i) big += "\xe2\x82\xac";  // €
  const std::string capped = cap_output(big, 50'000);
  EXPECT_TRUE(capped.starts_with(std::string("\xe2\x82\xac") + "\xe2\x82\xac"));
  EXPECT_NE(capped.find("[truncated 40000 chars]"), std::string::npos);
  const std::string marker = "\n\n... [truncated 40000 chars] ...\n\n";
  const auto at = capped.find(marker);
  EXPECT_EQ(at, 24'999u);  // 8,333 whole characters
  EXPECT_EQ(capped.size() - at - marker.size(), 24'999u);
  // the same from pieces with the middle never kept
  std::vector<OutputPiece> pieces{{big.substr(0, 30'000), 0}, {{}, 30'000}, {big.substr(60'000), 0}};
  EXPECT_EQ(cap_output(pieces, 50'000), capped);
}

TEST_F(ToolTest, ReadFileOffsetsAndLimits) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\r\n";
  write("ten.txt", ten);
  struct Case {
    std::string extra;
    std::string shown;
  };
  const Case cases[] = {
      {R"(,"offset":3,"limit":2)", "   3  line3\n   4  line4"},
      {R"(,"offset":0,"limit":1)", "   1  line1"},
      {R"(,"offset":1,"limit":1)", "   1  line1"},
      {R"(,"offset":20)", ""},
      {R"(,"limit":0)", ""},
      {R"(,"offset":"3","limit":1)", "   1  line1"},
      {R"(,"offset":-3,"limit":1)", "   1  line1"},
      {R"(,"offset":10)", "  10  line10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("read_file", R"({"path":"ten.txt")" + c.extra + "}"), "File: ten.txt\n" + c.shown) << c.extra;
  }
  EXPECT_EQ(call("read_file", "{}"), "ERROR: Missing 'path' argument");
  EXPECT_TRUE(call("read_file", R"({"path":"none.txt"})").starts_with("ERROR: Failed to read 'none.txt': "));
  write("bad.bin", "\xff\xfe");
  EXPECT_TRUE(call("read_file", R"({"path":"bad.bin"})").starts_with("ERROR: Failed to read 'bad.bin': "));
}

TEST_F(ToolTest, WriteFileCreatesFoldersKeepsModeAndCountsLines) {
  EXPECT_EQ(call("write_file", R"({"path":"a/b/c.txt","content":"x"})"), "Wrote 1 bytes (1 lines) to a/b/c.txt");
  EXPECT_EQ(files::read_regular(project() / "a/b/c.txt"), "x");
  write("run.sh", "old");
  ::chmod((project() / "run.sh").c_str(), 0750);
  EXPECT_EQ(call("write_file", R"({"path":"run.sh","content":"one\ntwo\n"})"), "Wrote 8 bytes (2 lines) to run.sh");
  struct stat st {};
  ASSERT_EQ(::stat((project() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(call("write_file", R"({"path":"e.txt","content":""})"), "Wrote 0 bytes (0 lines) to e.txt");
  EXPECT_EQ(call("write_file", R"({"path":"e.txt"})"), "ERROR: Missing 'content' argument");
}

TEST_F(ToolTest, ListDirectoryHidesDotNamesAndBuildFolders) {
  for (const char* d : {".git", ".corvanta", "node_modules", "target", "src"}) fs::create_directories(project() / d);
  write(".env", "A=1");
  write("README.md", "r");
  EXPECT_EQ(call("list_directory"), "Directory: .\n.corvanta/\nREADME.md\nsrc/");
  EXPECT_EQ(call("list_directory", R"({"path":"src"})"), "Directory: src\n");
  EXPECT_TRUE(call("list_directory", R"({"path":"nope"})").starts_with("ERROR: Failed to read directory 'nope': "));
}

TEST_F(ToolTest, UnknownNamesAreExact) {
  EXPECT_EQ(call("Read_File"), "ERROR: Unknown tool: Read_File");
  EXPECT_EQ(call("read_file "), "ERROR: Unknown tool: read_file ");
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
