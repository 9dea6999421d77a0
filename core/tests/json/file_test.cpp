/*
 * Exercises reading and writing JSON files in a temporary directory, checking contents, permission
 * bits and error texts. The testkit functions handle raw bytes, so they prepare input and inspect
 * output independently of the JSON functions under test. Parsed reads return errors as values,
 * while the raw text reader gives an empty result for a missing file and throws for one it
 * refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/temp.h"
#include "json_test/probe_records.h"

namespace corvanta::json {
namespace {

TEST(JsonFile, WritesPrettyWithoutFinalLineBreakAndReadsBack) {
  testkit::TempDir dir;
  // Nothing here creates "sub", so write_file has to make the missing directory itself.
  auto path = dir / "sub" / "config.json";
  Value v = *parse(R"({"name":"x","list":[1,2.5],"empty":{}})");
  write_file(path, v, Access::owner_only);
  EXPECT_EQ(testkit::read_file(path), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JsonFile, BrokenAndMissingFilesGiveErrorsAndLeaveFilesAlone) {
  testkit::TempDir dir;
  auto missing = read_file(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot read " + (dir / "nope.json").string() + ": No such file or directory");

  auto broken = dir / "broken.json";
  testkit::write_file(broken, "{\n  \"a\": 1,\n}");
  auto r = read_file(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing comma at line 3 column 1");
  EXPECT_EQ(testkit::read_file(broken), "{\n  \"a\": 1,\n}");
}

TEST(JsonFile, FileTextOfMissingSpecialAndPrivateFiles) {
  testkit::TempDir dir;
  EXPECT_FALSE(read_file_text(dir / "missing.json"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // guard against this would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_THROW(read_file_text(dir / "fifo.json"), std::system_error);
  auto r = read_file(dir / "fifo.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot read " + (dir / "fifo.json").string() + ": not a regular file");
  // A lone E9 byte is Latin-1, not valid UTF-8, and must be refused.
  testkit::write_file(dir / "latin1.json", "\"caf\xe9\"");
  EXPECT_THROW(read_file_text(dir / "latin1.json"), std::system_error);

  auto keys = dir / "keys.json";
  write_file_text(keys, "{}", Access::owner_only);
  // The mode is widened on purpose. A plain read leaves it alone and reports 0; an owner-only read
  // narrows it to 0600 and reports the old 0644.
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  EXPECT_EQ(read_file_text(keys)->tightened_from, 0u);  // shared access changes nothing
  const auto f = read_file_text(keys, Access::owner_only);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "{}");
  EXPECT_EQ(f->tightened_from, 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JsonFile, DocumentErrorsAreLocated) {
  const auto read_name = [](const Value& v) { return fields::read_or_throw(v, test::read_named).name; };
  EXPECT_EQ(*read_document(R"({"name": "x"})", read_name), "x");
  EXPECT_EQ(read_document("{\n  \"name\": 5}", read_name).error().to_string(),
            "invalid type: integer `5`, expected a string at line 2 column 11");
  EXPECT_EQ(read_document("{", read_name).error().to_string(), "EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace corvanta::json
