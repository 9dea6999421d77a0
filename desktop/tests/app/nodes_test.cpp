/*
 * Runs load_nodes and save_nodes against nodes.json in a temporary home. One test follows a list
 * from saving to the bytes on disk and back, including the file's permissions; the other shows
 * that a bad file is reported with its position, and that neither a failed load nor a refused save
 * changes what is on disk.
 */
#include "app/nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command_call.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

namespace fs = std::filesystem;

TEST(Nodes, SaveWritesPrettyOwnerOnlyAndLoadReadsItBack) {
  testkit::TestHome home;
  CommandHarness h;
  const fs::path file = home.home() / ".corvanta" / "nodes.json";

  // Loading before anything was saved answers with an empty list. It creates the directory but not
  // the file.
  Reply none = h.call("load_nodes");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "[]");
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(h.call("save_nodes", R"({"nodes":[]})").text, "null");
  EXPECT_EQ(testkit::read_file(file), "[]");

  // The unknown field "extra" is dropped, and the token absent from the first node is written out
  // as null. The file is indented, while the load_nodes reply further down is compact.
  Reply saved = h.call("save_nodes", R"({"nodes":[{"id":"a","name":"Box","address":"ws://10.0.0.2:63210","extra":1},)"
                                     R"({"id":"b","name":"Pi","address":"ws://pi","token":"t0k"}]})");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(testkit::read_file(file),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"Box\",\n    \"address\": \"ws://10.0.0.2:63210\",\n"
            "    \"token\": null\n  },\n  {\n    \"id\": \"b\",\n    \"name\": \"Pi\",\n"
            "    \"address\": \"ws://pi\",\n    \"token\": \"t0k\"\n  }\n]");
  // tokens inside: the file is the owner's alone, whatever the umask
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.call("load_nodes").text, R"([{"id":"a","name":"Box","address":"ws://10.0.0.2:63210","token":null},)"
                                       R"({"id":"b","name":"Pi","address":"ws://pi","token":"t0k"}])");
}

TEST(Nodes, BadFilesAndArgumentsAreRefusedAndKeepTheFile) {
  testkit::TestHome home;
  CommandHarness h;
  const fs::path file = home.home() / ".corvanta" / "nodes.json";
  struct Case {
    const char* content;
    const char* error;
  };
  // Columns count from 1 and point at the character where the fault becomes known. In the fourth
  // row that is 22, the brace closing the object, since address could have come until then. In the
  // fifth it is 15, the closing quote of the second "id".
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {R"([{"id":"a","name":"n"}])", "missing field `address` at line 1 column 22"},
      {R"([{"id":"a","id":"b","name":"n","address":"x"}])", "duplicate field `id` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.content);
    Reply r = h.call("load_nodes");
    EXPECT_FALSE(r.ok) << c.content;
    EXPECT_EQ(r.text, c.error) << c.content;
    EXPECT_EQ(testkit::read_file(file), c.content);
  }
  Reply bad = h.call("save_nodes", R"({"nodes":[{"id":"a","name":"n"}]})");
  EXPECT_FALSE(bad.ok);
  // A match of rfind at position 0 is a prefix test, so whatever follows the field name is left
  // unchecked.
  EXPECT_EQ(bad.text.rfind("invalid args `nodes` for command `save_nodes`: missing field `address`", 0), 0u) << bad.text;
  // The file still holds the last row's content, because the arguments are refused before anything
  // is written.
  EXPECT_EQ(testkit::read_file(file), cases[std::size(cases) - 1].content);
}

}  // namespace
}  // namespace corvanta::desktop::app
