#include "corvanta/log/log.h"

#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/redaction/secret_values.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::log {
namespace {

using testkit::ScopedEnv;
using Level = spdlog::level::level_enum;

constexpr std::string_view kDefault = "corvanta_daemon=info";

// Removes ANSI colour sequences (ESC [ ... m).
std::string strip_colours(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i = s.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits "TIME LEVEL target: message\n"; fails the test when the shape is wrong.
struct ParsedLine {
  date::sys_time<std::chrono::microseconds> time;
  std::string rest;  // everything after the time and its space
};

std::optional<ParsedLine> parse_line(std::string_view line) {
  constexpr std::size_t kTimeLen = 27;  // 2026-12-16T19:49:42.123456Z
  if (line.size() < kTimeLen + 1 || line[kTimeLen - 1] != 'Z' || line[kTimeLen] != ' ' || line.back() != '\n') {
    return std::nullopt;
  }
  std::istringstream in{std::string(line.substr(0, kTimeLen))};
  ParsedLine parsed;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", parsed.time);
  if (in.fail() || line[19] != '.') return std::nullopt;
  parsed.rest = std::string(line.substr(kTimeLen + 1));
  return parsed;
}

struct Expect {
  std::string target;
  Level level;
  bool logged;
};

struct FilterCase {
  std::string name;
  std::optional<std::string> value;  // of CORVANTA_LOG; nullopt: not set
  std::vector<Expect> expects;
};

TEST(LogFilter, DecidesByLongestMatchingTargetAndFallsBackToTheDefault) {
  const std::vector<FilterCase> cases = {
      {"missing variable uses the default",
       std::nullopt,
       {{"corvanta_daemon", Level::info, true},
        {"corvanta_daemon::auth", Level::info, true},
        {"corvanta_daemon::auth", Level::debug, false},
        {"corvanta_core::db", Level::info, false},
        {"corvanta_core::db", Level::err, false}}},
      {"level alone admits every target",
       "debug",
       {{"corvanta_daemon::auth", Level::debug, true},
        {"corvanta_core::db", Level::debug, true},
        {"corvanta_tts", Level::err, true},
        {"corvanta_core::db", Level::trace, false}}},
      {"one bad item selects the default",
       "corvanta_daemon=debug,corvanta_core=loud",
       {{"corvanta_daemon::auth", Level::debug, false},
        {"corvanta_daemon::auth", Level::info, true},
        {"corvanta_core::db", Level::info, false}}},
      {"a item that is no directive at all selects the default",
       "info,corvanta core=debug",
       {{"corvanta_core::db", Level::info, false}, {"corvanta_daemon", Level::info, true}}},
      {"empty value logs nothing",
       "",
       {{"corvanta_daemon::auth", Level::err, false}, {"corvanta_core::db", Level::err, false}}},
      {"empty items are skipped, unmatched targets are not logged",
       ",,corvanta_core=WARN,",
       {{"corvanta_core::db", Level::warn, true},
        {"corvanta_core::db", Level::info, false},
        {"corvanta_daemon::auth", Level::err, false}}},
      {"longest target wins over shorter ones and over a level alone",
       "info, corvanta_core::db = Trace ,corvanta_core=off",
       {{"corvanta_core::db", Level::trace, true},
        {"corvanta_core::dbx", Level::trace, true},
        {"corvanta_core::search", Level::err, false},
        {"corvanta_daemon::auth", Level::info, true},
        {"corvanta_daemon::auth", Level::debug, false}}},
      {"off admits nothing", "corvanta_daemon=OFF", {{"corvanta_daemon::auth", Level::err, false}}},
      {"a target alone admits all its levels",
       "corvanta_tts",
       {{"corvanta_tts::voice", Level::trace, true}, {"corvanta_daemon::auth", Level::err, false}}},
      {"the later of two equal targets wins",
       "corvanta_core=error,corvanta_core=debug",
       {{"corvanta_core::db", Level::debug, true}, {"corvanta_core::db", Level::trace, false}}},
      {"a value that is not UTF-8 counts as missing",
       "debug\xff",
       {{"corvanta_daemon::auth", Level::info, true}, {"corvanta_daemon::auth", Level::debug, false}}},
  };

  ScopedEnv colours("NO_COLOR", "1");
  testkit::LogCapture captured;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv filter(kFilterVariable, c.value);
    init(kDefault);
    for (const auto& e : c.expects) {
      auto level_name = spdlog::level::to_string_view(e.level);
      SCOPED_TRACE(e.target + " at " + std::string(level_name.data(), level_name.size()));
      logger(e.target).log(e.level, "event {}", 42);
      auto lines = captured.take();
      if (e.logged) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" " + e.target + ": event 42\n"), std::string::npos) << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << lines.front();
      }
    }
  }
}

TEST(LogFilter, InitReappliesTheFilterToLoggersMadeBefore) {
  ScopedEnv colours("NO_COLOR", "1");
  testkit::LogCapture captured;
  ScopedEnv filter(kFilterVariable, "corvanta_core=info");
  init(kDefault);
  auto& lg = logger("corvanta_core::reapply");
  lg.info("first");
  ASSERT_EQ(captured.take().size(), 1u);

  ScopedEnv off(kFilterVariable, "corvanta_core=off");
  init(kDefault);
  lg.error("second");
  EXPECT_TRUE(captured.take().empty());
  EXPECT_EQ(&lg, &logger("corvanta_core::reapply"));
}

TEST(LogFilter, RejectsAnInvalidDefaultFilter) {
  ScopedEnv filter(kFilterVariable, std::nullopt);
  EXPECT_THROW(init("corvanta_daemon=loud"), std::invalid_argument);
}

// Whoever logs, every line is written without the process's secret values:
// the sink redacts, so no call site can forget.
TEST(LogLine, EveryLineIsWrittenWithoutTheProcesssSecretValues) {
  const std::string key = "sk-ant-api03-Log9Line4Never7Shows";
  redaction::set_secret_values({key, "short"});
  struct Cleared {
    ~Cleared() { redaction::set_secret_values({}); }
  } cleared;
  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, std::nullopt);
  testkit::LogCapture captured;
  init(kDefaultFilter);
  logger("corvanta_daemon::handlers::chat").warn("ChatOrchestrator error (final): invalid x-api-key: {}", key);
  logger("corvanta_core::agent").error("{}{}", key.substr(0, 10), key.substr(10));
  logger("corvanta_tts").info("a short word stays");
  const auto lines = captured.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[0].ends_with("corvanta_daemon::handlers::chat: ChatOrchestrator error (final): invalid x-api-key: "
                         "[REDACTED]\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("corvanta_core::agent: [REDACTED]\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("corvanta_tts: a short word stays\n")) << lines[2];
}

// The daemon's default keeps every target at info: the core's lines, the
// speech library's and any module's, its warnings and errors above all.
TEST(LogFilter, TheDefaultFilterKeepsEveryTargetAtInfo) {
  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, std::nullopt);
  testkit::LogCapture captured;
  init(kDefaultFilter);
  for (const char* target : {"corvanta_core::agent::chat_orchestrator::tool_executor", "corvanta_daemon::main",
                             "corvanta_tts", "sidekick::agent_loop", "agent::harness"}) {
    SCOPED_TRACE(target);
    for (const Level level : {Level::info, Level::warn, Level::err}) logger(target).log(level, "heard");
    logger(target).debug("not heard");
    EXPECT_EQ(captured.take().size(), 3u);
  }
  // CORVANTA_LOG narrows it as it always did
  ScopedEnv narrowed(kFilterVariable, "info,corvanta_core=warn");
  init(kDefaultFilter);
  logger("corvanta_core::agent").info("not heard");
  logger("corvanta_core::agent").warn("heard");
  logger("corvanta_daemon::main").info("heard");
  EXPECT_EQ(captured.take().size(), 2u);
}

TEST(LogLine, HasUtcMicrosecondTimeRightAlignedLevelTargetAndMessage) {
  struct Case {
    Level level;
    std::string_view shown;
  };
  const Case cases[] = {{Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
                        {Level::warn, " WARN"},  {Level::err, "ERROR"},   {Level::critical, "ERROR"}};

  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, "trace");
  init(kDefault);
  testkit::LogCapture captured;
  auto& lg = logger("corvanta_daemon::auth");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown));
    auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    lg.log(c.level, "Loaded {} projects", 3);
    auto after = std::chrono::system_clock::now();
    auto lines = captured.take();
    ASSERT_EQ(lines.size(), 1u);
    auto parsed = parse_line(lines[0]);
    ASSERT_TRUE(parsed) << lines[0];
    EXPECT_LE(before, parsed->time);
    EXPECT_LE(parsed->time, after);
    EXPECT_EQ(parsed->rest, std::string(c.shown) + " corvanta_daemon::auth: Loaded 3 projects\n");
  }
}

TEST(LogLine, ColoursFollowNoColor) {
  ScopedEnv filter(kFilterVariable, "info");
  testkit::LogCapture captured;
  for (const auto& [no_color, coloured] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"1", false}, {"", true}, {std::nullopt, true}}) {
    SCOPED_TRACE(no_color.value_or("<unset>"));
    ScopedEnv env("NO_COLOR", no_color);
    init(kDefault);
    logger("corvanta_daemon::colour").warn("hello");
    auto lines = captured.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\x1b') != std::string::npos, coloured) << lines[0];
    auto plain = strip_colours(lines[0]);
    auto parsed = parse_line(plain);
    ASSERT_TRUE(parsed) << plain;
    EXPECT_EQ(parsed->rest, " WARN corvanta_daemon::colour: hello\n");
    if (coloured) {
      // the level and the target are each set off, the message is not
      EXPECT_NE(lines[0].find("m WARN\x1b[0m"), std::string::npos);
      EXPECT_NE(lines[0].find("mcorvanta_daemon::colour\x1b[0m: hello\n"), std::string::npos);
    }
  }
}

// Many threads writing long lines to the real standard output: every line
// arrives whole and none is lost.
TEST(LogLine, ConcurrentLinesOnStandardOutputStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  testkit::TempDir dir;
  auto out_path = dir / "stdout.log";

  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, "corvanta_core=info");
  init(kDefault);
  set_output({});

  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int file = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  ::close(file);
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &start] {
        auto& lg = logger(fmt::format("corvanta_core::worker{}", t));
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) {
          // some lines longer than a stdio buffer or a pipe write
          std::string pad(i % 10 == 0 ? 9000 : i % 50, static_cast<char>('a' + t));
          lg.info("t{} n{} {}", t, i, pad);
        }
      });
    }
  }
  std::fflush(stdout);
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);

  std::istringstream in(testkit::read_file(out_path));
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parse_line(line + "\n");
    ASSERT_TRUE(parsed) << line.substr(0, 120);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(parsed->rest.c_str(), " INFO corvanta_core::worker%d: t%*d n%d", &t, &i), 2)
        << parsed->rest.substr(0, 120);
    std::string pad(i % 10 == 0 ? 9000 : i % 50, static_cast<char>('a' + t));
    EXPECT_EQ(parsed->rest, fmt::format(" INFO corvanta_core::worker{}: t{} n{} {}\n", t, t, i, pad));
    EXPECT_TRUE(seen.emplace(t, i).second) << "line repeated: " << t << " " << i;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace corvanta::log
