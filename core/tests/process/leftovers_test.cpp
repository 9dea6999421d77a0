// The record of the children's process groups, and the ending at start-up
// of the groups a killed run left behind.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvanta/process/leftovers.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "process_helpers.h"

namespace corvanta::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks.
unsigned long long start_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long start = 0;
  rest >> start;
  return start;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A process group as a tool leaves it: the leader and a job of its own.
struct Group {
  testkit::Program leader{Command("bash", {"-c", "sleep 300 & echo $!; wait"})};
  int job = 0;

  Group() {
    const auto line = leader.wait_for_line([](std::string_view) { return true; }, 10s);
    job = line ? std::stoi(*line) : 0;
  }
};

TEST(ProcessLeftovers, OnlyTheRecordedGroupsOfAGoneOwnerAreEnded) {
  struct Case {
    const char* what;
    // the record's text, given the group's id and its leader's start
    std::function<std::string(int, unsigned long long)> record;
    bool ended;
  };
  const int self = ::getpid();
  const unsigned long long self_start = start_of(self);
  const Case cases[] = {
      {"the owner is gone",
       [&](int g, unsigned long long s) {
         return fmt::format("owner {} {} {}\ngroup {} {}\n", self, self_start + 1, boot_id(), g, s);
       },
       true},
      {"the owner still runs",
       [&](int g, unsigned long long s) {
         return fmt::format("owner {} {} {}\ngroup {} {}\n", self, self_start, boot_id(), g, s);
       },
       false},
      {"the group number was taken again",
       [&](int g, unsigned long long s) {
         return fmt::format("owner {} {} {}\ngroup {} {}\n", self, self_start + 1, boot_id(), g, s + 1);
       },
       false},
      {"the machine restarted since",
       [&](int g, unsigned long long s) {
         return fmt::format("owner {} {} other-boot\ngroup {} {}\n", self, self_start + 1, g, s);
       },
       false},
      {"the record does not read", [&](int g, unsigned long long) { return fmt::format("group {} x\n", g); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path file = dir / "groups";
    Group group;
    ASSERT_GT(group.job, 0) << group.leader.output();
    const int pgid = group.leader.pid();
    testkit::write_file(file, c.record(pgid, start_of(pgid)));

    const std::vector<int> ended = end_leftover_groups(file);
    if (c.ended) {
      EXPECT_EQ(ended, std::vector<int>{pgid});
      EXPECT_TRUE(test::is_gone(group.job));
      EXPECT_TRUE(test::wait_gone(pgid));
    } else {
      EXPECT_TRUE(ended.empty());
      EXPECT_FALSE(test::is_gone(group.job));
      EXPECT_FALSE(test::is_gone(pgid));
    }
    // a live owner's record stays for it
    EXPECT_EQ(fs::exists(file), std::string(c.what) == "the owner still runs");
  }
}

TEST(ProcessLeftovers, TheRecordFollowsTheChildren) {
  testkit::TempDir dir;
  const fs::path file = dir / "data" / "groups";
  record_groups_in(file);
  {
    Group first;
    Group second;
    const std::string text = testkit::read_file(file);
    EXPECT_TRUE(text.starts_with(fmt::format("owner {} {} {}\n", ::getpid(), start_of(::getpid()), boot_id()))) << text;
    for (const Group* g : {&first, &second}) {
      const int pgid = g->leader.pid();
      EXPECT_NE(text.find(fmt::format("group {} {}\n", pgid, start_of(pgid))), std::string::npos) << text;
    }
    // run() records its child too, and takes it out once done
    EXPECT_TRUE(run(Command("true")).status.success());
    EXPECT_EQ(testkit::read_file(file), text);
  }
  // every child was done with: nothing is left to end
  EXPECT_FALSE(fs::exists(file));
  record_groups_in({});
  { Group unrecorded; }
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace corvanta::process
