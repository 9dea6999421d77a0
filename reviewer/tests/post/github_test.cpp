// The GitHub client against a local stand-in speaking GitHub's REST format.

#include <gtest/gtest.h>

#include "corvanta/http/client.h"
#include "corvanta/reviewer/post.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::reviewer::post {
namespace {

// Members are built in the order declared, and poster needs github.url(), so the server has to
// come before it. Every test gets a fresh fixture, so request numbers start at 0 each time.
struct GithubFixture : ::testing::Test {
  runtime::Runtime rt{1};
  testkit::HttpServer github;
  GithubPoster poster{github.url(), fixed_token("tok-1")};
  GithubFixture() { rt.start(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // An exception thrown inside the coroutine comes out of this call, which is what lets the
    // tests catch ReviewError around run.
    return runtime::block_on(rt, std::move(task));
  }
  // Takes a function instead of a ready task, so that creating the call also happens inside the
  // try block.
  ReviewError error_of(std::function<boost::asio::awaitable<PullRequestInfo>()> call) {
    try {
      run(call());
    } catch (const ReviewError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    // This return just satisfies the signature; the test has already been marked as failed.
    return ReviewError::not_implemented();
  }
};

// Builds entries from up to from + count, leaving out the end, with file numbers that run on
// across pages. A count of 0 gives "[]". Doubled braces are fmt's escape for single ones, and the
// \n stays a JSON escape because the string is raw.
std::string files_page(std::size_t from, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = from; i < from + count; ++i)
    out +=
        (i > from ? "," : "") +
        fmt::format(
            R"({{"filename":"f{}.c","status":"modified","additions":1,"deletions":0,"patch":"@@ -1 +1 @@\n+x","sha":"s"}})",
            i);
  return out + "]";
}

TEST_F(GithubFixture, FilesComeInPagesOfAHundred) {
  // A page with fewer than 100 files ends the listing. A total of 250 takes three requests (100,
  // 100, 50), exactly 100 takes a second, empty page, and 0 takes one, hence total / 100 + 1.
  for (std::size_t total : {100u, 250u, 0u}) {
    SCOPED_TRACE(total);
    testkit::HttpServer server;
    github.route("GET", "/unused", testkit::HttpResponse::text(200, ""));
    server.route("GET", "/repos/o/r/pulls/5/files", [&](const testkit::HttpRequest& req) {
      // "page=" also occurs inside "per_page=", so the search starts 9 characters after the start
      // of that name. For "per_page=100&page=2" it then finds the second match, and 5 more
      // characters lead to the 2.
      const std::size_t page =
          std::stoul(req.target.substr(req.target.find("page=", req.target.find("per_page") + 9) + 5));
      const std::size_t from = (page - 1) * 100;
      // The check on from comes first because total - from is unsigned and would wrap for a page
      // past the end.
      return testkit::HttpResponse::json(
          200, files_page(from, from >= total ? 0 : std::min<std::size_t>(100, total - from)));
    });
    // The slashes at the end of the base address must be dropped; the target checked below begins
    // with a single one.
    GithubPoster p(server.url() + "//", fixed_token("tok"));
    auto files = run(p.fetch_files("o", "r", 5));
    EXPECT_EQ(files.size(), total);
    EXPECT_EQ(server.request_count(), total / 100 + 1);
    if (total) {
      EXPECT_EQ(files.back().filename, fmt::format("f{}.c", total - 1));
      EXPECT_EQ(files[0].patch, "@@ -1 +1 @@\n+x");
    }
    const auto first = server.requests().at(0);
    EXPECT_EQ(first.target, "/repos/o/r/pulls/5/files?per_page=100&page=1");
    EXPECT_EQ(first.header("authorization"), "Bearer tok");
    EXPECT_EQ(first.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(first.header("user-agent"), "corvanta-reviewer/0.1");
  }
}

TEST_F(GithubFixture, PullRequestMetadataAndItsFailures) {
  github.route(
      "GET", "/repos/octo/app/pulls/5",
      testkit::HttpResponse::json(200, R"({"title":"T","head":{"sha":"h1"},"base":{"sha":7},"user":{"login":"me"}})"));
  // base.sha is a number here and becomes an empty string, so a bad base is tolerated, unlike a
  // bad head further down.
  PullRequestInfo info = run(poster.fetch_pr("octo", "app", 5));
  EXPECT_EQ(info.number, 5u);
  EXPECT_EQ(info.title, "T");
  EXPECT_EQ(info.head_sha, "h1");
  EXPECT_EQ(info.base_sha, "");
  EXPECT_EQ(info.author_login, "me");

  struct Case {
    testkit::HttpResponse response;
    ReviewError::Kind kind;
    std::string text;
  };
  auto with = [](unsigned status, testkit::HttpHeaders h, std::string body = "b") {
    testkit::HttpResponse r = testkit::HttpResponse::text(status, std::move(body));
    r.headers.insert(r.headers.end(), h.begin(), h.end());
    return r;
  };
  // Retry-after counts when it is a whole number of seconds, "+5" and "0" included; a date, a
  // fraction or no header falls back to 60. A 403 is a rate limit when x-ratelimit-remaining is
  // "0", and otherwise an ordinary API error carrying the body. Status 529 has no registered
  // reason phrase, so a placeholder is printed.
  const std::vector<Case> cases = {
      {with(404, {}), ReviewError::Kind::InvalidInput, "invalid input: PR octo/app#6 not found"},
      {with(401, {}), ReviewError::Kind::GithubUnauthorized, "GitHub unauthorized \u2014 check token scopes"},
      {with(429, {}), ReviewError::Kind::RateLimited, "GitHub rate limited; retry after 60s"},
      {with(429, {{"retry-after", "+5"}}), ReviewError::Kind::RateLimited, "GitHub rate limited; retry after 5s"},
      {with(429, {{"retry-after", "0"}}), ReviewError::Kind::RateLimited, "GitHub rate limited; retry after 0s"},
      {with(429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ReviewError::Kind::RateLimited,
       "GitHub rate limited; retry after 60s"},
      {with(429, {{"retry-after", "1.5"}}), ReviewError::Kind::RateLimited, "GitHub rate limited; retry after 60s"},
      {with(403, {{"x-ratelimit-remaining", "0"}, {"retry-after", "7"}}), ReviewError::Kind::RateLimited,
       "GitHub rate limited; retry after 7s"},
      {with(403, {{"x-ratelimit-remaining", "5"}}, "nope"), ReviewError::Kind::GithubApi,
       "GitHub error: fetch_pr failed (403 Forbidden): nope"},
      {with(403, {}, "nope"), ReviewError::Kind::GithubApi, "GitHub error: fetch_pr failed (403 Forbidden): nope"},
      {with(529, {}, "x"), ReviewError::Kind::GithubApi, "GitHub error: fetch_pr failed (529 <unknown status code>): x"},
  };
  // The head commit is required: a missing head, a number, an empty string and an array in place
  // of the object all give the same error.
  const std::vector<std::string> headless = {R"({"title":"T","base":{"sha":"b"}})", R"({"head":{"sha":7}})",
                                             R"({"head":{"sha":""}})", "[]"};
  for (const std::string& body : headless) {
    SCOPED_TRACE(body);
    github.route("GET", "/repos/octo/app/pulls/6", testkit::HttpResponse::json(200, body));
    ReviewError e = error_of([&] { return poster.fetch_pr("octo", "app", 6); });
    EXPECT_EQ(e.kind(), ReviewError::Kind::GithubApi);
    EXPECT_STREQ(e.what(), "GitHub error: error decoding response body: no text `head.sha`");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each pass replaces the answer on the same route, so the request stays the same and the
    // response alone varies.
    github.route("GET", "/repos/octo/app/pulls/6", c.response);
    ReviewError e = error_of([&] { return poster.fetch_pr("octo", "app", 6); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.what(), c.text);
  }
}

TEST_F(GithubFixture, OwnerAndRepositoryAreEscapedSegments) {
  // The catch-all route answers any path, so the request succeeds and its exact target can be
  // checked.
  github.route_prefix("GET", "/", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::json(200, R"({"head":{"sha":"h"}})");
  });
  run(poster.fetch_pr("a/b", "..", 1));
  // Left unescaped, the slash would add a path segment and ".." would climb out of the owner's
  // path.
  EXPECT_EQ(github.requests().at(0).target, "/repos/a%2Fb/%2E%2E/pulls/1");
}

TEST_F(GithubFixture, InlineCommentsAndTheirAnswers) {
  struct Case {
    testkit::HttpResponse response;
    std::optional<std::uint64_t> id;
    std::string error;
  };
  // A 201 means the comment was posted, so an id that can't be read becomes 0 instead of an error.
  // An empty id marks the rows that must throw.
  const std::vector<Case> cases = {
      {testkit::HttpResponse::json(201, R"({"id":991})"), 991, ""},
      {testkit::HttpResponse::json(201, R"({"id":"x"})"), 0, ""},
      {testkit::HttpResponse::json(201, R"([])"), 0, ""},
      {testkit::HttpResponse::json(422, R"({"message":"line"})"), std::nullopt,
       R"(GitHub validation failed: {"message":"line"})"},
      {testkit::HttpResponse::json(500, "down"), std::nullopt,
       "GitHub error: post_inline_comment failed (500 Internal Server Error): down"},
  };
  for (const Case& c : cases) {
    github.route("POST", "/repos/o/r/pulls/2/comments", c.response);
    try {
      EXPECT_EQ(run(poster.post_inline_comment("o", "r", 2, "abc", "src/a.c", 7, "hi")), c.id);
    } catch (const ReviewError& e) {
      // Rows that should succeed have an empty error text, so an unexpected exception fails this
      // comparison.
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // All cases send the same comment, so checking the first request is enough. In GitHub's API,
  // RIGHT places the line number on the new side of the diff.
  EXPECT_EQ(github.requests().at(0).body, R"({"body":"hi","commit_id":"abc","line":7,"path":"src/a.c","side":"RIGHT"})");
}

TEST_F(GithubFixture, UndecodableFileListingsFail) {
  // The line counts must be whole numbers that fit 32 unsigned bits: 4294967296 is 2^32, one too
  // many. A repeated key and an object in place of the array also fail the listing.
  for (std::string listing :
       {R"([{"filename":"a","status":"m","additions":-1,"deletions":0}])",
        R"([{"filename":"a","status":"m","additions":1.5,"deletions":0}])",
        R"([{"filename":"a","status":"m","additions":4294967296,"deletions":0}])",
        R"([{"filename":"a","filename":"b","status":"m","additions":1,"deletions":0}])", R"({"message":"x"})"}) {
    github.route("GET", "/repos/o/r/pulls/3/files", testkit::HttpResponse::json(200, listing));
    try {
      run(poster.fetch_files("o", "r", 3));
      ADD_FAILURE() << listing;
    } catch (const ReviewError& e) {
      EXPECT_EQ(e.kind(), ReviewError::Kind::GithubApi) << listing;
    }
  }
}

// A server that never ends its listing, or sends one answer past the body
// limit, gets a clear error instead of unbounded requests or memory.
TEST_F(GithubFixture, EndlessListingsAndHugeAnswersAreRefused) {
  // The route ignores the page number and returns 100 files each time, so the short page that ends
  // a listing never comes.
  github.route("GET", "/repos/o/r/pulls/4/files", testkit::HttpResponse::json(200, files_page(0, 100)));
  try {
    run(poster.fetch_files("o", "r", 4));
    ADD_FAILURE() << "endless listing accepted";
  } catch (const ReviewError& e) {
    EXPECT_EQ(e.kind(), ReviewError::Kind::GithubApi);
    EXPECT_NE(std::string(e.what()).find("more than 30 pages"), std::string::npos) << e.what();
  }
  // The limit is checked before another page is requested, so there is no 31st request.
  EXPECT_EQ(github.request_count(), 30u);

  // The body is well-formed JSON with a patch of 17 MiB, so its size is the one reason to refuse
  // it.
  const std::string huge = R"([{"filename":"a","status":"modified","additions":1,"deletions":0,"patch":")" +
                           std::string(17u << 20, 'x') + R"("}])";
  github.route("GET", "/repos/o/r/pulls/6/files", testkit::HttpResponse::json(200, huge));
  try {
    run(poster.fetch_files("o", "r", 6));
    ADD_FAILURE() << "huge answer accepted";
  } catch (const ReviewError& e) {
    EXPECT_EQ(e.kind(), ReviewError::Kind::GithubApi);
  }
}

}  // namespace
}  // namespace corvanta::reviewer::post
