// The plan store on fixture trees in a temporary project, and the atomic
// write under a writer that is killed at random moments.

#include "corvanta/plans/plans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::plans {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Gives the what() text of a PlanError, or "no error" when f returns. The underlying reason in
// cause() is not part of it, and other exceptions pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlanError& e) {
    return e.what();
  }
  return "no error";
}

fs::path plans_dir(const testkit::TempDir& p) { return p / ".corvanta" / "plans"; }

// Builds a plan.json without disclaimer and version, so loading it also exercises their defaults.
// The arguments are pasted in unescaped, and extra goes right before the closing brace, so it must
// begin with its own comma.
std::string meta(const std::string& id, const std::string& type, const std::string& updated,
                 const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"N )" + id + R"(","plan_type":")" + type +
         R"(","generated_tasks":["t1"],"created_at":"2026-01-01T00:00:00Z","updated_at":")" + updated +
         R"(","status":"in_progress")" + extra + "}";
}

TEST(PlanStore, AProjectWithoutPlansIsEmpty) {
  testkit::TempDir project;
  // The .corvanta folder does not exist yet; that counts as no plans, not as an error.
  EXPECT_TRUE(list_plans(project.path()).empty());
  EXPECT_FALSE(find_plan(project.path(), "anything").has_value());
}

TEST(PlanStore, DerivedNamesLoosePlansAndCategories) {
  testkit::TempDir project;
  const fs::path root = plans_dir(project);
  // An empty folder is already a plan: its id and name come from the folder's name and its type
  // from the category above it.
  fs::create_directories(root / "Bugfixes" / "fix-login-bug");
  // The id is the stem in lower case with blanks turned into dashes, while the underscore stays.
  // The name splits at all three separators and capitalises each word: "my_plan-draft-notes" and
  // "My Plan Draft Notes".
  write_file(root / "My_plan-draft notes.md", "# notes");
  // A file with nothing before its extension has no id to derive, and the extension is matched
  // with its case, so this file and the next are passed over.
  write_file(root / ".md", "not a plan");
  write_file(root / "shout.MD", "not a plan");
  // Valid metadata does not help here: "Other" is not a category folder, so x must be missing from
  // the list below.
  write_file(root / "Other" / "x" / "plan.json", meta("x", "Feature", "2026-01-01T00:00:00Z"));
  // The letter of two bytes checks that capitalising a word leaves the rest of its UTF-8 text
  // whole.
  write_file(root / "Features" / "straße-plan" / "overview.md", "text");

  auto fix = find_plan(project.path(), "fix-login-bug");
  ASSERT_TRUE(fix.has_value());
  EXPECT_EQ(fix->name, "Fix Login Bug");
  EXPECT_EQ(fix->plan_type, PlanType::Bugfix);
  EXPECT_EQ(fix->status, PlanStatus::Draft);
  // Without metadata one time serves for both stamps.
  EXPECT_EQ(fix->created_at, fix->updated_at);
  // The path is relative to the plans folder, not to the project.
  EXPECT_EQ(fix->path, fs::path("Bugfixes/fix-login-bug"));
  EXPECT_EQ(find_plan(project.path(), "straße-plan")->name, "Straße Plan");

  auto all = list_plans(project.path());
  std::vector<std::string> ids;
  for (const auto& p : all) ids.push_back(p.id);
  // Sorted here because this test is about which plans are found; their order is checked in the
  // save test.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fix-login-bug", "my_plan-draft-notes", "straße-plan"}));
  const auto loose = std::find_if(all.begin(), all.end(), [](const Plan& p) { return p.id == "my_plan-draft-notes"; });
  EXPECT_EQ(loose->name, "My Plan Draft Notes");
  EXPECT_EQ(loose->plan_type, PlanType::Feature);
  EXPECT_EQ(loose->status, PlanStatus::Draft);
  EXPECT_EQ(loose->version, 1u);
  EXPECT_EQ(loose->content, "# notes");
  EXPECT_EQ(loose->path, fs::path("My_plan-draft notes.md"));
}

TEST(PlanStore, MetadataTextsAndDiagramsOfAPlanFolder) {
  testkit::TempDir project;
  const fs::path builds = plans_dir(project) / "Builds" / "b1";
  // Two values are meant to change on loading: the type Feature gives way to the Builds folder,
  // and the time with its +01:00 offset comes back in UTC, 23:00 on the day before.
  write_file(builds / "plan.json", meta("b1", "Feature", "2026-02-01T00:00:00+01:00"));
  write_file(builds / "architecture.md", "arch");
  write_file(builds / "overview.md", "ignored for builds");
  // The type comes from the first word of the text; leading blanks and the capital G must not
  // matter.
  write_file(builds / "flow.mmd", "  Graph TD\nA-->B");
  write_file(builds / "empty.mermaid", "");
  write_file(builds / "seq.mermaid", "sequenceDiagram\r\nA->>B: hi");
  // Shares its stem with flow.mmd and must not show up as a diagram of its own.
  write_file(builds / "flow.svg", "<svg/>");
  // A lone 0xE9 byte is not valid UTF-8. Such a diagram is left out and the plan still loads,
  // whereas an unreadable overview.md fails the load further down.
  write_file(builds / "latin1.mmd", "\xe9");
  auto b = find_plan(project.path(), "b1");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->plan_type, PlanType::Build);  // the folder decides
  EXPECT_EQ(b->content, "arch");
  EXPECT_EQ(b->version, 1u);
  EXPECT_FALSE(b->disclaimer.has_value());
  EXPECT_EQ(b->status, PlanStatus::InProgress);
  EXPECT_EQ(b->generated_tasks, std::vector<std::string>{"t1"});
  EXPECT_EQ(text::format_rfc3339(b->updated_at), "2026-01-31T23:00:00Z");
  std::map<std::string, std::string> types;
  for (const auto& d : b->diagrams) types[d.name] = d.diagram_type;
  EXPECT_EQ(types,
            (std::map<std::string, std::string>{{"empty", "unknown"}, {"flow", "flowchart"}, {"seq", "sequence"}}));

  // damaged plan.json: the load fails with the Part's text, the list skips it
  struct Case {
    // The array form is read by position, in the key order that save_plan writes. Its ninth place
    // is the version, which may be missing, so eight and nine elements both load.
    std::string text;
    const char* cause;  // nullptr: loads
  } cases[] = {
      {R"({"id":"d","name":"n","plan_type":"Build","generated_tasks":[],"created_at":"2026-01-01T00:00:00Z","status":"draft"})",
       "missing field `updated_at`"},
      {R"(["d","n","Refactor",[],"2026-01-01T00:00:00Z","2026-01-01T00:00:00Z","archived",null])", nullptr},
      {R"(["d","n","Refactor",[],"2026-01-01T00:00:00Z","2026-01-01T00:00:00Z","archived",null,3])", nullptr},
      {R"({"id":"d","id":"e"})", "duplicate field `id`"},
      {meta("d", "Nope", "2026-01-01T00:00:00Z"), "unknown variant `Nope`"},
      {meta("d", "Build", "2026-01-01T00:00:00Z") + " x", "trailing characters"},
  };
  const fs::path damaged = plans_dir(project) / "Refactors" / "d";
  for (const auto& c : cases) {
    write_file(damaged / "plan.json", c.text);
    if (c.cause == nullptr) {
      EXPECT_NO_THROW(load_plan(project.path(), damaged, PlanType::Refactor)) << c.text;
      // A plan that loads would be listed beside b1, so the count of 1 below holds for the damaged
      // texts alone.
      continue;
    }
    try {
      load_plan(project.path(), damaged, PlanType::Refactor);
      ADD_FAILURE() << c.text;
    } catch (const PlanError& e) {
      // what() stays the same for each kind of damage; the parser's detail is found in cause().
      EXPECT_STREQ(e.what(), "Failed to parse plan metadata");
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
    }
    EXPECT_EQ(list_plans(project.path()).size(), 1u) << c.text;
  }
  // an unreadable text file fails the load
  fs::remove(damaged / "plan.json");
  // A folder in the place of the file makes reading fail for root too, which taking away
  // permissions would not. With plan.json removed first, the load gets as far as the text.
  fs::create_directories(damaged / "overview.md");
  EXPECT_EQ(error_of([&] { load_plan(project.path(), damaged, PlanType::Refactor); }),
            "Failed to read content file: " + (damaged / "overview.md").string());
}

TEST(PlanStore, SaveWritesThePlanAndLeavesWhatItDoesNotName) {
  testkit::TempDir project;
  Plan p;
  p.id = "checkout";
  p.name = "Checkout";
  p.plan_type = PlanType::Feature;
  p.content = "the plan";
  p.version = 3;
  // Half a second must be written with three digits, as .500Z.
  p.created_at = *text::parse_rfc3339("2026-01-01T00:00:00.5Z");
  p.diagrams = {{"flow", "flowchart", "graph TD", std::string("<svg/>")}};
  save_plan(project.path(), p);
  const fs::path folder = plans_dir(project) / "Features" / "checkout";
  const std::string json = read_file(folder / "plan.json");
  // The start and the end of the file are compared separately because updated_at, which lies
  // between them, is not fixed by this test.
  EXPECT_TRUE(
      json.starts_with("{\n  \"id\": \"checkout\",\n  \"name\": \"Checkout\",\n  \"plan_type\": \"Feature\",\n"
                       "  \"generated_tasks\": [],\n  \"created_at\": \"2026-01-01T00:00:00.500Z\",\n"))
      << json;
  EXPECT_TRUE(json.ends_with("\"status\": \"draft\",\n  \"disclaimer\": null,\n  \"version\": 3\n}")) << json;
  // Diagrams are saved with the .mermaid extension, though .mmd is read as well.
  EXPECT_EQ(read_file(folder / "flow.mermaid"), "graph TD");
  EXPECT_EQ(read_file(folder / "flow.svg"), "<svg/>");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "plan.json").c_str(), &st), 0);
  // Readable and writable by the owner alone; an atomic write replaces the file, so the mode is
  // that of the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A save lays out the whole folder tree, including the categories this plan does not use.
  for (const char* f : {"Builds", "Refactors", "Bugfixes"}) EXPECT_TRUE(fs::is_directory(plans_dir(project) / f));
  EXPECT_TRUE(fs::is_directory(project / ".corvanta" / "Agents" / "disposable"));
  EXPECT_TRUE(fs::is_directory(project / ".corvanta" / "Changelog"));
  const std::string agents = read_file(project / ".corvanta" / "Agents" / "project-agents.json");
  // The creation time differs from run to run, so the text around it is checked.
  EXPECT_TRUE(agents.starts_with("{\n  \"agents\": [],\n  \"created_at\": \"")) << agents;
  EXPECT_TRUE(agents.ends_with("Z\"\n}")) << agents;

  auto loaded = find_plan(project.path(), "checkout");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, 3u);
  EXPECT_EQ(loaded->content, "the plan");
  // empty content keeps the text; a new type writes a second folder
  loaded->content.clear();
  loaded->plan_type = PlanType::Bugfix;
  loaded->diagrams.clear();
  save_plan(project.path(), *loaded);
  // This is still the Features folder: saving under another type adds a folder and neither moves
  // nor removes the old one.
  EXPECT_EQ(read_file(folder / "overview.md"), "the plan");
  EXPECT_TRUE(fs::exists(plans_dir(project) / "Bugfixes" / "checkout" / "plan.json"));
  // Both folders now hold the id "checkout". The lookup returns the Features copy, although the
  // list below puts the Bugfix copy first.
  EXPECT_EQ(find_plan(project.path(), "checkout")->plan_type, PlanType::Feature);
  // The agents file is created once and then left alone; the equal text includes its creation
  // time.
  EXPECT_EQ(read_file(project / ".corvanta" / "Agents" / "project-agents.json"), agents);
  // newest update first
  auto all = list_plans(project.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].plan_type, PlanType::Bugfix);
}

// A cloned repository can ship .corvanta, or any folder below it, as a link
// to a place elsewhere: nothing there is read, and a save writes nothing there.
TEST(PlanStore, FoldersThatAreLinksAreNeitherReadNorWritten) {
  for (const char* link :
       {"", ".corvanta", ".corvanta/plans", ".corvanta/plans/Features", ".corvanta/plans/Features/p"}) {
    SCOPED_TRACE(link);
    testkit::TempDir project;
    testkit::TempDir outside;
    // the tree a plain project would hold, under the link's target or the project
    const fs::path tree = *link ? outside.path() : project.path();
    write_file(tree / ".corvanta/plans/Features/p/plan.json", meta("p", "Feature", "2026-01-02T00:00:00Z"));
    write_file(tree / ".corvanta/plans/Features/p/overview.md", "outside text");
    write_file(tree / ".corvanta/plans/loose.md", "outside text");
    // The link points to the same relative path outside, so code that followed it would find a
    // complete plan there.
    if (*link) testkit::plant_link(project / link, outside / link);
    // Taken after the tree and the link are in place, so a difference at the end comes from the
    // lookup, the list or the save.
    const auto before = testkit::tree_snapshot(outside.path());

    Plan p;
    p.id = "p";
    p.content = "new text";
    p.diagrams = {{"flow", "flowchart", "graph TD", std::string("<svg/>")}};
    // The control: the same tree in plain folders is read and overwritten, which shows that the
    // refusals below are due to the link and not to the tree.
    if (!*link) {
      EXPECT_EQ(find_plan(project.path(), "p")->content, "outside text");
      EXPECT_EQ(list_plans(project.path()).size(), 2u);
      save_plan(project.path(), p);
      EXPECT_EQ(find_plan(project.path(), "p")->content, "new text");
      continue;
    }
    EXPECT_FALSE(find_plan(project.path(), "p").has_value());
    // Looks at the contents instead of asking for an empty list: what must not appear is text from
    // outside.
    for (const Plan& listed : list_plans(project.path())) EXPECT_NE(listed.content, "outside text") << listed.id;
    try {
      save_plan(project.path(), p);
      ADD_FAILURE() << "saved through the link";
    } catch (const PlanError& e) {
      // The refusal is named in cause(); what() tells which step failed.
      EXPECT_NE(e.cause().find("is a link: refused"), std::string::npos) << e.what() << ": " << e.cause();
    }
    EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
  }
}

TEST(PlanStore, NamesThatWouldLeaveTheirFolderAreRefusedBeforeWriting) {
  testkit::TempDir project;
  // The explicit length 3 keeps the NUL inside the id; from the bare literal the string would end
  // at "a". The backslash is refused although Linux allows it in a file name.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("..\\x"),
                         std::string("a\0b", 3)}) {
    // A lookup with such an id finds nothing and does not throw; the save is what reports it.
    EXPECT_FALSE(find_plan(project.path(), id).has_value());
    Plan p;
    p.id = id;
    // what() is a C string: a NUL ends the text there
    EXPECT_EQ(error_of([&] { save_plan(project.path(), p); }), ("Invalid plan id: " + id).c_str());
  }
  Plan p;
  p.id = "ok";
  // The valid diagram comes first, so a check made while writing would leave files behind. The
  // missing .corvanta folder below proves that all names are checked before the first write.
  p.diagrams = {{"fine", "flowchart", "graph", std::nullopt}, {"../evil", "flowchart", "graph", std::nullopt}};
  EXPECT_EQ(error_of([&] { save_plan(project.path(), p); }), "Invalid diagram name: ../evil");
  EXPECT_FALSE(fs::exists(project / ".corvanta"));
}

TEST(PlanStore, AtomicWriteTexts) {
  testkit::TempDir dir;
  write_file_atomically(dir / "new" / "deep" / "f.json", "{}");
  EXPECT_EQ(read_file(dir / "new" / "deep" / "f.json"), "{}");
  EXPECT_EQ(error_of([&] { write_file_atomically("/", "x"); }), "Cannot write to a path without a parent directory");
  EXPECT_EQ(error_of([&] { write_file_atomically("", "x"); }), "Cannot write to a path without a parent directory");
  // A plain file where a folder is needed, so the parent "sub" cannot be created.
  write_file(dir / "blocker", "a file");
  EXPECT_EQ(error_of([&] { write_file_atomically(dir / "blocker" / "sub" / "f", "x"); }),
            "Failed to create parent directory: " + (dir / "blocker" / "sub").string());
  // A file cannot be renamed over a folder, so this write gets through the earlier steps and fails
  // at the last one.
  fs::create_directories(dir / "a-folder");
  EXPECT_EQ(error_of([&] { write_file_atomically(dir / "a-folder", "x"); }),
            "Failed to persist temporary file to " + (dir / "a-folder").string());
  // Root is not held back by permission bits, so the write would succeed there and the check would
  // fail.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "locked");
    // The folder can be entered but not written to: the parent exists, and creating the temporary
    // file is the first step to fail.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(error_of([&] { write_file_atomically(dir / "locked" / "f", "x"); }),
              "Failed to create temporary file in " + (dir / "locked").string());
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

// The child side of the test below: writes two large versions in turn until killed.
TEST(PlanAtomicWriteChild, WritesUntilKilled) {
  // The parent test sets this variable. In an ordinary run it is absent, and the endless loop
  // below must not start.
  const char* target = std::getenv("CORVANTA_PLAN_WRITER_TARGET");
  if (target == nullptr) GTEST_SKIP() << "run by AtomicWriteSurvivesAKilledWriter";
  // Must equal the two texts of the parent test. They differ in both length and letter, so a file
  // that is cut short or mixed matches neither.
  const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
  for (long i = 0;; ++i) {
    write_file_atomically(target, i % 2 == 0 ? a : b);
    // Printed after the first complete write, so the parent knows that the loop is running;
    // std::endl flushes, without which the line could stay in the buffer.
    if (i == 0) std::cout << "writing" << std::endl;
  }
}

TEST(PlanStore, AtomicWriteSurvivesAKilledWriter) {
  testkit::TempDir dir;
  const fs::path target = dir / "plan.json";
  const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
  // Puts a complete version in place before the first writer starts, so there is no moment at
  // which a missing file would be acceptable.
  write_file_atomically(target, a);
  std::mt19937 random{std::random_device{}()};
  // With up to 40 ms of delay the kill can land in different steps of a write: filling the
  // temporary file, replacing the target, or between two writes.
  std::uniform_int_distribution<int> delay_ms(0, 40);
  for (int round = 0; round < 12; ++round) {
    // Starts this same test binary again. The link is resolved here, in the parent, and the filter
    // picks the writer alone, so the child does not run this test in turn.
    testkit::Program writer(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=PlanAtomicWriteChild.*"},
                            {{"CORVANTA_PLAN_WRITER_TARGET", target.string()}});
    // Waiting for the line keeps the start-up of the program out of the random delay; otherwise
    // the kill could come before any write.
    ASSERT_TRUE(writer.wait_for_line("writing", std::chrono::seconds(60))) << writer.output();
    // a random moment within the next writes
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    writer.kill();
    const std::string now = read_file(target);
    // Either version is right, since the kill may fall before or after the replacement. On failure
    // the size is printed instead of megabytes of text.
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace corvanta::plans
