// The trigger-file watcher on real folders: scans run one by one, and the
// watcher itself with a short period on a runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "events/event_bus.h"
#include "file_watcher/file_watcher.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::file_watcher {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

class TriggerFiles : public ::testing::Test {
 protected:
  // The trigger events sent so far, as "filename=prompt".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto r = client_.try_recv()) {
      const auto* t = r.value->get_if<protocol::TriggerFileDetectedData>();
      if (t == nullptr) continue;
      EXPECT_EQ(t->trigger_id.size(), 36u);
      out.push_back(t->filename + "=" + t->prompt);
    }
    return out;
  }
  void scan() { scan_triggers(dir_.path(), scan_, *state_); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
  events::EventReceiver client_ = state_->event_bus->subscribe();
  testkit::TempDir dir_{"corvanta-triggers"};
  TriggerScan scan_;
};

TEST_F(TriggerFiles, AMarkdownFileBecomesOneEventAndIsRenamed) {
  write_file(at("a.md"), "  hello\n");
  for (const char* other : {"b.MD", ".md", "d.done", "e", "c.markdown"}) write_file(at(other), "x");
  scan();
  scan();
  EXPECT_THAT(events(), ::testing::ElementsAre("a.md=hello"));
  EXPECT_FALSE(fs::exists(at("a.md")));
  EXPECT_EQ(read_file(at("a.done")), "  hello\n");
  for (const char* other : {"b.MD", ".md", "d.done", "e", "c.markdown"}) EXPECT_EQ(read_file(at(other)), "x");
}

TEST_F(TriggerFiles, TheSameStemKeepsEveryPrompt) {
  write_file(at("x.md"), "one");
  write_file(at("x.txt"), "two\n  inner\n");
  write_file(at("y.done"), "earlier");
  write_file(at("y.txt"), "three");
  scan();
  EXPECT_THAT(events(), ::testing::UnorderedElementsAre("x.md=one", "x.txt=two\n  inner", "y.txt=three"));
  std::vector<std::string> kept;
  for (const char* name : {"x.done", "x.1.done"}) kept.push_back(read_file(at(name)));
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("one", "two\n  inner\n"));
  EXPECT_EQ(read_file(at("y.done")), "earlier");
  EXPECT_EQ(read_file(at("y.1.done")), "three");
}

TEST_F(TriggerFiles, SkippedAndFailingFilesTable) {
  struct Case {
    std::string name;
    std::string content;
    std::string warning;
    std::size_t warnings_after_three_scans;
  };
  const Case cases[] = {
      {"f.txt", " \n\t", "Trigger file f.txt is empty", 1},
      {"big.md", std::string(kMaxTriggerBytes + 1, 'a'), "Trigger file big.md is larger than", 1},
      // not UTF-8: tried again at every scan
      {"g.md", "\xff\xfe", "Failed to process trigger", 3},
      // "<stem>.done" is longer than a file name may be: never announced,
      // since the file could not be marked done
      {std::string(252, 'n') + ".md", "lost", "cannot be marked done", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(c.name), c.content);
    testkit::LogCapture logs;
    for (int i = 0; i < 3; ++i) scan();
    EXPECT_EQ(logs.count("file_watcher", c.warning), c.warnings_after_three_scans);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fs::exists(at(c.name)));
    fs::remove(at(c.name));
  }
  // an empty file forgotten once it is gone is processed when it comes back
  scan();
  write_file(at("f.txt"), "now");
  scan();
  EXPECT_THAT(events(), ::testing::ElementsAre("f.txt=now"));

  // one met between its creation and its write, or rewritten after it was
  // skipped, is read again once written, and only then
  for (const auto& [name, first] :
       {std::pair<std::string, std::string>{"h.md", ""}, {"i.md", std::string(kMaxTriggerBytes + 1, 'a')}}) {
    SCOPED_TRACE(name);
    write_file(at(name), first);
    scan();
    scan();
    EXPECT_TRUE(events().empty());
    write_file(at(name), "written now");
    scan();
    EXPECT_THAT(events(), ::testing::ElementsAre(name + "=written now"));
    EXPECT_FALSE(fs::exists(at(name)));
  }
}

TEST_F(TriggerFiles, WithoutAClientTheFileWaitsForOne) {
  { auto gone = std::move(client_); }
  write_file(at("w.md"), "wait for me");
  scan();
  scan();
  EXPECT_TRUE(fs::exists(at("w.md")));
  client_ = state_->event_bus->subscribe();
  scan();
  EXPECT_THAT(events(), ::testing::ElementsAre("w.md=wait for me"));
  EXPECT_TRUE(fs::exists(at("w.done")));
}

TEST_F(TriggerFiles, TheWatcherScansOnItsPeriodAndCreatesItsFolder) {
  runtime::Runtime rt(1);
  rt.start();
  runtime::CancellationToken stop;
  const fs::path folder = dir_.path() / "nested" / "triggers";
  std::atomic<bool> ended = false;
  boost::asio::co_spawn(rt.context(), run_trigger_watcher(folder, state_, stop, std::chrono::milliseconds(20)),
                        [&](std::exception_ptr) { ended = true; });
  for (int i = 0; i < 500 && !fs::exists(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_file(folder / "late.txt", "go");
  std::vector<std::string> seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    seen = events();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("late.txt=go"));
  stop.cancel();
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace corvanta::daemon::file_watcher
