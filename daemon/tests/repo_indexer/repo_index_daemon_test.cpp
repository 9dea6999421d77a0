// The index requests through the real daemon and a real WebSocket client,
// with the project registered in the registry file before start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/repo_index.h"
#include "corvanta/protocol/search.h"
#include "corvanta/testkit/daemon.h"

namespace corvanta::daemon::repo_indexer {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::TempDir;
using ::testing::HasSubstr;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Puts the id and the path into the JSON as they are, without escaping, so neither may contain a
// quote or a backslash. The id is written twice, as the key and inside the entry.
std::string registry_with(const std::string& id, const fs::path& dir) {
  return R"({"version":"1.0.0","projects":{")" + id + R"(":{"id":")" + id + R"(","name":"demo","path":")" +
         dir.string() + R"(","created_at":"2024-01-01T00:00:00Z","last_opened":"2024-01-01T00:00:00Z"}}})";
}

// Returns a reference into the message, so the message has to outlive it. std::get throws if the
// payload is not a response, which fails the test.
const protocol::WsResponse& response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// Returns a copy, so it can be used directly on the temporary that ask() returns.
protocol::ErrorData error_of(const protocol::WsMessage& m) {
  const auto* e = response(m).get_if<protocol::ErrorData>();
  // Throws instead of asserting, because gtest's fatal assertions work only in functions returning
  // void. The uncaught exception fails the test and names the message.
  if (e == nullptr) throw std::runtime_error("not an error: " + m.id);
  return *e;
}

// A small registered project with a running daemon and a logged-in client. Nothing is indexed at
// this point; tests that need a stored index ask for it, and some check what happens without one.
class RepoIndexDaemon : public ::testing::Test {
 protected:
  // The counts in the tests come from here: three files (main.rs, util.rs, package.json) and three
  // symbols (main, parse_args, util). The node_modules file must never add to either, and `use
  // main;` in util.rs is the source of the single edge.
  void SetUp() override {
    write(project.path() / "src/main.rs",
          "use tokio::runtime;\nuse serde::Serialize;\nfn main() {}\nfn parse_args() {}\n");
    write(project.path() / "src/util.rs", "use main;\npub fn util() {}\n");
    write(project.path() / "package.json", "{}");
    write(project.path() / "node_modules/x/index.js", "export function hidden() {\n");
    // The registry must lie in the home directory when the daemon starts, since no test registers
    // the project by request.
    daemon = Daemon::with_home_files({{".corvanta/project_registry.json", registry_with("p1", project.path())}});
    ws = daemon->authenticated();
  }

  protocol::WsMessage ask(const std::string& kind, const std::string& data) {
    // Each request gets a fresh id, r1, r2 and so on, so that answers on the shared connection can
    // be told apart.
    return daemon->request(*ws, "r" + std::to_string(++n), kind, data);
  }

  // Members are destroyed in reverse order, so the client goes first, then the daemon, then the
  // folder. Moving project below daemon would delete the tree while the daemon still runs.
  TempDir project;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<testkit::WsClient> ws;
  int n = 0;
};

TEST_F(RepoIndexDaemon, IndexRepositoryStoresTheIndexAndTellsTheProjectsSubscribers) {
  // before indexing, every analysis request is a 404
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"GetCodeClusters", R"({"project_id":"p1"})"},
           {"GetSymbolContext", R"({"project_id":"p1","symbol_fqn":"main"})"},
           {"GetImpactAnalysis", R"({"project_id":"p1","symbol_fqn":"main"})"},
           {"GetDependencyGraph", R"({"project_id":"p1"})"}}) {
    // Binding the returned copy to a const reference keeps it alive until the end of the loop
    // body.
    const auto& e = error_of(ask(kind, data));
    EXPECT_EQ(e.code, 404u) << kind;
    EXPECT_TRUE(e.recoverable);
    EXPECT_EQ(e.message, "Project 'p1' has not been indexed yet. Run IndexRepository first.");
  }

  // Subscribing comes before indexing, because the events are sent for the run itself and the loop
  // below waits for them.
  ask("Subscribe", R"({"channels":[{"channel":"Project","id":"p1"}]})");
  const auto indexed = ask("IndexRepository", R"({"project_id":"p1","path":")" + project.path().string() + R"("})");
  const auto* r = protocol::record_of<ResponseKind::RepoIndexed>(response(indexed));
  // Fatal, since the lines below read through the pointer, which is null when the response is of
  // another kind.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->project_id, "p1");
  EXPECT_EQ(r->total_files, 3u);
  EXPECT_EQ(r->total_symbols, 3u);
  EXPECT_EQ(r->edge_count, 1u);  // util.rs imports main

  // progress, then completion, for this project
  std::uint32_t last_processed = 0;
  // Doubles as the loop's end condition: it stays empty until the completion event arrives.
  std::optional<protocol::IndexingCompleteData> complete;
  while (!complete) {
    // Events of other kinds are read and passed over, so the test does not depend on what else is
    // sent to a project's subscribers.
    auto m = daemon->next_event(*ws);
    ASSERT_TRUE(m.has_value()) << "no IndexingComplete";
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* p = protocol::record_of<EventKind::IndexingProgress>(e)) {
      EXPECT_EQ(p->project_id, "p1");
      EXPECT_EQ(p->total_files, 3u);
      // Overwritten each time. How many progress events arrive is left open; only the last one
      // before completion is checked, and it must report all 3 files.
      last_processed = p->files_processed;
    } else if (const auto* c = protocol::record_of<EventKind::IndexingComplete>(e)) {
      complete = *c;
    }
  }
  EXPECT_EQ(last_processed, 3u);
  EXPECT_EQ(complete->project_id, "p1");
  EXPECT_EQ(complete->total_symbols, 3u);

  const auto clusters = ask("GetCodeClusters", R"({"project_id":"p1"})");
  const auto* c = protocol::record_of<ResponseKind::CodeClustersResult>(response(clusters));
  ASSERT_NE(c, nullptr);
  // Each of the three files stays a cluster of its own, although util.rs has an edge to main.rs.
  EXPECT_EQ(c->clusters.size(), 3u);  // one edge joins no files
  const auto impact = ask("GetImpactAnalysis", R"({"project_id":"p1","symbol_fqn":"main"})");
  const auto* i = protocol::record_of<ResponseKind::ImpactAnalysisResult>(response(impact));
  ASSERT_NE(i, nullptr);
  // `main` is given as a bare name without its file. The one caller is `util`, and its file is the
  // one counted in the summary.
  EXPECT_EQ(i->report.summary, "1 direct caller, 0 transitive across 1 file");

  // a missing path is a 500 and no event
  const auto missing = ask("IndexRepository", R"({"project_id":"p1","path":"/no/such/dir"})");
  // Only the error is checked here. A root that cannot be read is a 500, unlike the 404 for a
  // project without an index.
  EXPECT_EQ(error_of(missing).code, 500u);
  EXPECT_EQ(error_of(missing).message, "Failed to index repository: Path does not exist: /no/such/dir");
}

// An index is kept only for a registered project, of its folder or a
// folder inside it; anything else is refused and leaves the stored index.
TEST_F(RepoIndexDaemon, IndexRepositoryOnlyInsideARegisteredProject) {
  // The paths in the table are built from this text, and the refusals must quote the path as it
  // was sent, not in its resolved form.
  const std::string root = project.path().string();
  TempDir outside;
  write(outside.path() / "notes.txt", "not source");
  fs::create_directory_symlink(outside.path(), project.path() / "out");  // a link that leads out
  struct Case {
    std::string project_id;
    std::string path;
    std::string answer;  // "indexed N files" or the error
  };
  // Paths are judged by where they lead: `/src/..` is the project folder again and gives 3 files,
  // while `/out` looks inside but its link leads elsewhere and is refused. The `-other` path
  // begins with the same characters as the root without lying in it; as it does not exist, it
  // fails with a 500 before its place matters.
  const Case cases[] = {
      {"p1", root + "/src", "indexed 2 files"},
      {"p1", root + "/src/", "indexed 2 files"},
      {"p1", root + "/src/..", "indexed 3 files"},
      {"p9", root, "404 Failed to index repository: project 'p9' is not registered"},
      {"p1", "/", "400 Failed to index repository: / is not inside the project's folder " + root},
      {"p1", root + "/..", "400 Failed to index repository: " + root + "/.. is not inside the project's folder " + root},
      {"p1", root + "/out",
       "400 Failed to index repository: " + root + "/out is not inside the project's folder " + root},
      {"p1", root + "-other", "500 Failed to index repository: Path does not exist: " + root + "-other"},
  };
  for (const auto& c : cases) {
    const auto m = ask("IndexRepository", R"({"project_id":")" + c.project_id + R"(","path":")" + c.path + R"("})");
    // Success and refusal are folded into one string, so a single column of the table can state
    // either outcome, with code and message.
    std::string got;
    if (const auto* r = protocol::record_of<ResponseKind::RepoIndexed>(response(m)))
      got = "indexed " + std::to_string(r->total_files) + " files";
    else
      got = std::to_string(error_of(m).code) + " " + error_of(m).message;
    EXPECT_EQ(got, c.answer) << c.project_id << " " << c.path;
  }
  // the refusals kept nothing for p9 and left p1's last index in place
  EXPECT_EQ(error_of(ask("GetCodeClusters", R"({"project_id":"p9"})")).code, 404u);
  // After the last successful run there were several refused ones for p1. An answer with clusters
  // shows that none of them removed its index; otherwise this would be a 404.
  const auto clusters = ask("GetCodeClusters", R"({"project_id":"p1"})");
  EXPECT_NE(protocol::record_of<ResponseKind::CodeClustersResult>(response(clusters)), nullptr);
}

TEST(RepoIndexDaemonBounds, ATreeOverTheFileBoundIsRefusedWithTheSettingNamed) {
  TempDir project;
  // Three files against a bound of 2, each far too small for the byte bound to play a part.
  for (int i = 0; i < 3; ++i) write(project.path() / ("f" + std::to_string(i) + ".rs"), "fn f() {}\n");
  Daemon::Options options;
  // Set in the daemon's environment before it starts, which shows that the variable named in the
  // error message is the one that takes effect.
  options.env["CORVANTA_INDEX_MAX_FILES"] = "2";
  auto daemon =
      Daemon::with_home_files({{".corvanta/project_registry.json", registry_with("p1", project.path())}}, options);
  auto ws = daemon->authenticated();
  const auto m = daemon->request(*ws, "r1", "IndexRepository",
                                 R"({"project_id":"p1","path":")" + project.path().string() + R"("})");
  // A tree over its bound is a 400, whereas a missing folder is a 500.
  EXPECT_EQ(error_of(m).code, 400u);
  EXPECT_EQ(error_of(m).message,
            "Failed to index repository: Repository too large to index: more than 2 files (CORVANTA_INDEX_MAX_FILES)");
  // The refusal stores nothing, not even an index of the files up to the bound.
  EXPECT_EQ(error_of(daemon->request(*ws, "r2", "GetCodeClusters", R"({"project_id":"p1"})")).code, 404u);
}

// No IndexRepository is sent in this test, yet the answers hold data: these requests work from the
// registered folder alone. The analysis requests in the first test differ, as they answer 404
// until an index is stored.
TEST_F(RepoIndexDaemon, OverviewSearchAndContextIndexTheRegisteredFolder) {
  const auto overview = ask("GetProjectOverview", R"({"project_id":"p1"})");
  const auto* o = protocol::record_of<ResponseKind::ProjectOverviewResult>(response(overview));
  ASSERT_NE(o, nullptr);
  // The overview is itself JSON text and is compared character by character, so key order and
  // spacing count. The frameworks come from the `use tokio` and `use serde` lines, since
  // package.json is an empty object.
  EXPECT_EQ(o->overview,
            R"({"frameworks":["Tokio","Serde"],"languages":[["rust",2],["json",1]],"key_files":["package.json"],)"
            R"("entry_points":["src/main.rs"],"total_files":3,"total_symbols":3})");
  // An unregistered project gets an overview with nothing in it, not an error, so a client cannot
  // tell it from an empty project by this answer.
  const auto none = ask("GetProjectOverview", R"({"project_id":"nope"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::ProjectOverviewResult>(response(none))->overview,
            R"({"frameworks":[],"languages":[],"key_files":[],"entry_points":[],"total_files":0,"total_symbols":0})");

  // The query is in capitals and the name in small letters, so the search ignores case, and a part
  // of the name is enough.
  const auto found = ask("SearchSymbols", R"({"project_id":"p1","query":"PARSE"})");
  const auto* s = protocol::record_of<ResponseKind::SymbolSearchResults>(response(found));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->symbols.size(), 1u);
  EXPECT_EQ(s->symbols[0].name, "parse_args");
  EXPECT_EQ(s->symbols[0].kind, "Function");
  EXPECT_EQ(s->symbols[0].signature, "fn parse_args()");
  const auto unknown = ask("SearchSymbols", R"({"project_id":"p0","query":""})");
  EXPECT_TRUE(protocol::record_of<ResponseKind::SymbolSearchResults>(response(unknown))->symbols.empty());

  // An unknown project is reported in the summary of an ordinary result, so a caller looking only
  // for errors would miss it.
  const auto context = ask("GetContext", R"({"project_id":"p0","query":"x"})");
  EXPECT_EQ(protocol::record_of<ResponseKind::ContextResult>(response(context))->summary, "Project p0 not found");
}

TEST(RepoIndexDaemonContext, EstimatedTokensAreCappedByTheBudget) {
  TempDir project;
  // context lines of 41, 40 and 20 bytes: 10 + 10 + 5 tokens
  write(project.path() / "q.go",
        "func zq_aaaaaaaaaaaaaaaaaaaa() {}\nfunc zq_aaaaaaaaaaaaaaaaaaa() {}\nfunc zq() {}\nfunc other() {}\n");
  const auto daemon =
      Daemon::with_home_files({{".corvanta/project_registry.json", registry_with("p1", project.path())}});
  Daemon& d = *daemon;
  auto ws = d.authenticated();
  // A missing budget and a null one both leave the full estimate of 25. With 15 the estimate is
  // cut to 15, and a budget of 0 is taken as a real value and gives 0.
  const std::pair<std::string, std::uint32_t> cases[] = {{R"({"project_id":"p1","query":"ZQ"})", 25},
                                                         {R"({"project_id":"p1","query":"zq","token_budget":null})", 25},
                                                         {R"({"project_id":"p1","query":"zq","token_budget":15})", 15},
                                                         {R"({"project_id":"p1","query":"zq","token_budget":0})", 0}};
  for (const auto& [data, tokens] : cases) {
    const auto m = d.request(*ws, "c", "GetContext", data);
    const auto* c = protocol::record_of<ResponseKind::ContextResult>(std::get<protocol::WsResponse>(m.payload));
    ASSERT_NE(c, nullptr);
    // Three symbols come back in each case, even for a budget of 0: the budget caps the reported
    // number and does not shorten the list. `other` is left out because neither its name nor its
    // path contains `zq`.
    ASSERT_EQ(c->symbols.size(), 3u);
    // The sizes are checked because the estimate is worked out from them; a change in the line
    // format would otherwise show up only as an unexplained token count.
    EXPECT_EQ(c->symbols[0].size(), 41u) << c->symbols[0];
    EXPECT_EQ(c->symbols[1].size(), 40u) << c->symbols[1];
    EXPECT_EQ(c->symbols[2], "q.go:3:zq (Function)");
    EXPECT_EQ(c->estimated_tokens, tokens) << data;
    EXPECT_TRUE(c->files.empty());
  }
  // The query matches the path q.go regardless of case. In the summary it is repeated as typed.
  const auto all = d.request(*ws, "a", "GetContext", R"({"project_id":"p1","query":"Q.GO"})");
  const auto* c = protocol::record_of<ResponseKind::ContextResult>(std::get<protocol::WsResponse>(all.payload));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->files, std::vector<std::string>{"q.go"});
  EXPECT_EQ(c->symbols.size(), 4u);  // a path match brings every symbol of the file
  EXPECT_EQ(c->summary, "Found 4 symbols and 1 files matching 'Q.GO'");
}

TEST(RepoIndexDaemonReading, DataThatDoesNotReadIsRefused) {
  Daemon d;
  auto ws = d.authenticated();
  struct Case {
    const char* kind;
    const char* data;
    std::uint32_t code;
    std::string message;
  };
  // Data of the right shape with a bad value is a 400 that names the request and the reason. Data
  // of the wrong shape, here an array where an object is needed, is answered like a request kind
  // that does not exist, with a 501.
  const Case cases[] = {
      // a number out of its field's range: a bad request that says why
      {"GetDependencyGraph", R"({"project_id":"p","depth":256})", 400,
       "Invalid GetDependencyGraph: invalid value: integer `256`, expected u8"},
      {"GetContext", R"({"project_id":"p","query":"q","token_budget":-1})", 400,
       "Invalid GetContext: invalid value: integer `-1`, expected u32"},
      {"IndexRepository", R"(["p","/tmp"])", 501, "Unknown request kind: IndexRepository"},
  };
  for (const auto& c : cases) {
    const auto m = d.request(*ws, "bad", c.kind, c.data);
    const auto& e = error_of(m);
    EXPECT_EQ(e.code, c.code) << c.kind;
    EXPECT_EQ(e.message, c.message);
  }
}

// The reader's own words for refused data, read in-process.
TEST(RepoIndexMessages, ReadingErrors) {
  // Wraps a piece of JSON in the message envelope. The data goes in unchanged, so a case can hold
  // a repeated field or an out-of-range number that the program's own writer would not produce.
  const auto frame = [](const std::string& kind, const std::string& data, const char* type = "Request") {
    return std::string(R"({"id":"1","payload":{"type":")") + type + R"(","kind":")" + kind + R"(","data":)" + data +
           "}}";
  };
  // The numbers lie just outside their fields: 256 is one above the largest u8, and 4294967296 one
  // above the largest u32. The symbol row has four elements where five are needed, and `Low` is
  // refused although `low` is accepted next to it, so these names depend on case.
  const std::pair<std::string, const char*> refused[] = {
      {frame("GetDependencyGraph", R"({"project_id":"p","depth":256})"), "integer `256`, expected u8"},
      {frame("GetContext", R"({"project_id":"p","query":"q","token_budget":-1})"), "integer `-1`, expected u32"},
      {frame("GetContext", R"({"project_id":"p","query":"q","token_budget":4294967296})"), "expected u32"},
      {frame("GetContext", R"({"project_id":"p","query":"q","token_budget":1,"token_budget":2})"),
       "duplicate field `token_budget`"},
      {frame("IndexRepository", R"({"project_id":"p"})"), "missing field `path`"},
      {frame("IndexRepository", R"(["p","/tmp"])"), "struct variant WsRequest::IndexRepository"},
      {frame("SymbolSearchResults", R"({"symbols":[["a","Function","f",1]]})", "Response"),
       "struct SymbolResult with 5 elements"},
      {frame("ImpactAnalysisResult",
             R"({"report":{"target":"t","direct_callers":[["f","n","x",1,"function",1,"Low"]],"transitive_callers":[],"affected_files":[],"overall_risk":"low","summary":""}})",
             "Response"),
       "Low"},
      {frame("DependencyGraphResult",
             R"({"nodes":[{"id":"a","label":"a","file":"","kind":""}],"edges":[],"cluster_count":0})", "Response"),
       "missing field `caller_count`"},
  };
  for (const auto& [text, words] : refused) {
    const auto m = protocol::read_ws_message(text);
    ASSERT_FALSE(m.ok()) << text;
    // Looks for the telling words only, so the rest of the message may change without breaking
    // this test.
    EXPECT_THAT(m.error().to_string(), HasSubstr(words)) << text;
  }
  // The counterparts of the refused cases: 255 is the largest depth, a budget may be absent, and
  // an unknown field such as `force` is ignored. A nested record may be written as an array if it
  // is complete, though a request's own data may not. The symbol row uses the raw-string delimiter
  // `j` because `fn a()"` contains the characters that would end a plain one.
  const std::string accepted[] = {
      frame("GetDependencyGraph", R"({"project_id":"p","depth":255})"),
      frame("GetContext", R"({"project_id":"p","query":"q"})"),
      frame("IndexRepository", R"({"project_id":"p","path":"/x","force":true})"),
      frame("SymbolSearchResults", R"j({"symbols":[["a","Function","f",1,"fn a()"]]})j", "Response"),
      frame(
          "DependencyGraphResult",
          R"({"nodes":[["a","a","","",null,0]],"edges":[{"from":"a","to":"b","confidence":"direct"}],"cluster_count":0})",
          "Response"),
  };
  for (const auto& text : accepted) EXPECT_TRUE(protocol::read_ws_message(text).ok()) << text;

  // optional members are written as null, in declared order
  protocol::WsRequest graph{{protocol::RequestKind::GetDependencyGraph, protocol::GetDependencyGraphData{"p", {}, {}}}};
  const auto written = protocol::write_ws_message({"1", graph, std::nullopt});
  ASSERT_TRUE(written.ok());
  // Both members were left empty, yet both appear in the text, so a reader finds the same keys
  // whether or not they are set.
  EXPECT_THAT(*written, HasSubstr(R"("data":{"project_id":"p","focus_symbol":null,"depth":null})"));
}

TEST_F(RepoIndexDaemon, TheWorkspaceSearchFindsTheSymbolsOfStoredIndexes) {
  // Returns a copy of the hits, because the response they belong to is gone when the lambda ends.
  // It throws on a wrong kind for the same reason error_of does: it has a return value.
  const auto search = [&] {
    const auto found = ask("HybridSearch", R"({"query":"parse_args","categories":["symbol"]})");
    const auto* r = protocol::record_of<ResponseKind::HybridSearchResults>(response(found));
    if (r == nullptr) throw std::runtime_error("not search results");
    return r->results;
  };
  // Unlike SearchSymbols, this search does not index the registered folder by itself; it sees
  // stored indexes only.
  EXPECT_TRUE(search().empty());  // nothing indexed yet
  ask("IndexRepository", R"({"project_id":"p1","path":")" + project.path().string() + R"("})");
  const auto hits = search();
  // `main` and `util` share nothing with the query, so one hit is right, and the check keeps
  // hits[0] from being read when there is none.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "sym:p1:src/main.rs:4");
  EXPECT_EQ(hits[0].category, "symbol");
  // The query is the symbol's full name and scores 1.
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer
