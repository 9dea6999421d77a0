/*
 * Exercises the project registry and the project colors through real files: records are built in
 * memory, saved, read back as text and loaded again. The load and save calls take no path, so a
 * test sets up a TestHome first and then looks for the file in the .corvanta folder under that
 * home. Registering changes only the registry object passed in; the disk is touched when that
 * object is saved. Failures arrive as an Error whose what() gives the failed step and whose
 * cause() gives the detail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::project_registry {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

fs::path registry_file(const testkit::TestHome& h) { return h.home() / ".corvanta" / "project_registry.json"; }

TEST(ProjectRegistry, RegisterSaveLoadRoundTrip) {
  testkit::TestHome h;
  const fs::path plain = h.work() / "plain";
  const fs::path repo = h.work() / "repo";
  fs::create_directories(plain);
  write_file(repo / ".git" / "config",
             "[core]\n\tbare = false\n[remote \"upstream\"]\n\turl = https://up.example/x.git\n"
             "[remote \"origin\"]\n\turl = git@example.com:me/repo.git\n\tfetch = +refs/heads/*\n");

  // With no file on disk the load succeeds and equals a default-built registry, whose version is
  // empty. That differs from a file that merely lacks the version key, which loads as "1.0.0".
  ProjectRegistry reg = load_project_registry();
  EXPECT_EQ(reg, ProjectRegistry{});
  EXPECT_FALSE(fs::exists(registry_file(h)));  // loading writes nothing

  const ProjectMetadata a = register_project(reg, plain.string());
  const ProjectMetadata b = register_project(reg, repo.string());
  EXPECT_EQ(a.name, "plain");
  EXPECT_EQ(a.id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 opens the third group (8 + 1 + 4 + 1) and
  // holds the version digit, so this pins a version 4 id of 36 characters.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.open_count, 1u);
  EXPECT_FALSE(a.is_git_repo);
  EXPECT_EQ(a.git_remote, std::nullopt);
  EXPECT_TRUE(b.is_git_repo);
  // The upstream remote stands first in the config, so this fails if the first url found is taken
  // instead of the one under origin.
  EXPECT_EQ(b.git_remote, "git@example.com:me/repo.git");
  EXPECT_FALSE(fs::exists(registry_file(h)));  // registering writes nothing

  save_project_registry(reg);
  const std::string text = read_file(registry_file(h));
  // The exact text matters here: two-space indent, version before projects, and the empty version
  // written out rather than left off or replaced by a default.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"\",\n  \"projects\": {\n    \"")) << text;
  EXPECT_NE(text.find("\"git_remote\": null,\n      \"pinned\": false,\n      \"org_id\": null\n    }"), std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(load_project_registry(), reg);
}

TEST(ProjectRegistry, TrailingSlashIsTheSameProject) {
  testkit::TestHome h;
  ProjectRegistry reg;
  const std::string dir = (h.work() / "app").string();
  // This is a copy on purpose. The second call updates the same record, and a reference would
  // compare that record with itself, hiding a changed id or created_at.
  const ProjectMetadata first = register_project(reg, dir);
  ProjectMetadata& again = register_project(reg, dir + "/");
  EXPECT_EQ(reg.projects.size(), 1u);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.open_count, 2u);
  EXPECT_GE(again.last_opened, first.last_opened);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.path, dir);  // the path as first registered stays
}

TEST(ProjectRegistry, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Comparison is lexical. Repeated slashes, a trailing slash and an inner "." drop out, but a
  // leading "." counts, so "./a" differs from "a". ".." is not resolved: "/a/../b" and "/b" stay
  // two projects, even where the disk would lead both to one folder.
  const Case cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true}, {"./a", "./a/", true},
      {"./a", "a", false},     {"a", "/a", false},      {"/a/../b", "/b", false}, {"/a/b", "/a/c", false},
      {"/", "//", true},       {"", "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ProjectRegistry, NamesOfUnusualPaths) {
  testkit::TestHome h;
  struct Case {
    std::string path;
    std::string name;
  };
  // The name is the last real component: a trailing "." is skipped, giving "app", while a root, an
  // empty path or a final ".." leaves nothing usable and gives "Unknown". The byte 0xFF is not
  // valid UTF-8 and turns into U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {{"/", "Unknown"},           {"", "Unknown"},    {"/tmp/x/..", "Unknown"},
                        {"/tmp/some/app/.", "app"}, {"rel/dir", "dir"}, {"/tmp/caf\xff", "caf\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    // A fresh registry for each path keeps one case from matching a record left by another.
    ProjectRegistry reg;
    EXPECT_EQ(register_project(reg, c.path).name, c.name) << c.path;
  }
}

TEST(ProjectRegistry, GitFacts) {
  testkit::TestHome h;
  // a linked worktree: .git is a file, so no config can be read
  write_file(h.work() / "wt" / ".git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  ProjectRegistry reg;
  const ProjectMetadata wt = register_project(reg, (h.work() / "wt").string());
  // An existing .git entry is enough to count as a repository, whether file or folder; the remote
  // needs a readable config and stays empty here.
  EXPECT_TRUE(wt.is_git_repo);
  EXPECT_EQ(wt.git_remote, std::nullopt);

  struct Case {
    const char* config;
    std::optional<std::string> url;
  };
  // The expected results fix a narrow reader: "url=" without spaces is not recognised, trailing
  // blanks and a carriage return are trimmed, and a url counts only between the origin header and
  // the next header. In the third case both urls lie outside that stretch, so the result is empty.
  const Case cases[] = {
      {"[remote \"origin\"]\n\turl=https://x/y.git\n", std::nullopt},
      {"[remote \"other\"]\nurl = https://other\n[remote \"origin\"]\n  url = https://origin  \n", "https://origin"},
      {"url = https://outside\n[remote \"origin\"]\n[branch \"main\"]\nurl = https://branch\n", std::nullopt},
      {"[remote \"origin\"]\r\n\r\n\turl = https://crlf\r\n", "https://crlf"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_url(c.config), c.url) << c.config;
}

TEST(ProjectRegistry, ReRegisteringKeepsRecordedFacts) {
  testkit::TestHome h;
  const fs::path dir = h.work() / "p";
  fs::create_directories(dir);
  ProjectRegistry reg;
  ProjectMetadata& p = register_project(reg, dir.string());
  p.name = "Renamed";
  p.pinned = true;
  // The repository appears after the first registration. Registering again must not probe the
  // folder anew or undo the user's edits, so the git facts stay as first recorded.
  write_file(dir / ".git" / "config", "[remote \"origin\"]\n\turl = https://late\n");
  const ProjectMetadata& again = register_project(reg, dir.string());
  EXPECT_EQ(again.name, "Renamed");
  EXPECT_TRUE(again.pinned);
  EXPECT_FALSE(again.is_git_repo);
  EXPECT_EQ(again.git_remote, std::nullopt);
}

TEST(ProjectRegistry, FileDefaultsAndTimes) {
  testkit::TestHome h;
  write_file(registry_file(h), R"({
  "extra": 1,
  "projects": {
    "id-1": {"id": "id-1", "name": "n", "path": "/p", "created_at": "2024-05-06T07:08:09+02:00",
             "last_opened": "2024-05-06T05:08:09.5Z", "unknown": [1, 2]}
  }
})");
  ProjectRegistry reg = load_project_registry();
  // Absent keys take defaults, and the unknown "extra" and "unknown" keys are ignored on load.
  EXPECT_EQ(reg.version, "1.0.0");
  ASSERT_EQ(reg.projects.size(), 1u);
  const ProjectMetadata& p = reg.projects.at("id-1");
  EXPECT_EQ(p.open_count, 0u);
  EXPECT_FALSE(p.is_git_repo);
  EXPECT_FALSE(p.pinned);
  EXPECT_EQ(p.git_remote, std::nullopt);
  EXPECT_EQ(p.org_id, std::nullopt);
  // Times are held as instants, so the offset is lost: 07:08:09+02:00 comes back as 05:08:09Z. A
  // fraction is printed with three digits, .5 as .500, and a whole second with none.
  EXPECT_EQ(text::format_rfc3339(p.created_at), "2024-05-06T05:08:09Z");
  EXPECT_EQ(text::format_rfc3339(p.last_opened), "2024-05-06T05:08:09.500Z");

  save_project_registry(reg);
  const std::string text = read_file(registry_file(h));
  EXPECT_NE(text.find("\"version\": \"1.0.0\""), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(load_project_registry(), reg);

  // no "projects" at all is an empty registry
  write_file(registry_file(h), R"({"version": "2"})");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(load_project_registry(), (ProjectRegistry{"2", {}}));
}

TEST(ProjectRegistry, BrokenFilesFailAndStayUntouched) {
  testkit::TestHome h;
  // Holds just the fields a record must have, without braces, so a case can append one bad field
  // and fail for that reason alone.
  const std::string record =
      R"("id":"x","name":"n","path":"/p","created_at":"2024-01-01T00:00:00Z","last_opened":"2024-01-01T00:00:00Z")";
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"projects": {"x": {"name": "n"}}})", "missing field `id` at line 1 column 32"},
      {R"({"version": "1", "version": "2"})", "duplicate field `version` at line 1 column 26"},
      {"{\"projects\": {\"x\": {" + record + ",\"pinned\":true,\"pinned\":false}}}", "duplicate field `pinned`"},
      {"{\"projects\": {\"x\": {" + record + ",\"open_count\":-1}}}", "invalid value: integer `-1`, expected u32"},
      {R"({"projects": {"x": {"id":"x","name":"n","path":"/p","created_at":"yesterday","last_opened":"2024-01-01T00:00:00Z"}}})",
       "expected an RFC 3339 date-time"},
      {"{} {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    write_file(registry_file(h), c.text);
    try {
      load_project_registry();
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Failed to parse project registry");
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
    }
    // A failed load must leave the bytes as they were, so a user can still repair the file by
    // hand.
    EXPECT_EQ(read_file(registry_file(h)), c.text);
  }

  // not UTF-8, and a folder in place of the file: read errors naming the path
  write_file(registry_file(h), "{\"version\": \"\xC3\x28\"}");
  try {
    load_project_registry();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read project registry: \"" + registry_file(h).string() + "\"");
  }
  // The file has to go first, since a directory cannot be created where a regular file stands.
  fs::remove(registry_file(h));
  fs::create_directories(registry_file(h));
  EXPECT_THROW(load_project_registry(), Error);
}

TEST(ProjectRegistry, FailedSavesKeepTheOldFile) {
  testkit::TestHome h;
  ProjectRegistry reg;
  register_project(reg, "/srv/app");
  save_project_registry(reg);
  const std::string before = read_file(registry_file(h));

  // Works on a copy so that reg stays free of the bad path and can be saved again below.
  ProjectRegistry bad = reg;
  // Registration accepts a path that is not UTF-8; only the save refuses it, and the file from the
  // earlier save must survive that refusal byte for byte.
  register_project(bad, "/srv/caf\xff");
  try {
    save_project_registry(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to serialize project registry");
  }
  EXPECT_EQ(read_file(registry_file(h)), before);

  // the global folder cannot be made where a file stands
  testkit::ScopedEnv home("HOME", (h.work()).string());
  // A different home is needed because the first one already has its .corvanta folder from the
  // save above. The plain file occupies that name here, so the save fails before it reaches the
  // registry file.
  write_file(h.work() / ".corvanta", "not a folder");
  try {
    save_project_registry(reg);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create global directory: \"" + (h.work() / ".corvanta").string() + "\"");
  }
}

fs::path colors_file(const testkit::TestHome& h) { return h.home() / ".corvanta" / "project_colors.json"; }

TEST(ProjectColors, RoundTripAndExactKeys) {
  testkit::TestHome h;
  EXPECT_EQ(load_project_colors(), ProjectColorsStore{});
  EXPECT_FALSE(fs::exists(colors_file(h)));

  save_project_colors({});
  EXPECT_EQ(read_file(colors_file(h)), "{\n  \"colors\": {}\n}");

  // Color keys are taken literally, so the path with a trailing slash is a second entry, unlike in
  // the registry. The hex text is not checked either.
  ProjectColors colors{{"/srv/app", {"Custom", "#ff0000"}}, {"/srv/app/", {"Custom", "not a colour"}}};
  save_project_colors(colors);
  EXPECT_EQ(
      read_file(colors_file(h)),
      "{\n  \"colors\": {\n    \"/srv/app\": {\n      \"color_name\": \"Custom\",\n      \"color_hex\": \"#ff0000\"\n"
      "    },\n    \"/srv/app/\": {\n      \"color_name\": \"Custom\",\n      \"color_hex\": \"not a colour\"\n    }\n  }\n}");
  EXPECT_EQ(load_project_colors().colors, colors);
}

TEST(ProjectColors, FileForms) {
  testkit::TestHome h;
  struct Case {
    const char* text;
    std::size_t entries;  // npos: fails to parse
  };
  // Duplicates are treated differently by level: a repeated path in the map is accepted and leaves
  // one entry, while a repeated field inside one color is a parse error. A color needs both its
  // fields, but the "colors" key itself may be absent.
  const Case cases[] = {
      {"{}", 0},
      {R"({"colors": {}})", 0},
      {R"({"colors": {"/a": {"color_name": "Custom", "color_hex": "#1", "alpha": 1}}, "other": true})", 1},
      {R"({"colors": {"/a": {"color_name": "A", "color_hex": "#1"}, "/a": {"color_name": "B", "color_hex": "#2"}}})", 1},
      {R"({"colors": {"/a": {"color_name": "Custom"}}})", std::string::npos},
      {R"({"colors": {"/a": {"color_name": "A", "color_name": "B", "color_hex": "#1"}}})", std::string::npos},
      {" ", std::string::npos},
  };
  for (const Case& c : cases) {
    write_file(colors_file(h), c.text);
    if (c.entries == std::string::npos) {
      try {
        load_project_colors();
        ADD_FAILURE() << c.text;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Failed to parse project colors");
        EXPECT_FALSE(e.cause().empty());
      }
    } else {
      EXPECT_EQ(load_project_colors().colors.size(), c.entries) << c.text;
    }
  }
  // the later of two entries for one path wins; unknown keys are gone after a save
  write_file(
      colors_file(h),
      R"({"colors": {"/a": {"color_name": "A", "color_hex": "#1", "alpha": 1}, "/a": {"color_name": "B", "color_hex": "#2", "x": 0}}})");
  const ProjectColorsStore store = load_project_colors();
  EXPECT_EQ(store.colors.at("/a"), (ProjectColor{"B", "#2"}));
  save_project_colors(store.colors);
  // The quotes are part of the search, because a bare x also occurs in "color_hex".
  EXPECT_EQ(read_file(colors_file(h)).find("\"x\""), std::string::npos);
}

}  // namespace
}  // namespace corvanta::project_registry
