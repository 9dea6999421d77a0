// The memory file's strict reading and its writing: every form a memory's
// values may take, the errors of what is refused, and the round trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvanta/agent/memory/memory.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::memory {
namespace {

// Builds one complete memory object. The category, source and created_at arguments are pasted in
// as raw JSON, so a caller passes "TechStack" with its quotes, and can just as well pass a number
// or an object to try a wrong type in that one place.
std::string element(std::string_view category, std::string_view source, std::string_view created_at = "5") {
  return std::string(R"({"id":"i","project_id":"p","content":"c","category":)") + std::string(category) +
         R"(,"source":)" + std::string(source) + R"(,"created_at":)" + std::string(created_at) +
         R"(,"enabled":true,"relevance_tags":["a"]})";
}

// Folds both results into one string, so that a table row can expect either the word read or the
// exact error message.
std::string outcome(const std::string& text) {
  auto r = parse_memory_list(text);
  return r.ok() ? "read" : r.error().message;
}

TEST(MemoryFile, ReadingTable) {
  struct Case {
    std::string text;
    const char* outcome;
  };
  // A variant without data reads from its name or from a one-key object holding null, so
  // "TechStack" and {"Debugging":null} pass while {"TechStack":{}} fails. A variant with data
  // reads from an object or from an array in field order: ["s"] fills session_id, ["s","t"] fails
  // on its length. Unknown keys are skipped, but a known key given twice is an error.
  const Case cases[] = {
      {"[]", "read"},
      {" \n[] \n", "read"},
      {"[] x", "trailing characters"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[" + element(R"("TechStack")", R"("ManualEntry")") + "]", "read"},
      {"[" + element(R"({"Debugging":null})", R"({"ManualEntry":null})") + "]", "read"},
      {"[" + element(R"("Tech")", R"("ManualEntry")") + "]",
       "unknown variant `Tech`, expected one of `TechStack`, `CodingPattern`, `UserPreference`, `Architecture`, "
       "`Convention`, `Debugging`"},
      {"[" + element("2", R"("ManualEntry")") + "]", "invalid type: integer `2`, expected enum MemoryCategory"},
      {"[" + element(R"({"TechStack":{}})", R"("ManualEntry")") + "]", "invalid type: map, expected unit variant"},
      {"[" + element(R"("Convention")", R"({"AutoExtracted":{"session_id":"s","x":1}})") + "]", "read"},
      {"[" + element(R"("Convention")", R"({"AutoExtracted":["s"]})") + "]", "read"},
      {"[" + element(R"("Convention")", R"({"AutoExtracted":["s","t"]})") + "]",
       "invalid length 2, expected 1 element in sequence"},
      {"[" + element(R"("Convention")", R"({"AutoExtracted":{}})") + "]", "missing field `session_id`"},
      {"[" + element(R"("Convention")", R"({"AutoExtracted":{"session_id":"s","session_id":"s"}})") + "]",
       "duplicate field `session_id`"},
      {"[" + element(R"("Convention")", R"("AutoExtracted")") + "]",
       "invalid type: unit variant, expected struct variant MemorySource::AutoExtracted"},
      {"[" + element(R"("Convention")", R"({"UserCorrection":["","fix"]})") + "]", "read"},
      {"[" + element(R"("Convention")", R"({"UserCorrection":["x"]})") + "]",
       "invalid length 1, expected struct variant MemorySource::UserCorrection with 2 elements"},
      {"[" + element(R"("Convention")", R"({"UserCorrection":{"original":"x"}})") + "]", "missing field `correction`"},
      {"[" + element(R"("Convention")", R"({"ManualEntry":{}})") + "]", "invalid type: map, expected unit variant"},
      {"[" + element(R"("Convention")", R"({"Imported":null})") + "]",
       "unknown variant `Imported`, expected one of `AutoExtracted`, `ManualEntry`, `UserCorrection`"},
      {"[" + element(R"("Convention")", R"("ManualEntry")", "-1") + "]", "invalid value: integer `-1`, expected u64"},
      {"[" + element(R"("Convention")", R"("ManualEntry")", "1.5") + "]",
       "invalid type: floating point `1.5`, expected u64"},
      // the last element lacks created_at: nothing of the file is taken
      {"[" + element(R"("Convention")", R"("ManualEntry")") +
           R"(,{"id":"i","project_id":"p","content":"c","category":"Convention","source":"ManualEntry",)"
           R"("enabled":true,"relevance_tags":[]}])",
       "missing field `created_at`"},
      // keys in another order with one more key
      {R"([{"relevance_tags":[],"enabled":false,"created_at":0,"source":"ManualEntry","category":"Architecture",)"
       R"("content":"c","project_id":"p","id":"i","extra":[1]}])",
       "read"},
      {R"([["i","p","c","Architecture","ManualEntry",0,false,[]]])", "read"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(MemoryFile, WritesTheStandardKeyOrderAndReadsBackWhatItWrote) {
  // The input uses the less usual accepted forms on purpose: reversed keys, an extra key, the
  // source's values as an array and the category as an object with null.
  auto read = parse_memory_list(
      R"([{"relevance_tags":[],"enabled":false,"created_at":7,"extra":1,"source":{"UserCorrection":["","fix it"]},)"
      R"("category":{"Debugging":null},"content":"c","project_id":"p","id":"i"}])");
  ASSERT_TRUE(read.ok()) << read.error().message;
  // Writing gives one form whatever was read: the extra key is gone, the category is a plain
  // string and the array ["","fix it"] has become an object with named fields.
  EXPECT_EQ(memory_list_json(*read),
            R"([{"id":"i","project_id":"p","content":"c","category":"Debugging",)"
            R"("source":{"UserCorrection":{"original":"","correction":"fix it"}},"created_at":7,"enabled":false,)"
            R"("relevance_tags":[]}])");
  // memory_file_text may lay the list out differently from memory_list_json, so its text is parsed
  // and compared by value instead of by its characters.
  auto again = parse_memory_list(memory_file_text(*read));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(memory_file_text({}), "[]");
}

TEST(MemoryFile, TellsAMissingFileFromADamagedOne) {
  testkit::TempDir dir;
  EXPECT_EQ(read_memory_file(dir.path()).state, MemoryFile::State::missing);
  std::filesystem::create_directories(dir.path() / ".corvanta");
  // Two kinds of damage: JSON that breaks off in the middle, and a well-formed array whose string
  // holds a byte that is not UTF-8.
  for (const std::string& bad : {std::string("[1,"), std::string("[\"\xff\"]")}) {
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // read below.
    std::ofstream(memory_file_path(dir.path()), std::ios::binary | std::ios::trunc) << bad;
    const MemoryFile file = read_memory_file(dir.path());
    EXPECT_EQ(file.state, MemoryFile::State::damaged) << bad;
    EXPECT_FALSE(file.error.empty());
  }
  const Memory m{"i", "p", "c", MemoryCategory::TechStack, MemorySource::auto_extracted("s"), 1, true, {"x"}};
  // The damaged text of the last pass is still in place here, so this also shows that a write
  // replaces a damaged file.
  write_memory_file(dir.path(), {m});
  const MemoryFile file = read_memory_file(dir.path());
  ASSERT_EQ(file.state, MemoryFile::State::read);
  EXPECT_EQ(file.memories, std::vector<Memory>{m});
}

// A repository can ship .corvanta as a link to a folder elsewhere (another
// project's store): nothing is read from it and nothing written into it.
TEST(MemoryFile, AStoreFolderThatIsALinkIsNeitherReadNorWritten) {
  namespace fs = std::filesystem;
  const Memory m{"i", "p", "c", MemoryCategory::TechStack, MemorySource::manual(), 1, true, {}};
  // The second target lies inside the project itself: the link is refused for being a link, not
  // for where it leads.
  for (const std::string target : {"outside", "project/inside"}) {
    testkit::TempDir dir;
    const fs::path project = dir / "project";
    const fs::path victim = dir / target;
    fs::create_directories(project);
    fs::create_directories(victim);
    const std::string planted = memory_file_text({m});
    // The planted file is a valid list with one memory. Following the link would therefore give
    // the state read, and writing the empty list through it would change the text.
    testkit::write_file(victim / "memory.json", planted);
    fs::create_directory_symlink(victim, project / ".corvanta");

    EXPECT_EQ(read_memory_file(project).state, MemoryFile::State::missing) << target;
    try {
      write_memory_file(project, {});
      ADD_FAILURE() << "written through " << target;
    } catch (const std::exception& e) {
      // The message names the link inside the project, not the folder it points to.
      EXPECT_EQ(std::string(e.what()), "\"" + (project / ".corvanta").string() + "\" is a link: refused");
    }
    EXPECT_EQ(testkit::read_file(victim / "memory.json"), planted) << target;
    // One entry means that the refused write left no additional file, such as a temporary one,
    // beside the planted memory.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1) << target;
  }
}

}  // namespace
}  // namespace corvanta::agent::memory
