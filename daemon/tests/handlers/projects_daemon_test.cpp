// The project requests through the real daemon, over a real WebSocket, with
// a temporary HOME and real project folders.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/search.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::Program;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;

// GoogleTest builds a new fixture object for each test, so every test gets its own empty config
// and work folders and its own daemon. Requests go as JSON text through call(). The helpers below
// turn the answer into the typed record a test needs, while answer() turns a response into one
// line of text, which suits the checks on errors and plain Ok answers.
class ProjectsDaemon : public DaemonTest {
 protected:
  TempDir config_{"corvanta-config"};
  TempDir work_{"corvanta-projects"};

  // Pointing XDG_CONFIG_HOME at config_ keeps the daemon away from the real user's settings. It
  // also makes config_/corvanta one of the daemon's own folders, which the test of refused folders
  // relies on.
  void SetUp() override {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = config_.path().string();
    use(std::make_unique<Daemon>(options));
  }

  // A new folder below the test's work folder.
  std::string folder(const std::string& name) {
    // create_directories accepts a folder that already exists, so a name may be asked for twice.
    // The returned text has no separator at its end, and the tests append "/" themselves when they
    // want the other spelling of the same folder.
    fs::create_directories(work_ / name);
    return (work_ / name).string();
  }

  // With an empty name the join still adds a separator, so global_file("") is the .corvanta folder
  // itself, spelled with a "/" at its end.
  fs::path global_file(const std::string& name) const { return d_->home() / ".corvanta" / name; }

  // A failed creation is recorded with EXPECT and answered with an empty id, because ASSERT
  // returns without a value and cannot be used in a function that returns one. The test therefore
  // runs on, and later failures may only be echoes of this one.
  std::string create(const std::string& data) {
    const auto r = call("CreateProject", data);
    const auto* created = r.get_if<protocol::ProjectRefData>();
    EXPECT_NE(created, nullptr) << answer(r);
    return created ? created->id : "";
  }

  // The default "{}" sends no org_id at all, which lists the projects without an organisation and
  // not the whole registry. An answer of another type gives an empty list, but the EXPECT has
  // already failed the test, so a check for emptiness cannot pass by mistake.
  std::vector<protocol::ProjectInfo> list(const std::string& data = "{}") {
    const auto r = call("ListProjects", data);
    const auto* found = r.get_if<protocol::ProjectListData>();
    EXPECT_NE(found, nullptr) << answer(r);
    return found ? found->projects : std::vector<protocol::ProjectInfo>{};
  }

  // The names keep the order of the answer, so comparing the whole vector checks the sorting as
  // well as the filter.
  std::vector<std::string> listed_names(const std::string& data = "{}") {
    std::vector<std::string> out;
    for (const auto& p : list(data)) out.push_back(p.name);
    return out;
  }

  // The id is put into the JSON text as it is, without escaping, so it must hold no quote or
  // backslash. Callers pass ids that the daemon gave out.
  protocol::ProjectInfo get(const std::string& id) {
    const auto r = call("GetProject", R"({"id":")" + id + R"("})");
    const auto* found = r.get_if<protocol::ProjectData>();
    EXPECT_NE(found, nullptr) << answer(r);
    return found ? found->project : protocol::ProjectInfo{};
  }

  // The stored registry entry of a project, as the file holds it.
  json::Value stored(const std::string& id) const {
    // Reads the file from disk and does not ask the daemon, so a test can tell what was saved from
    // what is merely held in memory. The file and its "projects" member must exist, so create a
    // project first. A project without an entry gives a null Value, which a test can compare after
    // a deletion.
    const auto file = json::parse(read_file(global_file("project_registry.json")));
    const json::Value* entry = file->find("projects")->find(id);
    return entry ? *entry : json::Value();
  }

  // Restricts the search to the file category, so hits from other sources cannot disturb an exact
  // comparison of ids.
  std::vector<std::string> file_hits(const std::string& needle) {
    const auto r = call("HybridSearch", R"({"query":")" + needle + R"(","categories":["file"]})");
    std::vector<std::string> ids;
    for (const auto& hit : r.get_if<protocol::HybridSearchResultsData>()->results) ids.push_back(hit.id);
    return ids;
  }
};

TEST_F(ProjectsDaemon, OnePathIsOneProjectWhateverItsTrailingSeparatorAndTheLastOrgIdHolds) {
  const std::string path = folder("shop");
  const std::string id = create(R"({"name":"My Shop","path":")" + path + R"(","org_id":"acme"})");
  const auto first = get(id);
  EXPECT_EQ(first.name, "shop");  // named after its folder, not the request
  EXPECT_EQ(first.path, path);
  EXPECT_EQ(first.org_id, "acme");

  // the same folder with a separator at its end, now for another organisation
  EXPECT_EQ(create(R"({"name":"x","path":")" + path + R"(/","org_id":"globex"})"), id);
  const auto second = get(id);
  EXPECT_EQ(second.org_id, "globex");
  EXPECT_EQ(second.path, path);
  // Registering a known path again counts as a change of the project and moves updated_at, while
  // created_at stays. The comparison is strict, so the timestamp has to be finer than the time
  // between the two requests.
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(second.created_at, first.created_at);
  // Each registration counts as an opening: the first sets 1, the one with the trailing separator
  // makes it 2. A second entry for the other spelling would have left this one at 1.
  EXPECT_EQ(json::to_string(*stored(id).find("open_count")), "2");
  // to_string gives JSON text, so the expected value carries its own quotes.
  EXPECT_EQ(json::to_string(*stored(id).find("org_id")), R"("globex")");

  // a third time without an organisation clears it
  EXPECT_EQ(create(R"({"name":"x","path":")" + path + R"("})"), id);
  EXPECT_EQ(get(id).org_id, std::nullopt);
  EXPECT_EQ(json::to_string(*stored(id).find("org_id")), "null");
  // This listing names no organisation, so it would be empty if the project still belonged to
  // globex. A size of 1 shows both that the organisation is cleared and that three registrations
  // made one project.
  EXPECT_EQ(list().size(), 1u);

  EXPECT_EQ(answer(call("GetProject", R"({"id":"nope"})")), "404 Project nope not found");
  // Without its path the request cannot be read as a CreateProject, and the answer is the one for
  // an unknown kind, not a 400 about the missing member.
  EXPECT_EQ(answer(call("CreateProject", R"({"name":"x"})")), "501 Unknown request kind: CreateProject");
}

// What one client does to the project list reaches every other at once: a
// project registered, renamed or removed is announced on System, and a
// request that changes no project announces nothing.
TEST_F(ProjectsDaemon, EveryClientHearsOfAProjectAnotherMadeRenamedOrRemoved) {
  // The watcher is a second client that makes none of the changes itself; those go through the
  // fixture's own connection.
  auto watcher = d_->authenticated();
  // The subscription must be answered before the first project is made, or the "created" event
  // could be sent before the watcher is listening.
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})", watcher.get()).kind, protocol::ResponseKind::Ok);
  // Takes events off the watcher's queue until one is a change of the project list and skips the
  // others. It gives "none" when no further event comes, so a missing announcement shows as a
  // failed comparison.
  const auto next_change = [&] {
    while (auto m = d_->next_event(*watcher)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* c = protocol::record_of<protocol::EventKind::ProjectListChanged>(e))
        return c->change + " " + c->project_id;
    }
    return std::string("none");
  };
  const std::string id = create(R"({"name":"x","path":")" + folder("shop") + R"("})");
  EXPECT_EQ(next_change(), "created " + id);
  // a path only changes nothing, and an unknown project is no change either
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":")" + id + R"(","path":"/elsewhere"})")),
            "Ok Project " + id + " updated");
  // Deleting is answered with Ok even for an id that was never registered, so the answer does not
  // tell whether anything was removed; the missing event does.
  EXPECT_EQ(answer(call("DeleteProject", R"({"id":"nope"})")), "Ok Project nope deleted");
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":")" + id + R"(","name":"The shop"})")),
            "Ok Project " + id + " updated");
  // Shows that the requests before the rename announced nothing. A stray "deleted nope" would be
  // read here in place of the rename. A stray event of the path-only update would read just like
  // the expected one, but would then push the rename's event into the next read, where "deleted"
  // is expected.
  EXPECT_EQ(next_change(), "updated " + id);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"The shop"}));
  EXPECT_EQ(answer(call("DeleteProject", R"({"id":")" + id + R"("})")), "Ok Project " + id + " deleted");
  EXPECT_EQ(next_change(), "deleted " + id);
}

// The three projects are registered in the order alpha, beta, gamma, and gamma alone has an
// organisation. Registering counts as opening, so the newest registration comes first until
// another project is opened.
TEST_F(ProjectsDaemon, ListsFilterByOrganisationAndPutTheLastOpenedFirst) {
  const std::string a = create(R"({"name":"a","path":")" + folder("alpha") + R"("})");
  create(R"({"name":"b","path":")" + folder("beta") + R"("})");
  create(R"({"name":"c","path":")" + folder("gamma") + R"(","org_id":"acme"})");

  EXPECT_EQ(listed_names(), (std::vector<std::string>{"beta", "alpha"}));
  // An org_id of null and a missing one mean the same: projects that belong to no organisation.
  EXPECT_EQ(listed_names(R"({"org_id":null})"), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(listed_names(R"({"org_id":"acme"})"), (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(listed_names(R"({"org_id":"other"})"), (std::vector<std::string>{}));

  // Opening moves alpha ahead of beta and raises its count from the 1 of its registration to 2.
  EXPECT_EQ(answer(call("OpenProject", R"({"id":")" + a + R"("})")), "Ok Project " + a + " opened");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(json::to_string(*stored(a).find("open_count")), "2");
  EXPECT_EQ(answer(call("OpenProject", R"({"id":"nope"})")), "404 Project nope not found");
  // Closing does not look for the project, so an unknown id is answered with Ok, whereas opening
  // it is a 404.
  EXPECT_EQ(answer(call("CloseProject", R"({"id":"nope"})")), "Ok Project nope closed");
}

TEST_F(ProjectsDaemon, ColoursAreKeptByThePathTextAndNamesChangeOnlyByUpdate) {
  const std::string path = folder("site");
  const std::string id = create(R"({"name":"Site","path":")" + path + R"(","color":"#112233"})");
  auto p = get(id);
  // The request gives only the hex value; the daemon adds the name "Custom" to it.
  EXPECT_EQ(p.color_name, "Custom");
  EXPECT_EQ(p.color_hex, "#112233");

  // a colour sent with the other form of the path is stored under that text
  create(R"({"name":"Site","path":")" + path + R"(/","color":"#445566"})");
  // The project keeps the path of its first registration, and its colour is looked up under
  // exactly that text. The colour just sent lies under the text with "/" at its end, so the
  // project still shows the old one.
  EXPECT_EQ(get(id).color_hex, "#112233");

  const auto before = get(id);
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":")" + id + R"(","name":"Renamed","color":"#778899"})")),
            "Ok Project " + id + " updated");
  p = get(id);
  EXPECT_EQ(p.name, "Renamed");
  EXPECT_EQ(p.color_hex, "#778899");
  // A rename or a new colour leaves updated_at alone, unlike a new registration of the path.
  EXPECT_EQ(p.updated_at, before.updated_at);
  // the path is read and never applied
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":")" + id + R"(","path":"/elsewhere"})")),
            "Ok Project " + id + " updated");
  EXPECT_EQ(get(id).path, path);
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":"nope","name":"x"})")), "404 Project nope not found");

  // The file holds two entries for one folder, one for each spelling. The update wrote #778899
  // under the project's own path, and #445566 remains under the spelling with the separator.
  const auto colors = json::parse(read_file(global_file("project_colors.json")));
  EXPECT_EQ(json::to_string(*colors->find("colors")),
            R"({")" + path + R"(":{"color_name":"Custom","color_hex":"#778899"},")" + path +
                R"(/":{"color_name":"Custom","color_hex":"#445566"}})");

  const std::string plain = create(R"({"name":"p","path":")" + folder("plain") + R"("})");
  // A project without a colour answers with both members absent, not with empty texts or a
  // default.
  EXPECT_EQ(get(plain).color_name, std::nullopt);
  EXPECT_EQ(get(plain).color_hex, std::nullopt);

  // deleting keeps the colour: a project registered again there shows it
  EXPECT_EQ(answer(call("DeleteProject", R"({"id":")" + id + R"("})")), "Ok Project " + id + " deleted");
  EXPECT_EQ(answer(call("DeleteProject", R"({"id":")" + id + R"("})")), "Ok Project " + id + " deleted");
  // stored() gives a null Value when the registry has no entry, so this checks that the saved file
  // lost the project too.
  EXPECT_EQ(stored(id), json::Value());
  // The new registration sends no colour, so the one shown can only come from the colours file,
  // where it is found by the path text.
  EXPECT_EQ(get(create(R"({"name":"again","path":")" + path + R"("})")).color_hex, "#778899");
}

TEST_F(ProjectsDaemon, AProjectsFolderIsSearchedFromItsCreationUntilItsDeletion) {
  const std::string path = folder("searched");
  write_file(fs::path(path) / "notes.txt", "the zanzibar-needle lies here\n");
  // The file is already on disk here. Finding nothing proves that the later hit comes from the
  // registration and not from the file merely existing.
  EXPECT_EQ(file_hits("zanzibar-needle"), (std::vector<std::string>{}));

  const std::string id = create(R"({"name":"s","path":")" + path + R"("})");
  // A hit's id is "file:", the path below the project folder, and the line number. No waiting is
  // done here, so the first search after the answer to CreateProject must already see the folder.
  EXPECT_EQ(file_hits("zanzibar-needle"), (std::vector<std::string>{"file:notes.txt:1"}));

  call("DeleteProject", R"({"id":")" + id + R"("})");
  EXPECT_EQ(file_hits("zanzibar-needle"), (std::vector<std::string>{}));
}

TEST_F(ProjectsDaemon, AProjectConfigIsItsObjectOrEmptyForEveryProblem) {
  // A null content and an empty one are different cases: the first writes no file, the second
  // writes a file of zero bytes.
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* config;
  };
  // Valid JSON that is no object counts as a problem, and so does text after a complete object:
  // {"a":1} x gives {} and not {"a":1}. The last case lists b before a, and the expected text has
  // them in the order a, b.
  const Case cases[] = {
      {"none", nullptr, "{}"},
      {"empty", "", "{}"},
      {"array", "[1,2]", "{}"},
      {"trailing", R"({"a":1} x)", "{}"},
      {"object", " {\"b\":[true,null],\"a\":{\"n\":1.5}}\n", R"({"a":{"n":1.5},"b":[true,null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = folder(c.name);
    if (c.content) write_file(project / ".corvanta" / "config.json", c.content);
    // The request names a folder, not a project id, and none of these folders is ever registered,
    // so reading a config needs no registry entry.
    const auto r = call("GetProjectConfig", R"({"project_path":")" + project.string() + R"("})");
    const auto* config = r.get_if<protocol::ConfigData>();
    ASSERT_NE(config, nullptr) << answer(r);
    // The answer holds keys and values separately; they are put back into one object so that a
    // single text comparison covers names, values and nesting.
    json::Object members;
    for (const auto& [key, value] : config->config) members.push_back(json::Member{key, value});
    EXPECT_EQ(json::to_string(json::Value(std::move(members))), c.config);
  }
}

TEST_F(ProjectsDaemon, ASaveThatCannotBeWrittenIsAnsweredAndNothingOfTheChangeRemains) {
  // the writer refuses a file its readers would not take back
  TempDir config("corvanta-config");
  Daemon::Options options;
  options.env["XDG_CONFIG_HOME"] = config.path().string();
  options.env["CORVANTA_MAX_FILE_BYTES"] = "8192";
  use(std::make_unique<Daemon>(options));
  const std::string id = create(R"({"name":"a","path":")" + folder("kept") + R"("})");
  // The name alone is longer than the 8192 bytes the daemon may write to a file, so a save that
  // includes it must fail, while the short registration before it fits.
  const std::string big(10000, 'n');

  const auto r = call("UpdateProject", R"({"id":")" + id + R"(","name":")" + big + R"("})");
  const auto* e = r.get_if<protocol::ErrorData>();
  ASSERT_NE(e, nullptr) << answer(r);
  EXPECT_EQ(e->code, 500u);
  EXPECT_TRUE(e->message.starts_with("Failed to save project registry: Failed to write project registry: "))
      << e->message;
  // The project is asked from the running daemon, so this shows that the new name was taken back
  // in memory and not just missing from the file.
  EXPECT_EQ(get(id).name, "kept");
  // the log comes over the daemon's standard output, read on a thread of its own
  EXPECT_TRUE(d_->program().wait_for_line(e->message, std::chrono::seconds(10))) << d_->program().output();

  // the colours the same way: the name given with the colour is not saved either
  const auto c = call("UpdateProject", R"({"id":")" + id + R"(","name":"b","color":")" + big + R"("})");
  // ASSERT is needed because the next line reads through the same pointer.
  ASSERT_NE(c.get_if<protocol::ErrorData>(), nullptr) << answer(c);
  EXPECT_TRUE(c.get_if<protocol::ErrorData>()->message.starts_with("Failed to save project colors: "));
  EXPECT_EQ(get(id).color_hex, std::nullopt);
  // The name "b" was acceptable on its own. It must not remain when the colour sent with it cannot
  // be saved, so the request succeeds or fails as a whole.
  EXPECT_EQ(get(id).name, "kept");

  // the next change that works writes only itself
  EXPECT_EQ(answer(call("UpdateProject", R"({"id":")" + id + R"(","color":"#000000"})")),
            "Ok Project " + id + " updated");
  // Had one of the refused names stayed in memory, a later save could have carried it into the
  // file.
  EXPECT_EQ(json::to_string(*stored(id).find("name")), R"("kept")");
  EXPECT_EQ(get(id).color_hex, "#000000");
}

// A token of the projects scope reads every registered project's files, so
// only the window's full token registers a folder; and a folder that holds
// the daemon's own secrets never becomes one, however it is spelled.
TEST_F(ProjectsDaemon, OnlyTheFullTokenRegistersAFolderAndNeverTheRootTheHomeFolderOrTheDaemonsOwn) {
  const char* script = R"PY(
import sys, time, jwt
secret = open(sys.argv[1], "rb").read()
now = int(time.time())
print(jwt.encode({"node_id": "remote", "scopes": ["projects"], "iat": now, "exp": now + 600}, secret, algorithm="HS256"))
)PY";
  // The script signs a token with the bytes of the daemon's own secret file, so the daemon accepts
  // it as genuine, but with the projects scope alone. It needs the system's Python with the jwt
  // module, and a daemon that has already written its secret.
  Program py("/usr/bin/python3", {"-c", script, global_file("daemon.secret").string()});
  const auto status = py.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status && status->code == 0) << py.output();
  // The one line printed is used as the token, so any further output would make it unclear which
  // line that is.
  ASSERT_EQ(py.stdout_lines().size(), 1u);
  auto narrow = d_->authenticated(py.stdout_lines()[0]);

  const fs::path home = d_->home().path();
  // These folders must exist before the table below is built, because fs::canonical throws on a
  // path that does not exist.
  fs::create_directories(home / ".config" / "corvanta");
  fs::create_directories(global_file("designs"));
  // The links check that a folder is judged by where it leads, not by the text of its path.
  fs::create_symlink("/", work_ / "root");
  fs::create_symlink(home, work_ / "home");
  const std::string root = "The root folder cannot be a project";
  const std::string home_folder = "The home folder cannot be a project";
  const auto own = [](const fs::path& dir) {
    return "A project folder cannot hold or lie in the daemon's own folder \"" + fs::canonical(dir).string() + "\"";
  };
  // The root and the home folder also contain the daemon's folder, yet they are answered with
  // their own reasons, so those checks come first. The home folder's parent has no reason of its
  // own and is refused for what it holds. ~/.config/corvanta stays refused although
  // XDG_CONFIG_HOME points elsewhere.
  const std::pair<std::string, std::string> refused[] = {
      {"/", root},
      {"//", root},
      {"/tmp/..", root},
      {(work_ / "root").string(), root},
      {home.string(), home_folder},
      {home.string() + "/.", home_folder},
      {home.string() + "/", home_folder},
      {(work_ / "home").string(), home_folder},
      {global_file("").string(), own(global_file(""))},
      {global_file("designs").string(), own(global_file(""))},
      {(work_ / "home" / ".corvanta").string(), own(global_file(""))},
      {(home / ".config").string(), own(home / ".config" / "corvanta")},
      {(home / ".config" / "corvanta").string(), own(home / ".config" / "corvanta")},
      {config_.path().string(), own(config_ / "corvanta")},
      {home.parent_path().string(), own(global_file(""))},
  };
  for (const auto& [path, reason] : refused) {
    const auto r = call("CreateProject", R"({"name":"x","path":)" + json::to_string(json::Value(path)) + "}");
    EXPECT_EQ(answer(r), "400 Failed to create project: " + reason) << path;
  }
  EXPECT_TRUE(list().empty());

  // an ordinary folder, also one inside the home folder, is taken from the
  // window's token, and from no other
  const std::string plain = folder("plain");
  // Lying inside the home folder is no reason for refusal; only the home folder itself and what
  // touches the daemon's folders are.
  fs::create_directories(home / "code");
  for (const std::string& path : {plain, (home / "code").string()}) {
    const std::string data = R"({"name":"ok","path":)" + json::to_string(json::Value(path)) + "}";
    EXPECT_EQ(answer(call("CreateProject", data, narrow.get())),
              "400 CreateProject: `path` " + json::to_string(json::Value(path)) +
                  " may name any place on the machine: only the window's full token may")
        << path;
    EXPECT_EQ(answer(call("CreateProject", data)), "ProjectCreated") << path;
  }
  // The list puts the last registered first, so "code" stands before "plain".
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"code", "plain"}));
}

}  // namespace

TEST_F(ProjectsDaemon, ARegisteredRepositoryPassesTheDaemonsFolderByFromTheStartAndKeepsTheUsersExcludes) {
  const fs::path repo = folder("tracked");
  // Runs git inside the repository and returns what it wrote to standard output. A failing command
  // is recorded together with its error text, but does not stop the test.
  auto git = [&](std::vector<std::string> args) {
    corvanta::process::Command cmd{"git", std::move(args)};
    cmd.cwd = repo;
    auto r = corvanta::testkit::run_plain(cmd);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  };
  git({"init", "-q", "-b", "main"});
  // the user's own lines, the last without its line break
  const std::string users = "# mine\n*.log\nbuild/";
  // Replaces whatever git init put there, so the comparisons below know the file's whole content.
  write_file(repo / ".git" / "info" / "exclude", users);
  write_file(repo / ".corvanta" / "config.json", "{}");
  write_file(repo / "notes.log", "x");
  write_file(repo / "README.md", "hi");

  create(R"({"name":"x","path":")" + repo.string() + R"("})");
  // Four untracked files would matter here if nothing were ignored; --untracked-files=all would
  // name each file and not just its folder. Only README.md remains: the config file is hidden by
  // the daemon's line and notes.log by the user's *.log, which shows that the old patterns still
  // work.
  EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "?? README.md\n");
  // The daemon first ends the user's open last line; otherwise build/ and the new entry would run
  // together into one pattern. The leading "/" ties the entry to the top of the repository.
  EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"), users + "\n/.corvanta/\n");
  // registered again, the line is not added twice
  create(R"({"name":"x","path":")" + repo.string() + R"("})");
  EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"), users + "\n/.corvanta/\n");

  // a folder that is no repository is registered as before, nothing made in it
  const fs::path plain = folder("plain");
  create(R"({"name":"x","path":")" + plain.string() + R"("})");
  EXPECT_FALSE(fs::exists(plain / ".git"));
}
