// Project memories and rules: the phrase tables, the file's bytes, and the
// seven requests through the real daemon over a real WebSocket, with the
// project folders on disk and chat rows written through StateDatabase.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvanta/agent/memory/memory.h"
#include "corvanta/database/state_database.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "memory/memory.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace memory = corvanta::daemon::memory;
using corvanta::agent::memory::Memory;
using corvanta::agent::memory::MemoryCategory;
using corvanta::agent::memory::MemorySource;
using corvanta::testkit::Daemon;
using corvanta::testkit::TempDir;
using corvanta::testkit::WsClient;
using ::testing::StartsWith;

// Reads the file as raw bytes, so CR LF pairs and invalid UTF-8 come back unchanged. A file that
// cannot be opened gives an empty string, not an error, so an empty result does not prove that the
// file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that is flushed and closed at the end of this statement, so a
  // request sent right after sees the whole file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// A misspelt name yields an empty string through slurp, so it shows up as a failed comparison
// rather than as a missing file.
std::string golden(const char* name) { return slurp(fs::path(CORVANTA_MEMORY_GOLDEN_DIR) / name); }

// --- extraction and categories ---

std::string describe(const Memory& m) {
  std::string tags;
  for (const auto& t : m.relevance_tags) tags += (tags.empty() ? "" : ",") + t;
  // Only an extracted memory carries its session id into the row. A correction prints as plain
  // "fix", so the table does not pin the correction's text.
  std::string source = m.source.kind == MemorySource::Kind::AutoExtracted    ? "auto:" + m.source.session_id
                       : m.source.kind == MemorySource::Kind::UserCorrection ? "fix:" + m.source.correction
                                                                             : "manual";
  return fmt::format("{} {} [{}] {}", m.id, corvanta::agent::memory::category_name(m.category), tags,
                     m.source.kind == MemorySource::Kind::UserCorrection ? "fix" : source);
}

// Pins which phrases make a memory, in what order, and with which category and tags. Rows are
// compared as whole lists, so an extra memory fails as surely as a missing one.
TEST(MemoryExtraction, PhraseTable) {
  struct Case {
    const char* text;
    std::vector<std::string> memories;
  };
  // Letter case does not matter for the phrases, but the apostrophe must be the ASCII one.
  // TechStack tags come from substrings, so "reactive" gives react, and a phrase with no known
  // name after it still makes a memory with no tags. Convention tags are lower-cased words longer
  // than three characters: "The rule is: run ÉTAPES first" drops The, is: and run and keeps rule,
  // étapes and first. Punctuation stays on, hence "hooks.".
  const Case cases[] = {
      {"We are USING React and we should always use hooks. No, use the hooks API",
       {"mem-S-0 TechStack [react] auto:S", "mem-S-1 Convention [using,react,should,always,hooks.] auto:S",
        "mem-S-2 UserPreference [correction] fix"}},
      {"we are building with Go", {}},
      {"Built with Go", {"mem-S-0 TechStack [] auto:S"}},
      {"we prefer tabs over spaces", {"mem-S-0 Convention [prefer,tabs,over,spaces] auto:S"}},
      {"using node and using react", {"mem-S-0 TechStack [react] auto:S"}},
      {"it is built with c++ and using reactive streams", {"mem-S-0 TechStack [react] auto:S"}},
      {"BUILT WITH C++ here", {"mem-S-0 TechStack [c++] auto:S"}},
      {"that\u2019s wrong", {}},
      {"that's wrong", {"mem-S-0 UserPreference [correction] fix"}},
      {"The rule is: run ÉTAPES\u2003first", {"mem-S-0 Convention [rule,étapes,first] auto:S"}},
      {"nothing to see", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Memory& m : memory::extract_memories_from_messages("P", "S", {c.text}, 42)) {
      got.push_back(describe(m));
      // The content is the whole message, not the phrase that matched, so one message can give
      // several memories with equal content.
      EXPECT_EQ(m.content, c.text);
      EXPECT_EQ(m.project_id, "P");
      EXPECT_EQ(m.created_at, 42u);
      EXPECT_TRUE(m.enabled);
    }
    EXPECT_EQ(got, c.memories) << c.text;
  }
  // numbering runs across the texts of one call
  const auto two = memory::extract_memories_from_messages("P", "S", {"using vue", "using redis"}, 1);
  // Stops here on a wrong count, because the next line indexes the second element.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, "mem-S-1");
}

// A repeated extraction must be harmless: what the list already holds is skipped, and the store
// and the file on disk stay equal.
TEST(MemoryExtraction, AddsOnlyWhatTheListLacksUnderFreeNumbers) {
  TempDir project;
  memory::MemoryStore store;
  const auto first = memory::extract_memories_from_messages("p", "S", {"using vue", "always use tabs"}, 1);
  // The first run takes mem-S-0 for vue and mem-S-1 for tabs.
  EXPECT_EQ(memory::add_extracted_memories(store, "p", project.path(), first).size(), 2u);
  // the same session again with one new message: only that one is added,
  // under the next free number
  const auto second =
      memory::extract_memories_from_messages("p", "S", {"using vue", "using redis", "always use tabs"}, 2);
  // On its own, the second extraction numbers redis as mem-S-1, an id the list already gives to
  // the tabs memory. Adding must therefore renumber it to mem-S-2. The creation time differs
  // between the runs (1 and 2), so it cannot be what tells a known memory from a new one.
  const auto added = memory::add_extracted_memories(store, "p", project.path(), second);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].id, "mem-S-2");
  EXPECT_TRUE(memory::add_extracted_memories(store, "p", project.path(), second).empty());
  auto file = corvanta::agent::memory::read_memory_file(project.path());
  ASSERT_EQ(file.memories.size(), 3u);
  // Compares order as well as content: the list in memory and the one read back from disk must be
  // the same.
  EXPECT_EQ(file.memories, store.memories["p"]);
}

// Case and underscores are ignored, but a hyphen is not. Text that names no category, the empty
// one included, becomes UserPreference instead of an error, so the last two rows exercise that
// fallback.
TEST(MemoryCategories, AddMemoryTexts) {
  const std::pair<const char*, MemoryCategory> cases[] = {
      {"Tech_Stack", MemoryCategory::TechStack},
      {"TECH", MemoryCategory::TechStack},
      {"codingpattern", MemoryCategory::CodingPattern},
      {"Architecture", MemoryCategory::Architecture},
      {"convention", MemoryCategory::Convention},
      {"DEBUG", MemoryCategory::Debugging},
      {"user_preference", MemoryCategory::UserPreference},
      {"Preferences", MemoryCategory::UserPreference},
      {"", MemoryCategory::UserPreference},
      {"coding-pattern", MemoryCategory::UserPreference},
  };
  for (const auto& [text, category] : cases) EXPECT_EQ(memory::category_from_text(text), category) << text;
}

TEST(MemoryFiles, BytesMatchTheGoldenFiles) {
  // The three entries cover what a writer can get wrong: text beyond ASCII, quotes and a line
  // break, an empty tag list, a disabled entry, each kind of source, and 18446744073709551615, the
  // largest 64-bit unsigned value, which a signed integer or a double cannot hold exactly.
  const Memory memories[] = {
      {"mem-s1-0",
       "p",
       "Built with Rust — prêt à l’emploi",
       MemoryCategory::TechStack,
       MemorySource::auto_extracted("s1"),
       1700000000,
       true,
       {"rust", "émoji 🚀"}},
      {"0b7c8f4e-2f41-4d0a-9a55-2a1b3c4d5e6f",
       "p",
       "tabs, \"not\" spaces\nsecond line",
       MemoryCategory::UserPreference,
       MemorySource::manual(),
       0,
       false,
       {}},
      {"mem-s1-1",
       "p",
       "no, use the hooks API",
       MemoryCategory::UserPreference,
       MemorySource::user_correction("", "no, use the hooks API"),
       18446744073709551615ull,
       true,
       {"correction"}},
  };
  const std::vector<Memory> list(std::begin(memories), std::end(memories));
  // Checked in both directions: the list must write exactly the golden bytes, and those bytes must
  // read back to an equal list.
  EXPECT_EQ(corvanta::agent::memory::memory_file_text(list), golden("memory.json"));
  auto back = corvanta::agent::memory::parse_memory_list(golden("memory.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
  EXPECT_EQ(std::string(memory::kRulesTemplate), golden("rules_template.md"));
  // The size counts bytes. A change to the template needs both the golden file and this number
  // updated.
  EXPECT_EQ(memory::kRulesTemplate.size(), 538u);
}

// --- through the daemon ---

protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// Turns a response into one comparable line. Errors start with their code, so tests can match "404
// ..." as plain text. An added memory's id is left out, which lets add() compare its answer
// without knowing the id. Kinds without a case here fall through to their variant name, such as
// SessionCreated.
std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  if (const auto* m = r.get_if<protocol::MemoriesResultData>()) return "Memories " + m->memories;
  if (r.get_if<protocol::MemoryIdData>()) return "MemoryAdded";
  // The long template is shortened to "Rules template". "Rules " with nothing after it therefore
  // means rules that exist and are empty.
  if (const auto* m = r.get_if<protocol::ProjectIdContentData>())
    return m->content == memory::kRulesTemplate ? "Rules template" : "Rules " + m->content;
  return std::string(protocol::response_variant_name(r.kind));
}

// Registers the id "proj" for the given folder. Doubled braces are fmt's way of writing one brace.
// The path is inserted as it is, so it must need no JSON escaping.
std::string registry_json(const fs::path& project) {
  return fmt::format(
      R"({{"version":"1.0.0","projects":{{"proj":{{"id":"proj","name":"P","path":"{}","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}}}}})",
      project.string());
}

// Runs one daemon over two folders that belong to the fixture. Those folders outlive the daemon,
// so calling start() again tests what was really written to disk.
class MemoryDaemon : public ::testing::Test {
 protected:
  // Holds the daemon's settings, including corvanta/state.db, and is kept across restarts.
  TempDir xdg_;
  TempDir project_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<WsClient> ws_;
  // Counts on through restarts, so no request id is used twice in a test.
  int next_ = 0;

  // Starts the daemon, or restarts it with the same config and project folders. What the old one
  // held only in memory is lost.
  void start() {
    // The client goes before the daemon it is connected to, and the old daemon goes before the new
    // one is made. Assigning to d_ directly would start the second while the first still ran on
    // the same folders.
    ws_.reset();
    d_.reset();
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    d_ = Daemon::with_home_files({{".corvanta/project_registry.json", registry_json(project_.path())}}, options);
    ws_ = d_->authenticated();
  }
  void SetUp() override { start(); }

  protocol::WsResponse call(const std::string& kind, const std::string& data) {
    return response(d_->request(*ws_, "r" + std::to_string(++next_), kind, data));
  }
  std::string call_text(const std::string& kind, const std::string& data) { return answer(call(kind, data)); }
  // An error answer gives an empty list without a failure of its own, so callers assert the size
  // before they index. A list that does not parse is reported here.
  std::vector<Memory> listed(const std::string& project_id) {
    const auto r = call("GetMemories", fmt::format(R"({{"project_id":"{}"}})", project_id));
    const auto* m = r.get_if<protocol::MemoriesResultData>();
    if (m == nullptr) return {};
    auto list = corvanta::agent::memory::parse_memory_list(m->memories);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<Memory>{};
  }
  // The content goes into the JSON unescaped, so pass plain text. The category "tech" is stored as
  // TechStack.
  std::string add(const std::string& project_id, const std::string& content = "c") {
    return call_text("AddMemory", fmt::format(R"({{"project_id":"{}","content":"{}","category":"tech","tags":[]}})",
                                              project_id, content));
  }
  fs::path memory_file() const { return project_.path() / ".corvanta" / "memory.json"; }
};

TEST_F(MemoryDaemon, AHandWrittenFileSurvivesAnAddAndARestart) {
  // SetUp has already started a daemon, so the file is put in place and the daemon is started
  // again on top of it.
  write_file(memory_file(), golden("memory.json"));
  start();
  EXPECT_EQ(add("proj", "fourth"), "MemoryAdded");
  auto file = corvanta::agent::memory::read_memory_file(project_.path());
  // The golden file holds three memories, and the added one must come last as the fourth.
  ASSERT_EQ(file.memories.size(), 4u);
  EXPECT_EQ(file.memories[3].content, "fourth");
  EXPECT_EQ(file.memories[3].category, MemoryCategory::TechStack);
  // After this restart the list can only come from disk, which shows the add was saved and not
  // just remembered.
  start();
  const auto after = listed("proj");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].id, "mem-s1-0");
  // toggling twice leaves the memory as it was; deleting it removes it
  const std::string toggle = R"({"project_id":"proj","memory_id":"mem-s1-0"})";
  EXPECT_EQ(call_text("ToggleMemory", toggle), "Ok Memory mem-s1-0 toggled");
  EXPECT_FALSE(corvanta::agent::memory::read_memory_file(project_.path()).memories[0].enabled);
  EXPECT_EQ(call_text("ToggleMemory", toggle), "Ok Memory mem-s1-0 toggled");
  // The body with the project and memory ids fits both requests, so the toggle text is used again
  // for the delete.
  EXPECT_EQ(call_text("DeleteMemory", toggle), "Ok Memory mem-s1-0 deleted");
  EXPECT_EQ(call_text("DeleteMemory", toggle), "404 Failed to delete memory: Memory mem-s1-0 not found in project proj");
  // Ids are matched with their case: the file does hold mem-s1-1, but the upper-case spelling is
  // not found.
  EXPECT_EQ(call_text("ToggleMemory", R"({"project_id":"proj","memory_id":"MEM-S1-1"})"),
            "404 Failed to toggle memory: Memory MEM-S1-1 not found in project proj");
  // Three from the file, plus one added, minus one deleted.
  EXPECT_EQ(corvanta::agent::memory::read_memory_file(project_.path()).memories.size(), 3u);
}

// A member the program does not know must survive both a rewrite of its own entry (the toggle) and
// a change to another part of the list (the add).
TEST_F(MemoryDaemon, AMemberTypedByHandIntoTheFileStaysThroughChanges) {
  std::string text = golden("memory.json");
  const auto at = text.find(R"("id": "mem-s1-0")");
  // Inserting at npos would throw, so a golden file with different spacing stops the test here and
  // prints its text.
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at, R"("why": "typed by hand", )");
  write_file(memory_file(), text);
  start();
  EXPECT_EQ(call_text("ToggleMemory", R"({"project_id":"proj","memory_id":"mem-s1-0"})"), "Ok Memory mem-s1-0 toggled");
  EXPECT_EQ(add("proj", "fourth"), "MemoryAdded");
  // The extra member is looked for in the raw text, because a parsed Memory has no place for it.
  EXPECT_NE(slurp(memory_file()).find(R"("why": "typed by hand")"), std::string::npos) << slurp(memory_file());
  EXPECT_FALSE(corvanta::agent::memory::read_memory_file(project_.path()).memories[0].enabled);
}

// The file appears after the daemon has started, and the toggle is the first request to touch it.
// If the change did not load the file first, it would answer 404, or save a list without the three
// entries.
TEST_F(MemoryDaemon, ToggleBeforeAnyListReadsTheFile) {
  write_file(memory_file(), golden("memory.json"));
  EXPECT_EQ(call_text("ToggleMemory", R"({"project_id":"proj","memory_id":"mem-s1-0"})"), "Ok Memory mem-s1-0 toggled");
  EXPECT_FALSE(corvanta::agent::memory::read_memory_file(project_.path()).memories[0].enabled);
}

TEST_F(MemoryDaemon, ADamagedFileIsNeverWrittenOver) {
  // Valid JSON whose entry lacks its category, so the failure comes from reading the memory and
  // not from JSON syntax.
  const std::string damaged = R"([{"id":"i","project_id":"p","content":"c"}])";
  write_file(memory_file(), damaged);
  EXPECT_THAT(add("proj"), StartsWith("500 Failed to read memory file: missing field `category`"));
  // The session has no messages, and the request still fails, because the stored list is read in
  // any case.
  EXPECT_THAT(call_text("ExtractSessionMemories", R"({"project_id":"proj","session_id":"none"})"),
              StartsWith("500 Failed to read memory file: "));
  EXPECT_THAT(call_text("GetMemories", R"({"project_id":"proj"})"),
              StartsWith("500 Failed to read memory file: missing field `category`"));
  // Compares bytes: none of the three requests may replace what the user could still repair by
  // hand.
  EXPECT_EQ(slurp(memory_file()), damaged);
}

TEST_F(MemoryDaemon, AFailedWriteAnswersAndNothingOfItIsKept) {
  EXPECT_EQ(add("proj", "one"), "MemoryAdded");
  // Keeps the good file's bytes, to put them back once the folder is restored.
  const std::string before = slurp(memory_file());
  // .corvanta becomes a link: it reads as no file, and is never written through
  TempDir elsewhere("corvanta-elsewhere");
  fs::remove_all(project_.path() / ".corvanta");
  fs::create_symlink(elsewhere.path(), project_.path() / ".corvanta");
  EXPECT_THAT(add("proj", "two"), StartsWith("500 Failed to save memories: "));
  // Writing through the link would have left a file in its target.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // the folder back as it was: the failed memory is neither listed nor
  // written by the next change
  fs::remove(project_.path() / ".corvanta");
  write_file(memory_file(), before);
  EXPECT_EQ(add("proj", "three"), "MemoryAdded");
  // If the failed add had stayed in the daemon's memory, "two" would appear here between the
  // others.
  const auto list = listed("proj");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].content, "one");
  EXPECT_EQ(list[1].content, "three");
  // .corvanta a file: the rules cannot be written either
  fs::remove_all(project_.path() / ".corvanta");
  write_file(project_.path() / ".corvanta", "not a folder");
  EXPECT_THAT(call_text("SaveProjectRules", R"({"project_id":"proj","content":"x"})"),
              StartsWith("500 Failed to save rules: "));
}

TEST_F(MemoryDaemon, ExtractsFromTheSessionsMessagesOnce) {
  {
    // The path matches the daemon's own state.db, since XDG_CONFIG_HOME is xdg_. The enclosing
    // block closes this second connection before any request is sent.
    auto db = corvanta::database::StateDatabase::open(xdg_.path() / "corvanta" / "state.db");
    db->ensure_chat_session("S");
    const char* texts[] = {"We are USING React and we should always use hooks. No, use the hooks API", "hello"};
    std::int64_t n = 0;
    for (const char* t : texts) {
      corvanta::database::ChatMessageRow row;
      row.session_id = "S";
      row.message_id = ++n;
      // n was raised on the line above, so the first text is the user's and the second the
      // assistant's.
      row.sender = n == 1 ? "user" : "assistant";
      row.content = t;
      db->insert_chat_message(row);
    }
  }
  const std::string request = R"({"project_id":"proj","session_id":"S"})";
  const auto first = call("ExtractSessionMemories", request);
  const auto* m = first.get_if<protocol::MemoriesResultData>();
  ASSERT_NE(m, nullptr) << answer(first);
  auto list = corvanta::agent::memory::parse_memory_list(m->memories);
  ASSERT_TRUE(list.ok());
  // The first message is the one from the phrase table's first row and gives the same three
  // memories. "hello" adds none.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].id, "mem-S-2");
  // The second run answers with the same three entries, not six.
  EXPECT_EQ(answer(call("ExtractSessionMemories", request)), answer(first));
  EXPECT_EQ(corvanta::agent::memory::read_memory_file(project_.path()).memories, *list);
  // a session without messages extracts nothing and lists what is there
  EXPECT_EQ(answer(call("ExtractSessionMemories", R"({"project_id":"proj","session_id":"none"})")), answer(first));
}

TEST_F(MemoryDaemon, RulesComeFromTheFileThenTheCacheThenTheTemplate) {
  const std::string get = R"({"project_id":"proj"})";
  const fs::path rules = project_.path() / ".corvanta" / "rules.md";
  EXPECT_EQ(call_text("GetProjectRules", get), "Rules template");
  // Reading the template must not create a rules file.
  EXPECT_FALSE(fs::exists(rules));
  EXPECT_EQ(call_text("SaveProjectRules", R"({"project_id":"proj","content":"a\r\nb"})"),
            "Ok Rules saved for project proj");
  // The JSON escapes become a real CR and LF, and both must reach the disk without newline
  // conversion.
  EXPECT_EQ(slurp(rules), "a\r\nb");
  fs::remove(rules);
  // With the file gone, the text saved earlier is answered from the daemon's memory.
  EXPECT_EQ(call_text("GetProjectRules", get), "Rules a\r\nb");
  write_file(rules, "");
  // An empty file counts as present: it wins over the cached "a\r\nb" and replaces it.
  EXPECT_EQ(call_text("GetProjectRules", get), "Rules ");
  write_file(rules, "bad \xff");
  // The byte 0xff is not valid UTF-8, so the file is passed over and the cache answers, which has
  // been empty since the step before.
  EXPECT_EQ(call_text("GetProjectRules", get), "Rules ");
  start();
  // The same unreadable file is still there, but the restart emptied the cache, so the template is
  // what remains.
  EXPECT_EQ(call_text("GetProjectRules", get), "Rules template");
}

// Pins which ids that are not in the registry may serve as folders, and that every request handler
// shown here applies the same answer.
TEST_F(MemoryDaemon, OneRuleTurnsProjectIdsIntoFolders) {
  TempDir other;
  write_file(other.path() / "file", "x");
  fs::create_directory_symlink(other.path(), other.path() / "link");
  const std::string home = d_->home().path().string();
  struct Case {
    std::string id;
    bool resolves;
  };
  // A path must be absolute, exist and be a directory. The root, the home folder and .corvanta
  // inside it are refused, as is a roundabout spelling: /a/h/../h still leads to /a/h. The one
  // case that resolves is a link to an ordinary folder.
  const Case cases[] = {
      {"relative/dir", false},
      {"../x", false},
      {"/", false},
      {home, false},
      {home + "/../" + fs::path(home).filename().string(), false},
      {home + "/.corvanta", false},
      {(other.path() / "file").string(), false},
      {(other.path() / "missing").string(), false},
      {"", false},
      {(other.path() / "link").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string not_found = fmt::format("404 Project not found: {}. Please re-open the project.", c.id);
    const std::string pid = fmt::format(R"("project_id":"{}")", c.id);
    // The two reads answer an unknown project with an empty list and the template. The requests
    // below that change or create something answer 404 for it.
    EXPECT_EQ(call_text("GetMemories", "{" + pid + "}"), "Memories []");
    EXPECT_EQ(call_text("GetProjectRules", "{" + pid + "}"), "Rules template");
    EXPECT_EQ(add(c.id), c.resolves ? "MemoryAdded" : not_found);
    EXPECT_EQ(call_text("SaveProjectRules", "{" + pid + R"(,"content":"r"})"),
              c.resolves ? "Ok Rules saved for project " + c.id : not_found);
    EXPECT_EQ(
        call_text("ToggleMemory", "{" + pid + R"(,"memory_id":"m"})"),
        c.resolves ? fmt::format("404 Failed to toggle memory: Memory m not found in project {}", c.id) : not_found);
    // Only the first three characters are compared, since the listed memory carries an id the test
    // does not know. "Mem" comes from "Memories".
    EXPECT_EQ(call_text("ExtractSessionMemories", "{" + pid + R"(,"session_id":"s"})").substr(0, 3),
              c.resolves ? "Mem" : "404");
    EXPECT_EQ(call_text("CreateSession", "{" + pid + R"(,"config":{}})"), c.resolves ? "SessionCreated" : not_found);
  }
  // the link's target holds the files; nothing was written anywhere else
  EXPECT_EQ(corvanta::agent::memory::read_memory_file(other.path()).memories.size(), 1u);
  EXPECT_EQ(slurp(other.path() / ".corvanta" / "rules.md"), "r");
  // The home's .corvanta folder exists anyway because of the registry, so the check is for the
  // rules file and not for the folder.
  EXPECT_FALSE(fs::exists(d_->home().path() / ".corvanta" / "rules.md"));
  EXPECT_FALSE(fs::exists(fs::path("/") / ".corvanta" / "memory.json"));
}

}  // namespace
