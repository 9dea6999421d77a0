// A trigger file whose name is not UTF-8: its event names it by its bytes,
// and the event's frame carries them in the file-name form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "file_watcher/file_watcher.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::file_watcher {
namespace {

TEST(TriggerFileNames, AnEventNamesTheFileByItsBytes) {
  auto state = std::make_shared<DaemonState>();
  events::EventReceiver client = state->event_bus->subscribe();
  testkit::TempDir dir{"corvanta-trigger-names"};
  const std::string name = "fix\xE9.md";
  testkit::write_file(dir.path() / name, "mend it\n");
  TriggerScan scan;
  scan_triggers(dir.path(), scan, *state);

  auto r = client.try_recv();
  ASSERT_TRUE(r);
  const auto* t = r.value->get_if<protocol::TriggerFileDetectedData>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->filename, name);
  EXPECT_EQ(t->prompt, "mend it");
  const auto frame = protocol::write_ws_message(protocol::WsMessage{"", *r.value, std::nullopt});
  ASSERT_TRUE(frame.ok());
  EXPECT_TRUE(text::is_valid_utf8(frame.value()));
  EXPECT_THAT(frame.value(), ::testing::HasSubstr(R"("filename":"fix\u0000e9.md")"));
}

}  // namespace
}  // namespace corvanta::daemon::file_watcher
