// The plan requests over the real daemon: projects registered in the
// temporary HOME's registry file, plans written and read as files in the
// projects' folders, and the search index that follows them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>

#include "corvanta/json/write.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/search.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"
#include "handlers/plans/plans.h"

namespace corvanta::daemon::handlers::testing {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using namespace std::chrono_literals;

// Gives the text as a JSON string, quotes and escapes included, so that any name, path or content
// can be spliced into a hand-written request.
std::string q(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The day is in UTC, as the system clock floored to days gives it. Ids of later versions begin
// with it, in the form 2026-01-01-my-plan-v2.
std::string today() {
  return date::format("%Y-%m-%d", std::chrono::floor<date::days>(std::chrono::system_clock::now()));
}

// A registry file holding two projects: "recent" opened after "older".
std::string registry_of(const fs::path& recent, const fs::path& older) {
  // The id serves as key, id and name alike, so tests can name a project by one word.
  auto entry = [](const std::string& id, const fs::path& path, const std::string& opened) {
    return q(id) + R"(:{"id":)" + q(id) + R"(,"name":)" + q(id) + R"(,"path":)" + q(path.string()) +
           R"(,"created_at":"2026-01-01T00:00:00Z","last_opened":)" + q(opened) + "}";
  };
  // "older" is written first on purpose of the ordering checks: a listing that begins with
  // "recent" must have used last_opened and not the place in the file.
  return R"({"version":"1.0.0","projects":{)" + entry("older", older, "2026-01-01T00:00:00Z") + "," +
         entry("recent", recent, "2026-02-01T00:00:00Z") + "}}";
}

// Gives each test a daemon of its own with two registered, empty project folders. The helpers send
// one request each and turn the answer into a plain value; a test that cares about the exact
// refusal uses call and answer directly.
class PlansDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    testkit::Daemon::Options o;
    // Points the daemon's config folder at a temporary one, so that nothing from the account
    // running the tests gets in.
    o.env["XDG_CONFIG_HOME"] = config_.path().string();
    // The registry names the folders of recent_ and older_, which exist by now because members are
    // constructed before SetUp runs.
    use(testkit::Daemon::with_home_files(
        {{".corvanta/project_registry.json", registry_of(recent_.path(), older_.path())}}, o));
  }

  // Returns the new plan's id or, when refused, the answer's text such as "404 Project nobody not
  // found", so one comparison serves both outcomes.
  std::string create(const std::string& project, const std::string& name, const std::string& type = "feature",
                     const std::string& content = "text") {
    const auto r = call("CreatePlan", R"({"project_id":)" + q(project) + R"(,"name":)" + q(name) + R"(,"plan_type":)" +
                                          q(type) + R"(,"content":)" + q(content) + "}");
    const auto* made = protocol::record_of<ResponseKind::PlanCreated>(r);
    if (made == nullptr) return answer(r);
    return made->plan_id;
  }
  // Any answer other than a plan gives nullopt, a 404 and a 500 alike.
  std::optional<protocol::PlanInfo> get(const std::string& id) {
    const auto r = call("GetPlan", R"({"plan_id":)" + q(id) + "}");
    const auto* plan = protocol::record_of<ResponseKind::Plan>(r);
    if (plan == nullptr) return std::nullopt;
    return plan->plan;
  }
  std::vector<protocol::PlanInfo> list(const std::string& data = "{}") {
    const auto r = call("ListPlans", data);
    const auto* plans = protocol::record_of<ResponseKind::PlanList>(r);
    // Throws instead of returning an empty list, so that a refused listing cannot pass for a
    // project without plans.
    if (plans == nullptr) throw std::runtime_error("ListPlans answered " + answer(r));
    return plans->plans;
  }
  // The project is given here by its folder's path, not by its registry id. An answer that holds
  // no results gives an empty list, the same as no hits.
  std::vector<std::string> search(const std::string& word, const std::string& project) {
    const auto r =
        call("HybridSearch", R"({"query":)" + q(word) + R"(,"categories":["plan"],"project_id":)" + q(project) + "}");
    std::vector<std::string> ids;
    if (const auto* found = protocol::record_of<ResponseKind::HybridSearchResults>(r))
      for (const auto& hit : found->results) ids.push_back(hit.id);
    return ids;
  }
  // Asks until the search gives `want`: the index commits in the background.
  bool search_gives(const std::string& word, const std::string& project, const std::vector<std::string>& want) {
    // Asks every 50 ms until the deadline and once more after it. The whole list must match, so an
    // extra hit means waiting on. An empty `want` is met at once if the word was never indexed, so
    // wait for the word to be found before waiting for it to go.
    const auto until = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (search(word, project) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return search(word, project) == want;
  }
  // Every entry below a folder, relative to it.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order; sorting makes two trees comparable and puts a folder
    // ahead of its contents.
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir config_{"corvanta-config"};
  testkit::TempDir recent_{"corvanta-recent"};
  testkit::TempDir older_{"corvanta-older"};
};

TEST(PlanNames, SlugsTypesAndStatuses) {
  // Letters are lower-cased, those outside ASCII too, and each run of other characters becomes one
  // hyphen, with none at either end. Space, emoji, space is one such run, hence "rocket-launch". A
  // name without letters or digits gives an empty slug.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Add OAuth2 login -- v1!", "add-oauth2-login-v1"},
      {"Éclair Über", "éclair-über"},
      {"rocket \xF0\x9F\x9A\x80 launch", "rocket-launch"},
      {"  my   plan!!", "my-plan"},
      {"日本語 計画", "日本語-計画"},
      {"?!-- ...", ""},
      {"", ""},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(plans::plan_slug(name), slug) << name;

  using corvanta::plans::PlanStatus;
  using corvanta::plans::PlanType;
  // Case does not matter, and a type that is not known becomes Feature instead of an error.
  EXPECT_EQ(plans::parse_plan_type("BUILD"), PlanType::Build);
  EXPECT_EQ(plans::parse_plan_type("Refactor"), PlanType::Refactor);
  EXPECT_EQ(plans::parse_plan_type("bugfix"), PlanType::Bugfix);
  for (const char* other : {"feature", "Feature", "epic", ""})
    EXPECT_EQ(plans::parse_plan_type(other), PlanType::Feature);
  // "Done" and "ready" are short names for Completed and ReadyForTasks. Unlike a type, an unknown
  // status has no fallback and gives nullopt, which lets an update keep the status it had.
  const std::vector<std::pair<std::string, std::optional<PlanStatus>>> statuses = {
      {"Done", PlanStatus::Completed},
      {"ready", PlanStatus::ReadyForTasks},
      {"ACTIVE", PlanStatus::InProgress},
      {"archived", PlanStatus::Archived},
      {"tasks_generated", PlanStatus::TasksGenerated},
      {"finished", std::nullopt},
  };
  for (const auto& [text, status] : statuses) EXPECT_EQ(plans::parse_plan_status(text), status) << text;
}

TEST_F(PlansDaemon, CreatingAgainNeverReplacesAPlanAndUpdatesAndDeletesFollow) {
  // The three names differ as text but share the slug "my-plan". The first gets the bare slug, the
  // later ones the day and a version number.
  EXPECT_EQ(create("recent", "My Plan", "feature", "first"), "my-plan");
  EXPECT_EQ(create("recent", "my   plan!!", "feature", "second"), today() + "-my-plan-v2");
  // a third plan of the name on the same day gets an id of its own
  EXPECT_EQ(create("recent", "MY PLAN", "feature", "third"), today() + "-my-plan-v3");
  ASSERT_TRUE(get("my-plan"));
  EXPECT_EQ(get("my-plan")->content, "first");
  EXPECT_EQ(get(today() + "-my-plan-v2")->content, "second");
  EXPECT_EQ(get(today() + "-my-plan-v3")->content, "third");
  // The version is that of the id's suffix: the third plan of the name is version 3.
  EXPECT_EQ(get(today() + "-my-plan-v3")->version, 3u);

  // Two later plans of the same name have left this one as it was made, still a draft at version
  // 1.
  const auto first = *get("my-plan");
  EXPECT_EQ(first.project_id, "recent");
  EXPECT_EQ(first.plan_type, "feature");
  EXPECT_EQ(first.status, "draft");
  EXPECT_EQ(first.version, 1u);

  // The order matters: "finished" is no status, so the request is still answered Ok and the plan
  // keeps ready_for_tasks from the step before.
  const std::vector<std::pair<std::string, std::string>> updates = {
      {"Done", "completed"}, {"ready", "ready_for_tasks"}, {"finished", "ready_for_tasks"}};
  for (const auto& [status, want] : updates) {
    EXPECT_EQ(answer(call("UpdatePlan", R"({"plan_id":"my-plan","status":)" + q(status) + "}")),
              "Ok Plan my-plan updated");
    EXPECT_EQ(get("my-plan")->status, want) << status;
  }
  // A rename changes the name alone. The id stays my-plan, and so does the version, which tells
  // plans of one name apart and does not count edits.
  EXPECT_EQ(answer(call("UpdatePlan", R"({"plan_id":"my-plan","name":"Renamed"})")), "Ok Plan my-plan updated");
  EXPECT_EQ(get("my-plan")->name, "Renamed");
  EXPECT_EQ(get("my-plan")->version, 1u);

  EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"my-plan"})")), "Ok Plan my-plan deleted");
  EXPECT_FALSE(get("my-plan"));
  EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"my-plan"})")), "404 Plan my-plan not found");
  // Deleting moves the plan to the project's trash. The first entry of the sorted tree is the
  // plan's folder itself, as its contents have longer paths with the same start.
  const auto trash = tree(recent_.path() / ".corvanta/trash/plans");
  ASSERT_FALSE(trash.empty());
  EXPECT_EQ(trash.front().rfind("my-plan_", 0), 0u) << trash.front();
  // The time of deletion is not known here, so only the length is compared: 7 characters of id and
  // 16 for "_20260101_120000" make 23.
  EXPECT_EQ(trash.front().size(), std::string("my-plan_20260101_120000").size());
  // the other two stay
  EXPECT_TRUE(get(today() + "-my-plan-v2"));
}

TEST_F(PlansDaemon, AProjectWhosePlansCannotBeReadIsToldSoNotListedEmpty) {
  const std::string id = create("recent", "Login");
  ASSERT_EQ(list(R"({"project_id":"recent"})").size(), 1u) << id;
  // a category folder that is a file cannot be listed
  const fs::path bugfixes = recent_.path() / ".corvanta/plans/Bugfixes";
  // fs::remove takes away a folder only when it is empty, so this would throw if a plan had landed
  // here.
  fs::remove(bugfixes);  // made empty with the first plan
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon is asked.
  std::ofstream(bugfixes) << "not a folder";
  const std::string got = answer(call("ListPlans", R"({"project_id":"recent"})"));
  // Only the start is compared, as the rest gives the cause.
  EXPECT_TRUE(got.starts_with("500 Failed to list plans: ")) << got;
}

TEST_F(PlansDaemon, NamesTypesAndProjectsAreCheckedBeforeAnyFileIsWritten) {
  const std::vector<std::pair<std::string, std::string>> names = {{"Éclair Über", "éclair-über"},
                                                                  {"ship \xF0\x9F\x9A\x80 it", "ship-it"}};
  for (const auto& [name, id] : names) EXPECT_EQ(create("recent", name), id);
  // The slug of this name is empty and there would be nothing to name the folder by.
  EXPECT_EQ(create("recent", "?!..."), "400 Plan name must contain a letter or digit");
  EXPECT_EQ(create("nobody", "Plan"), "404 Project nobody not found");
  // No request has named "older" so far, so a .corvanta folder here would mean that a create went
  // into the wrong project.
  EXPECT_FALSE(fs::exists(older_.path() / ".corvanta"));

  // An unknown or empty type is stored as "feature". Each name is different, with "none" standing
  // in for the empty type, so no create turns into a second version of another.
  for (const char* type : {"Feature", "epic", ""}) {
    const std::string id = create("older", std::string("typed ") + (*type ? type : "none"), type);
    EXPECT_EQ(get(id)->plan_type, "feature") << type;
  }
  EXPECT_EQ(create("older", "Builder", "BUILD"), "builder");
  // The type chooses the category folder, and the id is the plan's folder inside it.
  EXPECT_TRUE(fs::is_directory(older_.path() / ".corvanta/plans/Builds/builder"));
  EXPECT_EQ(get("builder")->plan_type, "build");
}

TEST_F(PlansDaemon, IdsThatAreNoPlainNameTouchNothing) {
  // what "../x", "a/b" and "" would reach below a category folder
  const fs::path plans = recent_.path() / ".corvanta/plans";
  // With this folder in place, joining "../x" to a category folder would lead to a real plan.json,
  // so a 404 shows that the id was refused and not merely that nothing was there.
  fs::create_directories(plans / "x");
  fs::create_directories(plans / "Features/a/b");
  testkit::write_file(plans / "x/plan.json", "{}");
  // The tree holds paths, not contents. Content written through one of these ids would still show,
  // because it would add a file these folders do not have.
  const auto before = tree(recent_.path());
  for (const char* id : {"../x", "a/b", ""}) {
    // The id is repeated as it was sent; for the empty one that leaves two spaces in the text.
    const std::string want = std::string("404 Plan ") + id + " not found";
    EXPECT_EQ(answer(call("GetPlan", R"({"plan_id":)" + q(id) + "}")), want);
    EXPECT_EQ(answer(call("UpdatePlan", R"({"plan_id":)" + q(id) + R"(,"content":"overwritten"})")), want);
    EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":)" + q(id) + "}")), want);
  }
  EXPECT_EQ(tree(recent_.path()), before);
}

// A cloned repository can ship a folder of .corvanta as a link to a place
// elsewhere: no plan is read from there, and no create or delete writes there.
TEST_F(PlansDaemon, FoldersThatAreLinksAreNeitherReadNorWritten) {
  for (const char* link : {".corvanta/plans/Features", ".corvanta/trash"}) {
    SCOPED_TRACE(link);
    // Each pass starts without .corvanta, so the link of the pass before is gone and the id "kept"
    // is free again.
    fs::remove_all(recent_.path() / ".corvanta");
    testkit::TempDir outside;
    // The outside folder has the same layout as a project, so whichever folder the link replaces,
    // it leads to a real one with something in it to read or damage.
    testkit::write_file(outside / ".corvanta/plans/Features/outside-plan/overview.md", "outside text");
    testkit::write_file(outside / ".corvanta/trash/plans/old/plan.json", "{}");
    // a plan of the project's own, in a category beside the link
    ASSERT_EQ(create("recent", "Kept", "bugfix"), "kept");
    // Creating the plan came first, because the link needs its parent folders. The real folder has
    // to go now, as the link takes its name.
    fs::remove_all(recent_.path() / link);
    testkit::plant_link(recent_.path() / link, outside / link);
    // Taken once the link is in place and before the requests that could reach through it.
    const auto before = testkit::tree_snapshot(outside.path());

    EXPECT_FALSE(get("outside-plan"));
    for (const auto& p : list()) EXPECT_NE(p.content, "outside text") << p.id;
    EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"outside-plan"})")), "404 Plan outside-plan not found");
    // A delete needs the trash. When that is a link the plan is answered as not found; when only
    // Features is a link, a plan in the bugfix category can still be deleted.
    const bool trash = std::string(link) == ".corvanta/trash";
    EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"kept"})")),
              trash ? "404 Plan kept not found" : "Ok Plan kept deleted");
    if (!trash) {
      // A plan of type feature belongs in Features, which is the link in this pass, so creating it
      // has to fail. With the trash linked, Features is an ordinary folder and there is nothing to
      // refuse.
      EXPECT_EQ(create("recent", "Outside Plan").rfind("500 Failed to create plan: ", 0), 0u);
    }
    EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
  }
}

TEST_F(PlansDaemon, ListingsFollowTheProjectOrderAndLooseNotesAreListedOnly) {
  create("older", "Shared", "feature", "older text");
  create("recent", "Shared", "feature", "recent text");
  create("older", "Only Older");
  // A Markdown file directly in the plans folder, outside any category. With it "recent" lists two
  // entries, as "older" does with its two plans.
  testkit::write_file(recent_.path() / ".corvanta/plans/Loose Notes.md", "# notes");

  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& p : list()) all.emplace_back(p.project_id, p.id);
  // Stops here on a wrong count, as the four entries are read by index below.
  ASSERT_EQ(all.size(), 4u);
  // the most recently opened project first, each in its own order
  EXPECT_EQ(all[0].first, "recent");
  EXPECT_EQ(all[1].first, "recent");
  EXPECT_EQ(all[2].first, "older");
  EXPECT_EQ(all[3].first, "older");
  // A listing for an unknown project covers all projects, unlike a create, which answers 404.
  EXPECT_EQ(list(R"({"project_id":"nobody"})").size(), 4u);
  std::vector<std::string> older_ids;
  for (const auto& p : list(R"({"project_id":"older"})")) older_ids.push_back(p.id);
  // "shared" was created first and still comes second.
  EXPECT_EQ(older_ids, (std::vector<std::string>{"only-older", "shared"}));

  // The note is listed but is no plan to the other requests, so neither reading nor deleting it by
  // id works.
  EXPECT_FALSE(get("loose-notes"));
  EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"loose-notes"})")), "404 Plan loose-notes not found");
  // the same id in two projects: the most recently opened one answers
  EXPECT_EQ(get("shared")->content, "recent text");
  EXPECT_EQ(get("shared")->project_id, "recent");
}

TEST_F(PlansDaemon, SearchFindsAPlanInItsProjectUntilItIsDeleted) {
  // The search wants the project's path where CreatePlan takes its id.
  const std::string project = recent_.path().string();
  const std::string id = create("recent", "Search Me", "feature", "a quokka appears");
  ASSERT_EQ(id, "search-me");
  // A hit's id is the plan's id after "plan:", since the search covers other categories as well.
  EXPECT_TRUE(search_gives("quokka", project, {"plan:search-me"}));
  EXPECT_EQ(answer(call("UpdatePlan", R"({"plan_id":"search-me","content":"a wombat now"})")),
            "Ok Plan search-me updated");
  EXPECT_TRUE(search_gives("wombat", project, {"plan:search-me"}));
  EXPECT_EQ(answer(call("DeletePlan", R"({"plan_id":"search-me"})")), "Ok Plan search-me deleted");
  // The word was found just above, so an empty result now means that the deletion has reached the
  // index.
  EXPECT_TRUE(search_gives("wombat", project, {}));
}

// plan.json is the user's: a damaged one is a damaged plan, said by every
// request that reads it and never replaced, and a key added by hand stays.
TEST_F(PlansDaemon, ADamagedPlanIsSaidAsDamagedAndAKeyAddedByHandStays) {
  const std::string id = create("recent", "pl");
  ASSERT_EQ(id, "pl");
  const fs::path meta = recent_.path() / ".corvanta/plans/Features/pl/plan.json";
  ASSERT_TRUE(fs::exists(meta));

  std::string text = testkit::read_file(meta);
  // The key is inserted before the last character, which keeps the JSON valid only if that is the
  // closing brace with no newline after it.
  ASSERT_EQ(text.back(), '}');
  text.insert(text.size() - 1, R"(, "hand_note": "mine")");
  testkit::write_file(meta, text);
  EXPECT_EQ(answer(call("UpdatePlan", R"({"plan_id":"pl","name":"renamed"})")), "Ok Plan pl updated");
  // The search text includes the space after the colon, so the daemon's rewrite must keep the key
  // in just this form.
  EXPECT_NE(testkit::read_file(meta).find(R"("hand_note": "mine")"), std::string::npos) << testkit::read_file(meta);
  ASSERT_TRUE(get("pl"));
  EXPECT_EQ(get("pl")->name, "renamed");

  // The object breaks off after a comma, so it does not parse.
  const std::string broken = R"({"hand": "broken",)";
  testkit::write_file(meta, broken);
  // CreatePlan is among them because it uses the same name: it has to look at the existing plan,
  // and must not take one it cannot read for a free id or for version 1.
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"GetPlan", R"({"plan_id":"pl"})"},
           {"UpdatePlan", R"({"plan_id":"pl","name":"again"})"},
           {"ListPlans", R"({"project_id":"recent"})"},
           {"ListPlans", "{}"},
           {"CreatePlan", R"({"project_id":"recent","name":"pl","plan_type":"feature","content":"t"})"},
       }) {
    SCOPED_TRACE(kind);
    const auto r = call(kind, data);
    const auto* e = r.get_if<protocol::ErrorData>();
    ASSERT_NE(e, nullptr) << answer(r);
    EXPECT_EQ(e->code, 500U);
    // The message has to name the damaged file, so that the user knows which one to mend.
    EXPECT_NE(e->message.find(meta.string()), std::string::npos) << e->message;
  }
  // Not even the update or the create may write over the damaged text, which could still be
  // repaired by hand.
  EXPECT_EQ(testkit::read_file(meta), broken);
  // no version was made beside the damaged plan
  EXPECT_EQ(tree(recent_.path() / ".corvanta/plans/Features"),
            (std::vector<std::string>{"pl", "pl/overview.md", "pl/plan.json"}));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
