#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::json {
namespace {

TEST(JsonFile, WritesPrettyWithoutFinalLineBreakAndReadsBack) {
  testkit::TempDir dir;
  auto path = dir / "sub" / "config.json";
  Value v = *parse(R"({"name":"x","list":[1,2.5],"empty":{}})");
  write_file(path, v, 0600);
  EXPECT_EQ(testkit::read_file(path), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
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

}  // namespace
}  // namespace corvanta::json
