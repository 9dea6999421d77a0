// The build runner with real children (sh, sleep, tsc from npm, cargo) and
// canned tables for the three parsers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_runner/build_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::build_runner {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::pair<std::string, bool>>;

struct Finished {
  BuildOutcome outcome;
  Lines lines;
};

Finished run(const BuildRunner& runner, std::optional<std::string> command,
             const runtime::CancellationToken* cancel = nullptr) {
  static runtime::Runtime& rt = []() -> runtime::Runtime& {
    static runtime::Runtime started(2);
    started.start();
    return started;
  }();
  Finished r;
  r.outcome = runtime::block_on(
      rt,
      run_build(
          runner, std::move(command),
          [&](std::string_view line, bool is_stderr) { r.lines.emplace_back(std::string(line), is_stderr); }, cancel));
  return r;
}

BuildDiagnostic diag(std::string file, std::uint32_t line, std::uint32_t column, std::string message,
                     std::optional<std::string> code, DiagnosticSeverity severity = DiagnosticSeverity::Error) {
  return {std::move(file), line, column, std::move(message), std::move(code), severity};
}

// Gone or a zombie: no longer runs.
bool runs(int pid) { return corvanta::testkit::process_runs(pid); }

TEST(BuildRunner, DetectsTheKindByTheFirstMarker) {
  const std::pair<std::vector<const char*>, ProjectKind> cases[] = {
      {{"package.json", "tsconfig.json"}, ProjectKind::TypeScript},
      {{"Cargo.toml", "Makefile"}, ProjectKind::Cargo},
      {{"package.json"}, ProjectKind::Npm},
      {{"go.mod", "setup.py"}, ProjectKind::Go},
      {{"setup.py"}, ProjectKind::Python},
      {{"pyproject.toml", "CMakeLists.txt"}, ProjectKind::Python},
      {{"CMakeLists.txt", "Makefile"}, ProjectKind::CMake},
      {{"Makefile"}, ProjectKind::Make},
      {{"README.md"}, ProjectKind::Undetected},
  };
  for (const auto& [markers, kind] : cases) {
    TempDir dir("build-kind");
    for (const char* m : markers) write_file(dir.path() / m, "");
    EXPECT_EQ(detect_project_kind(dir.path()), kind) << markers.front();
  }
  EXPECT_EQ(detect_project_kind("/nonexistent/folder"), ProjectKind::Undetected);
}

TEST(BuildRunner, DefaultCommandsKeepNpxOffTheRegistryAndCompilePythonFolders) {
  TempDir bin("build-bin");
  write_file(bin.path() / "python", "#!/bin/sh\n");
  fs::permissions(bin.path() / "python", fs::perms::owner_all);
  EXPECT_THAT(default_command(ProjectKind::TypeScript, ""), ElementsAre("npx", "--no", "--", "tsc", "--noEmit"));
  EXPECT_THAT(default_command(ProjectKind::Python, "/nonexistent"),
              ElementsAre("python3", "-m", "compileall", "-q", "."));
  EXPECT_THAT(default_command(ProjectKind::Python, "/nonexistent:" + bin.path().string()),
              ElementsAre("python", "-m", "compileall", "-q", "."));
  EXPECT_TRUE(default_command(ProjectKind::Undetected, "").empty());
}

TEST(BuildRunner, ShellCommandsTable) {
  struct Case {
    std::vector<const char*> markers;
    std::string command;
    bool success;
    std::string output;
    Lines lines;
    std::size_t errors;
  };
  const Case cases[] = {
      {{}, "printf 'a\\nb\\n'; printf c >&2", true, "a\nb\nc", {{"a", false}, {"b", false}, {"c", true}}, 0},
      {{}, "printf x >&2", true, "\nx", {{"x", true}}, 0},
      // a failure says how the command ended, as the last line of its stderr
      {{}, "exit 2", false, "\nBuild command failed: exit status 2", {{"Build command failed: exit status 2", true}}, 0},
      {{}, "", true, "\n", {}, 0},
      // the exit status alone decides for the plain kinds
      {{"package.json"}, "echo 'TypeError: x'", true, "TypeError: x\n", {{"TypeError: x", false}}, 1},
      {{"package.json"},
       "echo 'Error: something'; exit 1",
       false,
       "Error: something\nBuild command failed: exit status 1",
       {{"Error: something", false}, {"Build command failed: exit status 1", true}},
       1},
      // the third line is not UTF-8: what follows it is not kept
      {{}, "printf 'a\\nb\\n\\377\\nd\\n'", true, "a\nb\n", {{"a", false}, {"b", false}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir("build-sh");
    for (const char* m : c.markers) write_file(dir.path() / m, "{}");
    const Finished r = run(BuildRunner{dir.path()}, c.command);
    ASSERT_TRUE(r.outcome.result) << r.outcome.error;
    EXPECT_EQ(r.outcome.result->success, c.success);
    EXPECT_EQ(r.outcome.result->output, c.output);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.outcome.result->errors.size(), c.errors);
  }
}

TEST(BuildRunner, NoMarkerAndNoCommandStartsNothing) {
  TempDir dir("build-none");
  const Finished r = run(BuildRunner{dir.path()}, std::nullopt);
  EXPECT_FALSE(r.outcome.result);
  EXPECT_EQ(r.outcome.error, "Could not detect project type");
}

TEST(BuildRunner, TimeLimitKillsTheWholeGroup) {
  TempDir dir("build-slow");
  BuildRunner runner{dir.path()};
  runner.timeout = std::chrono::seconds(1);
  const Finished r = run(runner, "sleep 30 & echo $! > pid; echo started; wait");
  EXPECT_FALSE(r.outcome.result);
  EXPECT_EQ(r.outcome.error, "Build timed out after 1s");
  EXPECT_TRUE(r.lines.empty());
  const int pid = std::stoi(testkit::read_file(dir.path() / "pid"));
  for (int i = 0; i < 200 && runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(runs(pid));
}

TEST(BuildRunner, OutputIsReadForTheDrainTimeAfterTheExit) {
  // the background sleep holds standard output open long after sh exits
  TempDir dir("build-drain");
  BuildRunner runner{dir.path()};
  runner.output_drain = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const Finished r = run(runner, "sleep 30 & echo $! > pid; echo done");
  ASSERT_TRUE(r.outcome.result) << r.outcome.error;
  EXPECT_TRUE(r.outcome.result->success);
  EXPECT_EQ(r.outcome.result->output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(BuildRunner, CancellingKillsTheGroup) {
  TempDir dir("build-cancel");
  runtime::CancellationToken cancel;
  // the shell makes the file before echo writes into it: wait for the line
  const auto pid_written = [&] {
    std::error_code ec;
    if (!fs::exists(dir.path() / "pid", ec)) return false;
    const std::string text = testkit::read_file(dir.path() / "pid");
    return !text.empty() && text.back() == '\n';
  };
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !pid_written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  const Finished r = run(BuildRunner{dir.path()}, "sleep 30 & echo $! > pid; wait", &cancel);
  stopper.join();
  EXPECT_EQ(r.outcome.error, "Build cancelled");
  const int pid = std::stoi(testkit::read_file(dir.path() / "pid"));
  for (int i = 0; i < 200 && runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(runs(pid));
}

TEST(BuildRunner, KeepsTheNewestLinesOfEachStream) {
  TempDir dir("build-many");
  BuildRunner runner{dir.path()};
  runner.max_lines = 3;
  const Finished r = run(runner, "seq 1 10");
  ASSERT_TRUE(r.outcome.result) << r.outcome.error;
  EXPECT_EQ(r.outcome.result->output, "8\n9\n10\n");
}

TEST(BuildRunner, TypeScriptProjectGivesTscDiagnostics) {
  const auto tsc = testkit::npm_tool("typescript", "5.9.3", "tsc");
  if (!tsc.bin) GTEST_SKIP() << tsc.why_not;
  TempDir dir("build-ts");
  write_file(dir.path() / "tsconfig.json", R"({"compilerOptions":{"strict":true},"files":["a.ts"]})");
  write_file(dir.path() / "package.json", "{}");
  write_file(dir.path() / "a.ts", "let x: number = 'a';\nlet y: string = 2;\n");
  fs::create_directory_symlink(tsc.prefix / "node_modules", dir.path() / "node_modules");
  const Finished r = run(BuildRunner{dir.path()}, std::nullopt);
  ASSERT_TRUE(r.outcome.result) << r.outcome.error;
  EXPECT_FALSE(r.outcome.result->success);
  ASSERT_EQ(r.outcome.result->errors.size(), 2u) << r.outcome.result->output;
  EXPECT_EQ(r.outcome.result->errors[0].file, "a.ts");
  EXPECT_EQ(r.outcome.result->errors[0].line, 1u);
  EXPECT_EQ(r.outcome.result->errors[0].column, 5u);
  EXPECT_EQ(r.outcome.result->errors[0].code, "TS2322");
  EXPECT_EQ(r.outcome.result->errors[1].line, 2u);
}

TEST(BuildRunner, TypeScriptWithoutItsOwnCompilerFailsAtOnce) {
  if (!fs::exists("/usr/bin/npx")) GTEST_SKIP() << "npx is not installed";
  TempDir dir("build-ts-none");
  write_file(dir.path() / "tsconfig.json", "{}");
  const Finished r = run(BuildRunner{dir.path()}, std::nullopt);
  ASSERT_TRUE(r.outcome.result) << r.outcome.error;
  EXPECT_FALSE(r.outcome.result->success);
  // npx's refusal to fetch the registry's unrelated `tsc`, in npm 9's
  // words (Debian 12) or in those of npm 10 and later: the run ends there,
  // with nothing installed and no compiler run
  EXPECT_THAT(r.outcome.result->output,
              AnyOf(HasSubstr("npm ERR! canceled"), HasSubstr("npx canceled due to missing packages")));
}

TEST(BuildRunner, CargoCrateWithACompileError) {
  process::Command probe{"cargo", {"--version"}};
  try {
    if (!process::run(probe).status.success()) GTEST_SKIP() << "cargo does not run here";
  } catch (const process::Error& e) {
    GTEST_SKIP() << "cargo is not installed: " << e.what();
  }
  TempDir dir("build-cargo");
  write_file(dir.path() / "Cargo.toml", "[package]\nname = \"broken\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  fs::create_directories(dir.path() / "src");
  write_file(dir.path() / "src" / "main.rs", "fn main() {\n    let a = missing;\n}\n");
  const Finished r = run(BuildRunner{dir.path()}, std::nullopt);
  ASSERT_TRUE(r.outcome.result) << r.outcome.error;
  EXPECT_FALSE(r.outcome.result->success);
  ASSERT_FALSE(r.outcome.result->errors.empty()) << r.outcome.result->output;
  const BuildDiagnostic& e = r.outcome.result->errors.front();
  EXPECT_EQ(e.file, "src/main.rs");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 13u);
  EXPECT_EQ(e.code, "E0425");
}

TEST(BuildParsers, TypeScriptTable) {
  const std::pair<std::string, std::vector<BuildDiagnostic>> cases[] = {
      {"src/app.ts(12,5): error TS2304: Cannot find name 'foo'.",
       {diag("src/app.ts", 12, 5, "Cannot find name 'foo'.", "TS2304")}},
      {"a.ts(3): error TS1005", {diag("a.ts", 3, 0, "", "TS1005")}},
      {"b.ts( +7 , x): warning TS6133: unused", {diag("b.ts", 7, 0, "unused", "TS6133", DiagnosticSeverity::Warning)}},
      {"c.ts(1,2): error TS", {diag("c.ts", 1, 2, "", "TS")}},
      {"Found 2 errors.", {}},
      {"no paren): error TS1: x", {}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    // read from standard output (where tsc prints) and from standard error
    for (const bool on_stderr : {false, true}) {
      const Diagnostics d = on_stderr ? parse_typescript("", line) : parse_typescript(line, "");
      std::vector<BuildDiagnostic> all = d.errors;
      all.insert(all.end(), d.warnings.begin(), d.warnings.end());
      EXPECT_EQ(all, expected);
    }
  }
}

TEST(BuildParsers, CargoTable) {
  const std::string warning =
      R"({"reason":"compiler-message","message":{"level":"warning","message":"w","code":{"code":"c1"},"spans":[{"file_name":"src/main.rs","line_start":3,"column_start":9}]}})";
  std::string note = warning;
  note.replace(note.find("warning"), 7, "note");
  const std::string error =
      R"({"reason":"compiler-message","message":{"level":"error","message":"e","code":null,"spans":[]}})";
  struct Case {
    std::string out, err;
    std::vector<BuildDiagnostic> errors, warnings;
  };
  const Case cases[] = {
      {warning, "", {}, {diag("src/main.rs", 3, 9, "w", "c1", DiagnosticSeverity::Warning)}},
      {note, "", {}, {}},
      {error + "\nnot json\n[1]\n{\"reason\":\"build-finished\"}",
       "error: ignored",
       {diag("", 0, 0, "e", std::nullopt)},
       {}},
      {"",
       "error[E0425]: cannot find value x\nerror: build failed\nwarning: x\n  error: indented",
       {diag("", 0, 0, "cannot find value x", std::nullopt), diag("", 0, 0, "build failed", std::nullopt)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + " | " + c.err);
    const Diagnostics d = parse_cargo(c.out, c.err);
    EXPECT_EQ(d.errors, c.errors);
    EXPECT_EQ(d.warnings, c.warnings);
  }
}

TEST(BuildParsers, PlainTable) {
  const Diagnostics d = parse_plain("ok\n  ERROR: disk full \nTypeError: x\r\nerror[E1] y\nwarning: z\nerrors: none");
  EXPECT_EQ(d.errors, (std::vector<BuildDiagnostic>{diag("", 0, 0, "ERROR: disk full", std::nullopt),
                                                    diag("", 0, 0, "TypeError: x", std::nullopt),
                                                    diag("", 0, 0, "error[E1] y", std::nullopt)}));
  EXPECT_TRUE(d.warnings.empty());
}

}  // namespace
}  // namespace corvanta::daemon::build_runner
