// The cloud back end against a local server speaking the service's format.

#include <gtest/gtest.h>

#include <future>

#include "corvanta/runtime/cancellation.h"
#include "corvanta/testkit/http_server.h"
#include "search/cloud_backend.h"

namespace corvanta::daemon::search {
namespace {

using namespace std::chrono_literals;

// Leaves entity_id and sub_id unset, so one upload shows both filled fields and fields that go out
// as null.
SearchDocument full_doc() {
  SearchDocument d;
  d.id = "task:1";
  d.category = SearchCategory::task;
  d.title = "Title";
  d.body = "Body";
  d.project_id = "p";
  d.screen = "tasks";
  // This is a string that happens to hold JSON text, so the upload carries it quoted and escaped,
  // not as a nested object.
  d.metadata_json = R"({"status":"Pending"})";
  d.timestamp = 1700000000;
  return d;
}

TEST(CloudBackend, UploadsCarryTheDocumentInKeyOrderWithTheToken) {
  testkit::HttpServer server;
  server.route("POST", "/api/index", testkit::HttpResponse::json(200, "{}"));
  server.route("POST", "/api/index/bulk", testkit::HttpResponse::json(200, "{}"));
  CloudSearchBackend cloud(server.url(), "tok");
  cloud.index_document(full_doc());
  // An empty batch is still sent: the server sees a second request whose body is "[]".
  cloud.index_documents({});
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The body is compared as one string, so the alphabetical key order and the explicit nulls are
  // part of what is checked, not only the values.
  EXPECT_EQ(
      reqs[0].body,
      R"({"body":"Body","category":"task","entity_id":null,"id":"task:1","metadata_json":"{\"status\":\"Pending\"}",)"
      R"("project_id":"p","screen":"tasks","sub_id":null,"timestamp":1700000000,"title":"Title"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "[]");
}

TEST(CloudBackend, FailuresNameTheStatusAndTheBody) {
  testkit::HttpServer server;
  server.route("POST", "/api/index", testkit::HttpResponse::text(500, "disk full"));
  // 599 has no standard reason phrase, so the message falls back to a placeholder; with an empty
  // body it ends right after the colon and blank.
  server.route("POST", "/api/search", testkit::HttpResponse::text(599, ""));
  CloudSearchBackend cloud(server.url(), "");
  try {
    cloud.index_document(full_doc());
    // Reached only if the call did not throw; without it the test would pass when a failed upload
    // goes unreported.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cloud index failed (500 Internal Server Error): disk full");
  }
  try {
    cloud.search(SearchQuery{"x", std::nullopt, std::nullopt, 5}, {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cloud search failed (599 <unknown status code>): ");
  }
  // "Bearer " and no token; the server drops the trailing blank as HTTP allows
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");
}

TEST(CloudBackend, SearchSendsTheQueryAndReadsHits) {
  testkit::HttpServer server;
  // The two hits use both accepted shapes. The first is an object with an unknown key, which is
  // ignored, and without metadata or timestamp. The second is an array read by position, as is its
  // deep link, where "e" in second place becomes entity_id.
  server.route(
      "POST", "/api/search",
      testkit::HttpResponse::json(200, R"([{"id":"a","category":"chat","title":"t","snippet":"s","score":3,)"
                                       R"("deep_link":{"screen":"chat"},"extra":1},)"
                                       R"(["b","task","t2","s2",0.5,["tasks","e",null],{"k":1},"2024-01-01"]])"));
  CloudSearchBackend cloud(server.url(), "tok");
  SearchQuery q{"find me", std::vector{SearchCategory::chat, SearchCategory::test_result}, "proj", 7};
  const auto hits = cloud.search(q, {});
  EXPECT_EQ(server.requests()[0].body,
            R"({"text":"find me","categories":["chat","test_result"],"project_id":"proj","max_results":7})");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_FLOAT_EQ(hits[0].score, 3.0f);
  EXPECT_TRUE(hits[0].metadata.is_null());
  EXPECT_EQ(hits[0].timestamp, std::nullopt);
  EXPECT_EQ(hits[1].deep_link.entity_id, "e");
  EXPECT_EQ(hits[1].timestamp, "2024-01-01");
  // Filters that are not set are written as null, not left out of the body.
  cloud.search(SearchQuery{"x", std::nullopt, std::nullopt, 1}, {});
  EXPECT_EQ(server.requests()[1].body, R"({"text":"x","categories":null,"project_id":null,"max_results":1})");
}

// One bad hit yields an exception, not a shorter list. The bodies hold, in turn, a category in the
// wrong letter case, a hit without deep_link, a repeated id key, and an object where the array of
// hits belongs.
TEST(CloudBackend, AnUnknownCategoryOrAMissingDeepLinkFailsTheWholeSearch) {
  for (const char* body :
       {R"([{"id":"a","category":"Chat","title":"t","snippet":"s","score":1,"deep_link":{"screen":"x"}}])",
        R"([{"id":"a","category":"chat","title":"t","snippet":"s","score":1}])",
        R"([{"id":"a","id":"b","category":"chat","title":"t","snippet":"s","score":1,"deep_link":{"screen":"x"}}])",
        R"({})"}) {
    testkit::HttpServer server;
    server.route("POST", "/api/search", testkit::HttpResponse::json(200, body));
    CloudSearchBackend cloud(server.url(), "");
    EXPECT_THROW(cloud.search(SearchQuery{"x", std::nullopt, std::nullopt, 5}, {}), std::runtime_error) << body;
  }
}

TEST(CloudBackend, RemovalsEncodeTheIdSoItCannotChangeTheTarget) {
  testkit::HttpServer server;
  // A prefix route is needed because the id is part of the path; the 204 with no body counts as
  // success.
  server.route_prefix("DELETE", "/api/index/",
                      [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(204, ""); });
  CloudSearchBackend cloud(server.url(), "");
  cloud.remove_document("/home/u/plans/a b?x=1#frag%.md");
  cloud.remove_document("/home/u/../etc/./passwd");
  cloud.remove_document("plan:é");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Slashes stay as they are, hence the double slash before "home". A raw "?" or "#" would end the
  // path early, and "%" itself becomes %25 so that it is not read as the start of an escape.
  EXPECT_EQ(reqs[0].target, "/api/index//home/u/plans/a%20b%3Fx%3D1%23frag%25.md");
  EXPECT_EQ(reqs[1].target, "/api/index//home/u/../etc/./passwd");
  // Escaping works on UTF-8 bytes, so the one letter é becomes two escapes, %C3%A9.
  EXPECT_EQ(reqs[2].target, "/api/index/plan%3A%C3%A9");
}

TEST(CloudBackend, AServerThatNeverAnswersFailsWithinTheTimeLimit) {
  testkit::HttpServer server;
  std::promise<void> release;
  auto held = release.get_future().share();
  // The handler holds its answer until released, for 10 s at most. A client that ignored its
  // limits would then receive a valid empty list and fail the expectation below, not hang.
  server.route("POST", "/api/search", [held](const testkit::HttpRequest&) {
    held.wait_for(10s);
    return testkit::HttpResponse::json(200, "[]");
  });
  CloudSearchBackend cloud(server.url(), "", {1000ms, 300ms});
  EXPECT_THROW(cloud.search(SearchQuery{"x", std::nullopt, std::nullopt, 5}, {}), std::exception);
  // Lets the waiting handler return now, without sitting out the rest of its 10 s.
  release.set_value();
}

}  // namespace
}  // namespace corvanta::daemon::search
