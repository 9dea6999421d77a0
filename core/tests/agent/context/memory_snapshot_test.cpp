// The frozen memory snapshot over real project folders: the memory file's
// enabled entries under the budget, the preferences, the skills, and what
// is left out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/agent/context/memory_snapshot.h"
#include "corvanta/agent/memory/memory.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::context::memory_snapshot {
namespace {

namespace fs = std::filesystem;
using memory::Memory;
using memory::MemoryCategory;
using memory::MemorySource;
using ::testing::MatchesRegex;

// Creates the missing parent folders first, because a bare ofstream would not open inside a folder
// that does not exist. The stream is a temporary, so the file is flushed and closed by the end of
// the statement, before a test reads it back.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Only the category, the text and the enabled flag vary; the other fields are fixed fillers that
// the expected texts never look for.
Memory note(MemoryCategory category, std::string content, bool enabled = true) {
  return Memory{"i", "p", std::move(content), category, MemorySource::manual(), 0, enabled, {}};
}

TEST(MemorySnapshot, NothingToAddGivesThePromptOrNothing) {
  testkit::TempDir dir;
  EXPECT_EQ(build_memory_snapshot(std::nullopt, dir.path()), std::nullopt);
  // An empty prompt counts as no prompt: the result is nullopt rather than an empty string.
  EXPECT_EQ(build_memory_snapshot(std::string(), dir.path()), std::nullopt);
  EXPECT_EQ(build_memory_snapshot(std::string("be brief"), dir.path()), "be brief");
  // a damaged memory file is left out
  write(dir / ".corvanta" / "memory.json", "[{]");
  // Broken JSON neither throws nor leaves a heading behind: the result equals the one without a
  // memory file.
  EXPECT_EQ(build_memory_snapshot(std::string("be brief"), dir.path()), "be brief");
}

TEST(MemorySnapshot, EnabledMemoriesInFileOrderUnderTheBudget) {
  testkit::TempDir dir;
  // The first entry uses 2000 characters and the third has room for 1000 more, so 3000 characters
  // of content are kept and the other 1000 are counted in the marker. Headings do not count
  // against that sum. The fourth entry comes after the budget is spent and gets neither a heading
  // nor a marker.
  memory::write_memory_file(
      dir.path(),
      {note(MemoryCategory::TechStack, std::string(2000, 'a')), note(MemoryCategory::Debugging, "hidden", false),
       note(MemoryCategory::Convention, std::string(2000, 'b')), note(MemoryCategory::Architecture, "never read")});
  // An empty preferences file still produces its heading, which the expected text below includes.
  write(dir / ".corvanta" / "user_prefs.md", "");
  const auto out = build_memory_snapshot(std::nullopt, dir.path());
  ASSERT_TRUE(out);
  const std::string expected_start = "\n\n## Persistent Memory (frozen at session start)\n\n### TechStack\n" +
                                     std::string(2000, 'a') + "\n\n### Convention\n" + std::string(1000, 'b') +
                                     "\n[...truncated, 1000 chars omitted]\n\n### User Preferences\n\n\n";
  EXPECT_EQ(out->substr(0, expected_start.size()), expected_start);
  // The closing stamp depends on the clock, so it is matched by pattern. MatchesRegex must match
  // the whole rest, which also proves that nothing follows the stamp.
  EXPECT_THAT(out->substr(expected_start.size()),
              MatchesRegex("_Snapshot taken: session-[0-9]+-[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z_\n"));
  EXPECT_EQ(out->find("hidden"), std::string::npos);
  EXPECT_EQ(out->find("never read"), std::string::npos);
}

TEST(MemorySnapshot, SkillsFollowTheMemory) {
  testkit::TempDir dir;
  write(dir / ".corvanta" / "skills" / "a.md",
        "---\nname: deploy\ndescription: ships it\nsuccess_count: 3\nfail_count: 1\n---\nbody\n");
  // Without a memory or preferences file the whole memory section is absent. The rate is successes
  // over runs: 3 / (3 + 1).
  const auto out = build_memory_snapshot(std::string("p"), dir.path());
  EXPECT_EQ(out, "p\n\n## Available Skills (1 total)\n- deploy: ships it (3/4 success)\n");
}

TEST(MemorySnapshot, TruncatesByCharacters) {
  EXPECT_EQ(truncate_to_chars("héllo", 5), "héllo");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, yet two characters keep
  // "hé" and leave l, l, o as the 3 omitted.
  EXPECT_EQ(truncate_to_chars("héllo", 2), "hé\n[...truncated, 3 chars omitted]");
}

}  // namespace
}  // namespace corvanta::agent::context::memory_snapshot
