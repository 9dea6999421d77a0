#include "corvanta/http/body_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::http {
namespace {

namespace asio = boost::asio;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

class HttpBodyStream : public ::testing::Test {
 protected:
  HttpBodyStream() { rt_.start(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }

  // A stream that the server feeds until the client goes; the writer thread
  // ends once a write fails, so joining it shows the transfer was ended.
  std::thread endless(const std::string& path) {
    auto stream = server_.stream("GET", path);
    return std::thread([stream] {
      ASSERT_TRUE(stream->wait_open());
      while (stream->send(std::string(4096, 'x'))) {
      }
    });
  }

  ScopedEnv env_[4] = {{"HTTP_PROXY", std::nullopt},
                       {"http_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt}};
  HttpServer server_;
  Client client_;
  runtime::Runtime rt_{2};
};

TEST_F(HttpBodyStream, HeadThenTheChunksInOrderThenTheEnd) {
  server_.route_stream("POST", "/api/chat", {{"Content-Type", "application/x-ndjson"}},
                       [](const testkit::HttpRequest&, testkit::HttpStream& out) {
                         for (int i = 0; i < 50; ++i) {
                           if (!out.send("{\"n\":" + std::to_string(i) + "}\n")) return;
                         }
                       });
  server_.route("GET", "/denied", HttpResponse::json(401, R"({"error":"bad key"})"));
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "{\"n\":" + std::to_string(i) + "}\n";

  struct Case {
    Request request;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {client_.post(server_.url() + "/api/chat").json("{}"), 200, expected},
      {client_.get(server_.url() + "/denied"), 401, R"({"error":"bad key"})"},  // an answer, not an error
  };
  for (const Case& c : cases) {
    runtime::CancellationToken token;
    auto [head, body] = run([&]() -> asio::awaitable<std::pair<Response, std::string>> {
      // a reader slower than the writer, with a queue of one chunk
      auto stream = open_stream(c.request, token, 1);
      Response head = co_await stream.head();
      std::string body;
      while (auto chunk = co_await stream.next()) body += *chunk;
      EXPECT_EQ(co_await stream.next(), std::nullopt);  // the end stays the end
      co_return std::make_pair(std::move(head), std::move(body));
    }());
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(HttpBodyStream, TheCallersTokenEndsATransferHeldBackByItsReader) {
  std::thread writer = endless("/events");
  runtime::CancellationToken token;
  auto error = run([&]() -> asio::awaitable<std::optional<ErrorKind>> {
    auto stream = open_stream(client_.get(server_.url() + "/events"), token, 2);
    EXPECT_EQ((co_await stream.head()).status, 200);
    EXPECT_TRUE(co_await stream.next());
    // the reader stops reading: the queue fills and the transfer waits on it
    token.cancel();
    try {
      while (co_await stream.next()) {
      }  // what was queued still comes, then the end
    } catch (const Error& e) {
      co_return e.kind();
    }
    co_return std::nullopt;
  }());
  EXPECT_EQ(error, ErrorKind::cancelled);
  writer.join();
}

TEST_F(HttpBodyStream, DroppingTheStreamEndsTheTransfer) {
  std::thread writer = endless("/events");
  runtime::CancellationToken token;
  run([&]() -> asio::awaitable<void> {
    auto stream = open_stream(client_.get(server_.url() + "/events"), token);
    EXPECT_EQ((co_await stream.head()).status, 200);
  }());
  writer.join();
  EXPECT_FALSE(token.is_cancelled());  // the caller's token is left alone
}

TEST_F(HttpBodyStream, AFailedExchangeIsAnErrorFromHead) {
  runtime::CancellationToken token;
  auto kind = run([&]() -> asio::awaitable<ErrorKind> {
    auto stream = open_stream(client_.get("http://127.0.0.1:9/nothing-listens"), token);
    try {
      co_await stream.head();
    } catch (const Error& e) {
      co_return e.kind();
    }
    co_return ErrorKind::transfer;
  }());
  EXPECT_EQ(kind, ErrorKind::connect);
}

}  // namespace
}  // namespace corvanta::http
