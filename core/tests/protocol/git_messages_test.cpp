// The working-tree, commit, pull-request, worktree and merge messages: what
// reads, what fails with which text, and how optional members and floats
// are written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::frame;
using test::outcome;
using test::written;

// Reading and writing back: what was read is written in declaration order.
std::string round_trip(std::string_view type, std::string_view kind, std::string_view data) {
  // The caller passes only the data part; frame puts the type and kind around it, since
  // read_ws_message takes a whole message. The result is not const because its payload is moved
  // out below.
  auto m = read_ws_message(frame(type, kind, data));
  // A failed read returns the reader's message in place of the JSON, so the caller's comparison
  // fails with the reason in view, and the payload of a failed result is never touched.
  if (!m.ok()) return m.error().message;
  return written(std::move(m->payload));
}

// One row of a reading table: the message's type and kind, its data as JSON text, and what reading
// it should give.
struct Case {
  const char* type;
  const char* kind;
  // A std::string and not a literal pointer, because some rows piece their JSON together from a
  // shared entry at run time.
  std::string data;
  // Either exactly "read" or the beginning of the error text. It must not be empty, since an empty
  // beginning matches whatever comes back.
  std::string outcome;
};

// All rows run even after one fails. A failure is reported at a line in this function and not at
// the row, so the kind and data are printed to identify it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = outcome(c.type, c.kind, c.data);
    // Success is compared whole, an error only up to the length of the expected text: "missing
    // field `title`" compares the first 21 characters and ignores the position after them. If the
    // actual text is shorter, substr returns what there is and the comparison fails without
    // throwing.
    if (c.outcome == "read") {
      EXPECT_EQ(got, "read") << c.kind << " " << c.data;
    } else {
      // the reader places its message in the frame (" at line L column C")
      EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.kind << " " << c.data;
    }
  }
}

// A changed file written as a list, by position: path, old_path, status, area, lines_added,
// lines_removed. The null holds old_path's place; without it the list would have five elements and
// be refused.
const std::string kEntry6 = R"(["a.txt",null,"modified","unstaged",1,2])";

// The data of a request has to be an object, while an entry inside a list may be an object or a
// sequence. Unknown keys such as "limit" are skipped, a repeated key is an error, and key case
// counts: "Project_Path" is just an unknown key, so project_path is reported missing.
TEST(GitMessages, WorkingTreeReadingTable) {
  // Counts are u32: 4294967295 is the last value that reads, and 3.0 is refused although it is
  // whole. A sequence that is too short and one that is too long fail with different texts. In the
  // row missing `area`, old_path is absent too but is not reported, because it is optional.
  check({
      {"Request", "StageFiles", R"({"project_path":"/p","paths":[]})", "read"},
      {"Request", "StageFiles", R"(["/p",[]])", "invalid type: sequence, expected struct variant WsRequest::StageFiles"},
      {"Request", "CommitChanges", R"(["/p","m"])",
       "invalid type: sequence, expected struct variant WsRequest::CommitChanges"},
      {"Request", "CommitChanges", "null", "invalid type: null, expected struct variant WsRequest::CommitChanges"},
      {"Request", "GetFileDiff", R"({"project_path":"/p","file_path":"a"})", "missing field `staged`"},
      {"Request", "GetFileDiff", R"({"project_path":"/p","file_path":"a","staged":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "CreatePullRequest", R"({"project_path":"/p","branch_name":"b"})", "missing field `title`"},
      {"Request", "CreatePullRequest", R"({"project_path":"/p","branch_name":"b","title":"t","body":""})", "read"},
      {"Request", "ListChangedFiles", R"({"project_path":"/p","limit":3})", "read"},
      {"Request", "ListChangedFiles", R"({"project_path":"/p","project_path":"/q"})", "duplicate field `project_path`"},
      {"Request", "ListChangedFiles", R"({"Project_Path":"/p"})", "missing field `project_path`"},
      {"Request", "GetGitStats", R"({"project_id":"p","path":null})", "invalid type: unit value, expected a string"},
      {"Response", "FilesStaged", R"({"count":4294967295})", "read"},
      {"Response", "FilesStaged", R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
      {"Response", "FilesStaged", R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"Response", "FilesStaged", R"({"count":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {"Response", "ChangedFileList", R"({"files":[)" + kEntry6 + "]}", "read"},
      {"Response", "ChangedFileList", R"({"files":[["a.txt",null,"modified","unstaged",1]]})",
       "invalid length 5, expected struct ChangedFileEntry with 6 elements"},
      {"Response", "ChangedFileList", R"({"files":[["a",null,"m","u",1,2,3]]})",
       "invalid length 7, expected 6 elements in sequence"},
      {"Response", "ChangedFileList", R"({"files":[{"path":"a","status":"m","lines_added":0,"lines_removed":0}]})",
       "missing field `area`"},
      {"Response", "ChangedFileList", "{}", "missing field `files`"},
      {"Response", "ChangedFileList", R"({"files":["a"]})",
       "invalid type: string \"a\", expected struct ChangedFileEntry"},
  });
}

// Only presence and type are checked here, not content: an empty strategy or commit message reads.
// The second row lacks both project_path and strategy, and the error names project_path alone.
TEST(GitMessages, WorktreeReadingTable) {
  // By position: branch, path, is_main, commit, ahead, retry_count, last_failure. The last two are
  // optional, yet in a sequence they still need their nulls; dropping one gives the length 6 error
  // below.
  const std::string entry7 = R"(["task/a","/w",false,"abc1234",2,null,null])";
  // max_disk_mb may be left out, but a number given for it must be a whole u32, so 2048.0 fails
  // like 2048.5. The f64 members are looser and take the integer 1, though not null or the string
  // "1".
  check({
      {"Request", "MergeWorktree", R"({"project_path":"/p","branch_name":"b","worktree_path":"/w","commit_message":""})",
       "missing field `strategy`"},
      {"Request", "MergeWorktree", R"({"branch_name":"b","worktree_path":"/w","commit_message":"m"})",
       "missing field `project_path`"},
      {"Request", "MergeWorktree",
       R"({"project_path":"/p","branch_name":"b","worktree_path":"/w","commit_message":"","strategy":""})", "read"},
      {"Request", "GetBranchDiff", R"({"project_path":"/p","branch_name":"b","force":true})", "read"},
      {"Request", "GetBranchDiff", R"({"project_path":"/p","branch_name":"b","branch_name":"c"})",
       "duplicate field `branch_name`"},
      {"Request", "GetBranchDiff", R"(["/p","b"])",
       "invalid type: sequence, expected struct variant WsRequest::GetBranchDiff"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true})", "read"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true,"max_disk_mb":4294967295})", "read"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true,"max_disk_mb":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true,"max_disk_mb":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true,"max_disk_mb":2048.5})",
       "invalid type: floating point `2048.5`, expected u32"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":true,"max_disk_mb":2048.0})",
       "invalid type: floating point `2048.0`, expected u32"},
      {"Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Response", "WorktreeList", R"({"worktrees":[)" + entry7 + "]}", "read"},
      {"Response", "WorktreeList", R"({"worktrees":[["task/a","/w",false,"abc1234",2,null]]})",
       "invalid length 6, expected struct WorktreeListEntry with 7 elements"},
      {"Response", "WorktreeList", R"({"worktrees":[["task/a","/w",false,"abc1234",2,null,null,1]]})",
       "invalid length 8, expected 7 elements in sequence"},
      {"Response", "WorktreeDiskUsage", R"({"worktrees":[["b","/w",1,"0d ago",false]],"total_mb":1})", "read"},
      {"Response", "WorktreeDiskUsage", R"({"worktrees":[["b","/w",1,"0d ago"]],"total_mb":1})",
       "invalid length 4, expected struct WorktreeDiskUsageEntry with 5 elements"},
      {"Response", "WorktreeDiskUsage", R"({"worktrees":[],"total_mb":null})", "invalid type: unit value, expected f64"},
      {"Response", "StaleWorktreesCleaned", R"({"removed_count":1,"freed_mb":"1"})",
       "invalid type: string \"1\", expected f64"},
  });
}

// The expected texts are compared whole, so member order, left-out against null, and the digits of
// floats are all fixed here. Changing any of them in the writer fails this test.
TEST(GitMessages, OptionalMembersAndFloatsWrittenBack) {
  // old_path: left out when none, written when empty
  EXPECT_EQ(round_trip("Response", "ChangedFileList", R"({"files":[)" + kEntry6 + "]}"),
            R"({"files":[{"path":"a.txt","status":"modified","area":"unstaged","lines_added":1,"lines_removed":2}]})");
  EXPECT_EQ(
      round_trip(
          "Response", "ChangedFileList",
          R"({"files":[{"path":"b","old_path":"","status":"renamed","area":"staged","lines_added":0,"lines_removed":0}]})"),
      R"({"files":[{"path":"b","old_path":"","status":"renamed","area":"staged","lines_added":0,"lines_removed":0}]})");
  // An empty list is written as [] and is not left out the way an absent optional member is.
  EXPECT_EQ(round_trip("Response", "ChangedFileList", "{\"files\":[]}"), "{\"files\":[]}");
  // retry_count and last_failure left out when none, whether absent or null
  EXPECT_EQ(round_trip("Response", "WorktreeList", R"({"worktrees":[["task/a","/w",false,"abc1234",2,null,null]]})"),
            R"({"worktrees":[{"branch":"task/a","path":"/w","is_main":false,"commit":"abc1234","ahead":2}]})");
  // With values present, the two optional members are written after the others. The empty commit
  // and the zero ahead stay as well: only an absent optional is dropped, not an empty or zero
  // value.
  EXPECT_EQ(
      round_trip(
          "Response", "WorktreeList",
          R"({"worktrees":[{"branch":"b","path":"/w","is_main":true,"commit":"","ahead":0,"retry_count":3,"last_failure":"x"}]})"),
      R"({"worktrees":[{"branch":"b","path":"/w","is_main":true,"commit":"","ahead":0,"retry_count":3,"last_failure":"x"}]})");
  // error and max_disk_mb written as null
  EXPECT_EQ(round_trip("Response", "WorktreeMerged", R"({"branch_name":"b","commit_hash":"h"})"),
            R"({"branch_name":"b","commit_hash":"h","error":null})");
  // Here null goes in and null comes out, where a null retry_count above disappears. The two
  // treatments belong to the member, so making one optional member behave like the other changes
  // the message.
  EXPECT_EQ(
      round_trip("Request", "UpdateWorktreeSettings", R"({"project_path":"/p","enabled":false,"max_disk_mb":null})"),
      R"({"project_path":"/p","enabled":false,"max_disk_mb":null})");
  // floats: shortest round-trip digits; not finite is null, which does not read back
  EXPECT_EQ(written(WsResponse{{ResponseKind::WorktreeDiskUsage, WorktreeDiskUsageData{{}, 0.0}}}),
            R"({"worktrees":[],"total_mb":0.0})");
  // In doubles 0.1 + 0.2 is not 0.3, and it takes 17 digits to read back as the same value. The
  // third member is none and is missing from the text altogether.
  EXPECT_EQ(
      written(WsResponse{{ResponseKind::StaleWorktreesCleaned, StaleWorktreesCleanedData{2, 0.1 + 0.2, std::nullopt}}}),
      R"({"removed_count":2,"freed_mb":0.30000000000000004})");
  // Holds the written JSON text, not a number; the value behind it is infinity, which JSON has no
  // way to write.
  const auto nan =
      written(WsResponse{{ResponseKind::StaleWorktreesCleaned,
                          StaleWorktreesCleanedData{0, std::numeric_limits<double>::infinity(), std::nullopt}}});
  EXPECT_EQ(nan, R"({"removed_count":0,"freed_mb":null})");
  EXPECT_EQ(outcome("Response", "StaleWorktreesCleaned", nan), "invalid type: unit value, expected f64");
  // The integer 3 is read into a double and written as 3.0, so a round trip keeps the value but
  // not always the spelling.
  EXPECT_EQ(round_trip("Response", "StaleWorktreesCleaned", R"({"removed_count":1,"freed_mb":3})"),
            R"({"removed_count":1,"freed_mb":3.0})");
}

}  // namespace
}  // namespace corvanta::protocol
