// The engine's run over parsed files, with a scripted LLM and a real state
// database file; and the rules file of a checkout.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/database/state_database.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/reviewer/run.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::reviewer::run {
namespace {

// Answers each call with the next scripted reply; "!" replies fail the call.
class ScriptedLlm : public engine::LlmBackend {
 public:
  explicit ScriptedLlm(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  boost::asio::awaitable<engine::LlmReply> complete(std::vector<engine::ChatMessage>) const override {
    const std::string r = replies_.at(calls++ % replies_.size());
    if (r.starts_with("!")) throw ReviewError::llm(r.substr(1));
    co_return engine::LlmReply{r, 1000, 100};
  }
  std::string model() const override { return "claude-sonnet-4-5"; }
  mutable std::size_t calls = 0;

 private:
  std::vector<std::string> replies_;
};

diff::FileDiff file(std::string path) {
  diff::FileDiff f;
  f.path = std::move(path);
  f.hunks.resize(1);
  f.hunks[0].lines = {{diff::LineKind::Added, "x"}};
  return f;
}

std::string finding_json(std::string path, int line, std::string severity = "warning") {
  return fmt::format(R"({{"file_path":"{}","line_start":{},"line_end":{},"severity":"{}","title":"t","body_md":"b{}"}})",
                     path, line, line, severity, line);
}

struct RunFixture : ::testing::Test {
  runtime::Runtime rt{1};
  testkit::TempDir dir;
  Store db = database::StateDatabase::open(dir.path() / "state.db");
  RunFixture() {
    rt.start();
    store::ReviewerJob j;
    j.id = "job";
    j.org_id = "org";
    j.repo_full_name = "o/r";
    j.pr_number = 1;
    j.pr_head_sha = "sha";
    j.mode = "local";
    j.trigger = "local:job";
    j.status = "running";
    j.created_at = "now";
    store::insert_job(*db, j);
  }
  ReviewInput input(std::vector<diff::FileDiff> files) {
    ReviewInput in;
    in.repo_full_name = "o/r";
    in.head_sha = "sha";
    in.org_id = "org";
    in.job_id = "job";
    in.files = std::move(files);
    return in;
  }
  store::ReviewerJob job() { return store::list_jobs(*db, "org", 1, 0).at(0); }
};

TEST_F(RunFixture, StoresEveryFindingAndKeepsTheCappedOnes) {
  std::string many = "[";
  for (int i = 0; i < 45; ++i) many += (i ? "," : "") + finding_json("a.c", i);
  many += "," + finding_json("a.c", 0) + "]";  // a duplicate key
  auto llm = std::make_shared<ScriptedLlm>(std::vector<std::string>{many, "!down"});
  ReviewInput in = input({file("a.c"), file("vendor/x.c"), file("b.c")});
  RunOutcome out = runtime::block_on(rt, run_review(std::move(in), llm, nullptr, db));
  EXPECT_EQ(llm->calls, 2u);  // vendor/ never reaches the LLM
  EXPECT_EQ(out.collated.findings.size(), 30u);
  EXPECT_EQ(out.collated.total_findings, 45u);
  EXPECT_EQ(out.collated.overflow_count, 15u);
  EXPECT_EQ(store::list_job_findings(*db, "job", "org").size(), 45u);
  store::ReviewerJob j = job();
  EXPECT_EQ(j.status, "completed");
  EXPECT_EQ(j.tokens_in, 1000);
  EXPECT_DOUBLE_EQ(j.cost_usd, 3.0 * 0.001 + 15.0 * 0.0001);
  EXPECT_TRUE(j.finished_at);
  EXPECT_FALSE(j.error_code);
}

TEST_F(RunFixture, EndsOfTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    std::optional<double> budget;
    bool cancelled;
    ReviewError::Kind error;
    const char* status;
    const char* code;
    std::size_t calls;
  };
  const Case cases[] = {
      {"every LLM call failed", {"!boom", "!bang"}, std::nullopt, false, ReviewError::Kind::Llm, "failed", "LLM_FAILED", 2},
      {"every answer unreadable",
       {"prose"},
       std::nullopt,
       false,
       ReviewError::Kind::LlmResponseInvalid,
       "failed",
       "LLM_FAILED",
       2},
      {"budget of zero", {"[]"}, 0.0, false, ReviewError::Kind::BudgetExceeded, "completed", "BUDGET_EXCEEDED", 0},
      {"cancelled before the run", {"[]"}, std::nullopt, true, ReviewError::Kind::Cancelled, "cancelled", "CANCELLED", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto llm = std::make_shared<ScriptedLlm>(c.replies);
    ReviewInput in = input({file("a.c"), file("b.c")});
    in.budget_cap_usd = c.budget;
    auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    try {
      runtime::block_on(rt, run_review(std::move(in), llm, cancel, db));
      ADD_FAILURE() << "the run succeeded";
    } catch (const ReviewError& e) {
      EXPECT_EQ(e.kind(), c.error) << e.what();
    }
    EXPECT_EQ(llm->calls, c.calls);
    EXPECT_EQ(job().status, c.status);
    EXPECT_EQ(job().error_code, c.code);
  }
  // one file failing of two only warns; the last file may pass the cap
  auto llm = std::make_shared<ScriptedLlm>(std::vector<std::string>{"!boom", "[" + finding_json("b.c", 1) + "]"});
  ReviewInput in = input({file("a.c"), file("b.c")});
  in.budget_cap_usd = 0.001;
  RunOutcome out = runtime::block_on(rt, run_review(std::move(in), llm, nullptr, db));
  EXPECT_EQ(out.collated.findings.size(), 1u);
  EXPECT_EQ(job().status, "completed");
  EXPECT_FALSE(job().error_code);
}

TEST(LoadRepoRules, MissingTooLargeAndExactLimit) {
  testkit::TempDir repo;
  EXPECT_EQ(load_repo_rules(repo.path()).max_comments, 30u);
  std::filesystem::create_directories(repo.path() / ".corvanta");
  const std::string head = "max_comments: 7\n#";
  for (std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    std::ofstream(repo.path() / ".corvanta" / "reviewer.yaml") << head << std::string(size - head.size(), 'x');
    if (size == 1'048'576) {
      EXPECT_EQ(load_repo_rules(repo.path()).max_comments, 7u);
    } else {
      try {
        load_repo_rules(repo.path());
        ADD_FAILURE() << "read";
      } catch (const ReviewError& e) {
        EXPECT_STREQ(e.what(), "invalid input: rules file exceeds 1MB (got 1048577 bytes)");
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::reviewer::run
