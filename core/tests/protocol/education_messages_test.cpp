// The education family's typed messages: education mode, the kids budget
// and parental controls; what reads, what fails with which text, and what
// the writers produce.
#include <gtest/gtest.h>

#include <limits>

#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::expect_reading;
using test::expect_writing;
using test::outcome;
using test::ReadingCase;
using test::WritingCase;
using test::round_trip;
using test::written;

TEST(EducationMessages, ReadingTable) {
  struct Case {
    const char* type;
    const char* kind;
    std::string data;
    const char* outcome;
  };
  const Case cases[] = {
      {"Request", "SetEduMode", R"({"frequency":"","enabled":true,"session_id":"s"})", "read"},
      {"Request", "SetEduMode", R"({"session_id":"s","enabled":"true","frequency":""})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "SetEduMode", R"({"session_id":"s","enabled":true})", "missing field `frequency`"},
      {"Request", "CheckBudget", R"({"estimated_cost_usd":2})", "read"},
      {"Request", "CheckBudget", "{}", "missing field `estimated_cost_usd`"},
      {"Request", "CheckBudget", "[2]", "invalid type: sequence, expected struct variant WsRequest::CheckBudget"},
      {"Response", "BudgetCheckResult", R"({"allowed":false})", "read"},
      {"Response", "BudgetCheckResult", R"({"reason":null})", "missing field `allowed`"},
      {"Response", "KidsBudgetStatusResult",
       R"({"daily_limit_tokens":1,"used_tokens":-1,"remaining_tokens":0,"cost_usd":0})",
       "invalid value: integer `-1`, expected u64"},
      {"Response", "KidsBudgetStatusResult", R"({"daily_limit_tokens":1,"used_tokens":0,"remaining_tokens":0})",
       "missing field `cost_usd`"},
      {"Request", "GetKidsBudgetStatus", "{}", "missing field `project_id`"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c"})", "read"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","daily_time_limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","daily_time_limit":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Request", "UpdateChildLimits", R"({"daily_cost_limit":2})", "missing field `child_id`"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","child_id":"c"})", "duplicate field `child_id`"},
      {"Request", "ResetChildBudget", R"(["c"])",
       "invalid type: sequence, expected struct variant WsRequest::ResetChildBudget"},
      {"Response", "ChildBudgetReset", R"({"child_id":"c","reset_at":"t"})", "missing field `previous_spent`"},
      {"Event", "ContentFlagged", R"({"child_id":"c","content":"x"})", "missing field `severity`"},
  };
  // an error is compared without the position that follows it
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.type, c.kind, c.data).substr(0, std::string(c.outcome).size()), c.outcome)
        << c.kind << " " << c.data;
  }
}

TEST(EducationMessages, Writing) {
  EXPECT_EQ(
      written(WsResponse{{ResponseKind::BudgetCheckResult, BudgetCheckResultData{true, std::nullopt, std::nullopt}}}),
      R"({"allowed":true,"reason":null,"remaining_usd":null})");
  EXPECT_EQ(written(WsResponse{{ResponseKind::BudgetCheckResult,
                                BudgetCheckResultData{true, std::nullopt, std::numeric_limits<double>::max()}}}),
            R"({"allowed":true,"reason":null,"remaining_usd":1.7976931348623157e308})");
  EXPECT_EQ(round_trip("Request", "UpdateChildLimits", R"({"child_id":"c"})"),
            R"({"child_id":"c","daily_time_limit":null,"daily_cost_limit":null,"monthly_cost_limit":null,)"
            R"("daily_token_limit":null,"content_filter_level":null})");
  EXPECT_EQ(round_trip("Event", "KidsBudgetStatus",
                       R"({"cost_usd":0.5,"remaining_tokens":2,"used_tokens":1,"daily_limit_tokens":3})"),
            R"({"daily_limit_tokens":3,"used_tokens":1,"remaining_tokens":2,"cost_usd":0.5})");
  EXPECT_EQ(round_trip("Event", "ContentFlagged", R"({"severity":"s","content":"x","child_id":"c"})"),
            R"({"child_id":"c","content":"x","severity":"s"})");
  EXPECT_EQ(round_trip("Response", "EduModeSet", R"({"frequency":"f","enabled":false,"session_id":"s"})"),
            R"({"session_id":"s","enabled":false,"frequency":"f"})");
}

TEST(EducationMessages, LearningRecordsReading) {
  const std::string q = R"({"id":"q1","type":"multiple_choice","question":"Q","correct_answer":0,"explanation":"E"})";
  const std::string lesson =
      R"({"id":"l","topic":"t","explanation":"e","difficulty":"beginner","session_id":"","created_at":"now"})";
  const std::string student =
      R"({"id":"s","name":"n","email":"e","quiz_scores":[90],"assignments_completed":1,"assignments_total":2,)"
      R"("time_active_this_week":3,"consent_status":"none"})";
  const ReadingCase cases[] = {
      {"Request", "GenerateEduQuiz", R"({"session_id":"s"})", "read"},
      {"Request", "GenerateEduQuiz", R"({"topic":"html"})", "missing field `session_id`"},
      {"Response", "EduQuizResult",
       R"({"quiz":{"id":"x","topic":"t","questions":[],"difficulty":"d","generatedFrom":"seed"}})",
       "missing field `generated_from`"},
      {"Response", "EduQuizResult", R"({"quiz":["x","t",[],"d","seed"]})", "read"},
      {"Response", "EduQuizResult", R"({"quiz":["x","t",[],"d"]})",
       "invalid length 4, expected struct EduQuizData with 5 elements"},
      {"Response", "EduQuizResult", R"({"quiz":"x"})", "invalid type: string \"x\", expected struct EduQuizData"},
      {"Event", "EduQuizGenerated",
       R"({"quiz":{"id":"x","topic":"t","difficulty":"d","generated_from":"llm","questions":[)" + q + "]}}", "read"},
      {"Event", "EduQuizGenerated",
       R"({"quiz":{"id":"x","topic":"t","difficulty":"d","generated_from":"llm","questions":[)"
       R"({"id":"q","question_type":"m","question":"Q","correct_answer":0,"explanation":"E"}]}})",
       "missing field `type`"},
      {"Event", "EduQuizGenerated",
       R"({"quiz":{"id":"x","topic":"t","difficulty":"d","generated_from":"llm","questions":[)"
       R"({"id":"q","type":"m","question":"Q","explanation":"E"}]}})",
       "missing field `correct_answer`"},
      {"Event", "EduQuiz",
       R"({"session_id":"s","quiz_id":"q","topic_id":"t","question":"Q","quiz_type":"m","options":[],)"
       R"("correct_index":0,"explanation":"e","difficulty":256})",
       "invalid value: integer `256`, expected u8"},
      {"Event", "EduQuiz",
       R"({"session_id":"s","quiz_id":"q","topic_id":"t","question":"Q","quiz_type":"m","options":[],)"
       R"("correct_index":-1,"explanation":"e","difficulty":255})",
       "invalid value: integer `-1`, expected u64"},
      {"Event", "AchievementEarned", R"({"achievement":["a","b","c","d","e"]})",
       "invalid length 5, expected struct EduAchievementData with 6 elements"},
      {"Request", "AnswerQuiz", R"({"quiz_id":"q","selected_index":-1})", "invalid value: integer `-1`, expected u64"},
      {"Request", "AnswerQuiz", R"({"quiz_id":"q","selected_index":"2"})", "invalid type: string \"2\", expected u64"},
      {"Request", "SubmitQuizAnswer", R"({"quiz_id":"q","question_id":"x","answer":null})", "read"},
      {"Request", "SubmitQuizAnswer", R"({"quiz_id":"q","question_id":"x"})", "missing field `answer`"},
      {"Response", "EduProgressResult",
       R"({"quizzes_completed":4294967296,"quizzes_correct":0,"explanations_requested":0,"streak_days":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "EduExplanationResult", R"({"lesson":)" + lesson + "}", "read"},
      {"Response", "EduExplanationResult",
       R"({"lesson":{"id":"l","topic":"t","explanation":"e","difficulty":"b","session_id":"","created_at":"n",)"
       R"("quickQuiz":{"question":"q","options":[],"correctIndex":0}}})",
       "missing field `explanation`"},
      {"Response", "EduExplanationResult",
       R"({"lesson":{"id":"l","topic":"t","explanation":"e","difficulty":"b","session_id":"","created_at":"n",)"
       R"("quickQuiz":{"question":"q","options":[],"correctIndex":256,"explanation":"x"}}})",
       "invalid value: integer `256`, expected u8"},
      {"Response", "EduExplanationResult", R"({"lesson":["l","t","e",null,"b","s","n",null,null,null]})",
       "invalid length 10, expected struct EduLessonData with 11 elements"},
      {"Event", "EduExplainer",
       R"({"session_id":"s","concept":"c","eli5":"e","topic_id":"t","difficulty":1,"age_bracket":"a"})", "read"},
      {"Request", "GetLearningPath", R"({"user_id":"a","user_id":"b"})", "duplicate field `user_id`"},
      {"Response", "LearningPathResult", "{}", "missing field `nodes`"},
      {"Response", "LearningPathResult", R"({"nodes":[["t1","Intro","done"]]})",
       "invalid length 3, expected struct EduLearningPathNode with 5 elements"},
      {"Response", "CertificationProgressResult", R"({"tracks":[{"id":"t","name":"n","description":"d"}]})",
       "missing field `modules`"},
      {"Response", "CertificationProgressResult",
       R"({"tracks":[{"id":"t","name":"n","description":"d","modules":[{"name":"m","completed":1}]}]})",
       "invalid type: integer `1`, expected a boolean"},
      {"Response", "ClassOverviewResult", R"({"students":[]})", "missing field `analytics`"},
      {"Response", "ClassOverviewResult",
       R"({"students":[)" + student +
           R"(],"analytics":{"topic_struggle_areas":[],"engagement_by_day":[],)"
           R"("progress_distribution":[]}})",
       "missing field `average_quiz_score`"},
      {"Response", "StudentProgressResult", R"({"student":)" + student + "}", "read"},
      {"Response", "StudentProgressResult", R"({"student":["s","n","e",null,[],1,2]})",
       "invalid length 7, expected struct EduStudentProfile with 9 elements"},
      {"Request", "CreateAssignment", R"({"title":"t","description":"d","due_date":"x","assigned_to":[]})",
       "missing field `auto_grade_criteria`"},
      {"Request", "CreateAssignment",
       R"({"title":"t","description":"d","due_date":"x","auto_grade_criteria":[],"assigned_to":[]})", "read"},
      {"Request", "GetChildActivity", R"({"child_id":"c","days":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "ChildActivityResult", R"({"events":[["e","c","t","d","ts",{"a":1}]]})", "read"},
      {"Response", "ChildActivityResult", R"({"events":[{"id":"e","child_id":"c","type":"t","description":"d"}]})",
       "missing field `timestamp`"},
  };
  expect_reading(cases);
}

TEST(EducationMessages, LearningRecordsWriting) {
  const WritingCase cases[] = {
      {"Request", "GenerateEduQuiz", R"({"session_id":"s"})", R"({"session_id":"s","topic":null,"difficulty":null})"},
      {"Response", "EduQuizResult", R"({"quiz":["x","t",[],"d","seed"]})",
       R"({"quiz":{"id":"x","topic":"t","questions":[],"difficulty":"d","generated_from":"seed"}})"},
      // a question without code block or options is written with five keys
      {"Event", "EduQuizGenerated",
       R"({"quiz":{"generated_from":"llm","difficulty":"d","questions":[{"explanation":"E","correct_answer":null,)"
       R"("question":"Q","type":"m","id":"q","options":null}],"topic":"t","id":"x"}})",
       R"({"quiz":{"id":"x","topic":"t","questions":[{"id":"q","type":"m","question":"Q","correct_answer":null,)"
       R"("explanation":"E"}],"difficulty":"d","generated_from":"llm"}})"},
      {"Event", "EduQuizGenerated",
       R"({"quiz":{"id":"x","topic":"t","difficulty":"d","generated_from":"llm","questions":[{"id":"q","type":"m",)"
       R"("question":"Q","code_block":"c","options":["a"],"correct_answer":["B",true],"explanation":"E"}]}})",
       R"({"quiz":{"id":"x","topic":"t","questions":[{"id":"q","type":"m","question":"Q","code_block":"c",)"
       R"("options":["a"],"correct_answer":["B",true],"explanation":"E"}],"difficulty":"d","generated_from":"llm"}})"},
      {"Response", "QuizResult", R"({"xp_gained":10,"explanation":"e","correct_index":2,"correct":true,"quiz_id":"q"})",
       R"({"quiz_id":"q","correct":true,"correct_index":2,"explanation":"e","xp_gained":10})"},
      // a lesson of the six required keys is written with those six
      {"Response", "EduExplanationResult",
       R"({"lesson":{"created_at":"n","session_id":"","difficulty":"b","explanation":"e","topic":"t","id":"l",)"
       R"("quickQuiz":null,"title":null}})",
       R"({"lesson":{"id":"l","topic":"t","explanation":"e","difficulty":"b","session_id":"","created_at":"n"}})"},
      {"Event", "EduExplainer",
       R"({"session_id":"s","concept":"c","eli5":"e","topic_id":"t","difficulty":1,"age_bracket":"a"})",
       R"({"session_id":"s","concept":"c","eli5":"e","topic_id":"t","difficulty":1,"visual_metaphor":null,)"
       R"("age_bracket":"a"})"},
      {"Request", "GetLearningPath", "{}", R"({"user_id":null})"},
      {"Response", "LearningPathResult",
       R"({"nodes":[{"id":"t1","topic":"Intro","status":"s","quiz_score":85},["t2","","upcoming",null,null]]})",
       R"({"nodes":[{"id":"t1","topic":"Intro","status":"s","quiz_score":85.0},{"id":"t2","topic":"",)"
       R"("status":"upcoming"}]})"},
      {"Response", "CertificationProgressResult",
       R"({"tracks":[{"id":"t","name":"n","description":"d","modules":[],"certificate_url":"u"}]})",
       R"({"tracks":[{"id":"t","name":"n","description":"d","modules":[],"certificate_url":"u"}]})"},
      {"Request", "CreateAssignment",
       R"({"title":"t","description":"d","due_date":"x","auto_grade_criteria":["a"],"assigned_to":["c7"]})",
       R"({"title":"t","description":"d","due_date":"x","starter_template":null,"auto_grade_criteria":["a"],)"
       R"("assigned_to":["c7"]})"},
      {"Request", "GetChildActivity", R"({"child_id":"c"})", R"({"child_id":"c","days":null})"},
      {"Response", "ChildActivityResult", R"({"events":[["e","c","t","d","ts",null]]})",
       R"({"events":[{"id":"e","child_id":"c","type":"t","description":"d","timestamp":"ts"}]})"},
  };
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
