// The task record's defaults and JSON form.

#include "corvanta/agent/task_tracker/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "corvanta/json/parse.h"

namespace corvanta::agent::task_tracker {
namespace {

TEST(TaskRecord, NewTaskDefaultsAndJsonMembers) {
  Task a = new_task();
  Task b = new_task();
  EXPECT_NE(a.id, b.id);
  // The length of a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.id.size(), 36u);
  auto v = json::parse(write_task_json(a));
  ASSERT_TRUE(v.ok());
  const auto& members = v->as_object();
  // Fatal on purpose, since front() and back() below need a filled object. A new member of Task
  // has to be added to this number, to the sorted form's test and to the key table further down.
  ASSERT_EQ(members.size(), 52u);
  EXPECT_EQ(members.front().name, "id");
  EXPECT_EQ(members.back().name, "handover_log");
  EXPECT_TRUE(members.back().value.as_array().empty());
  // Returns a reference into the parsed value v. A name that is absent throws with that name, so
  // the test fails there and not on an unrelated default.
  auto member = [&](std::string_view name) -> const json::Value& {
    for (const auto& m : members)
      if (m.name == name) return m.value;
    throw std::runtime_error(std::string(name));
  };
  // Optional records that are not set are written as null; the key itself is not left out.
  EXPECT_TRUE(member("disposable_agent_config").is_null());
  EXPECT_TRUE(member("test_requirements").is_null());
  EXPECT_EQ(member("max_attempts").as_u64(), 3u);
  EXPECT_EQ(member("priority").as_u64(), 1u);
  EXPECT_EQ(member("agent").as_string(), "Coder");
  EXPECT_EQ(member("phase").as_string(), "Planning");
  EXPECT_EQ(member("status").as_string(), "Pending");
  // Found by position, not by name: this is the fourth member in writing order, so a member
  // inserted before it moves the index.
  EXPECT_EQ(member("quality_assurance").as_object()[3].value.as_string(), "NotStarted");
  EXPECT_FALSE(member("crash_recovery").as_object()[0].value.as_bool());
}

TEST(TaskRecord, TaggedVariantsAndNestedRecords) {
  Task t = new_task();
  // Milliseconds since the epoch, 2023-11-14T22:13:20 UTC plus 250 ms; the fraction has to appear
  // in the text checked below.
  t.created_at = TaskTime(std::chrono::milliseconds(1'700'000'000'250));
  // TaskEventType is one flat struct for all variants. kind decides which of its fields are
  // written, and a variant without data needs none of them.
  TaskEventType unassigned{.kind = TaskEventType::Kind::Unassigned};
  TaskEventType priority{.kind = TaskEventType::Kind::PriorityChanged, .from_priority = 1, .to_priority = 3};
  TaskEventType status{.kind = TaskEventType::Kind::StatusChanged,
                       .from_status = TaskStatus::Pending,
                       .to_status = TaskStatus::InProgress};
  // from_text stays unset, and the writer gives it as an explicit null. The old phase may be
  // missing, the new one is always part of this text.
  TaskEventType phase{.kind = TaskEventType::Kind::PhaseChanged, .to_text = "p2"};
  // The generic flag field is written under the variant's own member name, is_subtask.
  TaskEventType subtask{.kind = TaskEventType::Kind::SubtaskStatusChanged, .flag = true};
  // A variant without data is a bare string; one with data is an object whose single key is the
  // variant's name.
  const std::pair<TaskEventType, std::string> events[] = {
      {unassigned, R"("Unassigned")"},
      {priority, R"({"PriorityChanged":{"from":1,"to":3}})"},
      {status, R"({"StatusChanged":{"from":"Pending","to":"InProgress"}})"},
      {phase, R"({"PhaseChanged":{"from":null,"to":"p2"}})"},
      {subtask, R"({"SubtaskStatusChanged":{"is_subtask":true}})"},
  };
  for (const auto& [event, text] : events) {
    std::string out;
    write_task_event_type(out, event);
    EXPECT_EQ(out, text);
    TaskEventType back;
    json::fields::Failure err;
    // The reader reports through its return value and err, not by throwing. The test stops here on
    // failure, as back would not be worth comparing.
    ASSERT_TRUE(read_task_event_type(*json::parse(text), back, err)) << err.text;
    EXPECT_EQ(back, event) << text;
    // Every event also goes into the history, so the round trip of the whole record below covers
    // these five kinds as list entries.
    t.history.push_back({"h", t.created_at, event, std::nullopt, "Coder"});
  }
  // Custom is the gate kind that carries text, so it comes out as an object and not as a plain
  // name.
  t.quality_assurance.quality_gates.push_back(
      {"g", "gate", {QualityGateType::Kind::Custom, "fuzz"}, true, std::nullopt, std::nullopt, std::nullopt});
  // This kind has no text of its own; the empty string is what it reads back as, which the
  // equality at the end needs.
  t.execution_log.push_back(
      {"e", t.created_at, {ExecutionLogEntryType::Kind::QAGateChecked, ""}, std::nullopt, "checked", std::nullopt, {}});
  t.handover_log.push_back({"x",
                            t.created_at,
                            1,
                            "coder",
                            HandoverType::Failed,
                            std::nullopt,
                            {},
                            std::nullopt,
                            "boom",
                            std::nullopt,
                            std::nullopt});
  const std::string text = write_task_json(t);
  EXPECT_NE(text.find(R"("created_at":"2023-11-14T22:13:20.250Z")"), std::string::npos);
  // The searched piece spans several members, so it fixes their order as well as the nulls for the
  // two unset optionals.
  EXPECT_NE(text.find(R"("gate_type":{"Custom":"fuzz"},"required":true,"passed":null,"checked_at":null)"),
            std::string::npos);
  // Hand-over types are written in lower case, unlike the variant names of phases and statuses.
  EXPECT_NE(text.find(R"("handover_type":"failed")"), std::string::npos);
  EXPECT_NE(text.find(R"("duration_ms":null)"), std::string::npos);
  auto back = parse_task(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Compares the whole record, so a field that is written but not read back, or the reverse, fails
  // here once it differs from its default.
  EXPECT_EQ(*back, t);

  // Task has value semantics: changing the copy's lists leaves the original's alone, including the
  // five history entries gathered in the loop.
  Task copy = t;
  copy.depends_on.push_back("other");
  copy.history.clear();
  EXPECT_TRUE(t.depends_on.empty());
  EXPECT_EQ(t.history.size(), 5u);
}

TEST(TaskRecord, TaggedVariantRefusals) {
  // Each pair is a JSON text and the exact error for it. Priorities are 8-bit, so 300 is over the
  // limit of 255. TitleChanged refuses a null "from", where PhaseChanged above wrote one. A bare
  // "Assigned" is treated as a variant whose data is null.
  const std::pair<const char*, const char*> events[] = {
      {R"({"StatusChanged":{"from":"Pending"}})", "missing field `to`"},
      {R"({"StatusChanged":{"from":"Pending","to":"Done"}})",
       "unknown variant `Done`, expected one of `Pending`, `InProgress`, `Review`, `Completed`, `Failed`, `Skipped`, "
       "`Blocked`"},
      {R"({"PriorityChanged":{"from":1,"to":300}})", "invalid value: integer `300`, expected u8"},
      {R"({"TitleChanged":{"from":null,"to":"b"}})", "invalid type: unit value, expected a string"},
      {R"({"Assigned":{"agent":"a","agent":"b"}})", "duplicate field `agent`"},
      {R"("Assigned")", "invalid type: null, expected struct variant TaskEventType::Assigned"},
      {R"({"Assigned":"a"})", "invalid type: string \"a\", expected struct variant TaskEventType::Assigned"},
      {R"("Moved")",
       "unknown variant `Moved`, expected one of `Created`, `StatusChanged`, `Assigned`, `Unassigned`, "
       "`CommentAdded`, `DependencyAdded`, `DependencyRemoved`, `PriorityChanged`, `TitleChanged`, "
       "`DescriptionChanged`, `PhaseChanged`, `SubtaskAdded`, `SubtaskRemoved`, `SubtaskStatusChanged`"},
      {"5", "invalid type: integer `5`, expected enum TaskEventType"},
  };
  for (const auto& [text, error] : events) {
    // Both are fresh for each case, so no text from an earlier failure can satisfy the comparison.
    TaskEventType e;
    json::fields::Failure err;
    EXPECT_FALSE(read_task_event_type(*json::parse(text), e, err)) << text;
    EXPECT_EQ(err.text, error) << text;
  }
  QualityGateType gate;
  json::fields::Failure err;
  EXPECT_FALSE(read_quality_gate_type(*json::parse(R"({"Custom":5})"), gate, err));
  EXPECT_EQ(err.text, "invalid type: integer `5`, expected a string");
  // Without its text Custom is refused. err is reused here, so the new failure has to replace the
  // earlier text, not add to it.
  EXPECT_FALSE(read_quality_gate_type(*json::parse(R"("Custom")"), gate, err));
  EXPECT_EQ(err.text, "invalid type: unit value, expected a string");
  ExecutionLogEntryType entry;
  // Unlike Custom, this kind is complete as a bare string and reads with an empty text.
  ASSERT_TRUE(read_execution_log_entry_type(*json::parse(R"("QAGateChecked")"), entry, err)) << err.text;
  EXPECT_EQ(entry, (ExecutionLogEntryType{ExecutionLogEntryType::Kind::QAGateChecked, ""}));
}

TEST(TaskRecord, FreeFormValueSortsMembersAtEveryLevel) {
  // Same members as write_task_json, in another order: the written text starts with "id", this
  // value with "acceptance_criteria". Code that finds members by position cannot be used on both.
  json::Value v = task_to_value(new_task());
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 52u);
  EXPECT_TRUE(
      std::is_sorted(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(members.front().name, "acceptance_criteria");
  for (const auto& m : members) {
    if (m.name == "crash_recovery") {
      // The nested records are sorted too, so the first member is the alphabetically lowest one
      // and not the first one written.
      EXPECT_EQ(m.value.as_object().front().name, "enabled");
    } else if (m.name == "quality_assurance") {
      EXPECT_EQ(m.value.as_object().front().name, "last_qa_run");
    }
  }
}

TEST(TaskRecord, NonUtf8PathsRefuseTheWholeText) {
  Task t = new_task();
  // The byte 0xff occurs in no valid UTF-8 text. The writer throws for the whole task and neither
  // drops the entry nor puts a replacement character in.
  t.modified_files.push_back(std::string("a\xff"));
  EXPECT_THROW(write_task_json(t), TaskJsonError);
}

TEST(TaskRecord, KeysInOrderTimesWithTheFewestFractionDigits) {
  // The written order of the members, compared index by index below. A member added to the record
  // or moved in the writer has to be changed here at the same place.
  const char* const keys[] = {"id",
                              "title",
                              "description",
                              "phase",
                              "agent",
                              "status",
                              "priority",
                              "created_at",
                              "started_at",
                              "completed_at",
                              "metadata",
                              "depends_on",
                              "blocks",
                              "history",
                              "comments",
                              "project_phase_id",
                              "parent_task_id",
                              "is_subtask",
                              "subtask_ids",
                              "is_blocked",
                              "blocked_by_count",
                              "agent_prompt",
                              "task_prompt",
                              "files_to_work_on",
                              "file_locations",
                              "rules",
                              "allowed_skills",
                              "allowed_tools",
                              "allowed_mcp_servers",
                              "assigned_agent_id",
                              "model_override",
                              "source_plan_id",
                              "source_plan_path",
                              "agent_execution_id",
                              "disposable_agent_config",
                              "test_requirements",
                              "pass_criteria",
                              "acceptance_criteria",
                              "fail_criteria",
                              "test_output",
                              "context",
                              "labels",
                              "agent_notes",
                              "modified_files",
                              "quality_assurance",
                              "crash_recovery",
                              "execution_log",
                              "tags",
                              "attempt_count",
                              "max_attempts",
                              "last_error_feedback",
                              "handover_log"};
  Task t = new_task();
  const auto v = json::parse(write_task_json(t));
  ASSERT_TRUE(v.ok());
  // Has to stop the test on a mismatch, because the loop uses the table's length to index the
  // parsed members.
  ASSERT_EQ(v->as_object().size(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(v->as_object()[i].name, keys[i]) << i;

  using namespace std::chrono;
  // Forty seconds after 22:13:20, which makes the seconds 00 and leaves no fraction.
  const TaskTime minute = TaskTime(seconds(1'700'000'040));
  // The fraction grows in groups of three digits, none, 3, 6 or 9, using the smallest group that
  // loses nothing. So 1500 ms gives .500 and not .5, and 120 ns needs all nine digits, ending in a
  // zero.
  const std::pair<TaskTime, const char*> times[] = {
      {minute, R"("created_at":"2023-11-14T22:14:00Z")"},
      {minute + milliseconds(1500), R"("created_at":"2023-11-14T22:14:01.500Z")"},
      {minute + microseconds(1), R"("created_at":"2023-11-14T22:14:00.000001Z")"},
      {minute + nanoseconds(120), R"("created_at":"2023-11-14T22:14:00.000000120Z")"},
  };
  for (const auto& [at, text] : times) {
    t.created_at = at;
    EXPECT_NE(write_task_json(t).find(text), std::string::npos) << text;
  }
  t.title = std::string("tab\t quote\" nul") + '\x01' + "\xc3\xa9";
  // In the raw string \t is a backslash and a letter, which is the escaped form expected in the
  // output.
  EXPECT_NE(write_task_json(t).find(R"("title":"tab\t quote\" nul\u0001)" + std::string("\xc3\xa9\"")),
            std::string::npos);
}

TEST(TaskRecord, EveryPathMemberRefusesInvalidUtf8WithOneText) {
  // 0xfe cannot occur in UTF-8 either. The dot after it ends the hex escape, as it is not a hex
  // digit.
  const std::string bad("plan\xfe.md");
  // Each function puts the bad text into one path member. They hold bad by reference, so it has to
  // outlive the loop. A new path member in Task needs an entry here.
  std::vector<std::function<void(Task&)>> cases = {
      [&](Task& t) { t.files_to_work_on.push_back(bad); },
      [&](Task& t) { t.file_locations.push_back(bad); },
      [&](Task& t) { t.modified_files.push_back(bad); },
      [&](Task& t) { t.source_plan_path = bad; },
      [&](Task& t) {
        // The path sits in the first list of the nested record, so the check has to reach below
        // the task's own members.
        t.test_requirements = TestRequirements{{bad}, {}, {}, 30};
      },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new task each time, or the bad path of an earlier case would still be there and cause the
    // error for the later ones.
    Task t = new_task();
    cases[i](t);
    try {
      write_task_json(t);
      ADD_FAILURE() << "case " << i << " was written";
    } catch (const TaskJsonError& e) {
      // The text does not say which member was wrong, so callers cannot tell the cases apart by
      // it.
      EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters") << i;
    }
  }
  // hand-over files are plain texts, not paths
  Task t = new_task();
  // The 5 is the duration, which is written as a number when set and as null in the earlier
  // hand-over entry. The slash in the model name is not escaped.
  t.handover_log.push_back({"h",
                            t.created_at,
                            1,
                            "a",
                            HandoverType::Spawn,
                            std::nullopt,
                            {"ok"},
                            std::nullopt,
                            std::nullopt,
                            5,
                            "anthropic/claude"});
  EXPECT_NE(write_task_json(t).find(R"("duration_ms":5,"provider_model":"anthropic/claude")"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::agent::task_tracker
