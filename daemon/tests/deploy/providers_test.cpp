// The Cloudflare Pages, Railway, Fly.io and Render providers against
// stand-ins of their APIs on 127.0.0.1 that record every request, and the
// limits every provider call keeps: a cancel ends an upload under way, a
// query that gets no answer ends at its limit, and the upload walk stops as
// soon as the folder is too large.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "deploy/deploy.h"
#include "deploy/task.h"
#include "deploy/upload_walk.h"
#include "events/event_bus.h"

namespace corvanta::daemon::deploy {
namespace {

namespace fs = std::filesystem;
using testkit::HttpRequest;
using testkit::HttpResponse;

// Googletest builds a new fixture for each test, so routes, recorded requests, files and settings
// never carry over from one test to the next.
class PlatformProviders : public ::testing::Test {
 protected:
  // Every platform's base URL points at the one server, so only the path tells the calls apart.
  // Render and Fly.io share the prefix /v1 and differ in what follows it: /services against /apps.
  // Vercel gets no prefix, which is why its tests route whole paths such as /v13/deployments.
  PlatformProviders() {
    settings_.cloudflare_api_url = api_.url() + "/client/v4";
    settings_.railway_api_url = api_.url() + "/graphql/v2";
    settings_.railway_registry = "registry.test";
    settings_.fly_api_url = api_.url() + "/v1";
    settings_.fly_app_domain = "apps.test";
    settings_.fly_registry = "registry.fly.test";
    settings_.render_api_url = api_.url() + "/v1";
    settings_.vercel_api_url = api_.url();
  }
  // Settings are passed on at this call, so a test that needs another value, such as a shorter
  // query_timeout, has to set it before it makes the provider.
  std::unique_ptr<DeployProvider> make(DeployPlatform p) {
    return create_provider(std::make_shared<const http::Client>(), p, settings_);
  }
  // Turns a thrown DeployError into its text so that a test can compare the whole message. A call
  // that throws nothing gives "no error", which matches no expected message and so fails the
  // comparison. An exception of another type is not caught here and fails the test by itself.
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const DeployError& e) {
      return e.what();
    }
    return "no error";
  }
  // Makes the missing parent folders first, so a test can name a nested path at once. Calling it
  // again for the same path replaces the content, which the digest test uses to change a file
  // between two steps.
  void file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    testkit::write_file(p, content);
  }
  // "METHOD target body" of every request since `from`.
  std::vector<std::string> sent(std::size_t from = 0) const {
    std::vector<std::string> out;
    // One copy of the record is taken and then walked, so a request that arrives meanwhile cannot
    // change the list under the loop. With `from` at the current count the result is empty.
    const auto all = api_.requests();
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i].method + " " + all[i].target + (all[i].body.empty() ? "" : " " + all[i].body));
    return out;
  }

  // Members are destroyed in reverse order, so the server goes last, after the settings and the
  // temporary folder. Locals of a test body are gone even earlier, which matters to route handlers
  // that hold references to them.
  testkit::HttpServer api_;
  testkit::TempDir dir_;
  DeploySettings settings_;
};

// --- Render ---

TEST_F(PlatformProviders, RenderCreatesAServiceWithDefaultsAndTriggersItsDeploy) {
  // A new service takes three calls, and the id from this first answer, srv-1, is what the next
  // two paths are built from.
  api_.route("POST", "/v1/services", HttpResponse::json(201, R"({"service":{"id":"srv-1","name":"My App"}})"));
  api_.route("POST", "/v1/services/srv-1/deploys",
             HttpResponse::json(201, R"({"deploy":{"id":"dep-1","status":"build_in_progress"}})"));
  api_.route("GET", "/v1/services/srv-1",
             HttpResponse::json(
                 200, R"({"service":{"id":"srv-1","name":"x","serviceDetails":{"url":"my-app.onrender.test"}}})"));
  auto render = make(DeployPlatform::Render);
  // The four values are the folder, the token, the name and the extra settings. The folder stays
  // empty because Render is given a repository. The name is sent as written, "My App", where
  // Fly.io and Cloudflare turn it into "my-app".
  const auto r = render->deploy({"", "tok", "My App", {{"repo", "https://github.com/o/r"}, {"owner_id", "own-1"}}});
  // The service id and the deploy id are joined by a colon, because later queries get only this
  // one string and need both parts for their path.
  EXPECT_EQ(r.platform_deploy_id, "srv-1:dep-1");
  EXPECT_EQ(r.platform, "render");
  // The URL is handed on exactly as the service read gave it, with no scheme put in front.
  EXPECT_EQ(r.url, "my-app.onrender.test");
  EXPECT_EQ(r.status, DeployStatus::Building);
  // Comparing whole bodies fixes the member order as well as the defaults for what the extra
  // settings left out: branch, runtime, build and start commands, and plan.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(POST /v1/services {"type":"web_service","name":"My App","ownerId":"own-1",)"
                        R"("repo":"https://github.com/o/r","autoDeploy":"yes","branch":"main","serviceDetails":{)"
                        R"("runtime":"node","buildCommand":"npm install && npm run build","startCommand":"npm start",)"
                        R"("plan":"starter"}})",
                        R"(POST /v1/services/srv-1/deploys {"clearCache":false})", "GET /v1/services/srv-1"}));
  EXPECT_EQ(api_.requests()[0].header("Authorization"), "Bearer tok");

  // an existing service, clear_cache exactly "true", a service read of 404: no URL
  api_.route("POST", "/v1/services/a%2F..%2Fb/deploys",
             HttpResponse::json(201, R"({"deploy":{"id":"dep-2","status":"created"}})"));
  struct Case {
    std::string clear_cache;
    std::string body;
  };
  for (const Case& c : {Case{"true", R"({"clearCache":true})"}, Case{"True", R"({"clearCache":false})"},
                        Case{"1", R"({"clearCache":false})"}}) {
    // Requests pile up over the whole test, so each round remembers the count and looks only at
    // what came after it.
    const std::size_t before = api_.request_count();
    // The slashes in the id are escaped for the path, so "a/../b" stays one segment, a%2F..%2Fb.
    // The returned deploy id keeps the raw text.
    const auto d = render->deploy({"", "tok", "n", {{"service_id", "a/../b"}, {"clear_cache", c.clear_cache}}});
    EXPECT_EQ(d.platform_deploy_id, "a/../b:dep-2");
    EXPECT_EQ(d.status, DeployStatus::Deploying);
    // The service read after the trigger only supplies the URL. When it fails the deploy still
    // counts, with its status taken from the trigger's answer.
    EXPECT_EQ(d.url, std::nullopt);
    EXPECT_EQ(sent(before), (std::vector<std::string>{"POST /v1/services/a%2F..%2Fb/deploys " + c.body,
                                                      "GET /v1/services/a%2F..%2Fb"}));
  }
}

TEST_F(PlatformProviders, RenderRefusalsStatusesAndLogs) {
  auto render = make(DeployPlatform::Render);
  // With both settings missing the message about 'repo' comes first; 'owner_id' is asked for only
  // once a repository is given.
  EXPECT_EQ(failure([&] {
              render->deploy({"", "t", "n", {}});
            }),
            "Render deploy requires 'repo' (GitHub repo URL) or 'service_id' in extra config");
  EXPECT_EQ(failure([&] {
              render->deploy({"", "t", "n", {{"repo", "r"}}});
            }),
            "Render deploy requires 'owner_id' in extra config");
  // Both refusals come before any request, so an incomplete configuration leaves nothing behind on
  // the platform.
  EXPECT_EQ(api_.request_count(), 0u);
  api_.route("POST", "/v1/services", HttpResponse::text(400, "bad repo"));
  EXPECT_EQ(failure([&] {
              render->deploy({"", "t", "n", {{"repo", "r"}, {"owner_id", "o"}}});
            }),
            "Failed to create Render service (HTTP 400): bad repo");

  struct Case {
    std::string status;
    DeployStatus mapped;
  };
  // Names are matched with their case, so "Live" is Unknown while "live" is Ready. The order
  // matters too: the last entry leaves the route answering "Live", and the log check after the
  // loop reads that.
  const Case cases[] = {{"created", DeployStatus::Deploying},
                        {"update_in_progress", DeployStatus::Building},
                        {"pre_deploy_in_progress", DeployStatus::Deploying},
                        {"live", DeployStatus::Ready},
                        {"pre_deploy_failed", DeployStatus::Failed},
                        {"deactivated", DeployStatus::Cancelled},
                        {"Live", DeployStatus::Unknown}};
  for (const auto& c : cases) {
    // The id is split at its first colon only: "srv-1:dep:2" gives the service "srv-1" and the
    // deploy "dep:2", whose own colon becomes %3A in the path. Routing the same path again
    // replaces the answer of the previous round.
    api_.route("GET", "/v1/services/srv-1/deploys/dep%3A2",
               HttpResponse::json(200, R"({"deploy":{"id":"dep:2","status":")" + c.status + R"("}})"));
    EXPECT_EQ(render->get_status("srv-1:dep:2", "t"), c.mapped) << c.status;
  }
  EXPECT_EQ(render->get_logs("srv-1:dep:2", "t"), std::vector<std::string>{"Deploy status: Live"});
  // An id without a colon has no deploy part to ask about, so it is answered locally and the
  // request count must not move.
  const std::size_t before = api_.request_count();
  EXPECT_EQ(render->get_status("no-colon", "t"), DeployStatus::Unknown);
  EXPECT_EQ(render->get_logs("no-colon", "t"), std::vector<std::string>{"Invalid deploy ID format"});
  EXPECT_EQ(api_.request_count(), before);
  // The same 404 is treated in two ways: logs turn it into a line the user can read, while a
  // status query throws, so that a failed lookup is not taken for a state of the deploy.
  EXPECT_EQ(render->get_logs("srv-1:gone", "t"), std::vector<std::string>{"Failed to fetch logs: HTTP 404"});
  EXPECT_EQ(failure([&] { render->get_status("srv-1:gone", "t"); }), "Render status check failed: HTTP 404");
  // A deploy that is not wrapped in a "deploy" member is a parse failure, even though its status
  // "live" could be read from the top level.
  api_.route("GET", "/v1/services/srv-1/deploys/flat", HttpResponse::json(200, R"({"id":"flat","status":"live"})"));
  EXPECT_EQ(failure([&] { render->get_status("srv-1:flat", "t"); }), "Failed to parse Render deploy status");
}

// --- Railway ---

// The documents as the platform has always been sent them.
const std::string kProjectCreate =
    "\n                mutation($input: ProjectCreateInput!) {\n                    projectCreate(input: $input) {\n"
    "                        id\n                        name\n                    }\n                }\n            ";
// "Service" and "Project" both have seven letters, so this document has the same length as
// kProjectCreate.
const std::string kServiceCreate =
    "\n                mutation($input: ServiceCreateInput!) {\n                    serviceCreate(input: $input) {\n"
    "                        id\n                        name\n                    }\n                }\n            ";
const std::string kRedeploy =
    "\n            mutation($serviceId: String!, $environmentId: String!) {\n"
    "                serviceInstanceRedeploy(serviceId: $serviceId, environmentId: $environmentId)\n            }\n        ";

// Builds the exact body expected on the wire. The document is escaped as a JSON string, so its
// line breaks arrive as escapes, while the variables are pasted in as they are and must already be
// valid JSON in the member order the provider writes.
std::string gql(const std::string& document, const std::string& variables) {
  std::string body = "{\"query\":";
  json::fields::write_string(body, document);
  return body + ",\"variables\":" + variables + "}";
}

TEST_F(PlatformProviders, RailwaySendsItsDocumentsByteForByte) {
  // The lengths guard the constants themselves: a space lost while reindenting them shows up here,
  // apart from any difference in what the provider sends.
  EXPECT_EQ(kProjectCreate.size(), 216u);
  EXPECT_EQ(kServiceCreate.size(), 216u);
  EXPECT_EQ(kRedeploy.size(), 186u);
  // One answer for each step in the order the steps run. The last carries "errors":null, which has
  // to count as no error.
  std::vector<std::string> answers = {
      R"({"data":{"projectCreate":{"id":"prj-1","name":"site"}}})",
      R"({"data":{"serviceCreate":{"id":"svc-1","name":"site"}}})",
      R"({"data":{"serviceInstanceRedeploy":true},"errors":null})",
  };
  std::size_t next = 0;
  // The handler takes the answers in turn and holds `next` by reference, so setting `next` later
  // chooses the step at which the following deploy begins: 1 skips the project, 2 skips the
  // service as well.
  api_.route("POST", "/graphql/v2", [&](const HttpRequest&) { return HttpResponse::json(200, answers[next++ % 3]); });
  auto railway = make(DeployPlatform::Railway);
  // The quotes in the name check that it is escaped when it goes into the variables.
  const auto r = railway->deploy({"", "tok", "site \"x\"", {}});
  EXPECT_EQ(r.platform_deploy_id, "prj-1:svc-1");
  EXPECT_EQ(r.platform, "railway");
  // The redeploy answers only true, with no state and no address, so the result is Queued and has
  // no URL.
  EXPECT_EQ(r.status, DeployStatus::Queued);
  EXPECT_EQ(r.url, std::nullopt);
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body, gql(kProjectCreate, R"({"input":{"name":"site \"x\""}})"));
  // The project id comes from the first answer. With neither a repository nor an image given, the
  // source is a default image under the registry from the settings.
  EXPECT_EQ(requests[1].body, gql(kServiceCreate, R"({"input":{"projectId":"prj-1","name":"site \"x\"",)"
                                                  R"("source":{"image":"registry.test/railwayapp/nixpacks:latest"}}})"));
  EXPECT_EQ(requests[2].body, gql(kRedeploy, R"({"serviceId":"svc-1","environmentId":"production"})"));

  // a repository wins over an image; given project and service create nothing
  next = 1;
  // With the project given, this deploy sends two requests, which land at positions 3 and 4 of the
  // record after the three of the first deploy.
  railway->deploy({"", "tok", "s", {{"project_id", "p9"}, {"repo", "o/r"}, {"image", "img"}, {"environment_id", "e1"}}});
  EXPECT_EQ(api_.requests()[3].body,
            gql(kServiceCreate, R"({"input":{"projectId":"p9","name":"s","source":{"repo":"o/r"}}})"));
  EXPECT_EQ(api_.requests()[4].body, gql(kRedeploy, R"({"serviceId":"svc-1","environmentId":"e1"})"));
  // Only the redeploy is left to answer, so the deploy id is made from the two given ids, p9 and
  // s9.
  next = 2;
  EXPECT_EQ(railway->deploy({"", "tok", "s", {{"project_id", "p9"}, {"service_id", "s9"}}}).platform_deploy_id, "p9:s9");
  // Three, two and one requests for the three deploys make six, so no deploy created something it
  // had been given.
  EXPECT_EQ(api_.request_count(), 6u);
}

TEST_F(PlatformProviders, RailwayAnswersAndTheirFailures) {
  auto railway = make(DeployPlatform::Railway);
  // A service id alone could not form the "project:service" id that later queries split, and it is
  // refused before any request goes out.
  EXPECT_EQ(failure([&] {
              railway->deploy({"", "t", "s", {{"service_id", "s9"}}});
            }),
            "Railway deploy with 'service_id' also needs 'project_id' in extra config");
  EXPECT_EQ(api_.request_count(), 0u);

  struct Case {
    unsigned status;
    std::string answer;
    std::string expected;  // of a status query: the status, or the error
  };
  // Errors are looked at even when data is present. An "errors" array fails the query even when
  // empty, which leaves the message with nothing after its colon. An empty list of edges means no
  // deployment yet and gives unknown, while a missing list is a parse failure. A null and an
  // absent "data" end the same way.
  const Case cases[] = {
      {200, R"({"data":{"deployments":{"edges":[{"node":{"id":"d1","status":"SUCCESS","staticUrl":null}}]}}})", "ready"},
      {200, R"({"data":{"deployments":{"edges":[{"node":{"id":"d1","status":"INITIALIZING"}}]}}})", "deploying"},
      {200, R"({"data":{"deployments":{"edges":[{"node":{"id":"d1","status":"success"}}]}}})", "unknown"},
      {200, R"({"data":{"deployments":{"edges":[]}}})", "unknown"},
      {200, R"({"data":{"deployments":{"edges":[]}},"errors":[]})", "Railway GraphQL errors: "},
      {200, R"({"data":{"deployments":{"edges":[]}},"errors":[{"message":"a"},{"message":"b"}]})",
       "Railway GraphQL errors: a; b"},
      {200, R"({"data":null})", "No data in Railway response"},
      {200, R"({})", "No data in Railway response"},
      {200, R"({"data":{"deployments":{}}})", "Failed to parse Railway GraphQL response"},
      {401, "Not Authorized", "Railway API error (HTTP 401): Not Authorized"},
  };
  for (const auto& c : cases) {
    api_.route("POST", "/graphql/v2", HttpResponse::json(c.status, c.answer));
    std::string got;
    // A status and an error both become text here, so one table can hold the two kinds of outcome.
    try {
      got = std::string(protocol::to_string(railway->get_status("p:s:x", "t")));
    } catch (const DeployError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  // The last recorded query shows how "p:s:x" was split: at the first colon, with the rest, "s:x",
  // kept whole as the service id.
  auto doc = json::parse(api_.requests().back().body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::to_string(*doc->find("variables")), R"({"projectId":"p","serviceId":"s:x"})");
  // The route still gives the 401 of the last case, which makes the token invalid rather than
  // raising an error.
  EXPECT_FALSE(railway->validate_token("t"));

  // a refused redeploy starts nothing
  api_.route("POST", "/graphql/v2", HttpResponse::json(200, R"({"data":{"serviceInstanceRedeploy":false}})"));
  // The HTTP status is 200 and there are no errors, so only the false in the data tells that the
  // redeploy did not start.
  EXPECT_EQ(failure([&] {
              railway->deploy({"", "t", "s", {{"project_id", "p"}, {"service_id", "s"}}});
            }),
            "Railway refused the redeploy");
  api_.route("POST", "/graphql/v2", HttpResponse::json(200, R"({"errors":[{"message":"no access"}]})"));
  // For this step the platform's own text, "no access", is not passed on; the message names only
  // the step that failed.
  EXPECT_EQ(failure([&] {
              railway->deploy({"", "t", "s", {{"project_id", "p"}, {"service_id", "s"}}});
            }),
            "Failed to trigger Railway redeploy");

  // logs: the latest deployment's messages, unchanged and in order
  std::size_t n = 0;
  // Logs take two queries: the first finds the latest deployment, the second asks for its
  // messages. The counter gives the deployment list once and the log lines after that.
  api_.route("POST", "/graphql/v2", [&](const HttpRequest&) {
    return HttpResponse::json(
        200, n++ == 0 ? R"({"data":{"deployments":{"edges":[{"node":{"id":"dep-7","status":"FAILED"}}]}}})"
                      : R"({"data":{"deploymentLogs":[{"message":"one"},{"message":""},{"message":"three"}]}})");
  });
  // A deployment in state FAILED still has its logs read, and the empty message stays as an empty
  // line instead of being dropped.
  EXPECT_EQ(railway->get_logs("p:s", "t"), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_NE(api_.requests().back().body.find(R"("variables":{"deploymentId":"dep-7"})"), std::string::npos);
  EXPECT_EQ(railway->get_logs("nocolon", "t"), std::vector<std::string>{"Invalid deploy ID format"});
}

// --- Fly.io ---

TEST_F(PlatformProviders, FlyCreatesTheAppAndAMachineFromTheExtraSettings) {
  api_.route("POST", "/v1/apps", HttpResponse::json(201, "{}"));
  api_.route("GET", "/v1/apps/my-app/machines", HttpResponse::json(200, "[]"));
  api_.route("POST", "/v1/apps/my-app/machines", HttpResponse::json(200, R"({"id":"m-1","state":"created"})"));
  auto fly = make(DeployPlatform::FlyIo);
  // The example in the message is built from the configured registry and the app name made from
  // "My App".
  EXPECT_EQ(failure([&] {
              fly->deploy({"", "tok", "My App", {}});
            }),
            "Fly.io deploy requires 'image' in extra config (e.g. 'registry.fly.test/my-app:latest')");
  EXPECT_EQ(api_.request_count(), 0u);

  struct Case {
    std::map<std::string, std::string> extra;
    std::string config;  // the machine configuration sent
  };
  // Every case shares this part. It stops right after "internal_port": so that each case can
  // append its own number and the closing brackets.
  const std::string services =
      R"("services":[{"ports":[{"port":80,"handlers":["http"]},{"port":443,"handlers":["http","tls"]}],)"
      R"("protocol":"tcp","internal_port":)";
  // Settings that cannot be used fall back one by one instead of failing the deploy. A port of
  // "+3000" is read as 3000, while 70000 (above 65535), "abc" and an empty text all give 8080. A
  // memory of -1 gives 256. The environment must be a JSON object of strings: {"A":1} and A=1 are
  // both left out entirely.
  const Case cases[] = {
      {{{"image", "img:1"}, {"internal_port", "+3000"}, {"cpus", "2"}},
       R"({"image":"img:1",)" + services + R"(3000}],"guest":{"cpu_kind":"shared","cpus":2,"memory_mb":256}})"},
      {{{"image", "img:1"}, {"internal_port", "70000"}, {"memory_mb", "-1"}, {"env", R"({"A":"1","B":"x"})"}},
       R"({"image":"img:1","env":{"A":"1","B":"x"},)" + services +
           R"(8080}],"guest":{"cpu_kind":"shared","cpus":1,"memory_mb":256}})"},
      {{{"image", "img:1"}, {"internal_port", "abc"}, {"cpu_kind", "performance"}, {"env", R"({"A":1})"}},
       R"({"image":"img:1",)" + services + R"(8080}],"guest":{"cpu_kind":"performance","cpus":1,"memory_mb":256}})"},
      {{{"image", "img:1"}, {"internal_port", ""}, {"env", "A=1"}},
       R"({"image":"img:1",)" + services + R"(8080}],"guest":{"cpu_kind":"shared","cpus":1,"memory_mb":256}})"},
  };
  for (const auto& c : cases) {
    const std::size_t before = api_.request_count();
    const auto r = fly->deploy({"", "tok", "My App", c.extra});
    EXPECT_EQ(r.platform_deploy_id, "my-app:m-1");
    EXPECT_EQ(r.platform, "flyio");
    EXPECT_EQ(r.url, "https://my-app.apps.test");
    EXPECT_EQ(r.status, DeployStatus::Deploying);
    // The app itself has no route, so the first GET gets a 404 and every round creates the app
    // again. The machine list is empty, so a machine is created with POST rather than updated.
    EXPECT_EQ(sent(before), (std::vector<std::string>{
                                "GET /v1/apps/my-app", R"(POST /v1/apps {"app_name":"my-app","org_slug":"personal"})",
                                "GET /v1/apps/my-app/machines",
                                R"(POST /v1/apps/my-app/machines {"name":"my-app-web","config":)" + c.config + "}"}));
  }
}

TEST_F(PlatformProviders, FlyUpdatesTheFirstMachineAndRefusesWhatItCannotRead) {
  // An app named in the extra settings is used as written, not turned into a slug: "App 1" becomes
  // App%201 in paths but keeps its space in the deploy id and the URL.
  api_.route("GET", "/v1/apps/App%201", HttpResponse::json(200, "{}"));
  api_.route("GET", "/v1/apps/App%201/machines",
             HttpResponse::json(200, R"([{"id":"m-a","state":"started"},{"id":"m-b","state":"started"}])"));
  api_.route("PUT", "/v1/apps/App%201/machines/m-a", HttpResponse::json(200, R"({"id":"m-a2","state":"replacing"})"));
  auto fly = make(DeployPlatform::FlyIo);
  const auto r = fly->deploy({"", "tok", "ignored", {{"app", "App 1"}, {"image", "i"}}});
  // The machine id comes from the answer to the update, m-a2, and not from the list, which said
  // m-a.
  EXPECT_EQ(r.platform_deploy_id, "App 1:m-a2");
  EXPECT_EQ(r.url, "https://App 1.apps.test");
  const auto all = api_.requests();
  // Three requests are the app check, the machine list and the update: the app exists, so none is
  // created, and the second machine, m-b, is left alone.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].method + " " + all[2].target, "PUT /v1/apps/App%201/machines/m-a");

  struct Case {
    unsigned check;
    unsigned list;
    std::string list_body;
    std::string expected;
  };
  // Only a 404 means that the app is missing. A 403 or a 500 says nothing about whether it exists,
  // so creating one then would be a guess; a failed machine list likewise must not lead to a
  // second machine.
  const Case cases[] = {
      {500, 200, "[]", "Failed to check Fly.io app (HTTP 500): down"},
      {403, 200, "[]", "Failed to check Fly.io app (HTTP 403): down"},
      {200, 500, "oops", "Failed to list Fly.io machines: HTTP 500: oops"},
  };
  for (const auto& c : cases) {
    api_.route("GET", "/v1/apps/x", HttpResponse::text(c.check, "down"));
    api_.route("GET", "/v1/apps/x/machines", HttpResponse::text(c.list, c.list_body));
    const std::size_t before = api_.request_count();
    EXPECT_EQ(failure([&] { fly->deploy({"", "t", "x", {{"image", "i"}}}); }), c.expected);
    for (const auto& s : sent(before)) EXPECT_EQ(s.rfind("GET ", 0), 0u) << "nothing made: " << s;
  }
  // A 200 with an object where an array is expected must not pass for an empty list, which would
  // create a machine. Only the start of the message is fixed here.
  api_.route("GET", "/v1/apps/x/machines", HttpResponse::json(200, R"({"machines":[]})"));
  EXPECT_TRUE(failure([&] {
                fly->deploy({"", "t", "x", {{"image", "i"}}});
              }).starts_with("Failed to list Fly.io machines: "));

  api_.route("GET", "/v1/apps/a/machines/b%3Ac",
             HttpResponse::json(200, R"({"id":"b:c","name":"web","state":"stopped"})"));
  // Split at the first colon, "a:b:c" is the app "a" and the machine "b:c". A stopped machine
  // counts as a failed deploy.
  EXPECT_EQ(fly->get_status("a:b:c", "t"), DeployStatus::Failed);
  EXPECT_EQ(fly->get_logs("a:b:c", "t"), (std::vector<std::string>{"Name: web", "Machine ID: b:c", "State: stopped"}));
  EXPECT_EQ(fly->get_logs("a:gone", "t"), std::vector<std::string>{"Failed to fetch logs: HTTP 404"});
  EXPECT_EQ(failure([&] { fly->get_status("a:gone", "t"); }), "Fly.io status check failed: HTTP 404");
  EXPECT_EQ(fly->get_status("my-app", "t"), DeployStatus::Unknown);
  EXPECT_EQ(fly->get_logs("my-app", "t"), std::vector<std::string>{"Invalid deploy ID format"});
}

// --- Cloudflare Pages ---

TEST_F(PlatformProviders, CloudflareLooksUpTheProjectCreatesADeploymentAndUploadsEveryFile) {
  // Both dist and public exist; dist is the one published, and its files are named from there, so
  // dist/index.html is sent as /index.html.
  const fs::path p = dir_ / "site";
  file(p / "dist" / "index.html", "<h1>hi</h1>");
  file(p / "dist" / "assets" / "app.js", "js");
  file(p / "public" / "not-used.txt", "n");
  api_.route("POST", "/client/v4/accounts/acc1/pages/projects", HttpResponse::json(200, "{}"));
  api_.route("POST", "/client/v4/accounts/acc1/pages/projects/my-app/deployments",
             HttpResponse::json(
                 200, R"({"success":true,"errors":[],"result":{"id":"d-42","url":"https://d-42.my-app.pages.test"}})"));
  api_.route_prefix("PUT", "/client/v4/accounts/acc1/pages/projects/my-app/deployments/d-42/files/",
                    [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  auto cf = make(DeployPlatform::Cloudflare);
  // The folder does not exist either, yet the message is about 'account_id', so the settings are
  // checked before the folder is looked at.
  EXPECT_EQ(failure([&] {
              cf->deploy({(dir_ / "missing").string(), "tok", "My App", {}});
            }),
            "Cloudflare requires 'account_id' in deploy config extra fields");

  struct Case {
    unsigned lookup;
    std::string expected;  // "created", "found", or the error
  };
  const Case cases[] = {{404, "created"},
                        {200, "found"},
                        {403, "Failed to check Cloudflare Pages project (HTTP 403): no"},
                        {500, "Failed to check Cloudflare Pages project (HTTP 500): no"}};
  for (const auto& c : cases) {
    api_.route("GET", "/client/v4/accounts/acc1/pages/projects/my-app", HttpResponse::text(c.lookup, "no"));
    const std::size_t before = api_.request_count();
    std::string got;
    try {
      const auto r = cf->deploy({p.string(), "tok", "My App", {{"account_id", "acc1"}}});
      EXPECT_EQ(r.platform_deploy_id, "acc1:my-app:d-42");
      EXPECT_EQ(r.platform, "cloudflare");
      EXPECT_EQ(r.url, "https://d-42.my-app.pages.test");
      EXPECT_EQ(r.status, DeployStatus::Queued);
      const auto s = sent(before);
      // The second request tells the two paths apart. The brace after "projects " matters: a
      // deployment request goes to projects/my-app/deployments and so does not match.
      got = s[1].starts_with("POST /client/v4/accounts/acc1/pages/projects {") ? "created" : "found";
      if (got == "created") {
        EXPECT_EQ(s[1], R"(POST /client/v4/accounts/acc1/pages/projects {"name":"my-app","production_branch":"main"})");
      }
      // Lookup, project, deployment and two uploads make five; a project that was found saves one.
      ASSERT_EQ(s.size(), got == "created" ? 5u : 4u);
      const auto requests = api_.requests();
      // Counted from the end, the last three requests are the manifest and the two uploads,
      // whether or not a project was created before them.
      const auto& manifest = requests[requests.size() - 3];
      auto doc = json::parse(manifest.body);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->find("manifest")->find("/index.html")->as_string(), crypto::to_hex(crypto::sha256("<h1>hi</h1>")));
      EXPECT_EQ(doc->find("manifest")->find("/assets/app.js")->as_string(), crypto::to_hex(crypto::sha256("js")));
      // The uploads are compared as a set, so the order in which the folder lists its files does
      // not matter.
      std::set<std::string> uploads = {requests[requests.size() - 2].target + " " + requests[requests.size() - 2].body,
                                       requests.back().target + " " + requests.back().body};
      const std::string files = "/client/v4/accounts/acc1/pages/projects/my-app/deployments/d-42/files";
      EXPECT_EQ(uploads, (std::set<std::string>{files + "/index.html <h1>hi</h1>", files + "/assets/app.js js"}));
      EXPECT_EQ(requests.back().header("Content-Type"), "application/octet-stream");
    } catch (const DeployError& e) {
      got = e.what();
      // The one request is the lookup itself.
      EXPECT_EQ(api_.request_count(), before + 1) << "nothing made after a failed lookup";
    }
    EXPECT_EQ(got, c.expected) << c.lookup;
  }

  // creation answers that start no upload
  api_.route("GET", "/client/v4/accounts/acc1/pages/projects/my-app", HttpResponse::json(200, "{}"));
  // All three come with HTTP 200, so the body has to decide. The messages of several errors are
  // joined with "; " and their codes left out. The third answer lacks only "errors", since a
  // result with nothing but an id is accepted in the link test below.
  const std::pair<std::string, std::string> answers[] = {
      {R"({"success":false,"errors":[{"code":8000,"message":"quota"},{"message":"later"}],"result":{"id":"d-43"}})",
       "Cloudflare deploy failed: quota; later"},
      {R"({"success":true,"errors":[],"result":null})", "No deployment result from Cloudflare"},
      {R"({"success":true,"result":{"id":"d"}})", "Failed to parse Cloudflare deploy response"},
  };
  for (const auto& [answer, expected] : answers) {
    api_.route("POST", "/client/v4/accounts/acc1/pages/projects/my-app/deployments", HttpResponse::json(200, answer));
    const std::size_t before = api_.request_count();
    EXPECT_EQ(failure([&] { cf->deploy({p.string(), "tok", "My App", {{"account_id", "acc1"}}}); }), expected);
    // Two requests, the lookup and the deployment, mean that no file was sent.
    EXPECT_EQ(api_.request_count(), before + 2);
  }
}

TEST_F(PlatformProviders, CloudflareFollowsOnlyTheLinksThatStayInsideTheDeployFolder) {
  const fs::path p = dir_ / "site";
  file(p / "dist" / "index.html", "i");
  file(p / "dist" / "real" / "a.txt", "a");
  file(dir_ / "secret" / "id_rsa", "KEY");
  fs::create_directory_symlink(p / "dist" / "real", p / "dist" / "alias");  // into dist, a folder walked already
  fs::create_symlink(p / "dist" / "index.html", p / "dist" / "home.html");  // into dist, a file
  fs::create_directory_symlink(dir_ / "secret", p / "dist" / "keys");       // out of dist
  fs::create_symlink(dir_ / "secret" / "id_rsa", p / "dist" / "key.txt");   // out of dist
  fs::create_directory_symlink(p / "dist", p / "dist" / "real" / "loop");   // back up to dist
  // The target does not exist. Such a link is skipped and must not end the deploy.
  fs::create_symlink(p / "dist" / "nothing", p / "dist" / "broken");
  api_.route("GET", "/client/v4/accounts/a/pages/projects/s", HttpResponse::json(200, "{}"));
  api_.route("POST", "/client/v4/accounts/a/pages/projects/s/deployments",
             HttpResponse::json(200, R"({"success":true,"errors":[],"result":{"id":"d"}})"));
  api_.route_prefix("PUT", "/client/v4/", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  // The project given as pages_project, "s", takes the place of the name "x" in every path.
  make(DeployPlatform::Cloudflare)->deploy({p.string(), "t", "x", {{"account_id", "a"}, {"pages_project", "s"}}});
  // The lookup is request 0 and finds the project, so request 1 is the deployment with its
  // manifest.
  auto doc = json::parse(api_.requests()[1].body);
  ASSERT_TRUE(doc);
  std::set<std::string> paths;
  for (const auto& m : doc->find("manifest")->as_object()) paths.insert(m.name);
  // each folder once: "real" is published under one of its two names
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_TRUE(paths.count("/index.html") && paths.count("/home.html"));
  // Which of the two names is kept depends on the order in which the folder is listed, so either
  // will do.
  EXPECT_TRUE(paths.count("/real/a.txt") || paths.count("/alias/a.txt"));
  // The manifest could be right while an upload still leaked, so the bodies of all requests are
  // searched for the outside file's content.
  for (const auto& r : api_.requests()) EXPECT_EQ(r.body.find("KEY"), std::string::npos) << r.target;
}

TEST_F(PlatformProviders, CloudflareStatusesAndLogsFromTheLatestStage) {
  auto cf = make(DeployPlatform::Cloudflare);
  struct Case {
    std::string stage;  // the latest_stage member, or "" for none
    DeployStatus status;
    std::vector<std::string> logs;
  };
  // "active" is Deploying only in the stage "deploy"; any other name, or none, gives Building.
  // Without a stage the deploy is Queued and has no log line. A missing name or status is printed
  // as "unknown", and status words are matched with their case.
  const Case cases[] = {
      {"", DeployStatus::Queued, {}},
      {R"({"name":"deploy","status":"active"})", DeployStatus::Deploying, {"Stage: deploy — Status: active"}},
      {R"({"name":"build","status":"active"})", DeployStatus::Building, {"Stage: build — Status: active"}},
      {R"({"status":"active"})", DeployStatus::Building, {"Stage: unknown — Status: active"}},
      {R"({"name":"x","status":"idle"})", DeployStatus::Queued, {"Stage: x — Status: idle"}},
      {R"({"name":"deploy","status":"success"})", DeployStatus::Ready, {"Stage: deploy — Status: success"}},
      {R"({"name":"build","status":"failure"})", DeployStatus::Failed, {"Stage: build — Status: failure"}},
      {R"({"name":"build","status":"Success"})", DeployStatus::Unknown, {"Stage: build — Status: Success"}},
      {R"({"name":"build"})", DeployStatus::Unknown, {"Stage: build — Status: unknown"}},
  };
  for (const auto& c : cases) {
    // The id has three parts and is split at its first two colons, so the deployment id keeps its
    // own: "acc1:my-app:d:42" asks for d:42, escaped as d%3A42.
    api_.route("GET", "/client/v4/accounts/acc1/pages/projects/my-app/deployments/d%3A42",
               HttpResponse::json(200, R"({"success":true,"errors":[],"result":{"id":"d:42")" +
                                           (c.stage.empty() ? "" : ",\"latest_stage\":" + c.stage) + "}}"));
    EXPECT_EQ(cf->get_status("acc1:my-app:d:42", "t"), c.status) << c.stage;
    EXPECT_EQ(cf->get_logs("acc1:my-app:d:42", "t"), c.logs) << c.stage;
  }
  const std::size_t before = api_.request_count();
  // Two parts are too few to form a path, so no request is sent.
  EXPECT_EQ(cf->get_status("acc1:my-app", "t"), DeployStatus::Unknown);
  EXPECT_EQ(api_.request_count(), before);
  // A 404 gives Unknown here, where the Render and Fly.io status queries throw.
  EXPECT_EQ(cf->get_status("acc1:my-app:gone", "t"), DeployStatus::Unknown);
  EXPECT_EQ(cf->get_logs("acc1:my-app:gone", "t"),
            std::vector<std::string>{"Unable to fetch logs — deploy context not available"});
  EXPECT_FALSE(cf->validate_token("t"));
  // every id goes into the path as one segment
  EXPECT_EQ(cf->get_status("..:a/b:c", "t"), DeployStatus::Unknown);
  // A segment made only of dots has the dots escaped as well, so ".." arrives as %2E%2E; the dots
  // inside Render's a%2F..%2Fb stay as they are.
  EXPECT_EQ(api_.requests().back().target, "/client/v4/accounts/%2E%2E/pages/projects/a%2Fb/deployments/c");
}

// --- what every provider call keeps to ---

TEST_F(PlatformProviders, ACancelEndsAnUploadUnderWay) {
  file(dir_ / "site" / "dist" / "index.html", "i");
  std::mutex m;
  std::condition_variable cv;
  bool peer_gone = false;
  api_.route_stream("POST", "/v13/deployments", {{"Content-Type", "application/json"}},
                    [&](const HttpRequest&, testkit::HttpStream& stream) {
                      // an upload that goes on for seconds: the answer trickles in
                      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                      bool gone = false;
                      while (!gone && std::chrono::steady_clock::now() < end) {
                        // A failed send is how the server notices that the client has closed the
                        // connection.
                        gone = !stream.send(" ");
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      }
                      // The answer completes as valid JSON, so the job can end and io.run() can
                      // return. The test then fails on peer_gone, which is still false.
                      if (!gone) {
                        stream.send(R"({"id":"late"})");
                        stream.close();
                      }
                      std::lock_guard lock(m);
                      peer_gone = gone;
                      cv.notify_all();
                    });
  auto manager = std::make_shared<DeployManager>(std::nullopt, settings_);
  auto bus = std::make_shared<events::EventBus>(events::make_event_channel());
  runtime::CancellationToken cancel;
  DeployJob job;
  job.id = "job-1";
  job.platform = "vercel";
  // The job is registered with the same token that run_deploy_job gets below, and before the
  // canceller starts, so cancel_job finds it and reaches the running upload.
  manager->add_job(job, cancel);
  std::thread canceller([&] {
    // Waiting for the first request makes the cancel arrive while the upload is under way; an
    // earlier one could stop the job before it sent anything.
    ASSERT_TRUE(api_.wait_for_requests(1));
    manager->cancel_job("job-1", [](const DeployJob&) {});
  });
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        run_deploy_job(make(DeployPlatform::Vercel), {(dir_ / "site").string(), "tok", "n", {}},
                                       "job-1", "vercel", {manager, bus}, cancel),
                        boost::asio::detached);
  // Runs the job on this thread and returns once the coroutine has nothing left to do, so the
  // canceller can be joined after it.
  io.run();
  canceller.join();
  std::unique_lock lock(m);
  // Fifteen seconds is more than the stream's ten, so the handler has reported by then either way,
  // and it no longer needs `m` and `cv` when they go out of scope.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return peer_gone; }))
      << "the upload goes on after the cancel";
}

TEST_F(PlatformProviders, QueriesEndAtTheirLimitWhenThePlatformStopsAnswering) {
  // shared with the server's stream threads, which may outlive this body
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Captures the pointer by value, so each stream thread keeps the gate alive for as long as it
  // waits.
  const auto stall = [gate](const HttpRequest&, testkit::HttpStream& stream) {
    std::unique_lock lock(gate->m);
    // After five seconds the stream sends a good answer. A query that ignored its limit would then
    // succeed, and failure() would give "no error".
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
    stream.send(R"({"id":"d","readyState":"READY"})");
    stream.close();
  };
  api_.route_stream("GET", "/v13/deployments/d", {{"Content-Type", "application/json"}}, stall);
  api_.route_stream("GET", "/v2/user", {{"Content-Type", "application/json"}}, stall);
  // Set before the provider is made, and far below the five seconds of the stall, so the limit is
  // what ends both queries.
  settings_.query_timeout = std::chrono::milliseconds(300);
  auto vercel = make(DeployPlatform::Vercel);
  EXPECT_EQ(failure([&] { vercel->get_status("d", "t"); }), "Failed to get Vercel deploy status");
  EXPECT_EQ(failure([&] { vercel->validate_token("t"); }), "Failed to reach Vercel API");
  {
    // The flag changes under the lock, so a thread that is just about to wait cannot miss it.
    // Opening the gate lets the stalled threads finish now instead of sitting out their five
    // seconds.
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
}

// A chain of folders whose path is longer than the system takes, made one
// level at a time through descriptors: listing its deepest folders fails.
// Removed the same way, since a path to them cannot be used.
class DeepChain {
 public:
  // Thirty names of 200 characters with their slashes add 6030 bytes to the path, more than
  // Linux's limit of 4096. Each call passes one name relative to the parent's descriptor, so it
  // never meets that limit. fds_[0] is the top folder and fds_[i + 1] lies inside fds_[i]; a
  // failed open leaves a -1, which ends the loop.
  explicit DeepChain(const fs::path& top) {
    fs::create_directories(top);
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 30 && fds_.back() >= 0; ++i) {
      if (::mkdirat(fds_.back(), name_.c_str(), 0700) != 0) break;
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
  }
  // Works from the deepest level up, since a folder can be removed only when it is empty: at step
  // i the folder below has already lost its own child. It has to run before the temporary folder
  // is cleaned up, which holds because the chain is a local of the test and dir_ belongs to the
  // fixture.
  ~DeepChain() {
    for (std::size_t i = fds_.size(); i-- > 0;) {
      if (i + 1 < fds_.size()) ::unlinkat(fds_[i], name_.c_str(), AT_REMOVEDIR);
      if (fds_[i] >= 0) ::close(fds_[i]);
    }
  }
  // The top folder's descriptor is not a level, so 31 descriptors mean a depth of 30.
  std::size_t depth() const { return fds_.size() - 1; }

 private:
  const std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
};

TEST_F(PlatformProviders, TheUploadWalkStopsAsSoonAsTheFolderIsTooLarge) {
  const fs::path folder = dir_ / "big";
  file(folder / "a.bin", std::string(600, 'a'));
  file(folder / "b.bin", std::string(600, 'b'));
  // what lies beyond the limit is never walked: here it could not be
  DeepChain chain(folder / "zz");
  // A shorter chain might be listed without trouble, and the test would then prove nothing about
  // where the walk stops.
  ASSERT_EQ(chain.depth(), 30u);
  // The first file brings the total to 600, within the limit; the second brings it to 1200 and
  // ends the walk. Had it gone on into the chain, the error would be about listing a folder.
  EXPECT_EQ(failure([&] { walk_upload_files(folder, 1000); }), "Deploy folder too large: 1200 bytes (limit 1000)");
}

// A file read for its upload after its digest was taken: read whole when
// unchanged, refused when it became shorter, longer or other bytes of the
// same length (the platform was promised the digest).
TEST_F(PlatformProviders, AnUploadReadsTheFileItDigestedOrSaysItChanged) {
  const fs::path folder = dir_ / "site";
  // 204805 bytes are 50 blocks of 4096 and 5 more, so reading takes many calls and does not end on
  // a block boundary.
  const std::string first(200 * 1024 + 5, 'x');
  struct Case {
    std::string now;  // the file's bytes when the upload reads it
    bool changed;
  };
  // The last case keeps the length and changes only the final byte, so neither the size nor any
  // earlier block gives it away; only the digest over the whole content does.
  const Case cases[] = {{first, false},
                        {first.substr(0, first.size() - 1), true},
                        {first + "y", true},
                        {std::string(first.size() - 1, 'x') + "z", true}};
  for (const Case& c : cases) {
    // Puts the first content back, since the round before may have left a changed file.
    file(folder / "a.bin", first);
    // The limit of 1 GiB is far above the file, so the size check plays no part here.
    const std::vector<UploadFile> files = walk_upload_files(folder, 1 << 30);
    ASSERT_EQ(files.size(), 1u);
    const UploadDigest digest = digest_upload_file(files[0], "Failed to read");
    EXPECT_EQ(digest.size, first.size());
    EXPECT_EQ(digest.sha256_hex, crypto::to_hex(crypto::sha256(first)));
    // The change falls between the digest and the opening of the reader, the gap in which a deploy
    // could meet an edited file.
    file(folder / "a.bin", c.now);
    UploadFileReader reader(files[0], digest, "Failed to read");
    std::string got;
    // A read of 0 means the end of the file. A change is reported by a throw from read(), possibly
    // after earlier blocks were already handed out, so a caller may count an upload as complete
    // only once it has seen the 0.
    auto read_all = [&] {
      char block[4096];
      while (const std::size_t n = reader.read(block, sizeof block)) got.append(block, n);
    };
    if (c.changed) {
      EXPECT_EQ(failure(read_all), "File changed during upload: " + files[0].local.string()) << c.now.size();
    } else {
      read_all();
      // A failing EXPECT_EQ would print both strings, more than 200,000 characters each.
      EXPECT_TRUE(got == first);
    }
  }
}

}  // namespace
}  // namespace corvanta::daemon::deploy
