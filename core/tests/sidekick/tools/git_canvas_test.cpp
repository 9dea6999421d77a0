#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/llm_client.h"
#include "corvanta/text/lines.h"
#include "tool_fixture.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::sidekick::tools::test {
namespace {

class GitToolTest : public ToolTest {
 protected:
  std::string git(std::vector<std::string> args) {
    process::Command cmd{"git", std::move(args)};
    cmd.cwd = project();
    auto r = testkit::run_plain(cmd);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  }
  void init() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test"});
    git({"config", "user.email", "test@example.org"});
  }
  std::size_t commits() { return text::split_lines(git({"log", "--oneline"})).size(); }
};

TEST_F(GitToolTest, OutsideARepositoryGitsOwnComplaintComesBack) {
  const std::string out = call("git_status");
  EXPECT_TRUE(out.starts_with("ERROR: git status --short --branch failed:\n")) << out;
  EXPECT_NE(out.find("not a git repository"), std::string::npos) << out;
}

// A project whose git data leads to another repository's: a .git file
// naming it, a commondir (in .git, or in a folder inside that a .git link or
// gitdir: file names), or alternates borrowing its objects with a ref at its
// commit. No bot tool reads that repository's text for the model, nor
// changes it.
TEST_F(GitToolTest, GitDataLeadingToAnotherRepositoryIsNeverRead) {
  namespace fs = std::filesystem;
  const fs::path victim = project().parent_path() / (project().filename().string() + "-victim");
  fs::create_directories(victim);
  auto in_victim = [&](std::vector<std::string> args) {
    process::Command cmd{"git", std::move(args)};
    cmd.cwd = victim;
    auto r = testkit::run_plain(cmd);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  };
  in_victim({"init", "-q", "-b", "main"});
  std::ofstream(victim / "secret.txt") << "the victim's text\n";
  in_victim({"add", "secret.txt"});
  in_victim({"-c", "user.name=v", "-c", "user.email=v@example.org", "commit", "-q", "-m", "v"});
  const std::string head = in_victim({"rev-parse", "HEAD"});
  const auto borrowing = [&](const std::string& git_dir) {
    write(git_dir + "/HEAD", "ref: refs/heads/main\n");
    write(git_dir + "/commondir", fs::relative(victim / ".git", project() / git_dir).string() + "\n");
  };
  struct Fixture {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  const std::vector<Fixture> fixtures = {
      {"gitdir: file to the victim", [&] { write(".git", "gitdir: " + (victim / ".git").string() + "\n"); },
       ".git is a file that leads outside the project"},
      {"commondir", [&] { borrowing(".git"); }, "its git common dir lies outside the project"},
      {".git link to a folder inside",
       [&] {
         borrowing("inner");
         fs::create_directory_symlink("inner", project() / ".git");
       },
       "its git common dir lies outside the project"},
      {"gitdir: file to a folder inside",
       [&] {
         borrowing("inner");
         write(".git", "gitdir: inner\n");
       },
       "its git common dir lies outside the project"},
      {"alternates",
       [&] {
         init();
         write(".git/objects/info/alternates", (victim / ".git/objects").string() + "\n");
         git({"update-ref", "refs/heads/main", head.substr(0, head.size() - 1)});
       },
       "an objects/info/alternates entry lies outside the project"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    for (const auto& entry : fs::directory_iterator(project())) fs::remove_all(entry.path());
    f.make();
    for (const auto& [tool, args] :
         std::vector<std::pair<std::string, std::string>>{{"git_diff", "{}"},
                                                          {"git_diff", R"({"staged":true})"},
                                                          {"git_status", "{}"},
                                                          {"git_log", "{}"},
                                                          {"git_commit", R"({"message":"m"})"}}) {
      const std::string out = call(tool, args);
      EXPECT_TRUE(out.starts_with("ERROR: git refused: the project's repository leads outside it (" + f.refusal))
          << tool << ": " << out;
      EXPECT_EQ(out.find("victim's text"), std::string::npos) << tool;
    }
    EXPECT_EQ(in_victim({"rev-parse", "HEAD"}), head);
  }
  fs::remove_all(victim);
}

TEST_F(GitToolTest, CommitDiffAndLog) {
  init();
  write("a.txt", "one\n");
  const std::string first = call("git_commit", R"({"message":"first","files":["a.txt", 7]})");
  EXPECT_NE(first.find("first"), std::string::npos) << first;
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            "first\n\nCo-Authored-By: Corvanta Sidekick <sidekick@corvanta.local>\n\n");
  EXPECT_EQ(call("git_diff"), "\n");
  EXPECT_EQ(call("git_status"), "## main\n");

  write("a.txt", "one\ntwo\n");
  const std::string diff = call("git_diff", R"({"path":"a.txt"})");
  EXPECT_NE(diff.find("a.txt | 1 +"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n+two\n"), std::string::npos) << diff;
  EXPECT_EQ(call("git_diff", R"({"staged":true})"), "\n");
  git({"add", "a.txt"});
  EXPECT_NE(call("git_diff", R"({"staged":true})").find("+two"), std::string::npos);

  ctx.commit_email = "bots@example.org";
  call("git_commit", R"({"message":"second"})");
  EXPECT_NE(git({"log", "-1", "--format=%B"}).find("<bots@example.org>"), std::string::npos);
  EXPECT_EQ(call("git_log", R"({"count":0})"), "");
  EXPECT_EQ(text::split_lines(call("git_log", R"({"count":200})")).size(), 2u);
  EXPECT_EQ(text::split_lines(call("git_log", R"({"count":1,"path":"a.txt"})")).size(), 1u);
}

TEST_F(GitToolTest, AFailedAddCommitsNothingAndFileNamesStayFiles) {
  init();
  write("a.txt", "a\n");
  git({"add", "a.txt"});
  git({"commit", "-qm", "base"});
  write("run.sh", "echo hi\n");
  write("a.txt", "a changed\n");
  struct Case {
    std::string files;
    std::string error_start;
    std::string refused;  // the path git names
  };
  const Case cases[] = {
      {R"(["missing.txt"])", "ERROR: git add -- missing.txt failed:\n", "missing.txt"},
      // an option's spelling is a file name here: it matches no file
      {R"(["--chmod=+x", "run.sh"])", "ERROR: git add -- --chmod=+x run.sh failed:\n", "--chmod=+x"},
      // the good file before the missing one is not staged either
      {R"(["a.txt", "missing.txt"])", "ERROR: git add -- a.txt missing.txt failed:\n", "missing.txt"},
  };
  for (const auto& c : cases) {
    const std::string out = call("git_commit", R"({"message":"m","files":)" + c.files + "}");
    EXPECT_TRUE(out.starts_with(c.error_start)) << out;
    EXPECT_NE(out.find("pathspec '" + c.refused + "' did not match any files"), std::string::npos) << out;
    EXPECT_EQ(commits(), 1u);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "") << c.files;
  }
  EXPECT_EQ(call("git_commit", R"({"files":[]})"), "ERROR: Missing 'message' argument");
  EXPECT_TRUE(call("git_commit", R"({"message":"m","files":[]})").starts_with("ERROR: git commit -m m\n\n"));
}

// The named files go to git in one add: a stand-in first on PATH notes
// each git subcommand and hands it to the real git.
TEST_F(GitToolTest, TheNamedFilesAreStagedByOneAdd) {
  init();
  std::string files = "[";
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    write(name, name + "\n");
    files += (i ? ",\"" : "\"") + name + "\"";
  }
  files += "]";
  const auto bin = tmp.path() / "bin";
  // inside the repository's data: an untrusted git writes nowhere else
  const auto runs = project() / ".git" / "git-runs";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "git", std::ios::binary)
      << "#!/bin/sh\n"
         "for a in \"$@\"; do case \"$a\" in -c|core.*) ;; *) echo \"$a\" >> \"$GIT_RUNS\"; break ;; esac; done\n"
         "PATH=\"$REAL_PATH\" exec git \"$@\"\n";
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const std::string real_path = std::getenv("PATH");
  {
    testkit::ScopedEnv real("REAL_PATH", real_path);
    testkit::ScopedEnv log("GIT_RUNS", runs.string());
    testkit::ScopedEnv path("PATH", (bin.string() + ":" + real_path));
    const std::string out = call("git_commit", R"({"message":"forty","files":)" + files + "}");
    EXPECT_NE(out.find("forty"), std::string::npos) << out;
  }
  // the runner's own reads around them (where the .git leads, the settings,
  // what the paths' attributes name) are not the tool's: of the tool's, one
  // add, then the commit
  const std::string log = testkit::read_file(runs);
  std::string started;
  for (const auto& line : text::split_lines(log))
    if (line == "add" || line == "commit") started += std::string(line) + "\n";
  EXPECT_EQ(started, "add\ncommit\n");
  EXPECT_EQ(text::split_lines(git({"ls-files"})).size(), 40u);
  EXPECT_EQ(commits(), 1u);
}

// A commit the user's git would make with one of the user's own programs
// (their filter for a file it stages) is refused in the tool's result with
// the runner's words, and nothing is staged.
TEST_F(GitToolTest, ACommitThatNeedsTheUsersFilterIsRefusedWithItsWords) {
  init();
  write(".gitattributes", "*.dat filter=mine\n");
  write("a.dat", "a\n");
  git({"-c", "filter.mine.clean=cat", "add", "-A"});
  git({"-c", "filter.mine.clean=cat", "commit", "-qm", "base"});
  write("a.dat", "b\n");
  const auto settings = tmp.path() / "users-gitconfig";
  std::ofstream(settings) << "[filter \"mine\"]\n\tclean = cat\n";
  testkit::ScopedEnv global("GIT_CONFIG_GLOBAL", settings.string());
  for (const std::string files : {R"(["a.dat"])", R"(null)"}) {
    const std::string out = call("git_commit", R"({"message":"m","files":)" + files + "}");
    EXPECT_EQ(out,
              "ERROR: git refused: This change needs cat (filter.mine.clean in your git settings), which an untrusted "
              "project may not run: trust this project to let it run.")
        << files;
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "") << files;
    EXPECT_EQ(commits(), 1u);
  }
}

TEST_F(ToolTest, CanvasToolsQueueTheirActions) {
  EXPECT_EQ(call("canvas_add_widget", R"({"widget_type":"chat"})"),
            "ERROR: Canvas tools are not available in this context (no canvas channel)");
  const std::string listing = call("canvas_list_widget_types");
  const auto lines = text::split_lines(listing);
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[2], "TYPE             DESCRIPTION                              COMMANDS");
  EXPECT_EQ(lines[3], std::string(80, '-'));
  EXPECT_EQ(lines[4], "chat             Live AI chat                             (none)");
  EXPECT_EQ(lines[15], "server           Dev server runner                        start_server, stop_server");
  EXPECT_TRUE(
      lines[34].starts_with("designstudio     AI design studio \xe2\x80\x94 generate, edit, export UI designs "
                            "generate_design, refine_design"));

  auto [tx, rx] = runtime::make_bounded_queue<CanvasAction>(64);
  ctx.canvas_tx = tx;
  struct Case {
    std::string tool;
    std::string args;
    std::string result;
    std::string action;  // compact JSON, or empty when nothing is sent
  };
  const Case cases[] = {
      {"canvas_add_widget", R"({"widget_type":"chat"})", "Canvas: adding chat widget",
       R"({"action":"add_widget","widget_type":"chat","title":""})"},
      {"canvas_add_widget", R"({"widget_type":"test","title":"Unit"})", "Canvas: adding test widget titled 'Unit'",
       R"({"action":"add_widget","widget_type":"test","title":"Unit"})"},
      {"canvas_add_widget", R"({"widget_type":"Chat"})",
       "ERROR: Unknown widget type 'Chat'. Call canvas_list_widget_types to see valid types.", ""},
      {"canvas_focus_widget", R"({"widget_id":"w1"})", "Canvas: scrolled to widget w1",
       R"({"action":"focus_widget","widget_id":"w1"})"},
      {"canvas_remove_widget", R"({"widget_id":"w1"})", "Canvas: removed widget w1",
       R"({"action":"remove_widget","widget_id":"w1"})"},
      {"canvas_run_widget_command", R"({"widget_id":"w2","command":"refresh"})",
       "Canvas: ran command 'refresh' on widget w2",
       R"({"action":"run_widget_command","widget_id":"w2","command":"refresh","params":null})"},
      {"canvas_run_widget_command", R"({"widget_id":"w2","command":"go","params":{"a":"b"}})",
       "Canvas: ran command 'go' on widget w2",
       R"({"action":"run_widget_command","widget_id":"w2","command":"go","params":{"a":"b"}})"},
      {"canvas_run_widget_command", R"({"widget_id":"w2"})", "ERROR: Missing 'command' argument", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.args), c.result);
    auto got = rx.try_recv();
    if (c.action.empty()) {
      EXPECT_FALSE(got) << c.args;
    } else {
      ASSERT_TRUE(got) << c.args;
      EXPECT_EQ(json::to_string(*got.value), c.action);
    }
  }
  rx.close();
  EXPECT_EQ(call("canvas_focus_widget", R"({"widget_id":"w1"})"),
            "ERROR: Canvas action channel closed \xe2\x80\x94 daemon may be shutting down");
}

TEST(ToolDefinitions, CatalogueByHandles) {
  auto names = [](bool canvas, bool chat) {
    std::vector<std::string> out;
    for (const auto& d : tool_definitions(canvas, chat)) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(false, false).size(), 21u);
  EXPECT_EQ(names(false, false)[12], "designer_generate");
  EXPECT_EQ(names(false, true).size(), 22u);
  EXPECT_EQ(names(false, true)[12], "search_chat_history");
  EXPECT_EQ(names(true, false).size(), 26u);
  EXPECT_EQ(names(true, false)[12], "canvas_list_widget_types");
  const auto all = tool_definitions(true, true);
  ASSERT_EQ(all.size(), 27u);
  auto serialised = [](const std::vector<llm_client::LlmToolDef>& defs) {
    std::string out;
    for (const auto& d : defs) out += d.name + d.description + json::to_string(d.input_schema) + "\n";
    return out;
  };
  EXPECT_EQ(serialised(all), serialised(tool_definitions(true, true)));
  std::map<std::string, std::string> schema;
  for (const auto& d : all) schema[d.name] = json::to_string(d.input_schema);
  // every dispatcher name is offered, and nothing else
  runtime::Runtime rt(1);
  rt.start();
  ToolContext ctx;
  for (const auto& [name, s] : schema) {
    const std::string out = runtime::block_on(rt, execute_tool(ctx, name, json::Value("not an object")));
    EXPECT_FALSE(out.starts_with("ERROR: Unknown tool")) << name;
  }
  rt.stop();
  rt.join();
  EXPECT_EQ(schema["git_status"], R"j({"properties":{},"required":[],"type":"object"})j");
  EXPECT_EQ(schema["designer_list_designs"], R"j({"properties":{},"type":"object"})j");
  EXPECT_EQ(
      schema["read_project_context"],
      R"j({"properties":{"section":{"description":"Section to read: 'memory' (project rules/memory), 'bots' (bot configs), 'plans' (plan list), 'all' (overview)","enum":["memory","bots","plans","all"],"type":"string"}},"required":[],"type":"object"})j");
  EXPECT_EQ(
      schema["git_commit"],
      R"j({"properties":{"files":{"description":"Specific files to stage (default: all changed files)","items":{"type":"string"},"type":"array"},"message":{"description":"Commit message","type":"string"}},"required":["message"],"type":"object"})j");
  EXPECT_NE(schema["canvas_run_widget_command"].find(R"j("params":{"additionalProperties":{"type":"string"},)j"),
            std::string::npos);
  EXPECT_EQ(
      schema["designer_get_component_library"],
      R"j({"properties":{"category":{"description":"Optional category filter","enum":["layout","content","form","navigation","display"],"type":"string"}},"type":"object"})j");
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
