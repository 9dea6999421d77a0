// The project advisor: facts of a fixture project with a real git history,
// the prompt built from them, the completion call against stand-ins of the
// three providers, provider selection with a stand-in `claude`, and an
// analysis through the daemon.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "costs/advisor.h"
#include "corvanta/config/provider_check.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::daemon::costs {
namespace {
namespace fs = std::filesystem;
using testkit::HttpResponse;
using testkit::ScopedEnv;

// Missing parent directories are made first, and an existing file is replaced whole. Binary mode
// keeps the bytes as given, and the temporary stream closes at the end of the statement, so the
// text is on disk before a following `git add` reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every line gets its break, the last one too, so lines(501) holds 501 breaks; zero gives an empty
// string.
std::string lines(int n, const std::string& line = "x") {
  std::string s;
  for (int i = 0; i < n; ++i) s += line + "\n";
  return s;
}

// Returns nothing because ASSERT_TRUE needs a void function. A failed git command marks the test
// as failed but leaves only this function; the caller goes on.
void run(const fs::path& cwd, std::vector<std::string> args) {
  process::Command c{"git", std::move(args)};
  c.cwd = cwd;
  // git refuses to commit without an author and a committer, so both come from the environment and
  // the fixture does not depend on the machine's git configuration.
  c.env.set("GIT_AUTHOR_NAME", "t")
      .set("GIT_AUTHOR_EMAIL", "t@x")
      .set("GIT_COMMITTER_NAME", "t")
      .set("GIT_COMMITTER_EMAIL", "t@x");
  ASSERT_TRUE(testkit::run_plain(c).status.success());
}

// A project: a 12-commit history, both manifests, files of 500 and 501
// lines, markers, a link loop and a file that is not UTF-8.
struct FixtureProject {
  // Must stay above `path`: members are initialised in the order they are declared, and `path` is
  // built from `dir`.
  testkit::TempDir dir;
  std::string path;
  FixtureProject() : path(dir.path().string()) {
    run(dir.path(), {"init", "-q"});
    // Twelve commits are two more than the log keeps. Each one changes log.txt, as git refuses a
    // commit with no change. The files written after the loop are never committed, yet the
    // expected counts include them, so the scan goes by the directory tree and not by git's index.
    for (int i = 1; i <= 12; ++i) {
      write(dir / "log.txt", std::to_string(i));
      run(dir.path(), {"add", "log.txt"});
      run(dir.path(), {"commit", "-q", "-m", "commit " + std::to_string(i)});
    }
    // The count adds dependencies (2) and devDependencies (1) to 3; the peer dependency is there
    // to be left out.
    write(dir / "package.json",
          R"({"name":"web","dependencies":{"a":"1","b":"2"},"devDependencies":{"c":"3"},"peerDependencies":{"d":"4"}})");
    // The [[bin]] table stands before [package] on purpose: the expected name is "tool", the first
    // one in the file, not "crate".
    write(dir / "Cargo.toml", "[[bin]]\nname = \"tool\"\npath = \"src/main.rs\"\n\n[package]\nname = \"crate\"\n");
    // One line over the limit of 500, so it is listed as large.
    write(dir / "src" / "big.rs", lines(501));
    // 499 full lines and one without a break make 500, which is not over the limit: the file must
    // stay out of the large ones.
    write(dir / "src" / "edge.rs", lines(499) + "last line without a break");
    write(dir / "src" / "app.test.ts", "// TODO: one TODOs\n// todo none\n// HACK and FIXME\n");
    // The upper-case extension is counted under "rs", which makes three with big.rs and edge.rs.
    write(dir / "src" / "Main.RS", "fn main() {}\n");
    // A lone \xe9 byte is not valid UTF-8. The file still counts as a source file, but its marker
    // does not.
    write(dir / "latin1.txt", std::string("caf\xe9 TODO\n"));
    // A dot file has no extension to count, though its text is searched for markers.
    write(dir / ".gitignore", "TODO\n");
    write(dir / "node_modules" / "x.js", "TODO\n");
    // "inspect" contains "spec", which makes the file count as a test, and the directory Build is
    // walked, unlike node_modules.
    write(dir / "Build" / "inspect.js", "\n");
    // The target is relative to src, so the link leads back to the project's root; a walk that
    // followed it would meet the same files again.
    fs::create_directory_symlink("..", dir / "src" / "loop");
  }
};

TEST(Advisor, FactsOfAFixtureProject) {
  FixtureProject p;
  const ProjectFacts f = collect_project_facts(p.path);
  EXPECT_EQ(f.project_path, p.path);
  // log.txt, package.json, Cargo.toml, big.rs, edge.rs, app.test.ts, Main.RS,
  // latin1.txt, .gitignore, inspect.js: the loop and node_modules add none
  EXPECT_EQ(f.source_file_count, 10u);
  EXPECT_EQ(f.extension_counts.at("rs"), 3u);
  EXPECT_EQ(f.extension_counts.at("ts"), 1u);
  EXPECT_EQ(f.extension_counts.count("gitignore"), 0u);
  EXPECT_EQ(f.test_file_count, 2u);  // app.test.ts and inspect.js
  ASSERT_EQ(f.large_files.size(), 1u);
  EXPECT_EQ(f.large_files[0], "/src/big.rs (501 lines)");
  // TODO, TODOs, HACK, FIXME in app.test.ts and the one in .gitignore; the
  // Latin-1 file and node_modules add none
  EXPECT_EQ(f.marker_count, 5u);
  EXPECT_EQ(f.npm_package_name, "web");
  EXPECT_EQ(f.npm_dependency_count, 3u);
  EXPECT_EQ(f.cargo_package_name, "tool");
  // Ten commits are joined by nine breaks, with none after the last.
  EXPECT_EQ(std::count(f.commit_log.begin(), f.commit_log.end(), '\n'), 9);
  EXPECT_NE(f.commit_log.find("commit 12"), std::string::npos);
  // The newest ten are commits 12 down to 3, so commit 2 is the first one cut off.
  EXPECT_EQ(f.commit_log.find("commit 2\n"), std::string::npos);

  const std::string prompt = build_advisor_prompt(f);
  EXPECT_NE(prompt.find("- Stack: Hybrid stack: npm package 'web' (3 deps) + Cargo workspace 'tool'\n"),
            std::string::npos);
  // 2 test files of 10 make 20%.
  EXPECT_NE(prompt.find("- Test files: 2 (20% of total)\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Large files (>500 lines): /src/big.rs (501 lines)\n"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("You are a senior software architect"));
  EXPECT_TRUE(prompt.ends_with("\"affected_files\": [\"list\", \"of\", \"relevant\", \"file types or paths\"]\n  }\n]"));
}

// The list of large files stops at five, but reading must not stop with it: all seven files of 600
// markers count, 4200 in total.
TEST(Advisor, MarkersCountInEveryFileAfterTheFifthLargeOne) {
  testkit::TempDir dir;
  for (int i = 0; i < 7; ++i) write(dir / ("f" + std::to_string(i) + ".txt"), lines(600, "TODO"));
  const ProjectFacts f = collect_project_facts(dir.path().string());
  EXPECT_EQ(f.large_files.size(), 5u);
  EXPECT_EQ(f.marker_count, 7u * 600u);
}

TEST(Advisor, APathThatDoesNotExistGivesEmptyFacts) {
  ProjectFacts f = collect_project_facts("/nonexistent/project");
  EXPECT_EQ(f.source_file_count, 0u);
  EXPECT_TRUE(f.commit_log.empty());
  const std::string prompt = build_advisor_prompt(f);
  // With no files the share is given as 0%, so the division by the file count must be avoided.
  EXPECT_NE(
      prompt.find("- Stack: Unknown stack\n- Total source files: 0\n- File types: \n- Test files: 0 (0% of total)"),
      std::string::npos);
  EXPECT_NE(prompt.find("## Recent Git History (last 10 commits)\nnot a git repository\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Large files (>500 lines): none\n"), std::string::npos);
  // Facts are plain data and can be changed by hand: 1 of 8 is 12.5%, which is shown rounded up to
  // 13.
  f.source_file_count = 8;
  f.test_file_count = 1;
  EXPECT_NE(build_advisor_prompt(f).find("(13% of total)"), std::string::npos);
}

// Space and fences go from both ends, repeated fences included. Only the lower-case "json" tag
// goes with its fence; an upper-case one stays in the text.
TEST(Advisor, ReplyCleaning) {
  EXPECT_EQ(clean_advisor_reply(" ```json\n[1]\n``` "), "[1]");
  EXPECT_EQ(clean_advisor_reply("```JSON\n[1]\n```"), "JSON\n[1]");
  EXPECT_EQ(clean_advisor_reply("``````[]``````"), "[]");
}

// One canned HTTP answer and what the call makes of it. `text` is empty when the call fails, and
// `error` is compared as a prefix only, so a parser's own wording can follow it.
struct ReplyCase {
  std::string name;
  std::string provider;
  unsigned status;
  std::string body;
  std::optional<std::string> text;
  std::string error;
};

TEST(Advisor, CompletionCallsAgainstTheThreeProviders) {
  testkit::HttpServer server;
  ScopedEnv anthropic("ANTHROPIC_BASE_URL", server.url());
  // The trailing slash must not double up: the path expected below is still /v1/chat/completions.
  ScopedEnv openai("OPENAI_BASE_URL", server.url() + "/");
  ScopedEnv gemini("GEMINI_BASE_URL", server.url());
  // The two-byte é fills bytes 300 and 301, so a cut at 300 would split it. The expected message
  // ends before it, at 299 bytes.
  const std::string long_body = std::string(299, 'e') + "\xc3\xa9" + std::string(50, 'z');
  const ReplyCase cases[] = {
      {"anthropic text", "anthropic", 200, R"({"content":[{"type":"text","text":"[1]"}]})", "[1]", ""},
      {"anthropic non-text block",
       "anthropic",
       200,
       R"({"content":[{"type":"tool_use","id":"x"}]})",
       {},
       "No text content in Anthropic response"},
      {"openai", "openai", 200, R"({"choices":[{"message":{"content":"```json\n[]\n```"}}]})", "```json\n[]\n```", ""},
      {"openai empty", "openai", 200, R"({"choices":[]})", {}, "No content in OpenAI response"},
      {"gemini", "gemini", 200, R"({"candidates":[{"content":{"parts":[{"text":"{}"}]}}]})", "{}", ""},
      {"429 cut at 300 bytes",
       "anthropic",
       429,
       long_body,
       {},
       "Anthropic API returned 429 Too Many Requests: " + std::string(299, 'e')},
      {"unknown status", "openai", 599, "x", {}, "OpenAI API returned 599 <unknown status code>: x"},
      {"not json", "gemini", 200, "<html>", {}, "Failed to parse Gemini response: "},
  };
  // Each case sets the answer for every POST path and makes one call, so a request's index below
  // equals its case's index: 0 is Anthropic, 2 OpenAI and 4 Gemini. A row added before these
  // shifts them.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.route_prefix("POST", "/", [&](const testkit::HttpRequest&) { return HttpResponse::json(c.status, c.body); });
    // The key and the model hold a slash, an ampersand and a space, which must be escaped in
    // Gemini's URL but arrive unchanged in headers and JSON bodies.
    const AdvisorReply reply = call_advisor_provider({c.provider, "k/y&1", "gem ini/2"}, "the prompt");
    EXPECT_EQ(reply.text, c.text);
    EXPECT_TRUE(reply.error.starts_with(c.error)) << reply.error;
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "k/y&1");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  // Bodies are compared as exact text, so the alphabetical order of the keys matters.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":2048,"messages":[{"content":"the prompt","role":"user"}],"model":"gem ini/2"})");
  EXPECT_EQ(requests[2].path, "/v1/chat/completions");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer k/y&1");
  // one path segment for the model, one query value for the key
  EXPECT_EQ(requests[4].target, "/v1beta/models/gem%20ini%2F2:generateContent?key=k%2Fy%261");
  EXPECT_EQ(requests[4].body,
            R"({"contents":[{"parts":[{"text":"the prompt"}]}],"generationConfig":{"maxOutputTokens":2048}})");

  const AdvisorReply minimax = call_advisor_provider({"minimax", "k", "m"}, "p");
  EXPECT_EQ(minimax.error, "Unsupported provider type for advisor: minimax");
}

// Gemini's key travels in the URL's query, and a transport error may quote the URL. Nothing is
// expected to listen on port 1, so the call fails without an HTTP answer.
TEST(Advisor, GeminiErrorsNeverShowTheKey) {
  ScopedEnv gemini("GEMINI_BASE_URL", "http://127.0.0.1:1");
  const AdvisorReply reply = call_advisor_provider({"gemini", "secret-key-123", "m"}, "p");
  ASSERT_FALSE(reply.text);
  EXPECT_TRUE(reply.error.starts_with("Gemini API request failed: ")) << reply.error;
  EXPECT_EQ(reply.error.find("secret-key-123"), std::string::npos);
}

TEST(Advisor, ClaudeMaxCheckRunsTheToolWithATimeLimit) {
  testkit::TempDir bin;
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // the tool that hangs is cut off at the limit, whatever its length (10 s by default)
  ScopedEnv limit("CORVANTA_PROVIDER_CHECK_TIMEOUT_SECS", "2");
  const config::Provider claude_max{config::ProviderKind::claude_max, "Claude Max", "", "", "", true};
  struct Case {
    std::string script;
    bool configured;
  };
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 1", false}, Case{"sleep 60", false}}) {
    SCOPED_TRACE(c.script);
    write(bin / "claude", "#!/bin/sh\n" + c.script + "\n");
    // A file written through a stream is not executable, and the script could not be started
    // without this.
    fs::permissions(bin / "claude", fs::perms::owner_all);
    EXPECT_EQ(config::is_configured(claude_max), c.configured);
  }
  fs::remove(bin / "claude");
  EXPECT_FALSE(config::is_configured(claude_max));
  config::Provider off = claude_max;
  off.enabled = false;
  EXPECT_FALSE(config::is_configured(off));
  // With a key set and the last flag false, the Anthropic API entry still counts as configured,
  // while the OpenAI one does not.
  EXPECT_TRUE(config::is_configured({config::ProviderKind::anthropic_api, "a", "k", "", "", false}));
  EXPECT_FALSE(config::is_configured({config::ProviderKind::openai, "o", "k", "", "", false}));
}

// Four stages share one daemon: a refused request, a completed analysis, reading back its stored
// result, and a failed analysis that must leave that result alone.
TEST(Advisor, AnalysisThroughTheDaemon) {
  FixtureProject project;
  testkit::HttpServer anthropic;
  anthropic.route(
      "POST", "/v1/messages",
      HttpResponse::json(
          200, R"({"content":[{"type":"text","text":"```json\n[{\"title\":\"t\",\"id\":\"sug-quality-1\"},3]\n```"}]})"));
  testkit::Daemon d({{},
                     {{"ANTHROPIC_API_KEY", "ak-1"},
                      {"ANTHROPIC_BASE_URL", anthropic.url()},
                      {"OPENAI_API_KEY", "ok"},
                      {"PATH", "/usr/bin:/bin"}}});
  auto ws = d.authenticated();
  // Subscribed before any analysis starts, so that its events reach this connection.
  d.request(*ws, "s", "Subscribe", R"({"channels":[{"channel":"System"}]})");

  // the default configuration's active entry is Claude Max, with no tool here
  auto r = std::get<protocol::WsResponse>(
      d.request(*ws, "1", "AnalyseProject", "{\"project_path\":\"" + project.path + "\"}").payload);
  const auto* refused = protocol::record_of<protocol::ResponseKind::Error>(r);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, 400u);
  EXPECT_TRUE(refused->message.starts_with(
      "Provider 'claude-max' is not configured with valid credentials. Claude Max requires"));

  r = std::get<protocol::WsResponse>(
      d.request(*ws, "2", "AnalyseProject",
                "{\"project_path\":\"" + project.path + "\",\"provider\":\"anthropic\",\"model\":\"m1\"}")
          .payload);
  ASSERT_NE(protocol::record_of<protocol::ResponseKind::ProjectAnalysisStarted>(r), nullptr);
  // Copied, because `r` is assigned again below and a pointer into it would no longer be valid,
  // while the id is needed to the end of the test.
  const protocol::ProjectAnalysisStartedData started_data =
      *protocol::record_of<protocol::ResponseKind::ProjectAnalysisStarted>(r);
  const auto* started = &started_data;
  EXPECT_EQ(started->analysis_id.size(), 36u);
  std::vector<std::string> phases;
  std::optional<protocol::AnalysisCompleteData> complete;
  // Events of other kinds are passed over. When no event comes, the ASSERT ends the test instead
  // of looping on.
  while (!complete) {
    auto event = d.next_event(*ws);
    ASSERT_TRUE(event);
    const auto& e = std::get<protocol::WsEvent>(event->payload);
    if (const auto* phase = protocol::record_of<protocol::EventKind::AnalysisPhase>(e)) {
      EXPECT_EQ(phase->analysis_id, started->analysis_id);
      phases.push_back(phase->phase + ": " + phase->detail);
    } else if (const auto* done = protocol::record_of<protocol::EventKind::AnalysisComplete>(e)) {
      complete = *done;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"collecting: Scanning project files, git history, and dependencies...",
                                              "analysing: Running AI analysis via anthropic (m1)..."}));
  // The fences are gone and the JSON is written anew, with "id" before "title"; the element 3,
  // which is no object, is kept and counts as one of the 2 suggestions logged.
  EXPECT_EQ(complete->suggestions, R"([{"id":"sug-quality-1","title":"t"},3])");
  // Exactly one: the refused request never reached the provider.
  ASSERT_EQ(anthropic.request_count(), 1u);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "ak-1");
  // The prompt sits inside a JSON string here, so its line break appears as a backslash and an n.
  EXPECT_NE(anthropic.requests()[0].body.find("- Total source files: 10\\n"), std::string::npos);

  r = std::get<protocol::WsResponse>(
      d.request(*ws, "3", "GetLastAnalysis", "{\"project_path\":\"" + project.path + "\"}").payload);
  const auto* last = protocol::record_of<protocol::ResponseKind::LastAnalysisResult>(r);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->analysis_id, started->analysis_id);
  EXPECT_EQ(last->suggestions, complete->suggestions);
  ASSERT_TRUE(last->analysed_at);
  EXPECT_TRUE(last->analysed_at->ends_with("+00:00"));
  // Results are looked up by the path's exact text: a trailing slash makes it another project, and
  // the answer is an empty record rather than an error.
  r = std::get<protocol::WsResponse>(
      d.request(*ws, "4", "GetLastAnalysis", "{\"project_path\":\"" + project.path + "/\"}").payload);
  EXPECT_EQ(*protocol::record_of<protocol::ResponseKind::LastAnalysisResult>(r), protocol::LastAnalysisResultData{});
  EXPECT_TRUE(d.program().wait_for_line("Advisor: analysis complete — 2 suggestions for " + project.path,
                                        testkit::Daemon::kWait));

  // a reply that is an object: the error phase, and the stored result stays
  anthropic.route("POST", "/v1/messages",
                  HttpResponse::json(200, R"({"content":[{"type":"text","text":"{\"a\":1}"}]})"));
  r = std::get<protocol::WsResponse>(
      d.request(*ws, "5", "AnalyseProject", "{\"project_path\":\"" + project.path + "\",\"provider\":\"anthropic\"}")
          .payload);
  ASSERT_NE(protocol::record_of<protocol::ResponseKind::ProjectAnalysisStarted>(r), nullptr);
  std::string error_detail;
  // The phases before the failure arrive first and are skipped until the one named "error".
  while (error_detail.empty()) {
    auto event = d.next_event(*ws);
    ASSERT_TRUE(event);
    const auto* phase =
        protocol::record_of<protocol::EventKind::AnalysisPhase>(std::get<protocol::WsEvent>(event->payload));
    if (phase && phase->phase == "error") error_detail = phase->detail;
  }
  EXPECT_TRUE(error_detail.starts_with("AI returned invalid JSON: invalid type: map, expected a sequence at line 1 column"))
      << error_detail;
  r = std::get<protocol::WsResponse>(
      d.request(*ws, "6", "GetLastAnalysis", "{\"project_path\":\"" + project.path + "\"}").payload);
  // Still the first analysis's id: the failed run has not replaced the stored result.
  EXPECT_EQ(protocol::record_of<protocol::ResponseKind::LastAnalysisResult>(r)->analysis_id, started->analysis_id);
}

}  // namespace
}  // namespace corvanta::daemon::costs
