// The meetings family's and the account profile's typed messages: what
// reads, what fails with which text, and what the shared writers produce.
#include <gtest/gtest.h>

#include <type_traits>

#include "corvanta/protocol/account_profile.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/meetings.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::ReadingCase;
using test::WritingCase;

// Optional and required members differ here: `duration_minutes` may be a number, null or absent,
// while `title` is refused both when it is missing and when it is null. The wording for null
// depends on its place. In a string field it is reported as `unit value`, but in place of the
// whole data object as `null`, so the two texts are not interchangeable.
TEST(MeetingMessages, Reading) {
  // The u32 rows sit on the edges of the range: 4294967295 is 2^32 - 1 and reads, 4294967296 is
  // one more and is an invalid value, as is -5. A number spelled with a fraction or an exponent is
  // an invalid type instead, so 1e3 is refused for `duration_secs` and appears in the text as
  // 1000.0. The entries of `meetings` may be of mixed types, which is why 1, "x" and an object
  // pass side by side, but the list itself must be an array.
  const ReadingCase cases[] = {
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t"})", "read"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","duration_minutes":null})", "read"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","duration_minutes":4294967295,"extra":[1]})", "read"},
      {"Request", "MeetingCreate", R"({"project_id":"p"})", "missing field `title`"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","duration_minutes":-5})",
       "invalid value: integer `-5`, expected u32"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","duration_minutes":30.5})",
       "invalid type: floating point `30.5`, expected u32"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","duration_minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":null})", "invalid type: unit value, expected a string"},
      {"Request", "MeetingCreate", R"({"project_id":"p","title":"t","channel_id":"a","channel_id":"b"})",
       "duplicate field `channel_id`"},
      {"Request", "MeetingList", R"({"project_id":"p"})", "read"},
      {"Request", "MeetingList", R"({"project_id":"p","status":"a","status":"b"})", "duplicate field `status`"},
      {"Request", "MeetingJoin", R"("meeting-1")",
       "invalid type: string \"meeting-1\", expected struct variant WsRequest::MeetingJoin"},
      {"Request", "MeetingEnd", R"([])", "invalid type: sequence, expected struct variant WsRequest::MeetingEnd"},
      {"Request", "MeetingStartRecording", "{}", "missing field `meeting_id`"},
      {"Request", "MeetingStopRecording", R"({"meeting_id":"m"})", "missing field `recording_id`"},
      {"Response", "MeetingEnded", "null", "invalid type: null, expected struct variant WsResponse::MeetingEnded"},
      {"Response", "MeetingCreated", R"({"meeting_id":"m"})", "missing field `title`"},
      {"Response", "MeetingJoined", R"({"meeting_id":"m","auth_token":"a","rtk_meeting_id":"m"})",
       "missing field `role`"},
      {"Response", "MeetingListResult", R"({"meetings":[]})", "read"},
      {"Response", "MeetingListResult", R"({"meetings":[1,"x",{"a":null}]})", "read"},
      {"Response", "MeetingListResult", R"({"meetings":{}})", "invalid type: map, expected a sequence"},
      {"Response", "MeetingRecordingStopped",
       R"({"meeting_id":"m","recording_id":"r","started_at":"","stopped_at":"","duration_secs":0})", "read"},
      {"Response", "MeetingRecordingStopped",
       R"({"meeting_id":"m","recording_id":"r","started_at":"","stopped_at":"","duration_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"Response", "MeetingRecordingStopped",
       R"({"meeting_id":"m","recording_id":"r","started_at":"","stopped_at":"","duration_secs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      // the profile is any JSON value, null included, but it must be there
      {"Request", "SetAccountProfile", R"({"profile":null})", "read"},
      {"Request", "SetAccountProfile", R"({"profile":[1,"kid"]})", "read"},
      {"Request", "SetAccountProfile", "{}", "missing field `profile`"},
      {"Response", "AccountProfileSet", "{}", "missing field `account_type`"},
      {"Response", "AccountProfileResult", R"({"org_id":"o","other":1})", "read"},
      {"Response", "AccountProfileResult", R"({"age_bracket":7})", "invalid type: integer `7`, expected a string"},
  };
  // The array turns into a span here, so a row can be added without touching a count. The check
  // inside does not abort, so one failing row does not hide the rows after it.
  test::expect_reading(cases);
}

// A row is read before it is written, so its input has to be readable as well. Input with `title`
// ahead of `project_id` shows that the record, not the input, decides the order of the output. An
// unknown member such as `other` is lost on the way, and an absent optional member comes back as
// null.
TEST(MeetingMessages, Writing) {
  // The AccountProfileResult row shows what absence turns into: from `account_type` alone come
  // null for the missing strings, false for `signed_in` and an empty array for `organisations`, so
  // all eight keys are written.
  const WritingCase cases[] = {
      {"Request", "MeetingCreate", R"({"title":"t","project_id":"p","other":1})",
       R"({"project_id":"p","title":"t","channel_id":null,"scheduled_at":null,"duration_minutes":null})"},
      // one writer for the three {meeting_id} records, one for the two with the recording
      {"Request", "MeetingJoin", R"({"meeting_id":"m"})", R"({"meeting_id":"m"})"},
      {"Response", "MeetingEnded", R"({"meeting_id":"m"})", R"({"meeting_id":"m"})"},
      {"Request", "MeetingStopRecording", R"({"recording_id":"r","meeting_id":"m"})",
       R"({"meeting_id":"m","recording_id":"r"})"},
      {"Response", "MeetingRecordingStarted", R"({"recording_id":"r","meeting_id":"m"})",
       R"({"meeting_id":"m","recording_id":"r"})"},
      {"Request", "MeetingList", R"({"project_id":"p"})", R"({"project_id":"p","status":null})"},
      // free-form entries, their members written sorted
      {"Response", "MeetingListResult", R"({"meetings":[{"b":1,"a":2},3]})", R"({"meetings":[{"a":2,"b":1},3]})"},
      {"Response", "MeetingRecordingStopped",
       R"({"duration_secs":0,"stopped_at":"s","started_at":"","recording_id":"r","meeting_id":"m"})",
       R"({"meeting_id":"m","recording_id":"r","started_at":"","stopped_at":"s","duration_secs":0})"},
      {"Request", "SetAccountProfile", R"({"profile":{"accountType":"kid"}})", R"({"profile":{"accountType":"kid"}})"},
      {"Request", "SetAccountProfile", R"({"profile":null})", R"({"profile":null})"},
      {"Response", "AccountProfileResult", R"({"account_type":"kid"})",
       R"({"account_type":"kid","age_bracket":null,"display_name":null,"guardian_email":null,"org_id":null,)"
       R"("signed_in":false,"sign_in_url":null,"organisations":[]})"},
  };
  // The comparison is exact and covers the data text alone. For MeetingJoin the text after
  // `"data":` is {"meeting_id":"m"} plus the two braces that close the payload and the envelope,
  // and those last two characters are cut off. This works because the message is written without a
  // `seq`, which would otherwise follow the payload.
  test::expect_writing(cases);
}

// the records of one field set are one record, written by one writer
static_assert(std::is_same_v<RecordOf<RequestKind::MeetingEnd>::type, RecordOf<ResponseKind::MeetingEnded>::type>);
// Checked at compile time, so giving either message a field of its own stops the build here. As
// the record type is shared, it cannot tell the two messages apart; the kind stored beside it
// does.
static_assert(std::is_same_v<RecordOf<RequestKind::MeetingStopRecording>::type,
                             RecordOf<ResponseKind::MeetingRecordingStarted>::type>);

}  // namespace
}  // namespace corvanta::protocol
