// The skill store on real files in a temporary project.

#include "corvanta/agent/skills/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvanta/testkit/temp.h"

namespace corvanta::agent::skills::store {
namespace {

namespace fs = std::filesystem;

// Counters and version keep the defaults of Skill, which the rendered text below shows as 0, 0 and
// 1. Both times are equal, so a test can tell whether an improvement left created_at alone.
Skill skill(std::string name, std::string body = "Do the thing.") {
  Skill s;
  s.name = std::move(name);
  s.description = "A skill";
  s.created_at = s.updated_at = "1767225600";
  s.body = std::move(body);
  return s;
}

// Turns the outcome into text: the exception's message, or "no error" when f returns. One
// EXPECT_EQ can then check a refusal or a success, and a wrong refusal shows its own message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::size_t file_count(const fs::path& dir) {
  std::error_code ec;
  // A directory_iterator on a missing folder throws. Refused creates may leave no folder at all,
  // and that has to count as 0.
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SkillStore, RoundTripsAFileAndRendersEmptyLists) {
  Skill s = skill("deploy");
  const std::string text = render_skill_file(s);
  // An empty list is its key followed by a blank line, and the body starts after one blank line
  // with no newline added at its end. Files on disk depend on this layout, so a change here
  // changes them too.
  EXPECT_EQ(text,
            "---\nname: deploy\ndescription: \"A skill\"\ntrigger_patterns:\n\ntools_used:\n\n"
            "created_at: \"1767225600\"\nupdated_at: \"1767225600\"\nsuccess_count: 0\nfail_count: 0\nversion: 1\n"
            "---\n\nDo the thing.");
  EXPECT_EQ(parse_skill_file(text), s);
  s.trigger_patterns = {"ship it", "deploy"};
  s.tools_used = {"shell", "git"};
  s.success_count = 4;
  s.fail_count = 1;
  s.version = 7;
  EXPECT_EQ(parse_skill_file(render_skill_file(s)), s);

  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  EXPECT_EQ(dir, project / ".corvanta" / "skills");
  // A project without a skills folder gives empty results, not an error, for both loading and
  // searching.
  EXPECT_TRUE(load_skills(project.path()).empty());
  EXPECT_TRUE(search_skills(project.path(), "x").empty());
  EXPECT_EQ(create_skill(project.path(), s), dir / "deploy.md");
  auto loaded = load_skills(project.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], s);
}

// The text is cut at the first two "---": what stands before the first is dropped, and a later
// "---" stays in the body, which loses its trailing newline. A blank line ends a list, so "two"
// after it is not a trigger pattern.
TEST(SkillStore, DamagedFilesReadByTheLineRules) {
  // A case sets either check or error, and the loop picks the branch by whether error is null.
  struct Case {
    const char* text;
    std::function<void(const Skill&)> check;
    const char* error;
  } cases[] = {
      {"name: x\n", nullptr, "Invalid skill file: missing YAML frontmatter"},
      {"---\nname: x\n", nullptr, "Invalid skill file: missing YAML frontmatter"},
      {"---\ndescription: d\n---\nbody", nullptr, "Skill missing 'name' field"},
      {"ignored ---\nname: a\n---\nbody\n---\nmore\n", [](const Skill& s) { EXPECT_EQ(s.body, "body\n---\nmore"); },
       nullptr},
      {"---\nname: a\ntrigger_patterns:\n  - \"one\"\n\n  - two\n---\n",
       [](const Skill& s) { EXPECT_EQ(s.trigger_patterns, std::vector<std::string>{"one"}); }, nullptr},
      {"---\n- early\nname: a\n- after name\ntools_used:\r\n  - sh\r\n---\n",
       [](const Skill& s) {
         // A "- " line counts only under an open list key. "early" precedes every key and "after
         // name" follows a plain one, so neither lands in a list.
         EXPECT_TRUE(s.trigger_patterns.empty());
         // With CRLF line ends the carriage return is removed, or the entry would be "sh\r".
         EXPECT_EQ(s.tools_used, std::vector<std::string>{"sh"});
       },
       nullptr},
      {"---\nname: a\nversion: two\nsuccess_count: -3\nfail_count: +5\n---\n",
       [](const Skill& s) {
         // A number that cannot be read gives the field's default instead of failing the file:
         // "two" becomes version 1 and "-3" becomes 0, while "+5" is read as 5. In the next case
         // 4294967296, one more than 32 bits can hold, also becomes 0.
         EXPECT_EQ(s.version, 1u);
         EXPECT_EQ(s.success_count, 0u);
         EXPECT_EQ(s.fail_count, 5u);
       },
       nullptr},
      {"---\nname: a\nsuccess_count: 4294967296\n---\n", [](const Skill& s) { EXPECT_EQ(s.success_count, 0u); }, nullptr},
      {"---\nname: a\ndescription: \"\"quoted\"\"\nName: B\nname: c\n---\n",
       [](const Skill& s) {
         // All the quotes around the value are stripped, not just one pair.
         EXPECT_EQ(s.description, "quoted");
         // Keys are case-sensitive, so "Name: B" is ignored, and of two "name" lines the last one
         // wins.
         EXPECT_EQ(s.name, "c");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    if (c.error != nullptr) {
      EXPECT_EQ(error_of([&] { parse_skill_file(c.text); }), c.error) << c.text;
    } else {
      c.check(parse_skill_file(c.text));
    }
  }

  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  testkit::write_file(dir / "good.md", render_skill_file(skill("good")));
  // The extension has to be exactly ".md". The file called just ".md" is left out as well, since
  // std::filesystem sees a leading dot as part of the stem and finds no extension there.
  testkit::write_file(dir / "upper.MD", render_skill_file(skill("upper")));
  testkit::write_file(dir / "other.txt", render_skill_file(skill("other")));
  testkit::write_file(dir / ".md", render_skill_file(skill("dot")));
  testkit::write_file(dir / "broken.md", "no separators");
  // A lone 0xe9 is not valid UTF-8. Such a file, like the one without separators, is skipped and
  // does not stop the others from loading.
  testkit::write_file(dir / "latin1.md", "---\nname: \xe9\n---\n");
  testkit::write_file(dir / "renamed.md", render_skill_file(skill("inner-name")));
  auto loaded = load_skills(project.path());
  std::vector<std::string> names;
  for (const auto& s : loaded) names.push_back(s.name);
  // Directory iteration has no fixed order. The name in the front matter is what load_skills
  // reports, hence "inner-name" for renamed.md.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good", "inner-name"}));
}

TEST(SkillStore, NamesAndFieldsThatWouldEscapeAreRefusedBeforeWriting) {
  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  const std::string traversal = "Invalid skill name: path traversal detected";
  // The explicit length keeps the NUL inside "a\0b"; without it the string would end after "a".
  // "x..y" is refused too, because ".." is not accepted even in the middle of a name.
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../up"),
                           std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("x..y")}) {
    EXPECT_EQ(error_of([&] { create_skill(project.path(), skill(name)); }), traversal) << name;
    // The name is checked before the file is looked up, otherwise these calls would answer "not
    // found".
    EXPECT_EQ(error_of([&] { improve_skill(project.path(), name, "", true); }), traversal) << name;
  }
  // Each entry spoils one field of an otherwise valid skill, and name is the field the error must
  // report. A line break would start a new front matter line, so "x\nsuccess_count: 999" would be
  // read back as a counter, and "---" would end the front matter early.
  struct Field {
    const char* name;
    std::function<void(Skill&)> spoil;
  } fields[] = {
      {"name", [](Skill& s) { s.name = "a---b"; }},
      {"description", [](Skill& s) { s.description = "x\nsuccess_count: 999"; }},
      {"description", [](Skill& s) { s.description = "x\rversion: 9"; }},
      {"description", [](Skill& s) { s.description = "ends ---"; }},
      {"trigger_patterns",
       [](Skill& s) {
         // The first entry is fine and the second is not, so the check has to go through the whole
         // list.
         s.trigger_patterns = {"ok", "bad\nversion: 50"};
       }},
      {"tools_used", [](Skill& s) { s.tools_used = {"---"}; }},
  };
  for (const auto& f : fields) {
    Skill s = skill("fine");
    f.spoil(s);
    EXPECT_EQ(error_of([&] { create_skill(project.path(), s); }),
              fmt::format("Invalid skill field {}: line breaks and '---' are not allowed", f.name));
  }
  EXPECT_EQ(file_count(dir), 0u);
  // From .corvanta/skills the name "../up" would resolve to this path, outside the folder counted
  // above.
  EXPECT_FALSE(fs::exists(project / ".corvanta" / "up.md"));
}

TEST(SkillStore, BodiesWithCredentialsAreRefusedInAnyCase) {
  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  const std::string refused = "Skill body contains what appears to be a hardcoded secret. Remove it first.";
  int n = 0;
  for (std::string prefix : {"sk-", "pk-", "AKIA", "ghp_", "GHO_", "glpat-", "xoxb-", "XoXp-"}) {
    // A fresh name for each prefix keeps "already exists" from standing in for the expected error.
    const std::string name = "s" + std::to_string(n++);
    // Ten letters or digits after the prefix are enough for a refusal, and the prefix matches in
    // any case.
    EXPECT_EQ(error_of([&] { create_skill(project.path(), skill(name, "key " + prefix + "abcDEF1234 here")); }), refused)
        << prefix;
    // Only eight of the ten characters after the prefix are ASCII. The refusal shows that letters
    // and digits of other scripts count towards the run.
    EXPECT_EQ(error_of([&] { create_skill(project.path(), skill(name, "key " + prefix + "ÄbcDEF123٣")); }), refused)
        << prefix;
    // nine letters and a blank
    EXPECT_EQ(error_of([&] { create_skill(project.path(), skill(name + "-nine", "key " + prefix + "abcDEF123 here")); }),
              "no error")
        << prefix;
  }
  // a harmless occurrence does not hide a later one
  EXPECT_EQ(error_of([&] { create_skill(project.path(), skill("later", "ask-me then sk-0123456789")); }), refused);
  // One "-nine" file for each of the eight prefixes; none of the refused skills left a file.
  EXPECT_EQ(file_count(dir), 8u);
}

TEST(SkillStore, ASecondCreateChangesNothing) {
  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  create_skill(project.path(), skill("deploy", "first"));
  // The improvement makes the file differ from a newly created one, so the comparison below also
  // covers the counters and the appended text.
  improve_skill(project.path(), "deploy", "learned", true);
  const std::string before = testkit::read_file(dir / "deploy.md");
  EXPECT_EQ(error_of([&] { create_skill(project.path(), skill("deploy", "second")); }), "Skill 'deploy' already exists");
  EXPECT_EQ(testkit::read_file(dir / "deploy.md"), before);
}

TEST(SkillStore, ImprovementsCountAndAppend) {
  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  EXPECT_EQ(error_of([&] { improve_skill(project.path(), "ghost", "x", true); }), "Skill 'ghost' not found");
  // found by file name; the front matter keeps its own name
  testkit::write_file(dir / "file-name.md", render_skill_file(skill("inner")));
  // Empty text adds no section to the body, yet the version still goes from 1 to 2 and the failure
  // is counted.
  improve_skill(project.path(), "file-name", "", false);
  Skill s = load_skills(project.path()).at(0);
  EXPECT_EQ(s.name, "inner");
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.fail_count, 1u);
  EXPECT_EQ(s.body, "Do the thing.");
  improve_skill(project.path(), "file-name", "Use --force", true);
  s = load_skills(project.path()).at(0);
  // The heading carries the version after the increment: 2 becomes 3, hence v3.
  EXPECT_EQ(s.body, "Do the thing.\n\n## Update (v3)\nUse --force");
  EXPECT_EQ(s.success_count, 1u);
  EXPECT_EQ(s.created_at, "1767225600");
}

TEST(SkillStore, ConcurrentImprovementsAllCount) {
  testkit::TempDir project;
  // The file starts at version 1 with both counters at 0. Each improvement reads and rewrites the
  // whole file, so two that overlapped without exclusion would lose a count.
  create_skill(project.path(), skill("busy"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads 0 and 2 report success, 1 and 3 failure, ten times each.
      for (int i = 0; i < 10; ++i) improve_skill(project.path(), "busy", "", t % 2 == 0);
    });
  // Destroying a jthread joins it, so all writes are done before the file is read back.
  threads.clear();
  Skill s = load_skills(project.path()).at(0);
  EXPECT_EQ(s.success_count, 20u);
  EXPECT_EQ(s.fail_count, 20u);
  // The starting version 1 plus 4 x 10 improvements.
  EXPECT_EQ(s.version, 41u);
}

TEST(SkillStore, SearchScoresRanksAndCuts) {
  testkit::TempDir project;
  const fs::path dir = skills_dir(project.path());
  // Writes the rendered file straight into the folder under the skill's own name, without going
  // through create_skill.
  auto put = [&](Skill s) { testkit::write_file(dir / (s.name + ".md"), render_skill_file(s)); };
  Skill body_only = skill("alpha", "mentions kubectl once");
  put(body_only);  // 0.1: dropped
  Skill lifted = skill("beta", "kubectl too");
  // The success lifts 0.1 to 0.13, which is enough to be kept, so the cut lies between these two
  // scores.
  lifted.success_count = 1;  // 0.1 x 1.3
  put(lifted);
  Skill by_name = skill("kubectl-rollout");
  put(by_name);  // 0.4
  Skill by_trigger = skill("gamma");
  by_trigger.trigger_patterns = {"", "never"};  // the empty pattern is in every query
  put(by_trigger);                              // 0.4
  Skill by_inner = skill("delta");
  // Triggers match the other way round from names: the pattern has to occur in the query. That
  // gives 0.4, and the description containing the query adds 0.3.
  by_inner.trigger_patterns = {"kube"};  // inside the query
  by_inner.description = "KUBECTL helper";
  put(by_inner);  // 0.7
  auto names = [](const std::vector<Skill>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
  };
  auto hits = search_skills(project.path(), "KubeCtl");
  ASSERT_EQ(hits.size(), 4u);
  // Only the two ends are checked by position, as the two skills in the middle tie at 0.4.
  EXPECT_EQ(hits[0].name, "delta");
  EXPECT_EQ(hits.back().name, "beta");
  auto listed = names(hits);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "alpha"), 0);

  // an empty query: everything scores at least 0.8; five come back
  put(skill("epsilon"));
  // Six skills are stored now, so five is the cap on results. An empty query is contained in name,
  // description and body alike: 0.4 + 0.3 + 0.1 = 0.8.
  EXPECT_EQ(search_skills(project.path(), "").size(), 5u);
}

// A repository can ship .corvanta or .corvanta/skills as a link to a folder
// elsewhere: no skill is read from it, and nothing is written into it.
TEST(SkillStore, AStoreFolderThatIsALinkIsNeitherReadNorWritten) {
  for (const std::string linked : {".corvanta", ".corvanta/skills"}) {
    testkit::TempDir top;
    const fs::path project = top / "project";
    const fs::path outside = top / "outside";
    // Making the whole path and removing its last part leaves the real parents in place and the
    // spot free for the link. For ".corvanta/skills" the .corvanta above it stays a real folder.
    fs::create_directories(project / linked);
    fs::remove(project / linked);
    // the planted skill lies where the link's skills folder would be
    const fs::path planted = linked == ".corvanta" ? outside / "skills" / "planted.md" : outside / "planted.md";
    const std::string text = render_skill_file(skill("planted"));
    testkit::write_file(planted, text);
    fs::create_directory_symlink(outside, project / linked);

    // Reading treats a linked folder like a missing one and stays silent, whereas the writing
    // calls below throw.
    EXPECT_TRUE(load_skills(project).empty()) << linked;
    EXPECT_TRUE(search_skills(project, "planted").empty()) << linked;
    // The message names the part of the path that is the link, so in the first case it is
    // .corvanta and not the skills folder under it.
    const std::string refused = "\"" + (project / linked).string() + "\" is a link: refused";
    EXPECT_EQ(error_of([&] { create_skill(project, skill("new")); }), refused) << linked;
    EXPECT_EQ(error_of([&] { improve_skill(project, "planted", "more", true); }), refused) << linked;
    EXPECT_EQ(testkit::read_file(planted), text) << linked;
    // The planted file is still alone in its folder, so no new skill and no leftover from a
    // refused write went through the link.
    EXPECT_EQ(file_count(planted.parent_path()), 1u) << linked;
  }
}

}  // namespace
}  // namespace corvanta::agent::skills::store
