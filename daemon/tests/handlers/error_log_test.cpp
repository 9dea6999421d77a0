// The run error log in a temporary working folder with TZ=UTC: the report
// line's forms, stack lines, the recent lines of the three files, and the
// "latest" link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"
#include "handlers/error_log/error_log.h"

namespace corvanta::daemon::handlers::error_log {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// 2026-12-15 21:26:14.123 UTC
constexpr std::uint64_t kTs = 1'797'369'974'123ULL;

// Runs each test in a temporary working folder, because the handlers take no path and keep their
// logs in .corvanta/run under the current folder. A report is appended through
// handle_report_browser_error and read back from disk, while recent asks the handler for the
// merged tail of the logs. The working folder and TZ belong to the whole process, so these tests
// must not share it with others running at the same time.
class RunErrorLog : public ::testing::Test {
 protected:
  // The old folder is taken in the initialiser list, before the body moves away from it.
  RunErrorLog() : old_cwd_(fs::current_path()) {
    fs::current_path(dir_.path());
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder by the time dir_ goes.
  ~RunErrorLog() override { fs::current_path(old_cwd_); }
  fs::path run() const { return dir_.path() / ".corvanta" / "run"; }
  std::string browser_log() const { return read_file(run() / "latest" / "browser.log"); }
  static protocol::RecentErrorsResultData recent(std::optional<std::uint32_t> n) {
    // Copies the data out, since the response is a temporary that ends with this statement.
    return *handle_read_recent_errors(n).get_if<protocol::RecentErrorsResultData>();
  }
  testkit::TempDir dir_{"corvanta-run-log"};
  fs::path old_cwd_;
};

TEST_F(RunErrorLog, ReportLinesTable) {
  using R = protocol::ReportBrowserErrorData;
  // Each part of the place depends on the one before: a column shows only with a line, and a line
  // only with a source. The level is upper-cased beyond ASCII, so "ß" becomes "SS". A time too
  // large for a clock reading is printed as its plain number. Of ten stack lines the first eight
  // are kept, without carriage returns, and an empty stack adds nothing.
  const std::pair<R, std::string> cases[] = {
      {R{"error", "x is undefined", "app.js", 10, 5, std::nullopt, kTs},
       "[21:26:14.123] [ERROR] x is undefined at app.js:10:5\n"},
      {R{"warn", "m", "app.js", 10, std::nullopt, std::nullopt, kTs}, "[21:26:14.123] [WARN] m at app.js:10\n"},
      {R{"straße", "m", "app.js", std::nullopt, 5, std::nullopt, kTs}, "[21:26:14.123] [STRASSE] m at app.js\n"},
      {R{"error", "m", std::nullopt, 10, 5, std::nullopt, 0}, "[00:00:00.000] [ERROR] m\n"},
      {R{"error", "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9'000'000'000'000'000'000ULL},
       "[9000000000000000000] [ERROR] m\n"},
      // further lines of the message are indented: none poses as a report
      {R{"error", "a\n[00:00:00.000] [ERROR] forged", "f\nx", 1, std::nullopt, std::nullopt, 0},
       "[00:00:00.000] [ERROR] a\n  [00:00:00.000] [ERROR] forged at f\n  x:1\n"},
      {R{"error", "m", std::nullopt, std::nullopt, std::nullopt, "", 0}, "[00:00:00.000] [ERROR] m\n"},
      {R{"error", "m", std::nullopt, std::nullopt, std::nullopt, "s1\r\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10\n", 0},
       "[00:00:00.000] [ERROR] m\n  s1\n  s2\n  s3\n  s4\n  s5\n  s6\n  s7\n  s8\n"},
  };
  for (const auto& [report, expected] : cases) {
    SCOPED_TRACE(expected);
    // Removing the whole run folder gives each case an empty log, so the file must equal one
    // report exactly; the handler has to create the folder again.
    fs::remove_all(run());
    EXPECT_EQ(handle_report_browser_error(report).kind, protocol::ResponseKind::BrowserErrorAck);
    EXPECT_EQ(browser_log(), expected);
  }
}

TEST_F(RunErrorLog, RecentLinesKeepFileOrderAndTheLastN) {
  const fs::path latest = run_log_dir();
  std::string browser, server, daemon;
  // Counting down makes file order differ from sorted order, so a reader that sorted the lines
  // would be caught.
  for (int i = 100; i > 0; --i) {
    browser += "b" + std::to_string(i) + "\n";
    server += "s" + std::to_string(i) + "\n";
    daemon += "d" + std::to_string(i) + "\n";
  }
  write_file(latest / "browser.log", browser);
  write_file(latest / "server.log", server);
  write_file(latest / "daemon.log", daemon);
  const auto r = recent(60);
  EXPECT_THAT(r.sources, ::testing::ElementsAre("browser.log", "server.log", "daemon.log"));
  std::string expected;
  // The last 60 lines all come from server.log, s60 down to s1: its lines stand last in the merged
  // text, although sources names daemon.log last.
  for (int i = 60; i > 0; --i) expected += (i == 60 ? "" : "\n") + std::string("[server.log] s") + std::to_string(i);
  EXPECT_EQ(r.lines, expected);
  // With no count given the answer is the same 60 lines, while a count of 0 gives none.
  EXPECT_EQ(recent(std::nullopt).lines, expected);
  EXPECT_EQ(recent(0).lines, "");

  fs::remove(latest / "server.log");
  write_file(latest / "browser.log", "z\r\ny\n");
  write_file(latest / "daemon.log", "b\na");
  const auto small = recent(10);
  EXPECT_THAT(small.sources, ::testing::ElementsAre("browser.log", "daemon.log"));
  // A carriage return is dropped, and the last line "a" counts although no newline ends it. The
  // removed server.log is missing from sources and causes no error.
  EXPECT_EQ(small.lines, "[browser.log] z\n[browser.log] y\n[daemon.log] b\n[daemon.log] a");
}

TEST_F(RunErrorLog, ALongLogGivesItsEndAndBrowserReportsStartAgainPastTheLimit) {
  const fs::path latest = run_log_dir();
  // longer than a whole file may be read (16 MiB): its end is still shown
  std::string daemon(17u << 20, 'x');
  // The 17 MiB before this form one line with no break, so the reader has to find d1 and d2 from
  // the end of the file.
  daemon += "\nd1\nd2\n";
  write_file(latest / "daemon.log", daemon);
  EXPECT_EQ(recent(2).lines, "[daemon.log] d1\n[daemon.log] d2");
  fs::remove(latest / "daemon.log");

  // browser.log past its limit is kept beside the new one
  write_file(latest / "browser.log", std::string(8u << 20, 'b') + "\n");
  using R = protocol::ReportBrowserErrorData;
  handle_report_browser_error(R{"error", "fresh", std::nullopt, std::nullopt, std::nullopt, "s1\ns2", 0});
  // The old log is moved aside before the write, so the new file begins with this report and holds
  // its stack lines too.
  EXPECT_EQ(browser_log(), "[00:00:00.000] [ERROR] fresh\n  s1\n  s2\n");
  // 8 MiB plus the newline, 8388609 bytes: the old log is kept whole and the new report is not in
  // it.
  EXPECT_EQ(fs::file_size(latest / "browser.log.1"), (8u << 20) + 1);
}

TEST_F(RunErrorLog, LatestIsFollowedOnlyToABareFolderName) {
  // nothing yet: a run folder named by the time and a link to its bare name
  const fs::path latest = run_log_dir();
  ASSERT_TRUE(fs::is_symlink(latest));
  const fs::path first = fs::read_symlink(latest);
  // Only the length is compared, since the name carries the current time.
  EXPECT_EQ(first.string().size(), std::string("2026-12-15T21-26-14").size());
  EXPECT_TRUE(fs::is_directory(run() / first));

  struct Case {
    const char* what;
    fs::path target;
    bool kept;
  };
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // This folder must exist for the first case: a bare name is kept only when it leads to a folder,
  // as the dangling case shows.
  fs::create_directories(run() / "kept-run");
  // From the run folder "../../outside" does reach the folder created above, so that link is
  // replaced because of its form and not because it leads nowhere.
  const Case cases[] = {
      {"a bare name", "kept-run", true},
      {"dangling", "gone", false},
      {"absolute", outside, false},
      {"climbing out", "../../outside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself and not the folder it points to, so kept-run and outside survive
    // from case to case.
    fs::remove(run() / "latest");
    fs::create_directory_symlink(c.target, run() / "latest");
    // Called for its effect: it keeps a good link or puts a new run folder and link in its place.
    run_log_dir();
    const fs::path now = fs::read_symlink(run() / "latest");
    if (c.kept) {
      EXPECT_EQ(now, c.target);
    } else {
      EXPECT_NE(now, c.target);
      EXPECT_TRUE(fs::is_directory(run() / now));
    }
  }
  handle_report_browser_error({"error", "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_FALSE(fs::exists(outside / "browser.log"));
}

// A cloned repository can ship .corvanta, the run folder, a run or a log in
// it as a link to a place elsewhere: no line is read from there, and a report
// writes nothing there.
TEST_F(RunErrorLog, LinksAreNeitherReadNorWritten) {
  // Each row plants its links one level deeper: .corvanta, the run folder, the run, the log files.
  // In the third row latest names r1 by a bare name, and r1 is the link that leads outside.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{".corvanta", ".corvanta"}},
      {{".corvanta/run", ".corvanta/run"}},
      // a bare name, but a link itself
      {{".corvanta/run/r1", ".corvanta/run/latest"}, {".corvanta/run/latest", "r1"}},
      {{".corvanta/run/latest/daemon.log", ".corvanta/run/latest/daemon.log"},
       {".corvanta/run/latest/browser.log", ".corvanta/run/latest/browser.log"}},
  };
  for (const auto& links : cases) {
    SCOPED_TRACE(links.front().first);
    fs::remove_all(dir_.path() / ".corvanta");
    // The outside tree mirrors the real layout, so following any of the links would find a log to
    // read or to append to.
    testkit::TempDir outside;
    write_file(outside / ".corvanta/run/latest/daemon.log", "outside line\n");
    write_file(outside / ".corvanta/run/latest/browser.log", "outside line\n");
    // a bare name stays as it is; anything else names the outside folder
    for (const auto& [link, target] : links)
      testkit::plant_link(dir_.path() / link,
                          target.find('/') == std::string::npos ? fs::path(target) : outside / target);
    // Taken after the links are planted and before the report, so any difference at the end comes
    // from the handlers.
    const auto before = testkit::tree_snapshot(outside.path());
    handle_report_browser_error(
        protocol::ReportBrowserErrorData{"error", "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(recent(10).lines.find("outside"), std::string::npos) << recent(10).lines;
    EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
  }
}

}  // namespace
}  // namespace corvanta::daemon::handlers::error_log
