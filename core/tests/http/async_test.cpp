#include "corvanta/http/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::http {
namespace {

using namespace std::chrono_literals;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What a request came to, for comparing the two forms of the client.
struct Outcome {
  long status = 0;
  std::string body;
  std::vector<Headers::Entry> headers;
  std::string url;
  std::optional<ErrorKind> error;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// A connect error names how long it took ("after 0 ms"): not part of what is compared.
std::string without_duration(std::string text) {
  const std::size_t after = text.find(" after ");
  if (after == std::string::npos) return text;
  const std::size_t ms = text.find(" ms", after);
  if (ms != std::string::npos) text.erase(after, ms + 3 - after);
  return text;
}

template <class Send>
Outcome outcome_of(Send send) {
  Outcome o;
  try {
    Response r = send();
    o.status = r.status;
    o.body = std::move(r.body);
    o.headers = r.headers.entries();
    o.url = std::move(r.url);
  } catch (const Error& e) {
    o.error = e.kind();
    o.text = without_duration(e.what());
  }
  return o;
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << " body '" << o.body << "' url " << o.url << " error "
      << (o.error ? static_cast<int>(*o.error) : -1) << " '" << o.text << "' headers";
  for (const auto& [k, v] : o.headers) *os << " " << k << "=" << v;
}

class AsyncHttp : public ::testing::Test {
 protected:
  ~AsyncHttp() override { rt_.stop(); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  std::future<Response> spawn(Request request, std::stop_token stop = {}) {
    return boost::asio::co_spawn(rt_.context(), send_async(std::move(request), stop), boost::asio::use_future);
  }

  ScopedEnv env_[8] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  HttpServer server_;
  Client client_;
  runtime::Runtime rt_{2};
  bool started_ = [this] {
    rt_.start();
    return true;
  }();
};

TEST_F(AsyncHttp, AnswersAndErrorsAreThoseOfTheBlockingClient) {
  server_.route_prefix("", "/echo", [](const HttpRequest& req) {
    return HttpResponse{201,
                        {{"X-Method", req.method},
                         {"X-Trace", req.header("x-trace").value_or("")},
                         {"Set-Cookie", "a=1"},
                         {"Set-Cookie", "b=2"}},
                        req.body};
  });
  server_.route("GET", "/old", HttpResponse{302, {{"Location", "/echo/new"}}, "moved"});
  server_.route("GET", "/loop", HttpResponse{302, {{"Location", "/loop"}}, ""});
  server_.route("GET", "/to-file", HttpResponse{302, {{"Location", "file:///etc/passwd"}}, ""});
  server_.route("GET", "/pinned",
                [](const HttpRequest& req) { return HttpResponse::text(200, req.header("host").value_or("")); });
  HttpServer proxy;
  proxy.route("GET", "/via", HttpResponse::text(200, "from proxy"));

  const std::string url = server_.url();
  const std::string pinned = "http://example.invalid:" + std::to_string(server_.port()) + "/pinned";
  Settings follow;
  follow.follow_redirects = true;
  follow.max_redirects = 3;
  Settings pin;
  pin.host_overrides = {{"example.invalid", server_.port(), "127.0.0.1"}};
  Settings through_proxy;
  through_proxy.proxy = proxy.url();
  Request posted = client_.post(url + "/echo/post");
  posted.json(R"({"n":1})");

  struct Case {
    std::string name;
    Request request;
  };
  const Case cases[] = {
      {"headers", client_.get(url + "/echo/a?q=1").header("X-Trace", "t1").header("X-Empty", "")},
      {"json body", posted},
      {"put",
       [&] {
         Request r = client_.put(url + "/echo/put");
         r.body = "put body";
         return r;
       }()},
      {"head", client_.request("HEAD", url + "/echo/h")},
      {"unrouted", client_.get(url + "/nothing")},
      {"redirect kept", client_.get(url + "/old")},
      {"redirect followed", Client(follow).get(url + "/old")},
      {"redirect loop", Client(follow).get(url + "/loop")},
      {"redirect to file", Client(follow).get(url + "/to-file")},
      {"file scheme", client_.get("file:///etc/passwd")},
      {"not a url", client_.get("not a url")},
      {"header injection", client_.get(url + "/echo/x").header("X-Key", "key\nInjected: 1")},
      {"bad method", client_.request("GE T", url + "/echo/x")},
      {"refused", client_.get("http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/")},
      {"host override", Client(pin).get(pinned)},
      {"no override", client_.get(pinned)},
      {"named proxy", Client(through_proxy).get(url + "/via")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome blocking = outcome_of([&] { return c.request.send(); });
    const Outcome async = outcome_of([&] { return run(send_async(c.request)); });
    EXPECT_EQ(async, blocking);
  }
  // the environment's proxy is read as the blocking client reads it
  ScopedEnv via("HTTP_PROXY", proxy.url());
  EXPECT_EQ(run(send_async(client_.get(url + "/via"))).body, "from proxy");
}

TEST_F(AsyncHttp, AStalledAnswerEndsAtItsTimeLimit) {
  auto stalled = server_.stream("GET", "/slow");
  const Outcome o = outcome_of([&] { return run(send_async(client_.get(server_.url() + "/slow").timeout(200ms))); });
  EXPECT_EQ(o.error, ErrorKind::timeout);
  EXPECT_NE(o.text.find("timed out"), std::string::npos) << o.text;
}

TEST_F(AsyncHttp, CancellingEndsTheTransferAndClosesItsConnection) {
  // the server's writes fail only once the client has closed the connection
  auto until_gone = [](testkit::HttpStream& s) {
    while (s.send("more")) {
    }
  };
  {
    auto held = server_.stream("GET", "/held");
    runtime::CancellationToken token;
    auto answer = spawn(client_.get(server_.url() + "/held"), token.stop_token());
    ASSERT_TRUE(held->wait_open());
    token.cancel();
    try {
      answer.get();
      FAIL() << "a cancelled request reports it";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::cancelled);
      EXPECT_STREQ(e.what(), "request cancelled");
    }
    until_gone(*held);
  }
  {
    // the awaiting coroutine cancelled through Asio
    auto held = server_.stream("GET", "/raced");
    runtime::CancellationToken token;
    auto raced = boost::asio::co_spawn(
        rt_.context(), runtime::until_cancelled(send_async(client_.get(server_.url() + "/raced")), token),
        boost::asio::use_future);
    ASSERT_TRUE(held->wait_open());
    token.cancel();
    EXPECT_FALSE(raced.get().has_value());
    until_gone(*held);
  }
  {
    // the runtime goes while the request waits
    auto held = server_.stream("GET", "/orphan");
    auto rt = std::make_unique<runtime::Runtime>(1);
    rt->start();
    boost::asio::co_spawn(rt->context(), send_async(client_.get(server_.url() + "/orphan")), boost::asio::detached);
    ASSERT_TRUE(held->wait_open());
    rt->stop();
    rt.reset();
    until_gone(*held);
  }
  // a stop requested before the call sends nothing
  const std::size_t before = server_.request_count();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(outcome_of([&] { return run(send_async(client_.get(server_.url() + "/held"), stop.get_token())); }).error,
            ErrorKind::cancelled);
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(AsyncHttp, AHundredRequestsInFlightHoldNoThreadEach) {
  server_.route("GET", "/warm", HttpResponse::text(200, "warm"));
  ASSERT_EQ(run(send_async(client_.get(server_.url() + "/warm"))).body, "warm");
  const std::size_t before = thread_count();

  constexpr int kRequests = 100;
  std::vector<std::shared_ptr<testkit::HttpStream>> held;
  std::vector<std::future<Response>> answers;
  for (int i = 0; i < kRequests; ++i) {
    const std::string path = "/held/" + std::to_string(i);
    held.push_back(server_.stream("GET", path, {{"Content-Type", "text/plain"}}));
    answers.push_back(spawn(client_.get(server_.url() + path)));
  }
  // every request has reached the server and waits for its answer
  ASSERT_TRUE(server_.wait_for_requests(kRequests + 1));
  EXPECT_LE(thread_count(), before + 2) << "threads before: " << before;

  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(held[i]->send("answer " + std::to_string(i)));
    held[i]->close();
  }
  for (int i = 0; i < kRequests; ++i) {
    const Response r = answers[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "answer " + std::to_string(i));
    EXPECT_EQ(r.headers.get("content-type"), "text/plain");
  }
}

}  // namespace
}  // namespace corvanta::http
