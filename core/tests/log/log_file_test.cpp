#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::log {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

constexpr std::string_view kDefault = "corvanta_daemon=info";

// The log file: what a start finds moves to ".1" (the older ones up by
// one, the oldest beyond the kept number gone), a line that would pass the
// bound starts a new file, a line over the bound goes whole into one of its
// own, and a file that cannot be opened is refused with the reason.
TEST(LogFile, KeepsThePreviousFilesAndStaysWithinItsBound) {
  testkit::TempDir dir;
  const auto path = dir / "daemon.log";
  auto read = [&](const std::string& suffix) {
    return fs::exists(path.string() + suffix) ? testkit::read_file(path.string() + suffix) : std::string("<none>");
  };
  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, "corvanta_core=info");
  init(kDefault);
  auto& lg = logger("corvanta_core::file");
  auto messages = [](const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind(": ") + 2));
    return out;
  };
  using V = std::vector<std::string>;

  testkit::write_file(path, "run 1\n");
  testkit::write_file(path.string() + ".1", "run 0\n");
  // each line is 62 bytes: the time and a space (28), " INFO " (6), the
  // target and ": " (21), the message (6) and the line feed
  write_to_file(path, {.max_bytes = 150, .kept = 2});
  EXPECT_EQ(read(".1"), "run 1\n");
  EXPECT_EQ(read(".2"), "run 0\n");
  lg.info("line a");
  lg.info("line b");
  EXPECT_EQ(messages(read("")), (V{"line a", "line b"}));
  lg.info("line c");  // past 150 bytes: a new file
  EXPECT_EQ(messages(read("")), (V{"line c"}));
  EXPECT_EQ(messages(read(".1")), (V{"line a", "line b"}));
  EXPECT_EQ(read(".2"), "run 1\n");
  EXPECT_EQ(read(".3"), "<none>");
  const std::string long_text(400, 'x');
  lg.info("{}", long_text);
  EXPECT_EQ(messages(read("")), (V{long_text}));
  EXPECT_EQ(messages(read(".1")), (V{"line c"}));
  lg.info("line d");
  EXPECT_EQ(messages(read("")), (V{"line d"}));
  EXPECT_EQ(messages(read(".2")), (V{"line c"}));

  // an empty file is nobody's log: nothing moves
  testkit::write_file(dir / "empty.log", "");
  write_to_file(dir / "empty.log");
  EXPECT_FALSE(fs::exists(dir / "empty.log.1"));
  set_output({});

  try {
    write_to_file(dir / "no" / "such" / "daemon.log");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open " + (dir / "no" / "such" / "daemon.log").string() + ": No such file or directory");
  }
}

// The file gets the lines the sink redacted: no secret value of the process
// reaches daemon.log.
TEST(LogFile, HoldsNoSecretValueOfTheProcess) {
  const std::string key = "sk-ant-api03-File2Holds8No5Key";
  redaction::set_secret_values({key});
  struct Cleared {
    ~Cleared() {
      redaction::set_secret_values({});
      set_output({});
    }
  } cleared;
  testkit::TempDir dir;
  const auto path = dir / "daemon.log";
  ScopedEnv colours("NO_COLOR", "1");
  ScopedEnv filter(kFilterVariable, std::nullopt);
  init(kDefaultFilter);
  write_to_file(path);
  logger("corvanta_daemon::handlers::chat").warn("ChatOrchestrator error (final): invalid x-api-key: {}", key);
  const std::string written = testkit::read_file(path);
  EXPECT_NE(written.find("invalid x-api-key: [REDACTED]\n"), std::string::npos) << written;
  EXPECT_EQ(written.find(key), std::string::npos) << written;
}

}  // namespace
}  // namespace corvanta::log
