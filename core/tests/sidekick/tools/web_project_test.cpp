#include "corvanta/agent/memory/memory.h"
#include "corvanta/database/state_database.h"
#include "corvanta/sidekick/tools/web.h"
#include "corvanta/testkit/http_server.h"
#include "tool_fixture.h"

namespace corvanta::sidekick::tools::test {
namespace {

namespace fs = std::filesystem;

TEST(WebText, HtmlToText) {
  struct Case {
    std::string body, text;
  };
  for (const auto& c : {Case{"<p>Hello</p>\n\n<p>World</p>", "Hello World"}, Case{"  1 > 0  ", "1 0"},
                        Case{"a &amp; b", "a &amp; b"}, Case{"price < 5 dollars", "price"}, Case{"<b>Bo</b>ld", "Bo ld"},
                        Case{"x\xc2\xa0\xe3\x80\x80y", "x y"}, Case{"{\"a\":  \"<tag>\"}", "{\"a\": \" \"}"}}) {
    EXPECT_EQ(web::html_to_text(c.body), c.text) << c.body;
  }
  EXPECT_TRUE(web::is_refused_address("169.254.169.254"));
  EXPECT_TRUE(web::is_refused_address("fe80::1"));
  EXPECT_TRUE(web::is_refused_address("::ffff:169.254.1.1"));
  EXPECT_FALSE(web::is_refused_address("127.0.0.1"));
  EXPECT_FALSE(web::is_refused_address("192.168.1.10"));
}

TEST_F(ToolTest, WebFetchAgainstALocalServer) {
  testkit::HttpServer server;
  const std::string base = server.url();
  server.route("GET", "/hello",
               testkit::HttpResponse{200, {{"Content-Type", "text/html"}}, "<p>Hello</p>   <b>World</b>"});
  server.route("GET", "/latin1",
               testkit::HttpResponse{200, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xe9"});
  server.route("GET", "/missing", testkit::HttpResponse::text(404, "gone"));
  server.route("GET", "/odd", testkit::HttpResponse::text(299, "odd but fine"));
  server.route("GET", "/big", testkit::HttpResponse::text(200, std::string(20 * 1024 * 1024, 'a')));
  server.route("GET", "/to-file", testkit::HttpResponse{302, {{"Location", "file:///etc/passwd"}}, ""});
  server.route("GET", "/to-metadata",
               testkit::HttpResponse{302, {{"Location", "http://169.254.169.254/latest/meta-data"}}, ""});
  server.route("GET", "/to-hello", testkit::HttpResponse{301, {{"Location", "/hello"}}, ""});
  server.route("GET", "/loop", testkit::HttpResponse{302, {{"Location", "/loop"}}, ""});
  struct Case {
    std::string args, result;
  };
  const Case cases[] = {
      {R"({"url":")" + base + R"(/hello"})", "Fetched " + base + "/hello (11 chars):\nHello World"},
      {R"({"url":")" + base + R"(/hello","max_length":5})",
       "Fetched " + base + "/hello (31 chars):\nHello...\n[truncated at 5 chars]"},
      {R"({"url":")" + base + R"(/latin1"})", "Fetched " + base + "/latin1 (5 chars):\ncaf\xc3\xa9"},
      {R"({"url":")" + base + R"(/latin1","max_length":4})",
       "Fetched " + base + "/latin1 (29 chars):\ncaf...\n[truncated at 4 chars]"},
      {R"({"url":")" + base + R"(/missing"})", "ERROR: HTTP 404 Not Found for '" + base + "/missing'"},
      {R"({"url":")" + base + R"(/odd"})", "Fetched " + base + "/odd (12 chars):\nodd but fine"},
      {R"({"url":")" + base + R"(/to-hello"})", "Fetched " + base + "/to-hello (11 chars):\nHello World"},
      {R"({"url":")" + base + R"(/to-file"})",
       "ERROR: Failed to fetch '" + base + "/to-file': only http and https URLs are fetched"},
      {R"({"url":")" + base + R"(/to-metadata"})",
       "ERROR: Failed to fetch '" + base + "/to-metadata': address 169.254.169.254 is not fetched (link-local)"},
      {R"({"url":")" + base + R"(/loop"})", "ERROR: Failed to fetch '" + base + "/loop': more than 5 redirects"},
      {R"({"url":"file:///etc/passwd"})",
       "ERROR: Failed to fetch 'file:///etc/passwd': only http and https URLs are fetched"},
      {R"({"max_length":3})", "ERROR: Missing 'url' argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("web_fetch", c.args), c.result) << c.args;
  // the metadata address was never asked
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/latest/meta-data");

  const std::string big = call("web_fetch", R"({"url":")" + base + R"(/big","max_length":20000000})");
  EXPECT_TRUE(big.starts_with("Fetched " + base + "/big (10485760 chars):\naaaa")) << big.substr(0, 80);
  testkit::ScopedEnv shortened("CORVANTA_WEB_FETCH_MAX_BYTES", "1000");
  EXPECT_EQ(call("web_fetch", R"({"url":")" + base + R"(/big","max_length":20000000})"),
            "Fetched " + base + "/big (1000 chars):\n" + std::string(1000, 'a'));
}

// A stopped run asks no name server: the lookup is given up on at the stop,
// as the request is.
TEST_F(ToolTest, WebFetchOfAStoppedRun) {
  std::stop_source stop;
  ctx.stop = stop.get_token();
  stop.request_stop();
  const std::string url = "http://sidekick-stopped.invalid/page";
  EXPECT_EQ(call("web_fetch", R"({"url":")" + url + R"("})"), "ERROR: Failed to fetch '" + url + "': request cancelled");
}

TEST_F(ToolTest, ProjectContextSections) {
  EXPECT_EQ(call("read_project_context"), "No .corvanta/ directory found in this project.");
  write("CLAUDE.md", "Be brief.");
  EXPECT_EQ(call("read_project_context", R"({"section":"memory"})"), "No .corvanta/ directory found in this project.");
  fs::create_directories(project() / ".corvanta");
  EXPECT_EQ(call("read_project_context", R"({"section":"memory"})"), "## CLAUDE.md\n\nBe brief.\n\n");
  EXPECT_EQ(call("read_project_context", R"({"section":"rules"})"), "No Corvanta project context found.");
  fs::remove(project() / "CLAUDE.md");
  EXPECT_EQ(call("read_project_context", R"({"section":"memory"})"), "No project memory or rules found.\n");
  EXPECT_EQ(call("read_project_context"), "No Corvanta project context found.");

  // memories: enabled ones in file order; a damaged file adds nothing
  write(".corvanta/memory.json", "[not json");
  EXPECT_EQ(call("read_project_context", R"({"section":"memory"})"), "No project memory or rules found.\n");
  std::vector<agent::memory::Memory> memories(3);
  memories[0].content = "Uses pnpm";
  memories[0].enabled = true;
  memories[1].content = "hidden";
  memories[1].enabled = false;
  memories[2].content = "Deploys on Fridays";
  memories[2].enabled = true;
  agent::memory::write_memory_file(project(), memories);
  write(".corvanta/rules.md", "No force pushes.");
  const std::string category = std::string(agent::memory::category_name(memories[0].category));
  EXPECT_EQ(call("read_project_context", R"({"section":"memory"})"),
            "## Project Memory\n\n### " + category + "\nUses pnpm\n\n### " + category +
                "\nDeploys on Fridays\n\n## Project Rules\n\nNo force pushes.\n\n");

  fs::create_directories(project() / ".corvanta/bots/empty");
  EXPECT_EQ(call("read_project_context", R"({"section":"bots"})"), "## Bots\n\n");
  write(".corvanta/bots/b1/config.json", "{\"name\":\"b1\"}");
  write(".corvanta/bots/stray.json", "{}");
  EXPECT_EQ(call("read_project_context", R"({"section":"bots"})"),
            "## Bots\n\n### Bot: b1\n```json\n{\"name\":\"b1\"}\n```\n\n");

  write(".corvanta/plans/p1/plan.json", R"({"name":"Launch","status":"draft"})");
  fs::create_directories(project() / ".corvanta/plans/p2");
  write(".corvanta/plans/p3/plan.json", R"({"name":7})");
  write(".corvanta/plans/notes.md", "n");
  write(".corvanta/plans/image.png", "i");
  const std::string plans = call("read_project_context", R"({"section":"plans"})");
  EXPECT_TRUE(plans.starts_with("## Plans\n\n"));
  EXPECT_NE(plans.find("p1/ \n  Launch [draft]\n"), std::string::npos) << plans;
  EXPECT_NE(plans.find("p2/ \n"), std::string::npos);
  EXPECT_NE(plans.find("p3/ \n  p3 [unknown]\n"), std::string::npos);
  EXPECT_NE(plans.find("notes.md\n"), std::string::npos);
  EXPECT_EQ(plans.find("image.png"), std::string::npos);
}

// A .corvanta that is a link to a folder elsewhere shows nothing of it.
TEST_F(ToolTest, ProjectContextFollowsNoLinkedStoreFolder) {
  testkit::write_file(tmp / "out/rules.md", "OUTSIDE rules");
  fs::create_directory_symlink(tmp / "out", project() / ".corvanta");
  EXPECT_EQ(call("read_project_context"), "No .corvanta/ directory found in this project.");
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
