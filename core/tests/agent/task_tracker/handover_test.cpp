// Handover entries: the builders, the setters and the cut of long texts.

#include "corvanta/agent/task_tracker/handover.h"

#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::task_tracker {
namespace {

// Checks that long handover texts are cut between whole UTF-8 characters, and that built entries
// carry the expected type, fields and JSON members. The first test runs truncate_text over a table
// of texts and byte limits, then checks the 2000-byte cut used for handovers. The second test
// makes spawn, failed and complete entries and chains the setters, each taking an entry and
// returning the changed one, before it reads the fields back.
TEST(HandoverText, CutAtACharacterBoundary) {
  const std::string marker(kTruncationMarker);
  const std::string euro = "\u20ac";  // three bytes
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {std::string(2000, 'a'), 2000, std::string(2000, 'a')},
      {std::string(2001, 'a'), 2000, std::string(2000, 'a') + marker},
      // Byte 2000 is the second byte of the euro sign: the sign goes whole.
      {std::string(1999, 'a') + euro + "b", 2000, std::string(1999, 'a') + marker},
      {std::string(1998, 'a') + euro + "b", 2000, std::string(1998, 'a') + marker},
      {std::string(1997, 'a') + euro + "b", 2000, std::string(1997, 'a') + euro + marker},
      {"", 2000, ""},
      {std::string(4000, 'c'), 4000, std::string(4000, 'c')},
      {std::string(4001, 'c'), 4000, std::string(4000, 'c') + marker},
      {euro + euro, 1, marker},
  };
  for (const auto& c : cases) {
    // The limit counts the bytes kept from the text, and the marker comes on top. With limit 1 the
    // three-byte euro sign does not fit, so the marker stands alone.
    const std::string cut = truncate_text(c.text, c.limit);
    EXPECT_EQ(cut, c.expected) << c.text.size() << " bytes, limit " << c.limit;
    EXPECT_TRUE(text::is_valid_utf8(cut));
  }
  // 2000 kept bytes plus the 14 bytes of the marker.
  EXPECT_EQ(truncate_handover_text(std::string(2001, 'x')).size(), 2014u);
  EXPECT_EQ(marker.size(), 14u);
}

TEST(HandoverEntry, BuildersAndSetters) {
  HandoverEntry spawn = new_handover_entry("coder", 2);
  EXPECT_EQ(spawn.id.size(), 36u);
  // The same arguments must still give a new id.
  EXPECT_NE(spawn.id, new_handover_entry("coder", 2).id);
  std::string json;
  write_handover_entry_object(json, spawn);
  auto v = json::parse(json);
  ASSERT_TRUE(v.ok());
  const auto& members = v->as_object();
  // The checks below go by position, so the count and the order of the written members are both
  // pinned.
  ASSERT_EQ(members.size(), 11u);
  EXPECT_EQ(members[2].value.as_u64(), 2u);
  EXPECT_EQ(members[3].value.as_string(), "coder");
  EXPECT_EQ(members[4].value.as_string(), "spawn");
  EXPECT_TRUE(members[6].value.as_array().empty());
  // Unset optional members are written as null rather than left out, unlike the file list at index
  // 6, which is an empty array.
  for (std::size_t i : {5, 7, 8, 9, 10}) EXPECT_TRUE(members[i].value.is_null()) << members[i].name;

  HandoverEntry failed = failed_handover_entry("orchestrator", 1, std::string(3000, 'e'));
  EXPECT_EQ(failed.handover_type, HandoverType::Failed);
  // The builder cuts the error itself: 3000 bytes become 2000 plus the marker.
  EXPECT_EQ(failed.error->size(), 2014u);

  HandoverEntry done = handover_with_provider_model(
      handover_with_files(handover_with_result(complete_handover_entry("coder", 3), "first"), {"a.rs", "b.rs"}),
      "anthropic/claude");
  // A setter replaces an earlier value, so "first" must be gone afterwards.
  done = handover_with_result(std::move(done), "second");
  // An empty snapshot is kept as a present, empty string and does not turn into an absent one.
  done = handover_with_context_snapshot(std::move(done), "");
  EXPECT_EQ(done.handover_type, HandoverType::Complete);
  EXPECT_EQ(done.result, "second");
  EXPECT_EQ(done.context_snapshot, "");
  EXPECT_EQ(done.files, (std::vector<std::string>{"a.rs", "b.rs"}));
  EXPECT_EQ(done.provider_model, "anthropic/claude");
  // Snapshots have the longer limit: 4001 bytes are cut to 4000, plus 14 for the marker.
  EXPECT_EQ(handover_with_context_snapshot(done, std::string(4001, 's')).context_snapshot->size(), 4014u);
}

}  // namespace
}  // namespace corvanta::agent::task_tracker
