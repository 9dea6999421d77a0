// The checkpoint, approval, autonomy-mode, context, cache and key-binding
// messages: what reads, what fails with which text, and what the writers
// produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

// Checks the session messages in both directions against fixed JSON texts. The reading table goes
// to expect_reading, each row naming the envelope type, the kind, the data and either "read" or
// the error text. The two smaller tests look at records directly: one reads a checkpoint frame,
// inspects the typed record and writes it again, the other builds records in code and looks at the
// written data. The tests share no state.
constexpr const char* kInfo7 = R"(["c","s","2026-01-02T03:04:05Z","a","d",["f"],null])";

TEST(SessionsMessages, ReadingTable) {
  // Six values stop one place short of git_commit_hash. In array form that place has to be filled,
  // if only with null, while an object may leave the key out.
  const std::string list6 = R"({"checkpoints":[["c","s","2026-01-02T03:04:05Z","a","d",["f"]]]})";
  // Seven of the eight places are filled, which is enough, since the last may be absent from the
  // end of the array. The std::string around the first literal is needed because a literal and the
  // pointer kInfo7 cannot be added.
  const std::string list7 = std::string(R"({"checkpoints":[)") + kInfo7 + "]}";
  // Nine values are one too many. An array that is too short is reported with the record's name,
  // one that is too long with the bare element count, so the two texts differ.
  const std::string list9 = R"({"checkpoints":[["c","s","2026-01-02T03:04:05Z","a","d",["f"],null,null,1]]})";
  // The same number, 4294967296, is one above the largest u32, so it fails as messages_compacted
  // but reads as tokens_before. A 1.0 counts as floating point even though it is whole. In the
  // TriggerCompaction row sessionId is passed over as an unknown key, so the complaint is about
  // the absent session_id. A percentage sent as the integer 50 is no error either: that row fails
  // on pinned_message_ids.
  const ReadingCase cases[] = {
      // the autonomy mode: a name with its case, or a one-key map with null or {}
      {"Request", "SetAutonomyMode", R"({"mode":"FullAuto"})", "read"},
      {"Request", "SetAutonomyMode", R"({"project_id":null,"mode":"Supervised"})", "read"},
      {"Request", "SetAutonomyMode", R"({"project_id":"p","mode":{"FullAuto":null}})", "read"},
      {"Request", "SetAutonomyMode", R"({"mode":{"FullAuto":{}}})", "read"},
      {"Request", "SetAutonomyMode", R"({"mode":"semiauto"})",
       "unknown variant `semiauto`, expected one of `Supervised`, `SemiAuto`, `FullAuto`"},
      {"Request", "SetAutonomyMode", R"({"mode":{"Manual":null}})",
       "unknown variant `Manual`, expected one of `Supervised`, `SemiAuto`, `FullAuto`"},
      {"Request", "SetAutonomyMode", R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {"Request", "SetAutonomyMode", R"({"mode":null})", "invalid type: unit value, expected string or map"},
      {"Request", "SetAutonomyMode", R"({"mode":["FullAuto"]})", "invalid type: sequence, expected string or map"},
      {"Request", "SetAutonomyMode", R"({"mode":{"FullAuto":null,"SemiAuto":null}})",
       "invalid value: map, expected map with a single key"},
      {"Request", "SetAutonomyMode", R"({"mode":{"FullAuto":1}})", "invalid type: integer `1`, expected unit variant"},
      {"Request", "SetAutonomyMode", R"({"project_id":"p"})", "missing field `mode`"},
      {"Request", "DenyAction", R"(["a"])", "invalid type: sequence, expected struct variant WsRequest::DenyAction"},
      {"Request", "RevertCheckpoint", R"({"checkpoint_id":null})", "invalid type: unit value, expected a string"},
      {"Request", "GetCacheStats", R"({})", "read"},
      {"Request", "TriggerCompaction", R"({"sessionId":"s"})", "missing field `session_id`"},
      {"Request", "SetKeybinding", R"({"action":"a","keys":["Ctrl","K"]})", "invalid type: sequence, expected a string"},
      // checkpoint records of 6, 7 and 8 values
      {"Response", "CheckpointList", list6, "invalid length 6, expected struct CheckpointInfo with 8 elements"},
      {"Response", "CheckpointList", list7, "read"},
      {"Response", "CheckpointList", list9, "invalid length 9, expected 8 elements in sequence"},
      {"Response", "CheckpointList", R"({"checkpoints":{}})", "invalid type: map, expected a sequence"},
      {"Response", "CheckpointList",
       R"({"checkpoints":[{"id":"c","session_id":"s","timestamp":5,"agent_id":"a","description":"d","files_changed":[]}]})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"Response", "CheckpointList",
       R"({"checkpoints":[{"session_id":"s","timestamp":"2026-01-02T03:04:05Z","agent_id":"a","description":"d","files_changed":[]}]})",
       "missing field `id`"},
      // 2^32 as u32 and as u64, 1.0 as u64
      {"Event", "CompactionCompleted",
       R"({"session_id":"s","tokens_before":1,"tokens_after":1,"messages_compacted":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "CompactionCompleted",
       R"({"session_id":"s","tokens_before":4294967296,"tokens_after":1,"messages_compacted":1})", "read"},
      {"Event", "CompactionTriggered", R"({"session_id":"s","reason":"r","tokens_used":1.0,"token_limit":1})",
       "invalid type: floating point `1.0`, expected u64"},
      {"Event", "ApprovalResult", R"({"session_id":"s","action_id":"a","approved":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"Response", "KeybindingList",
       R"({"bindings":[{"action":"a","keys":"k","default_keys":"k","category":"c","description":"d","is_custom":"true"}]})",
       R"(invalid type: string "true", expected a boolean)"},
      {"Response", "ContextStatusResult",
       R"({"status":{"session_id":"s","tokens_used":1,"token_limit":2,"percentage":50,"messages_total":1,"messages_compacted":0,"dedup_savings_tokens":0}})",
       "missing field `pinned_message_ids`"},
  };
  expect_reading(cases);
}

// The offset is applied on reading, so 05:04:05.120+02:00 becomes 03:04:05.120Z. The fraction
// keeps three digits, trailing zero included.
TEST(SessionsMessages, CheckpointTimesAreHeldInUtcAndWrittenWithZ) {
  auto r = read_ws_message(frame(
      "Response", "CheckpointList",
      R"({"checkpoints":[{"id":"c","session_id":"s","timestamp":"2026-01-02T05:04:05.120+02:00","agent_id":"a","description":"d","files_changed":["x"]}]})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto* list = record_of<ResponseKind::CheckpointList>(std::get<WsResponse>(r->payload));
  // This check and the next are fatal because the lines after them dereference list and index its
  // first checkpoint.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->checkpoints.size(), 1u);
  EXPECT_EQ(list->checkpoints[0].git_commit_hash, std::nullopt);
  // An absent git_commit_hash is written as null, while the optional eighth member does not appear
  // at all when it has no value.
  EXPECT_EQ(
      written(std::get<WsResponse>(r->payload)),
      R"({"checkpoints":[{"id":"c","session_id":"s","timestamp":"2026-01-02T03:04:05.120Z","agent_id":"a","description":"d","files_changed":["x"],"git_commit_hash":null}]})");
}

TEST(SessionsMessages, ContextStatusLeavesOutAMissingCompactionTimeAndModesAreNames) {
  // The members are filled by position, so two neighbouring numbers could be swapped and still
  // compile; the keys in the expected text below would show it. The percentage is passed in, not
  // worked out here, and 1.0 is written with its fraction.
  ContextStatusData status{"s", 1000, 100000, 1.0, 12, 0, {}, 0, std::nullopt};
  EXPECT_EQ(
      written(WsResponse{{ResponseKind::ContextStatusResult, ContextStatusResultData{status}}}),
      R"({"status":{"session_id":"s","tokens_used":1000,"token_limit":100000,"percentage":1.0,"messages_total":12,"messages_compacted":0,"pinned_message_ids":[],"dedup_savings_tokens":0}})");
  status.last_compaction_at = "t";
  // The two closing braces belong to the match: they pin last_compaction_at as the last member of
  // status.
  EXPECT_THAT(written(WsResponse{{ResponseKind::ContextStatusResult, ContextStatusResultData{status}}}),
              ::testing::HasSubstr(R"("dedup_savings_tokens":0,"last_compaction_at":"t"}})"));
  // A mode may be read as a name or as a one-key map, but it is written as the plain name.
  EXPECT_EQ(written(WsEvent{{EventKind::AutonomyModeChanged, AutonomyModeChangedData{"p", AutonomyMode::Supervised}}}),
            R"({"project_id":"p","mode":"Supervised"})");
}

}  // namespace
}  // namespace corvanta::protocol
