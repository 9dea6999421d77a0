// Memory extraction through the memory store, the history check, and the
// search document of a reply, on real files and a real state database.

#include "handlers/chat/side_tasks.h"

#include "corvanta/database/state_database.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"
#include "handlers/chat/compaction.h"
#include "memory/memory.h"
#include "rails_fixture.h"
#include "search/search.h"

namespace corvanta::daemon::handlers::chat {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatSideTasks : public testing::RailsTest {
 protected:
  ChatSideTasks() {
    fs::create_directories(project_);
    project_ = fs::canonical(project_);
    state_->state_db = database::StateDatabase::open(dir_ / "state.db");
    state_->memory_store = std::make_shared<memory::MemoryStore>();
    state_->state_db->ensure_chat_session("s1");
  }
  void add_message(std::int64_t id, std::string sender, std::string content) {
    database::ChatMessageRow row;
    row.session_id = "s1";
    row.message_id = id;
    row.sender = std::move(sender);
    row.content = std::move(content);
    row.created_at = "2026-01-01T00:00:00Z";
    state_->state_db->insert_chat_message(row);
  }
  MemoryExtraction extraction(std::optional<std::string> folder, runtime::CancellationToken cancel = {}) {
    return MemoryExtraction{"s1", std::move(folder), std::move(cancel), clock_, 3s};
  }
  std::size_t extract(MemoryExtraction run) {
    auto done = start(extract_chat_memories(state_, std::move(run)));
    advance_when_asleep(*clock_, 3s);
    return done.get();
  }

  testkit::TempDir dir_;
  fs::path project_ = dir_ / "app";
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
};

TEST_F(ChatSideTasks, MemoriesAreFiledUnderTheTurnsProjectByTheStore) {
  add_message(1, "user", "We are using react with a small express backend");
  add_message(2, "assistant", "Noted.");
  add_message(3, "user", "Please always use tabs in this repo");
  ASSERT_EQ(extract(extraction(project_.string())), 2u);

  const auto events = take_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"MemoryExtracted", "MemoryExtracted"}));
  const auto* first = protocol::record_of<protocol::EventKind::MemoryExtracted>(events[0]);
  EXPECT_EQ(first->project_id, project_.string());
  EXPECT_EQ(first->category, "TechStack");
  EXPECT_EQ(first->content, "We are using react with a small express backend");
  EXPECT_EQ(protocol::record_of<protocol::EventKind::MemoryExtracted>(events[1])->category, "Convention");

  const std::string file = text::read_utf8_file(project_ / ".corvanta" / "memory.json");
  EXPECT_NE(file.find(first->memory_id), std::string::npos);
  EXPECT_NE(file.find("always use tabs"), std::string::npos);

  // the store's de-duplication: the same conversation adds nothing again
  EXPECT_EQ(extract(extraction(project_.string())), 0u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(ChatSideTasks, ARegisteredProjectIsNamedByItsIdAndNoProjectExtractsNothing) {
  add_message(1, "user", "This service is built with rust");
  project_registry::ProjectRegistry registry;
  const std::string id = project_registry::register_project(registry, project_.string()).id;
  state_->project_registry = std::make_shared<runtime::RwLock<project_registry::ProjectRegistry>>(std::move(registry));

  EXPECT_EQ(extract(extraction(std::nullopt)), 0u);
  EXPECT_EQ(extract(extraction(std::string("relative/folder"))), 0u);
  EXPECT_EQ(extract(extraction((dir_ / "gone").string())), 0u);
  EXPECT_TRUE(take_events().empty());

  ASSERT_EQ(extract(extraction(project_.string() + "/")), 1u);
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(protocol::record_of<protocol::EventKind::MemoryExtracted>(events[0])->project_id, id);
  EXPECT_TRUE(fs::exists(project_ / ".corvanta" / "memory.json"));
  EXPECT_FALSE(fs::exists(dir_ / "memories"));
}

TEST_F(ChatSideTasks, ANewerTurnOfTheSessionReplacesThePendingExtraction) {
  add_message(1, "user", "using docker everywhere");
  MemoryExtractionRuns runs;
  const auto older = runs.start("s1");
  auto first = start(extract_chat_memories(state_, extraction(project_.string(), older)));
  ASSERT_TRUE(testing::eventually([&] { return clock_->sleepers() == 1; }));
  const auto newer = runs.start("s1");
  EXPECT_TRUE(older.is_cancelled());
  EXPECT_EQ(first.get(), 0u) << "the older run ends while it waits";
  runs.finish("s1", older);
  EXPECT_EQ(runs.pending(), 1u) << "the newer run stays registered";
  EXPECT_EQ(extract(extraction(project_.string(), newer)), 1u);
  runs.finish("s1", newer);
  EXPECT_EQ(runs.pending(), 0u);
}

TEST_F(ChatSideTasks, ALongHistoryIsReportedAndKeptWhole) {
  // 150,000 estimated tokens in six rows
  for (int i = 1; i <= 6; ++i) add_message(i, i % 2 ? "user" : "assistant", std::string(99'992, 'x'));
  const auto rows = state_->state_db->list_chat_messages("s1");
  const std::uint64_t tokens = estimate_history_tokens(rows);
  EXPECT_EQ(tokens, 6u * 24'998 + 3 * 1 + 3 * 3);
  // the turn's check counts in the database what these rows hold
  const database::ChatHistorySize stored = state_->state_db->chat_history_size("s1");
  EXPECT_EQ(stored.rows, 6u);
  EXPECT_EQ(stored.tokens, tokens);
  EXPECT_TRUE(check_history_size(*state_->event_bus, "s1", stored));
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* triggered = protocol::record_of<protocol::EventKind::CompactionTriggered>(events[0]);
  EXPECT_EQ(triggered->tokens_used, tokens);
  EXPECT_EQ(triggered->token_limit, 200'000u);
  EXPECT_EQ(triggered->reason, "Token usage exceeded 70% of context limit");
  EXPECT_EQ(state_->state_db->list_chat_messages("s1").size(), 6u) << "every row is kept";

  // five rows are too few, and the threshold itself is not above it
  std::vector<database::ChatMessageRow> five(rows.begin(), rows.begin() + 5);
  five[0].content = std::string(300'000, 'x');
  EXPECT_FALSE(check_history_size(*state_->event_bus, "s1", five));
  std::vector<database::ChatMessageRow> at_threshold(6);
  for (auto& row : at_threshold) row.content = std::string(93'332, 'x');  // 23,333 each
  at_threshold[0].content = std::string(93'340, 'x');                     // 23,335: 140,000 in all
  EXPECT_EQ(estimate_history_tokens(at_threshold), 140'000u);
  EXPECT_FALSE(check_history_size(*state_->event_bus, "s1", at_threshold));
  at_threshold[0].content += "y";
  EXPECT_TRUE(check_history_size(*state_->event_bus, "s1", at_threshold));
}

TEST(ChatReplyDocument, NamesTheReplyRowAndItsSession) {
  const auto doc = chat_reply_document("s1", 9, "the reply", "Title", std::string("/projects/app"), 1'700'000'000);
  // the key a rebuild gives the same row, and what removal finds in the rows
  EXPECT_EQ(doc.id, "chat:s1:9");
  EXPECT_EQ(doc.category, search::SearchCategory::chat);
  EXPECT_EQ(doc.title, "Title");
  EXPECT_EQ(doc.body, "the reply");
  EXPECT_EQ(doc.project_id, std::optional<std::string>("/projects/app"));
  EXPECT_EQ(doc.entity_id, std::optional<std::string>("s1"));
  EXPECT_EQ(doc.sub_id, std::optional<std::string>("9"));
  EXPECT_EQ(doc.screen, "chat");
  EXPECT_EQ(doc.metadata_json, "{}");
  EXPECT_EQ(doc.timestamp, std::optional<std::int64_t>(1'700'000'000));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
