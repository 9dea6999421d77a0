#include "corvanta/crash_report/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/signal_stack.h"
#include "corvanta/testkit/temp.h"

namespace cr = corvanta::crash_report;
namespace fs = std::filesystem;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::chrono::system_clock::time_point at(std::int64_t secs, std::int64_t nanos) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

TEST(CrashReport, TimeUsesTheFewestFractionDigitsThatHoldIt) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // 2025-03-01 14:05:09 UTC
  const std::int64_t secs = 1740837909;
  for (const Case& c :
       {Case{0, "2025-03-01 14:05:09 UTC"}, Case{250'000'000, "2025-03-01 14:05:09.250 UTC"},
        Case{1'000, "2025-03-01 14:05:09.000001 UTC"}, Case{123'456'789, "2025-03-01 14:05:09.123456789 UTC"}}) {
    EXPECT_EQ(cr::format_time(at(secs, c.nanos)), c.text);
  }
  EXPECT_EQ(cr::format_time(at(0, 0)), "1970-01-01 00:00:00 UTC");
}

TEST(CrashReport, ReportHasEveryLineInOrder) {
  cr::PanicInfo info{"index out of range", "src/a.cpp", 12, 5};
  const std::string report = cr::format_report(info, " 0# f at a.cpp:12\n", at(1740837909, 250'000'000));
  EXPECT_EQ(report, std::string("=== CORVANTA CRASH REPORT ===\n"
                                "Time: 2025-03-01 14:05:09.250 UTC\n"
                                "Version: ") +
                        CORVANTA_VERSION + "\nOS: " + CORVANTA_OS + "\nArch: " + CORVANTA_ARCH +
                        "\n"
                        "Panic: index out of range\n"
                        "Location: src/a.cpp:12:5\n"
                        "\n"
                        "=== BACKTRACE ===\n"
                        " 0# f at a.cpp:12\n"
                        "\n"
                        "=================\n"
                        "\n");
  const std::string unknown = cr::format_report(cr::PanicInfo{}, "", at(0, 0));
  EXPECT_NE(unknown.find("Panic: <unknown payload type>\nLocation: <unknown>:0:0\n"), std::string::npos);
}

TEST(CrashReport, RotatesOnlyAboveTheLimit) {
  struct Case {
    std::uintmax_t existing;
    bool rotated;
  };
  for (const Case& c : {Case{cr::kRotateAbove, false}, Case{cr::kRotateAbove + 1, true}}) {
    TempDir dir;
    const fs::path log = dir / "corvanta" / "crash.log";
    write_file(log, std::string(c.existing, 'x'));
    write_file(fs::path(log.string() + ".1"), "older");
    cr::append_report(log, "REPORT\n");
    if (c.rotated) {
      EXPECT_EQ(read_file(log), "REPORT\n");
      EXPECT_EQ(fs::file_size(log.string() + ".1"), c.existing);  // the older file was replaced
    } else {
      EXPECT_EQ(fs::file_size(log), c.existing + 7);
      EXPECT_EQ(read_file(log.string() + ".1"), "older");
    }
  }
}

TEST(CrashReport, NewLogIsPrivateAndItsFolderIsMade) {
  TempDir dir;
  const fs::path log = dir / "a" / "b" / "crash.log";
  cr::append_report(log, "one\n");
  cr::append_report(log, "two\n");
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashReport, UnwritableLogPrintsTheReportInstead) {
  TempDir dir;
  fs::create_directories(dir / "crash.log");  // a folder in the way
  testing::internal::CaptureStderr();
  cr::append_report(dir / "crash.log", "THE REPORT\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to write crash log: "), std::string::npos);
  EXPECT_NE(err.find("THE REPORT\n"), std::string::npos);
}

// Each failure runs in a child process with its own HOME; the child must end
// with status 101 and leave exactly one report in the crash log.
struct Failure {
  const char* name;
  void (*cause)();
  const char* panic_line;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class CrashReportChild : public testing::TestWithParam<Failure> {};

[[gnu::noinline]] void throw_in_thread() {
  std::thread([] { throw std::runtime_error("worker failed: 42"); }).join();
}
[[gnu::noinline]] void call_terminate() { std::terminate(); }
[[gnu::noinline, gnu::no_sanitize("null")]] void dereference_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}
[[gnu::noinline]] void throw_non_text() {
  std::thread([] { throw 42; }).join();
}
[[gnu::noinline]] void call_panic() { cr::panic(fmt::format("bad value {}", 7)); }

// Deep enough to overflow any thread's stack; the depth check only keeps
// the compiler from seeing an endless recursion.
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return overflow(depth + 1) + frame[0];
}
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}
[[gnu::noinline]] void overflow_on_runtime_worker() {
  static corvanta::runtime::Runtime rt(1);
  rt.start();
  boost::asio::post(rt.context(), [] { overflow(0); });
  wait_for_the_end();
}
[[gnu::noinline]] void overflow_on_blocking_thread() {
  static corvanta::runtime::BlockingPool pool(1);
  pool.submit([] { overflow(0); });
  wait_for_the_end();
}

TEST_P(CrashReportChild, LeavesOneReportAndExits101) {
  // "fast" style: the child is a fork of this test, so it sees this HOME
  GTEST_FLAG_SET(death_test_style, "fast");
  corvanta::testkit::TestHome home;
  corvanta::testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const Failure& f = GetParam();
  EXPECT_EXIT(
      {
        cr::install();
        f.cause();
      },
      testing::ExitedWithCode(101), "Crash log written to: ");
  const std::string log = read_file(home.home() / ".config" / "corvanta" / "crash.log");
  EXPECT_EQ(count(log, "=== CORVANTA CRASH REPORT ==="), 1u) << log;
  EXPECT_NE(log.find(f.panic_line), std::string::npos) << log;
  EXPECT_NE(log.find("=== BACKTRACE ===\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n=================\n\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CrashReportChild,
    testing::Values(Failure{"UncaughtException", throw_in_thread, "Panic: worker failed: 42\n"},
                    Failure{"Terminate", call_terminate, "Panic: terminate called without an active exception\n"},
                    Failure{"NullDereference", dereference_null, "Panic: Fatal signal SIGSEGV"},
                    Failure{"NonTextException", throw_non_text, "Panic: <unknown payload type>\n"},
                    Failure{"Panic", call_panic, "Panic: bad value 7\nLocation: "},
                    Failure{"StackOverflowOnRuntimeWorker", overflow_on_runtime_worker, "Panic: Fatal signal SIGSEGV"},
                    Failure{"StackOverflowOnBlockingThread", overflow_on_blocking_thread, "Panic: Fatal signal SIGSEGV"}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(CrashReport, SignalReportNamesTheLoadAddressAndEachFramesImage) {
  GTEST_FLAG_SET(death_test_style, "fast");
  corvanta::testkit::TestHome home;
  corvanta::testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EXIT(
      {
        cr::install();
        dereference_null();
      },
      testing::ExitedWithCode(101), "Crash log written to: ");
  const std::string log = read_file(home.home() / ".config" / "corvanta" / "crash.log");
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // the executable first, with its GNU build id (the build links with one)
  const auto load = log.find("\nLoad address: 0x");
  ASSERT_NE(load, std::string::npos) << log;
  const std::string line = log.substr(load + 1, log.find('\n', load + 1) - load - 1);
  EXPECT_NE(line.find(" " + exe + " build-id "), std::string::npos) << line;
  EXPECT_NE(log.find("\nImage: 0x"), std::string::npos) << "the libraries follow";
  EXPECT_NE(log.find("# 0x"), std::string::npos);
  EXPECT_NE(log.find(" in " + exe + "\n"), std::string::npos) << log;
  // nothing is left for a crash-reporting client that was never started
  EXPECT_FALSE(fs::exists(cr::pending_reports_dir()));
}

TEST(SignalStack, OnePerThreadAndAThreadKeepsTheOneItHas) {
  std::thread([] {
    // a sanitizer's run-time may already have given the thread one
    stack_t before{};
    ASSERT_EQ(::sigaltstack(nullptr, &before), 0);
    corvanta::runtime::SignalStack outer;
    EXPECT_EQ(outer.installed(), (before.ss_flags & SS_DISABLE) != 0);
    stack_t current{};
    ASSERT_EQ(::sigaltstack(nullptr, &current), 0);
    EXPECT_EQ(current.ss_flags & SS_DISABLE, 0);
    if (outer.installed()) {
      EXPECT_EQ(current.ss_size, corvanta::runtime::SignalStack::kSize);
    }
    {
      corvanta::runtime::SignalStack inner;
      EXPECT_FALSE(inner.installed());
    }
    ASSERT_EQ(::sigaltstack(nullptr, &current), 0);
    EXPECT_EQ(current.ss_flags & SS_DISABLE, 0) << "the inner one took away what it did not give";
  }).join();
}
