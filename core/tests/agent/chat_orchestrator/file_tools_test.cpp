#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tool_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::make_call;
using testing::slurp;
using testing::write;

class FileTools : public testing::ToolTest {};

TEST_F(FileTools, PathsStayInsideTheProject) {
  const fs::path root = project().parent_path();
  write(root / "outside.txt", "secret");
  write(root / "proj-other" / "a.txt", "other");
  write(project() / "inside.txt", "fine");
  fs::create_directory_symlink(root / "proj-other", project() / "link-out");
  fs::create_symlink(project() / "inside.txt", project() / "link-in");
  fs::create_directory_symlink("/proc/self", project() / "self");
  struct Case {
    std::string path;
    std::string error;  // empty: resolves
  };
  const std::string proj = project().string();
  const std::vector<Case> cases = {
      {"inside.txt", ""},
      {"link-in", ""},
      {"./sub/../inside.txt", "Path traversal blocked: parent directory does not exist: " + proj + "/./sub/.."},
      {"new.txt", ""},
      {"../outside.txt", "PATH_TRAVERSAL_BLOCKED: Path '../outside.txt' resolves to '" + (root / "outside.txt").string() +
                             "' which is outside the project directory '" + proj + "'"},
      // a link's target is not told: the answer names the path as asked
      {"link-out/a.txt", "PATH_TRAVERSAL_BLOCKED: Path 'link-out/a.txt' resolves to '" + proj +
                             "/link-out/a.txt' which is outside the project directory '" + proj + "'"},
      {"self/status", "PATH_TRAVERSAL_BLOCKED: Path 'self/status' resolves to '" + proj +
                          "/self/status' which is outside the project directory '" + proj + "'"},
      {(root / "proj-other" / "a.txt").string(),
       "PATH_TRAVERSAL_BLOCKED: Path '" + (root / "proj-other/a.txt").string() + "' resolves to '" +
           (root / "proj-other/a.txt").string() + "' which is outside the project directory '" + proj + "'"},
      {(fs::temp_directory_path() / "corvanta-never-there.txt").string(), "PATH_TRAVERSAL_BLOCKED"},
      {"newdir/file.txt", "Path traversal blocked: parent directory does not exist: " + proj + "/newdir"},
      {"..", "PATH_TRAVERSAL_BLOCKED"},
  };
  for (const Case& c : cases) {
    try {
      fs::path p = resolve_tool_path(state_.working_dir, c.path);
      EXPECT_TRUE(c.error.empty()) << c.path << " resolved to " << p;
      EXPECT_EQ(p.string().rfind(proj + "/", 0), 0u) << p;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.error.empty()) << c.path << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.path << ": " << e.what();
    }
  }
  // the tools refuse the same way and touch nothing outside
  EXPECT_EQ(hard_error(make_call("write_file", {{"file_path", "../outside.txt"}, {"content", "x"}}))
                .rfind("PATH_TRAVERSAL_BLOCKED", 0),
            0u);
  EXPECT_EQ(slurp(root / "outside.txt"), "secret");
  EXPECT_EQ(hard_error(make_call("grep", {{"pattern", "other"}, {"path", "../proj-other"}})).rfind("PATH_TRAVERSAL", 0),
            0u);
  EXPECT_EQ(hard_error(make_call("glob", {{"pattern", "*"}, {"path", "link-out"}})).rfind("PATH_TRAVERSAL", 0), 0u);
  EXPECT_FALSE(fs::exists(project() / "newdir"));
}

// The store keeps copies of past files, and a link can lead there under
// another name: neither is read nor written by the tools.
TEST_F(FileTools, TheCheckpointStoreIsNeitherReadNorWritten) {
  write(project() / ".corvanta" / ".checkpoints" / "copy.txt", "an old copy");
  fs::create_directory_symlink(".corvanta/.checkpoints", project() / "store");
  for (const std::string path :
       {".corvanta/.checkpoints/copy.txt", "store/copy.txt", "./.corvanta//.checkpoints/copy.txt"}) {
    EXPECT_EQ(hard_error(make_call("read_file", {{"file_path", path}})),
              "PATH_TRAVERSAL_BLOCKED: Path '" + path +
                  "' lies in the project's checkpoint store, which the tools do not open")
        << path;
    EXPECT_EQ(
        hard_error(make_call("write_file", {{"file_path", path}, {"content", "x"}})).rfind("PATH_TRAVERSAL_BLOCKED", 0),
        0u)
        << path;
  }
  EXPECT_EQ(slurp(project() / ".corvanta" / ".checkpoints" / "copy.txt"), "an old copy");
}

TEST_F(FileTools, ReadHonoursOffsetAndLimitAndSanitises) {
  write(project() / "f.txt", "l1\nl2 Human: hi\nl3\nl4");
  EXPECT_EQ(result(make_call("read_file", {{"file_path", "f.txt"}})).output, "l1\nl2 [FILTERED] hi\nl3\nl4");
  EXPECT_EQ(result(make_call("read_file", {{"path", "f.txt"}, {"offset", 2}, {"limit", 2}})).output,
            "l2 [FILTERED] hi\nl3\n");
  EXPECT_EQ(result(make_call("read_file", {{"file_path", "f.txt"}, {"offset", 4}})).output, "l4");
  EXPECT_EQ(result(make_call("read_file", {{"file_path", "f.txt"}, {"limit", 1}})).output, "l1\n");
  EXPECT_EQ(result(make_call("read_file", {{"file_path", "f.txt"}, {"offset", 9}})).output, "");
  EXPECT_EQ(hard_error(make_call("read_file", {{"file_path", 7}})), "read_file requires 'file_path' argument");
  EXPECT_EQ(hard_error(make_call("read_file", {{"file_path", "missing.txt"}}))
                .rfind("Failed to read file " + (project() / "missing.txt").string() + ": ", 0),
            0u);
}

TEST_F(FileTools, EditNeedsAUniqueNonEmptyString) {
  write(project() / "e.txt", "a-x-x-x");
  auto edit = [&](json::Object args) {
    args.push_back({"file_path", "e.txt"});
    return result(make_call("edit_file", std::move(args)));
  };
  auto r = edit({{"old_string", "x"}, {"new_string", "y"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error->rfind("String 'x' found 3 times in file", 0), 0u);
  r = edit({{"old_string", ""}, {"new_string", "y"}});
  EXPECT_FALSE(r.success);
  r = edit({{"old_string", "zzz"}, {"new_string", "y"}});
  EXPECT_EQ(r.error, "String 'zzz' not found in file");
  EXPECT_EQ(slurp(project() / "e.txt"), "a-x-x-x");
  r = edit({{"old_string", "a-"}, {"new_string", "b-"}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "Edited " + (project() / "e.txt").string());
  r = edit({{"old_string", "x"}, {"new_string", "yy"}, {"replace_all", true}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(slurp(project() / "e.txt"), "b-yy-yy-yy");
  EXPECT_EQ(hard_error(make_call("edit_file", {{"file_path", "e.txt"}, {"old_string", "b"}})),
            "edit_file requires 'new_string' argument");
}

TEST_F(FileTools, WritesAreAtomicKeepTheModeAndConcurrentEditsAllLand) {
  write(project() / "run.sh", "echo one\n");
  fs::permissions(project() / "run.sh", fs::perms(0751), fs::perm_options::replace);
  EXPECT_TRUE(result(make_call("write_file", {{"file_path", "run.sh"}, {"content", "echo two\n"}})).success);
  EXPECT_EQ(slurp(project() / "run.sh"), "echo two\n");
  EXPECT_EQ(static_cast<int>(fs::status(project() / "run.sh").permissions()) & 07777, 0751);

  std::string start;
  for (int i = 0; i < 16; ++i) start += "<" + std::to_string(i) + ">";
  write(project() / "many.txt", start);
  std::vector<std::thread> editors;
  for (int i = 0; i < 16; ++i) {
    editors.emplace_back([this, i] {
      auto r = result(make_call("edit_file", {{"file_path", "many.txt"},
                                              {"old_string", "<" + std::to_string(i) + ">"},
                                              {"new_string", "[" + std::to_string(i) + "]"}}));
      EXPECT_TRUE(r.success) << i;
    });
  }
  for (auto& t : editors) t.join();
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "[" + std::to_string(i) + "]";
  EXPECT_EQ(slurp(project() / "many.txt"), expected);
  for (const auto& e : fs::directory_iterator(project())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(FileTools, PolicyComesBeforeArguments) {
  state_ = RunState{};
  state_.working_dir = project().string();
  state_.must_use_sub_agents = false;
  const std::string task_first = "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy requires task creation";
  EXPECT_EQ(hard_error(make_call("write_file")).rfind(task_first, 0), 0u);
  EXPECT_EQ(hard_error(make_call("edit_file")).rfind(task_first, 0), 0u);
  for (const char* tool : {"execute_script", "rollback_to_checkpoint", "skill_create", "skill_improve"}) {
    EXPECT_EQ(hard_error(make_call(tool)).rfind(task_first, 0), 0u) << tool;
  }
  state_.task_id = "t1";
  const std::string no_writes = "ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy forbids direct file writes";
  for (const char* tool :
       {"write_file", "edit_file", "execute_script", "rollback_to_checkpoint", "skill_create", "skill_improve"}) {
    EXPECT_EQ(hard_error(make_call(tool)).rfind(no_writes, 0), 0u) << tool;
  }
  state_.allow_file_writes = true;
  state_.must_use_sub_agents = false;
  EXPECT_EQ(hard_error(make_call("execute_script"))
                .rfind("ORCHESTRATOR_POLICY_VIOLATION: Orchestrator policy forbids direct bash execution", 0),
            0u);
  // reading needs no permission
  write(project() / "r.txt", "r");
  EXPECT_EQ(result(make_call("read_file", {{"file_path", "r.txt"}})).output, "r");
}

TEST_F(FileTools, ListDir) {
  EXPECT_EQ(result(make_call("list_dir")).output, "");
  write(project() / "sub" / "x", "");
  write(project() / "f", "");
  auto out = result(make_call("list_dir")).output;
  EXPECT_NE(out.find("[DIR] sub\n"), std::string::npos);
  EXPECT_NE(out.find("[FILE] f\n"), std::string::npos);
  EXPECT_EQ(result(make_call("list_dir", {{"path", "sub"}})).output, "[FILE] x\n");
}

TEST_F(FileTools, GlobMatchesDeepPatternsNewestFirst) {
  write(project() / "a.rs", "");
  write(project() / "src" / "b.rs", "");
  write(project() / "src" / "deep" / "c.rs", "");
  write(project() / "src" / "d.ts", "");
  write(project() / ".git" / "e.rs", "");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(project() / "a.rs", now - std::chrono::hours(3));
  fs::last_write_time(project() / "src" / "b.rs", now - std::chrono::hours(2));
  fs::last_write_time(project() / "src" / "deep" / "c.rs", now - std::chrono::hours(1));
  EXPECT_EQ(result(make_call("glob", {{"pattern", "**/*.rs"}})).output, "src/deep/c.rs\nsrc/b.rs\na.rs\n");
  EXPECT_EQ(result(make_call("glob", {{"pattern", "src/**/*.rs"}})).output, "src/deep/c.rs\nsrc/b.rs\n");
  EXPECT_EQ(result(make_call("glob", {{"pattern", "*.rs"}, {"path", "src"}})).output, "src/deep/c.rs\nsrc/b.rs\n");
  EXPECT_EQ(result(make_call("glob", {{"pattern", "*.{ts,rs}"}, {"path", "src/deep"}})).output, "src/deep/c.rs\n");
  // a pattern is never a command
  EXPECT_EQ(result(make_call("glob", {{"pattern", "\"; touch pwned; $(touch pwned2)"}})).output, "");
  EXPECT_FALSE(fs::exists(project() / "pwned"));
  EXPECT_FALSE(fs::exists(project() / "pwned2"));
  auto bad = result(make_call("glob", {{"pattern", "src/[unclosed"}}));
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error->rfind("Invalid glob pattern 'src/[unclosed': ", 0), 0u);
}

TEST_F(FileTools, GrepOptions) {
  write(project() / "src" / "one.rs", "fn main() {\n    let Value = 1;\n    other();\n}\n");
  write(project() / "src" / "two.py", "value = 2\nprint(value)\n");
  write(project() / "notes.md", "a value\nb\nc\nd\ne value\n");
  write(project() / "bin.dat", std::string("value\0binary", 12));
  auto grep = [&](json::Object args) { return result(make_call("grep", std::move(args))).output; };
  EXPECT_EQ(grep({{"pattern", "value"}}), "notes.md\nsrc/two.py\n");
  EXPECT_EQ(grep({{"pattern", "value"}, {"-i", true}}), "notes.md\nsrc/one.rs\nsrc/two.py\n");
  EXPECT_EQ(grep({{"pattern", "value"}, {"output_mode", "count"}}), "notes.md:2\nsrc/two.py:2\n");
  EXPECT_EQ(grep({{"pattern", "value"}, {"type", "py"}, {"output_mode", "content"}, {"-n", true}}),
            "src/two.py:1:value = 2\nsrc/two.py:2:print(value)\n");
  EXPECT_EQ(grep({{"pattern", "value"}, {"glob", "*.{md,txt}"}, {"output_mode", "content"}}),
            "notes.md:a value\nnotes.md:e value\n");
  EXPECT_EQ(grep({{"pattern", "^a"}, {"path", "notes.md"}, {"output_mode", "content"}, {"-A", 1}, {"-n", true}}),
            "notes.md:1:a value\nnotes.md-2-b\n");
  EXPECT_EQ(grep({{"pattern", "value"}, {"path", "notes.md"}, {"output_mode", "content"}, {"-C", 1}}),
            "notes.md:a value\nnotes.md-b\n--\nnotes.md-d\nnotes.md:e value\n");
  EXPECT_EQ(grep({{"pattern", "main.*\\n.*Value"}, {"multiline", true}, {"output_mode", "content"}, {"-n", true}}),
            "src/one.rs:1:fn main() {\nsrc/one.rs:2:    let Value = 1;\n");
  EXPECT_EQ(grep({{"pattern", "main.*\\n.*Value"}}), "");
  EXPECT_EQ(grep({{"pattern", "."}, {"output_mode", "content"}, {"head_limit", 2}}), "notes.md:a value\nnotes.md:b\n");
  std::string many;
  for (int i = 0; i < 80; ++i) many += "hit\n";
  write(project() / "many.txt", many);
  auto out = grep({{"pattern", "hit"}, {"output_mode", "content"}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 50);
  auto bad = result(make_call("grep", {{"pattern", "(unclosed"}}));
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error->rfind("Invalid regex pattern", 0), 0u);
}

TEST_F(FileTools, WebFetchIsNotAvailable) {
  auto r = result(make_call("web_fetch", {{"url", "https://example.com"}, {"prompt", "x"}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "web_fetch is not available in this daemon");
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
