// desktop_bridge_host serves the front end as the window does (its headers
// and content policy), with its shim, and answers /invoke through the real
// dispatcher and permission tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/assets.h"
#include "corvanta/http/client.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(BridgeHost, ServesThePageAndAnswersInvokes) {
  testkit::TempDir home;
  const auto host_path = testkit::Program::desktop_path().parent_path() / "desktop_bridge_host";
  testkit::Program host(host_path, {}, {{"HOME", home.path().string()}});
  auto line = host.wait_for_line("Bridge host listening on http://127.0.0.1:", 10s);
  ASSERT_TRUE(line) << host.output();
  const std::string url = line->substr(line->rfind(' ') + 1);

  http::Client client;
  auto page = client.get(url + "/").timeout(5s).send();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  // the window's own policy, with the nonce the page's inline style carries
  const std::string marked = "<style nonce=\"";
  const auto at = page.body.find(marked);
  ASSERT_NE(at, std::string::npos) << page.body;
  const std::string nonce =
      page.body.substr(at + marked.size(), page.body.find('"', at + marked.size()) - at - marked.size());
  EXPECT_NE(nonce, assets::kStyleNoncePlaceholder);
  EXPECT_EQ(page.headers.get("Content-Security-Policy"), assets::content_security_policy(nonce));
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html");
  // the shim, a script of the page's origin that the policy admits, comes before the page's modules
  const auto shim = page.body.find("<script src=\"/bridge-shim.js\"></script>");
  ASSERT_NE(shim, std::string::npos) << page.body;
  EXPECT_LT(shim, page.body.find("<script type=\"module\""));
  EXPECT_NE(client.get(url + "/bridge-shim.js").timeout(5s).send().body.find("window.__corvanta = Object.freeze"),
            std::string::npos);
  // a client-side route ends at the page too
  EXPECT_NE(client.get(url + "/some/route").timeout(5s).send().body.find("<div id=\"root\"></div>"), std::string::npos);

  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"cmd":"no_such_cmd","args":{}})", R"({"error":"command no_such_cmd not found"})"},
      {R"({"cmd":"cloud_view_logs","args":{"sandboxId":3}})",
       R"({"error":"invalid args `sandboxId` for command `cloud_view_logs`: invalid type: integer `3`, expected a string"})"},
      {R"({"cmd":"get_local_token"})",
       R"({"error":"No daemon token found at )" + (home / ".corvanta" / "daemon.token").string() + "\"}"},
      // the framework's commands under the permission tables, without a window system
      {R"({"cmd":"plugin:dialog|open","args":{"directory":true,"multiple":false,"title":"Add a project"}})",
       R"({"error":"no folder dialog outside the desktop window"})"},
      {R"({"cmd":"plugin:dialog|save","args":{}})", R"({"error":"no save dialog outside the desktop window"})"},
      {R"({"cmd":"plugin:dialog|Open","args":{}})", R"({"error":"Command plugin:dialog|Open not allowed by ACL"})"},
      {R"({"cmd":"plugin:window|close","args":{}})", R"({"error":"Command plugin:window|close not allowed by ACL"})"},
      {R"({"cmd":"plugin:path|basename","args":{"path":"/a/b.txt"}})", R"({"ok":"b.txt"})"},
  };
  for (const auto& c : cases) {
    auto r = client.post(url + "/invoke").json(c.body).timeout(5s).send();
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

// With a kept-screen folder, a page takes the picture kept there as the
// window's page does: drawn once, the file then gone.
TEST(BridgeHost, GivesAPageThePictureKeptInItsFolderOnce) {
  testkit::TempDir home;
  const auto host_path = testkit::Program::desktop_path().parent_path() / "desktop_bridge_host";
  testkit::Program host(host_path, {"--kept-screen-folder", home.path().string()}, {{"HOME", home.path().string()}});
  auto line = host.wait_for_line("Bridge host listening on http://127.0.0.1:", 10s);
  ASSERT_TRUE(line) << host.output();
  const std::string url = line->substr(line->rfind(' ') + 1);
  const auto file = home / assets::kKeptScreenFile;
  testkit::write_file(file, R"({"version":1,"width":640,"height":480,"styles":[],"html":"<p>kept</p>"})");

  http::Client client;
  // (naming the page's code, which it runs once drawn)
  const std::string drawn =
      R"(<div id="root"></div><div id="kept-screen" data-width="640" data-height="480" data-entry="/assets/)";
  const std::string page = client.get(url + "/").timeout(5s).send().body;
  const auto at = page.find(drawn);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(R"("><p>kept</p></div>)", at), page.find('"', at + drawn.size()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(client.get(url + "/").timeout(5s).send().body.find("id=\"kept-screen\""), std::string::npos);
}

}  // namespace
}  // namespace corvanta::desktop::shell
