// The search requests through the real daemon and a real WebSocket client.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "corvanta/database/state_database.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/search.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "search/fulltext_backend.h"

namespace corvanta::daemon::search {
namespace {

namespace fs = std::filesystem;
using testkit::Daemon;
using namespace std::chrono_literals;

// User and system CPU time the process has used so far, in clock ticks.
std::uint64_t cpu_ticks(int pid) {
  const std::string stat = testkit::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // the fields after the command name, which may hold spaces: state first
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  return std::stoull(fields.at(11)) + std::stoull(fields.at(12));
}

// Whether the process comes to rest: a half second in which it uses at
// most a tenth of one core, within the fixture's wait. A thread left
// spinning uses a whole core and never lets it.
bool comes_to_rest(int pid) {
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  while (std::chrono::steady_clock::now() < until) {
    const std::uint64_t before = cpu_ticks(pid);
    std::this_thread::sleep_for(500ms);
    if (cpu_ticks(pid) - before <= static_cast<std::uint64_t>(ticks_per_second / 20)) return true;
  }
  return false;
}

std::string registry_with(const std::string& id, const fs::path& path) {
  return R"({"version":"1.0.0","projects":{")" + id + R"(":{"id":")" + id + R"(","name":"P","path":")" + path.string() +
         R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})";
}

// The configuration folder the daemon keeps state.db and search_index in,
// outside the fixture's temporary HOME so that it outlives one daemon.
class SearchDaemonTest : public ::testing::Test {
 protected:
  fs::path app_dir() const { return config_.path() / "corvanta"; }
  Daemon::Options options() const {
    Daemon::Options o;
    o.env["XDG_CONFIG_HOME"] = config_.path().string();
    // start-up's look at the index comes two seconds after the start by
    // default; what it does is checked here, not when
    o.env["CORVANTA_SEARCH_INDEX_CHECK_DELAY_MS"] = "100";
    return o;
  }
  template <auto Kind>
  static const auto& response(const protocol::WsMessage& m) {
    const auto& r = std::get<protocol::WsResponse>(m.payload);
    const auto* data = protocol::record_of<Kind>(r);
    if (data == nullptr)
      throw std::runtime_error("unexpected answer " + std::string(protocol::response_variant_name(r.kind)));
    return *data;
  }
  // The ids of the hits of a search.
  static std::vector<std::string> hit_ids(Daemon& daemon, testkit::WsClient& ws, const std::string& data) {
    const auto found = daemon.request(ws, "h", "HybridSearch", data);
    std::vector<std::string> ids;
    for (const auto& hit : response<protocol::ResponseKind::HybridSearchResults>(found).results) ids.push_back(hit.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Asks until the search gives `want` (the index commits in the background).
  static bool search_gives(Daemon& daemon, testkit::WsClient& ws, const std::string& data,
                           const std::vector<std::string>& want) {
    const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (hit_ids(daemon, ws, data) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return hit_ids(daemon, ws, data) == want;
  }
  // A chat session and its messages (sender, text), numbered from 1, in
  // the state database the next daemon opens.
  void seed_session(const std::string& id, const std::string& title,
                    const std::vector<std::pair<std::string, std::string>>& messages) const {
    auto db = database::open(app_dir() / "state.db");
    database::ChatSessionRow row;
    row.id = id;
    row.title = title;
    row.model = "m";
    row.created_at = row.updated_at = "2024-05-01 12:00:00";
    db->insert_chat_session(row);
    std::int64_t n = 0;
    for (const auto& [sender, text] : messages) {
      database::ChatMessageRow msg;
      msg.session_id = id;
      msg.message_id = ++n;
      msg.sender = sender;
      msg.content = text;
      msg.created_at = "2024-05-01 12:00:00";
      db->insert_chat_message(msg);
    }
  }
  testkit::TempDir config_{"corvanta-config"};
};

TEST_F(SearchDaemonTest, AHostileIgnoreLineNeitherHangsTheSearchNorLeavesAThreadSpinning) {
  testkit::TempDir project{"corvanta-project"};
  fs::create_directories(project.path() / ".git");
  // a match of it tries every split of the name when a star retries the stars before it
  testkit::write_file(project.path() / ".gitignore", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n");
  testkit::write_file(project.path() / std::string(60, 'a'), "the needle\n");
  Daemon::Options o = options();
  o.env["CORVANTA_SEARCH_TIMEOUT_SECS"] = "2";
  auto daemon = Daemon::with_home_files({{".corvanta/project_registry.json", registry_with("p", project.path())}}, o);
  auto ws = daemon->authenticated();
  // the line ends in "b": the file is not ignored, and is found
  EXPECT_EQ(hit_ids(*daemon, *ws, R"({"query":"needle","categories":["file"]})"),
            std::vector<std::string>{"file:" + std::string(60, 'a') + ":1"});
  EXPECT_TRUE(comes_to_rest(daemon->program().pid())) << "a search thread is still running";
}

TEST_F(SearchDaemonTest, TasksAcknowledgedJustBeforeAKillAreFoundAfterTheRestart) {
  std::vector<std::string> want;
  {
    // the kill comes before start-up's look at the index, however slow the machine
    Daemon::Options first = options();
    first.env["CORVANTA_SEARCH_INDEX_CHECK_DELAY_MS"] = "600000";
    Daemon daemon(first);
    auto ws = daemon.authenticated();
    // one committed document: the next start finds the index in use, so no full rebuild runs
    const auto seed = daemon.request(*ws, "s", "CreateTask", R"({"project_id":"p","title":"seed"})");
    const std::string seed_id = "task:" + response<protocol::ResponseKind::TaskCreated>(seed).task_id;
    // (the task's changelog entry, "Task created: seed", is found too)
    const std::string seed_query = R"({"query":"seed","categories":["task"]})";
    ASSERT_TRUE(search_gives(daemon, *ws, seed_query, {seed_id}))
        << testing::PrintToString(hit_ids(daemon, *ws, seed_query));
    for (int i = 0; i < 5; ++i) {
      const auto r = daemon.request(
          *ws, "t" + std::to_string(i), "CreateTask",
          R"({"project_id":"p","title":"harvest )" + std::to_string(i) + R"(","description":"the orchard rows"})");
      want.push_back("task:" + response<protocol::ResponseKind::TaskCreated>(r).task_id);
    }
    daemon.program().kill();  // at once after the last acknowledgement
  }
  std::sort(want.begin(), want.end());
  Daemon again(options());
  auto ws = again.authenticated();
  EXPECT_TRUE(search_gives(again, *ws, R"({"query":"orchard"})", want))
      << testing::PrintToString(hit_ids(again, *ws, R"({"query":"orchard"})"));
  EXPECT_TRUE(again.program().wait_for_line("Search index caught up", Daemon::kWait)) << again.program().output();
}

TEST_F(SearchDaemonTest, AChangelogEntryWrittenAfterStartUpsLookIsFoundAtOnce) {
  Daemon daemon(options());
  // start-up's build of the empty index has run: from here only the writes
  // themselves index
  ASSERT_TRUE(daemon.program().wait_for_line("Search index rebuilt", Daemon::kWait)) << daemon.program().output();
  auto ws = daemon.authenticated();
  daemon.request(*ws, "t", "CreateTask", R"({"project_id":"p","title":"quince harvest"})");
  const auto changelog = daemon.request(*ws, "g", "GetChangelog", R"({"limit":5})");
  const auto& entries = response<protocol::ResponseKind::ChangelogEntries>(changelog).entries;
  ASSERT_EQ(entries.size(), 1u);
  const std::string query = R"({"query":"quince","categories":["changelog"]})";
  EXPECT_TRUE(search_gives(daemon, *ws, query, {"changelog:" + entries[0].id}))
      << testing::PrintToString(hit_ids(daemon, *ws, query));
}

TEST_F(SearchDaemonTest, ClearingOrDeletingASessionRemovesItsChatDocuments) {
  for (const char* id : {"cleared", "deleted", "kept"})
    seed_session(id, id, {{"user", "about the walrus, part 1"}, {"assistant", "about the walrus, part 2"}});
  Daemon daemon(options());
  ASSERT_TRUE(daemon.program().wait_for_line("Search index rebuilt: 6 total documents", Daemon::kWait))
      << daemon.program().output();
  auto ws = daemon.authenticated();
  const std::string query = R"({"query":"walrus"})";
  ASSERT_EQ(hit_ids(daemon, *ws, query).size(), 6u);
  daemon.request(*ws, "c", "ClearChatHistory", R"({"session_id":"cleared"})");
  daemon.request(*ws, "d", "DeleteSession", R"({"session_id":"deleted"})");
  EXPECT_TRUE(search_gives(daemon, *ws, query, {"chat:kept:1", "chat:kept:2"}))
      << testing::PrintToString(hit_ids(daemon, *ws, query));
}

TEST_F(SearchDaemonTest, RebuildReportsProgressPerHundredThenReadyAndSearchFindsTheMessages) {
  {
    // sessions of 0, 100, 80 and 20 messages, most recently updated first
    auto db = database::open(app_dir() / "state.db");
    const int counts[] = {0, 100, 80, 20};
    for (int s = 0; s < 4; ++s) {
      database::ChatSessionRow row;
      row.id = "s" + std::to_string(s);
      row.title = "Session " + std::to_string(s);
      row.model = "m";
      row.created_at = "2024-05-01 12:00:00";
      row.updated_at = "2024-05-0" + std::to_string(9 - s) + " 12:00:00";
      db->insert_chat_session(row);
      for (int m = 1; m <= counts[s]; ++m) {
        database::ChatMessageRow msg;
        msg.session_id = row.id;
        msg.message_id = m;
        msg.sender = "user";
        msg.content = m == 7 && s == 2 ? "the zebra crossing" : "message " + std::to_string(m);
        msg.created_at = "2024-05-01 12:00:00";
        db->insert_chat_message(msg);
      }
    }
    // appending a message touches its session: set the order afterwards
    db->transaction([](SQLite::Database& c) {
      c.exec("UPDATE chat_sessions SET updated_at = '2024-05-0' || (9 - CAST(substr(id, 2) AS INTEGER)) || ' 12:00:00'");
    });
    // an index that is not empty: the start-up check leaves it alone
    auto index = FullTextBackend::open(app_dir() / "search_index");
    SearchDocument d;
    d.id = "seed";
    d.title = "seed";
    d.body = "seed";
    index->index_document(d);
  }
  Daemon daemon(options());
  ASSERT_TRUE(daemon.program().wait_for_line("Search index contains 1 documents", Daemon::kWait))
      << daemon.program().output();
  auto ws = daemon.authenticated();
  daemon.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"System"}]})");
  const auto ok = daemon.request(*ws, "r", "RebuildSearchIndex");
  EXPECT_EQ(response<protocol::ResponseKind::Ok>(ok).message, "Search index rebuild started");

  std::vector<std::uint64_t> progress;
  std::optional<std::uint64_t> total;
  while (!total) {
    auto e = daemon.next_event(*ws);
    ASSERT_TRUE(e.has_value()) << "no SearchIndexReady";
    const auto& ev = std::get<protocol::WsEvent>(e->payload);
    if (const auto* p = protocol::record_of<protocol::EventKind::SearchIndexRebuilding>(ev)) {
      EXPECT_EQ(p->progress_pct, 0.0f);
      progress.push_back(p->documents_indexed);
    }
    if (const auto* r = protocol::record_of<protocol::EventKind::SearchIndexReady>(ev)) total = r->total_documents;
  }
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 100, 200}));
  EXPECT_EQ(*total, 200u);

  const auto stats = daemon.request(*ws, "st", "GetSearchStats");
  EXPECT_EQ(response<protocol::ResponseKind::SearchStatsResult>(stats).indexed_documents, 201u);
  EXPECT_EQ(response<protocol::ResponseKind::SearchStatsResult>(stats).index_size_bytes, 201u * 512);

  const auto found = daemon.request(*ws, "h", "HybridSearch", R"({"query":"zebra","categories":["chat","nope"]})");
  const auto& results = response<protocol::ResponseKind::HybridSearchResults>(found);
  ASSERT_EQ(results.results.size(), 1u);
  const auto& hit = results.results[0];
  EXPECT_EQ(hit.id, "chat:s2:7");
  EXPECT_EQ(hit.category, "chat");
  EXPECT_EQ(hit.title, "Session 2");
  EXPECT_EQ(hit.screen, "chat");
  EXPECT_EQ(hit.entity_id, "s2");
  EXPECT_EQ(hit.sub_id, "7");
  EXPECT_EQ(hit.timestamp, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(results.categories_found, std::vector<std::string>{"chat"});

  for (const char* data :
       {R"({"query":"   "})", R"({"query":"zebra","categories":[]})", R"({"query":"zebra","categories":["Chat"]})",
        R"({"query":"zebra","max_results":0})", R"({"query":"nosuch:field"})"}) {
    const auto r = daemon.request(*ws, "e", "HybridSearch", data);
    const auto& empty = response<protocol::ResponseKind::HybridSearchResults>(r);
    EXPECT_TRUE(empty.results.empty()) << data;
  }
}

TEST_F(SearchDaemonTest, AnEmptyIndexIsRebuiltAtStartAndKeptAcrossARestart) {
  {
    auto db = database::open(app_dir() / "state.db");
    database::ChatSessionRow row;
    row.id = "only";
    row.title = "Only";
    row.model = "m";
    row.created_at = row.updated_at = "2024-05-01 12:00:00";
    db->insert_chat_session(row);
    database::ChatMessageRow msg;
    msg.session_id = "only";
    msg.message_id = 1;
    msg.sender = "user";
    msg.content = "persistent words";
    msg.created_at = "2024-05-01 12:00:00";
    db->insert_chat_message(msg);
  }
  {
    Daemon daemon(options());
    ASSERT_TRUE(daemon.program().wait_for_line("Search index is empty — triggering background rebuild", Daemon::kWait));
    ASSERT_TRUE(daemon.program().wait_for_line("Search index rebuilt: 1 total documents", Daemon::kWait));
    auto ws = daemon.authenticated();
    const auto r =
        daemon.request(*ws, "c", "ConfigureSearchProvider", R"({"provider":"bing","api_key":"","enabled":true})");
    EXPECT_EQ(response<protocol::ResponseKind::SearchProviderConfigured>(r).provider, "bing");
  }
  Daemon again(options());
  ASSERT_TRUE(again.program().wait_for_line("Search index contains 1 documents", Daemon::kWait))
      << again.program().output();
  auto ws = again.authenticated();
  const auto found = again.request(*ws, "h", "HybridSearch", R"({"query":"persistent"})");
  EXPECT_EQ(response<protocol::ResponseKind::HybridSearchResults>(found).results.size(), 1u);
  const auto list = again.request(*ws, "l", "ListSearchProviders");
  const auto& providers = response<protocol::ResponseKind::SearchProviderList>(list).providers;
  ASSERT_EQ(providers.size(), 4u);
  EXPECT_EQ(providers[3].id, "bing");
  EXPECT_EQ(providers[3].name, "Bing Search");
  EXPECT_TRUE(providers[3].enabled);
  EXPECT_FALSE(providers[3].has_api_key);
}

TEST_F(SearchDaemonTest, ACloudAddressMovesTheIndexToTheHostedService) {
  {
    auto db = database::open(app_dir() / "state.db");
    database::ChatSessionRow row;
    row.id = "c";
    row.title = "Cloudy";
    row.model = "m";
    row.created_at = row.updated_at = "2024-05-01 12:00:00";
    db->insert_chat_session(row);
    database::ChatMessageRow msg;
    msg.session_id = "c";
    msg.message_id = 1;
    msg.sender = "user";
    msg.content = "sent to the service";
    msg.created_at = "2024-05-01 12:00:00";
    db->insert_chat_message(msg);
  }
  testkit::HttpServer service;
  service.route("POST", "/api/index", testkit::HttpResponse::json(200, "{}"));
  service.route("POST", "/api/search",
                testkit::HttpResponse::json(200, R"([{"id":"remote","category":"task","title":"From the cloud",)"
                                                 R"("snippet":"s","score":2.5,"deep_link":{"screen":"tasks"}}])"));
  Daemon::Options o = options();
  o.env["CORVANTA_SEARCH_CLOUD_URL"] = service.url();
  o.env["CORVANTA_SEARCH_CLOUD_TOKEN"] = "cloud-token";
  Daemon daemon(o);
  // the start-up check finds no local index, so every record is re-sent
  ASSERT_TRUE(service.wait_for_requests(1, Daemon::kWait));
  const auto upload = service.requests()[0];
  EXPECT_EQ(upload.path, "/api/index");
  EXPECT_NE(upload.body.find(R"("id":"chat:c:1")"), std::string::npos) << upload.body;
  EXPECT_EQ(upload.header("Authorization"), "Bearer cloud-token");

  auto ws = daemon.authenticated();
  const auto stats = daemon.request(*ws, "st", "GetSearchStats");
  EXPECT_EQ(response<protocol::ResponseKind::SearchStatsResult>(stats).indexed_documents, 0u);
  const auto found = daemon.request(*ws, "h", "HybridSearch", R"({"query":"anything","max_results":5})");
  const auto& results = response<protocol::ResponseKind::HybridSearchResults>(found);
  ASSERT_EQ(results.results.size(), 1u);
  EXPECT_EQ(results.results[0].title, "From the cloud");
  EXPECT_EQ(results.categories_found, std::vector<std::string>{"task"});
  EXPECT_FALSE(fs::exists(app_dir() / "search_index")) << "no local index in the cloud configuration";
}

// With the index kept by the hosted service, a failing service is a failed
// search, never an empty one: its records were not searched.
TEST_F(SearchDaemonTest, AFailingHostedSearchAnswersAnErrorNotNothingFound) {
  testkit::HttpServer service;
  service.route("POST", "/api/index", testkit::HttpResponse::json(200, "{}"));
  service.route("POST", "/api/search", testkit::HttpResponse::text(404, "no index here"));
  Daemon::Options o = options();
  o.env["CORVANTA_SEARCH_CLOUD_URL"] = service.url();
  Daemon daemon(o);
  auto ws = daemon.authenticated();
  const auto found = daemon.request(*ws, "h", "HybridSearch", R"({"query":"anything"})");
  const auto& error = response<protocol::ResponseKind::Error>(found);
  EXPECT_EQ(error.message, "The hosted search failed: Cloud search failed (404 Not Found): no index here");
  EXPECT_TRUE(error.recoverable);
}

// A question is found as soon as it is sent, before any restart.
TEST_F(SearchDaemonTest, AQuestionIsFoundRightAfterItIsSent) {
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, "An answer without the word");
                   });
  Daemon::Options o = options();
  o.env["ANTHROPIC_BASE_URL"] = api.url();
  auto daemon = Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"api","providers":{"api":{"type":"anthropic-api","name":"API","api_key":"sk-ant-t",)"
        R"("model":"claude-sonnet-4-5"}}})"}},
      o);
  auto ws = daemon->authenticated();
  // the start-up check has run on the empty index: what comes later is live indexing
  ASSERT_TRUE(daemon->program().wait_for_line("Search index rebuilt", Daemon::kWait)) << daemon->program().output();
  daemon->request(*ws, "m", "SendChatMessage",
                  R"({"session_id":"asked","content":"where do quokkas sleep","role":"user"})");
  EXPECT_TRUE(search_gives(*daemon, *ws, R"({"query":"quokkas"})", {"chat:asked:1"}))
      << testing::PrintToString(hit_ids(*daemon, *ws, R"({"query":"quokkas"})"));
}

// A chat hit is named by its session's title of now, not the one the
// session had when the message was indexed; a session still under its
// first placeholder is named by its first question, as the sessions list does.
TEST_F(SearchDaemonTest, AChatHitCarriesItsSessionsTitleOfNow) {
  seed_session("renamed", "Old name", {{"user", "ferrets in the garden"}});
  seed_session("0b9149c9-aaaa", "Session 0b9149c9", {{"user", "ferrets and how to feed them"}});
  Daemon daemon(options());
  ASSERT_TRUE(daemon.program().wait_for_line("Search index rebuilt: 2 total documents", Daemon::kWait))
      << daemon.program().output();
  database::open(app_dir() / "state.db")->set_chat_session_title("renamed", "Garden pests");
  auto ws = daemon.authenticated();
  const auto found = daemon.request(*ws, "h", "HybridSearch", R"({"query":"ferrets"})");
  std::map<std::string, std::string> titles;
  for (const auto& hit : response<protocol::ResponseKind::HybridSearchResults>(found).results)
    titles[hit.id] = hit.title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"chat:0b9149c9-aaaa:1", "ferrets and how to feed them"},
                                                        {"chat:renamed:1", "Garden pests"}}));
}

TEST_F(SearchDaemonTest, AnIndexHeldByALiveWriterStopsStartUpAfterOneRetry) {
  auto holder = FullTextBackend::open(app_dir() / "search_index");
  try {
    Daemon daemon(options());
    FAIL() << "the daemon started beside a live writer";
  } catch (const std::runtime_error& e) {
    const std::string out = e.what();
    EXPECT_NE(out.find("Search engine init failed ("), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to create local search engine after retry"), std::string::npos) << out;
  }
  holder.reset();
  Daemon daemon(options());  // the lock went with its holder
}

TEST_F(SearchDaemonTest, WebSearchProviders) {
  Daemon daemon(options());
  auto ws = daemon.authenticated();
  const auto fresh = daemon.request(*ws, "l", "ListSearchProviders");
  const auto& defaults = response<protocol::ResponseKind::SearchProviderList>(fresh).providers;
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].id, "tavily");
  EXPECT_EQ(defaults[1].name, "Brave Search");
  EXPECT_EQ(defaults[2].description, "Google Search results via Serper API");

  daemon.request(*ws, "c1", "ConfigureSearchProvider", R"({"provider":"my-search","api_key":"","enabled":false})");
  daemon.request(*ws, "c2", "ConfigureSearchProvider", R"({"provider":"brave","api_key":"","enabled":true})");
  struct Case {
    const char* data;
    std::uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"provider":"Brave","query":"q"})", 404, "Unknown search provider 'Brave'"},
      {R"({"provider":"my-search","query":"q"})", 400, "Search provider 'my-search' is not enabled"},
      {R"({"provider":"brave","query":"q","max_results":3})", 400, "Search provider 'brave' has no API key configured"},
  };
  for (const auto& c : cases) {
    const auto r = daemon.request(*ws, "s", "SearchWithProvider", c.data);
    const auto& err = response<protocol::ResponseKind::Error>(r);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
    EXPECT_TRUE(err.recoverable);
  }
  const auto list = daemon.request(*ws, "l2", "ListSearchProviders");
  const auto& now = response<protocol::ResponseKind::SearchProviderList>(list).providers;
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[3].name, "my-search");
  EXPECT_EQ(now[3].description, "Search provider: my-search");

  daemon.request(*ws, "c3", "ConfigureSearchProvider",
                 R"({"provider":"tavily","api_key":"sk-secret-123","enabled":true})");
  const auto ok =
      daemon.request(*ws, "s2", "SearchWithProvider", R"({"provider":"tavily","query":"weather","max_results":5})");
  const auto& results = response<protocol::ResponseKind::SearchResults>(ok);
  EXPECT_EQ(results.provider, "tavily");
  EXPECT_EQ(results.query, "weather");
  EXPECT_TRUE(results.results.empty());
  EXPECT_EQ(daemon.program().output().find("sk-secret-123"), std::string::npos) << "a key reached the log";
  // the key went to the encrypted credential store, and only there
  const fs::path sealed = daemon.home() / ".corvanta" / "credentials.enc";
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_EQ(testkit::read_file(sealed).find("sk-secret-123"), std::string::npos);
  EXPECT_EQ(testkit::read_file(app_dir() / "state.db").find("sk-secret-123"), std::string::npos);

  const auto bad = daemon.request(*ws, "b", "ConfigureSearchProvider", R"({"provider":"x","api_key":""})");
  // refused by the message reader before any handler runs
  EXPECT_EQ(std::get<protocol::WsResponse>(bad.payload).kind, protocol::ResponseKind::Error);
}

}  // namespace
}  // namespace corvanta::daemon::search
