// The plugin security scan over local repositories that the tests make with
// git, and over local HTTP servers that stand in for remote ones.

#include "security_scanner/security_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "corvanta/process/command.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::daemon::security_scanner {
namespace {

namespace fs = std::filesystem;
using protocol::SecurityFinding;
using protocol::SecuritySeverity;
using protocol::SecurityVerdict;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps the bytes as given, which the tests on CRLF, file size and invalid UTF-8
// depend on. Missing parent folders are made, so a path like "node_modules/m/index.js" can be
// passed directly.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs git in the repository and fails the test with git's error output if it does not succeed.
// Name, mail and default branch are passed with -c, so commits work on a machine without any git
// configuration. These options must stand before the subcommand, so the caller's arguments are
// appended after them.
void git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=Test",         "-c", "user.email=test@example.com",
                                  "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  process::Command c("git", all);
  c.cwd = repo;
  auto r = testkit::run_plain(c);
  ASSERT_TRUE(r.status.success()) << r.err;
}

// A repository of the given files (path, content), committed.
std::string make_repo(const fs::path& repo, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  for (const auto& [path, content] : files) write_text(repo / path, content);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "plugin"});
  return "file://" + repo.string();
}

// Collects what a scan sends. The callback made by context() points back here, so this object must
// outlive the scan. All contexts from one object fill the same list, so a second scan in a test
// adds to the events of the first.
struct Events {
  std::mutex mutex;
  std::vector<protocol::WsEvent> events;
  ScanContext context() {
    ScanContext c;
    c.send_event = [this](protocol::WsEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
    return c;
  }
  // Turns progress events into "phase@percent", such as "cloning@10", and the final one into
  // "complete"; other kinds are dropped. It reads the list without the lock, so call it after the
  // scan has returned.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* p = protocol::record_of<protocol::EventKind::SecurityScanProgress>(e)) {
        out.push_back(p->phase + "@" + std::to_string(static_cast<int>(p->progress)));
      } else if (protocol::record_of<protocol::EventKind::SecurityScanComplete>(e)) {
        out.push_back("complete");
      }
    }
    return out;
  }
};

// One finding as "category file:line severity". A finding without a line gets a dash, as in
// "malicious_package package.json:- critical".
std::string brief(const SecurityFinding& f) {
  return fmt::format("{} {}:{} {}", f.category, f.file, f.line ? std::to_string(*f.line) : "-",
                     protocol::to_string(f.severity));
}

// Keeps the order of the findings, so comparing with a list also checks how the scan sorts them.
std::vector<std::string> briefs(const std::vector<SecurityFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(brief(f));
  return out;
}

// Repositories are made in dir_, while TMPDIR points to tmp_. The clone's folder therefore lands
// in a place of its own, and tmp_empty() can tell whether a scan left anything behind. tmpdir_ is
// declared after tmp_ because it needs its path.
class Scan : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testkit::TempDir tmp_{"corvanta-scan-tmp"};
  testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  Events events_;

  bool tmp_empty() const { return fs::is_empty(tmp_.path()); }
};

// Each entry becomes one line of a single file, so its position in the list is the line number
// expected in the findings. Inserting an entry shifts all that follow.
TEST_F(Scan, EveryRuleFindsItsLine) {
  const char* lines[] = {
      "exec (cmd)",                           // 1 command_injection high
      "require('child_process')",             // 2 command_injection high
      "x = eval(input)",                      // 3 code_execution critical
      "const f = new Function('a')",          // 4 (and 5) code_execution critical
      "Function('a')",                        // 5 code_execution high
      "process.env.HOME",                     // 6 env_access medium
      "Deno.env.get('x')",                    // 7 env_access medium
      "use std::env;",                        // 8 env_access low
      "fetch (url)",                          // 9 network medium
      "https.get(u)",                         // 10 network medium
      "reqwest::Client::new()",               // 11 network low
      "new XMLHttpRequest()",                 // 12 network medium
      "fs.readFileSync(p)",                   // 13 file_access medium
      "std::fs::read(p)",                     // 14 file_access low
      "atob(s)",                              // 15 obfuscation high
      "Buffer.from(s, 'base64')",             // 16 obfuscation high
      "base64_decode($s)",                    // 17 obfuscation high
      "document.cookie",                      // 18 data_exfiltration high
      "localStorage.getItem('k')",            // 19 data_access low
      "crypto.createHash('md5')",             // 20 crypto info
      "evaluate(x); medieval(y); x.execute",  // nothing
  };
  std::string content;
  for (const char* l : lines) content += std::string(l) + "\n";
  const std::string url = make_repo(dir_ / "repo", {{"src/a.js", content}});
  protocol::SecurityScanResult r = handle_scan_plugin_security(url, events_.context(), "plug");
  EXPECT_EQ(briefs(r.findings), (std::vector<std::string>{
                                    "code_execution src/a.js:3 critical", "code_execution src/a.js:4 critical",
                                    "code_execution src/a.js:5 high",     "command_injection src/a.js:1 high",
                                    "command_injection src/a.js:2 high",  "crypto src/a.js:20 info",
                                    "data_access src/a.js:19 low",        "data_exfiltration src/a.js:18 high",
                                    "env_access src/a.js:6 medium",       "env_access src/a.js:7 medium",
                                    "env_access src/a.js:8 low",          "file_access src/a.js:13 medium",
                                    "file_access src/a.js:14 low",        "network src/a.js:9 medium",
                                    "network src/a.js:10 medium",         "network src/a.js:11 low",
                                    "network src/a.js:12 medium",         "obfuscation src/a.js:15 high",
                                    "obfuscation src/a.js:16 high",       "obfuscation src/a.js:17 high",
                                }));
  // Two critical findings cost 60 and seven high ones 105, which is already more than 100. The
  // score stops at 0 and does not wrap around.
  EXPECT_EQ(r.score, 0u);
  EXPECT_EQ(r.overall, SecurityVerdict::Blocked);
  EXPECT_EQ(r.scan_version, "1.0.0");
  // The time is given in UTC with a numeric offset, not with a "Z".
  EXPECT_THAT(r.scanned_at, HasSubstr("+00:00"));
  EXPECT_EQ(r.findings[1].description, "Constructs a Function object from a string — equivalent to eval.");
  EXPECT_EQ(events_.phases(), (std::vector<std::string>{"cloning@10", "static_analysis@40", "scoring@80", "complete"}));
  EXPECT_TRUE(tmp_empty());
}

// Puts the same eval call in places that must be scanned and in places that must not, so any wrong
// choice shows up as an extra or missing finding.
TEST_F(Scan, CollectionPassesOverWhatItMust) {
  // "eval(" and its line feed take 6 bytes, so the filler brings the whole file to exactly
  // 500,000.
  const std::string exactly(500000 - 6, 'x');
  fs::create_directories(dir_ / "repo");
  const std::string url =
      make_repo(dir_ / "repo", {
                                   {"crlf.ts", "ok\r\nok\r\neval(x)\r\n"},
                                   {"lone_cr.py", "ok\reval(x)\n"},
                                   {"big/at_limit.js", "eval(\n" + exactly},          // 500,000 bytes: scanned
                                   {"big/over_limit.js", "eval(\n" + exactly + "y"},  // 500,001 bytes: not
                                   {"node_modules/m/index.js", "eval(x)"},
                                   {"deep/dist/x.js", "eval(x)"},
                                   {".hidden/x.js", "eval(x)"},
                                   {"src/.x.js", "eval(x)"},
                                   {"upper.JS", "eval(x)"},
                                   {"noext", "eval(x)"},
                                   {"latin1.js", "eval(x) \xe9\n"},
                                   {"package.json", R"({"keywords": ["colors"], "dependencies": {"rc": "1"}})"},
                                   {"sub/package.json", R"({"dependencies": {"faker": "1"}})"},
                               });
  // links are not followed: a loop, and a link out of the clone
  const fs::path outside = dir_ / "outside.js";
  write_text(outside, "eval(x)");
  // The link points to its own folder, so a walk that followed it would find the same files again
  // at every level.
  fs::create_symlink(".", dir_ / "repo" / "loop");
  fs::create_symlink(outside, dir_ / "repo" / "out.js");
  // A clone carries only what is committed, so the links need a commit of their own. The address
  // made before stays valid.
  git(dir_ / "repo", {"add", "-A"});
  git(dir_ / "repo", {"commit", "-qm", "links"});

  protocol::SecurityScanResult r = handle_scan_plugin_security(url, events_.context(), "plug");
  EXPECT_EQ(briefs(r.findings), (std::vector<std::string>{
                                    "code_execution big/at_limit.js:1 critical",
                                    "code_execution crlf.ts:3 critical",
                                    "code_execution lone_cr.py:1 critical",
                                    "malicious_package package.json:- critical",
                                    "malicious_package package.json:- critical",
                                }));
  // Stops here on a wrong count, since the checks below index up to 4.
  ASSERT_EQ(r.findings.size(), 5u);
  EXPECT_EQ(r.findings[3].description, "Depends on 'rc', a known compromised or malicious npm package.");
  // "colors" stands only among the keywords in that file, not among the dependencies, and is still
  // reported.
  EXPECT_EQ(r.findings[4].recommendation, "Remove 'colors' and find a safe alternative. See npm advisories.");
  // A package finding concerns the file as a whole and has no line.
  EXPECT_EQ(r.findings[4].line, std::nullopt);
  EXPECT_EQ(r.overall, SecurityVerdict::Blocked);
  EXPECT_TRUE(tmp_empty());
}

// Checks score and verdict without a repository. Each case is given by severities alone; the other
// fields of a finding are filled with the same values throughout.
TEST(ScanScore, Table) {
  auto of = [](std::initializer_list<SecuritySeverity> s) {
    std::vector<SecurityFinding> f;
    for (auto x : s) f.push_back(SecurityFinding{x, "c", "d", "f", 1, "r"});
    return score_findings(f);
  };
  using S = SecuritySeverity;
  struct Case {
    Score got;
    std::uint32_t score;
    SecurityVerdict verdict;
  };
  // Taken from 100, a critical finding costs 30, a high one 15, a medium one 7, a low one 3 and an
  // info one 1. Two critical, three medium and one low give 100 - 60 - 21 - 3 = 16. The score
  // alone does not decide the verdict: 70 with a critical finding is a Warning, while 63 without
  // one is only Caution.
  const Case cases[] = {
      {of({}), 100, SecurityVerdict::Safe},
      {of({S::Medium, S::Medium, S::Medium}), 79, SecurityVerdict::Caution},
      {of({S::Critical}), 70, SecurityVerdict::Warning},
      {of({S::Critical, S::Critical}), 40, SecurityVerdict::Warning},
      {of({S::Critical, S::Critical, S::Critical, S::Critical}), 0, SecurityVerdict::Blocked},
      {of({S::High, S::High, S::Medium}), 63, SecurityVerdict::Caution},
      {of({S::High, S::High, S::High, S::High}), 40, SecurityVerdict::Warning},
      {of({S::Info, S::Low, S::High}), 81, SecurityVerdict::Safe},
      {of({S::Critical, S::Critical, S::High, S::High}), 10, SecurityVerdict::Blocked},
      {of({S::Critical, S::Critical, S::Medium, S::Medium, S::Medium, S::Low}), 16, SecurityVerdict::Blocked},
      {of({S::Critical, S::Critical, S::High, S::Low, S::Info, S::Info}), 20, SecurityVerdict::Warning},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Adds the index of the row to a failure message, as the checks are the same for every row.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got.score, cases[i].score);
    EXPECT_EQ(cases[i].got.verdict, cases[i].verdict);
  }
}

// The repository has a file, but not of a kind that is scanned, so its eval call does not count.
// No findings means the full score.
TEST_F(Scan, AnEmptyRepositoryIsSafe) {
  const std::string url = make_repo(dir_ / "repo", {{"README.md", "eval(x)"}});
  auto r = handle_scan_plugin_security(url, events_.context(), "p");
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.score, 100u);
  EXPECT_EQ(r.overall, SecurityVerdict::Safe);
}

// Returns the message of a ScanError so that tests can compare plain strings. A scan that succeeds
// gives "no error", which matches none of the expected messages. Other exceptions pass through and
// fail the test.
std::string scan_error(const std::string& url, const ScanContext& context) {
  try {
    handle_scan_plugin_security(url, context, "p");
  } catch (const ScanError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(Scan, AnUnreachableRepositoryFailsAfterOneEventAndLeavesNoFolder) {
  const std::string message = scan_error("file://" + (dir_ / "none").string(), events_.context());
  EXPECT_THAT(message, StartsWith("git clone failed: "));
  EXPECT_THAT(message, HasSubstr("does not appear to be a git repository"));
  // Check this before the scans below, which add their own events to the same list. No "complete"
  // follows a failed clone.
  EXPECT_EQ(events_.phases(), std::vector<std::string>{"cloning@10"});
  EXPECT_TRUE(tmp_empty());
  // an address that would be taken for an option is only ever an address
  EXPECT_THAT(scan_error("--upload-pack=touch " + (dir_ / "pwned").string(), events_.context()),
              StartsWith("git clone failed: "));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // The ext transport runs its address as a command, with "% " standing for a space inside an
  // argument. It must be refused before the command starts.
  EXPECT_THAT(scan_error("ext::sh -c touch% " + (dir_ / "pwned").string(), events_.context()),
              StartsWith("git clone failed: "));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_TRUE(tmp_empty());
}

// The 401 with a Basic challenge makes git want a user name. Nobody can answer in a daemon, so git
// must fail instead of waiting at a prompt; the text checked is git's own for that case.
TEST_F(Scan, ARepositoryThatAsksForCredentialsFailsAtOnce) {
  testkit::HttpServer server;
  server.route_prefix("", "/", [](const testkit::HttpRequest&) {
    testkit::HttpResponse r = testkit::HttpResponse::text(401, "who are you");
    r.headers.push_back({"WWW-Authenticate", "Basic realm=\"private\""});
    return r;
  });
  const std::string message = scan_error(server.url() + "/private.git", events_.context());
  EXPECT_THAT(message, StartsWith("git clone failed: "));
  EXPECT_THAT(message, HasSubstr("terminal prompts disabled"));
  EXPECT_TRUE(tmp_empty());
}

// git asks for info/refs first when it clones over HTTP. The stream sends the head and then stays
// open, so git waits without an error of its own and only the time limit can end the scan.
TEST_F(Scan, ACloneThatHangsIsKilledAtTheTimeLimit) {
  testkit::HttpServer server;
  // the head comes, the body never does
  auto stream = server.stream("GET", "/slow.git/info/refs", {{"Content-Type", "text/plain"}});
  ScanContext context = events_.context();
  // Set on this test's copy of the context, to keep the test short. The limit appears in the
  // message.
  context.clone_time_limit = std::chrono::seconds(1);
  EXPECT_EQ(scan_error(server.url() + "/slow.git", context), "git clone failed: timed out after 1 s");
  // Ends the open answer before the server is destroyed.
  stream->close();
  EXPECT_TRUE(tmp_empty());
}

// The same hanging clone, ended from another thread through the stop token. The message differs
// from that of a timeout, so a caller can tell the two apart.
TEST_F(Scan, AStoppedScanKillsTheCloneAndLeavesNoFolder) {
  testkit::HttpServer server;
  auto stream = server.stream("GET", "/slow.git/info/refs", {{"Content-Type", "text/plain"}});
  std::stop_source stop;
  ScanContext context = events_.context();
  context.stop = stop.get_token();
  std::thread stopper([&] {
    // once git waits on the answer's body
    stream->wait_open();
    stop.request_stop();
  });
  EXPECT_EQ(scan_error(server.url() + "/slow.git", context), "git clone failed: cancelled");
  // The thread uses the stream and the stop source by reference, so it must end before they do. A
  // std::thread that is destroyed without a join also ends the program.
  stopper.join();
  stream->close();
  EXPECT_TRUE(tmp_empty());
}

// Asking for an earlier result gives an error as data, not as an exception, and names the plugin
// asked for.
TEST(ScanAnswers, GetResultIsAlways404) {
  auto r = answer_get_result("plug-1");
  const auto* e = r.get_if<protocol::ErrorData>();
  // Stops here if the answer holds something else, since the pointer is read below.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 404u);
  EXPECT_EQ(e->message, "No cached scan result for plugin plug-1");
  EXPECT_TRUE(e->recoverable);
}

}  // namespace
}  // namespace corvanta::daemon::security_scanner
