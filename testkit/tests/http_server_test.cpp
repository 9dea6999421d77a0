/*
 * Tests the scripted HTTP server over a raw socket, so that status lines, header order and chunk
 * framing can be compared as bytes. A test typically sets up routes, writes a literal request,
 * reads up to a known text and then checks what came back or what the server recorded. The first
 * three tests cover fixed answers, recorded requests and a wait that runs out. The last two cover
 * streams, one driven by the test itself and one by a handler that runs until the server goes
 * away.
 */
#include "corvanta/testkit/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvanta::testkit {
namespace {

using namespace std::chrono_literals;

// A bare client connection: what goes over the wire is exactly what the
// test writes and reads.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    timeval tv{10, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }

  void write(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check here; without it
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }

  // Reads until the text appears; returns everything up to and including
  // it and keeps the rest for the next read.
  std::string read_until(const std::string& text) {
    std::size_t at;
    while ((at = buffered_.find(text)) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // On a close, an error or the 10 s timeout the caller gets what came so far, so its own
      // check fails and can show the partial answer.
      if (n <= 0) return std::exchange(buffered_, {});
      buffered_.append(buf, n);
    }
    std::string out = buffered_.substr(0, at + text.size());
    buffered_.erase(0, at + text.size());
    return out;
  }

  // True when the server closed its side.
  bool at_eof() {
    char c;
    // Only an orderly close gives 0; a timeout gives -1 and so false. Bytes still in buffered_ are
    // not looked at, so the last answer must have been read to its end first.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string buffered_;
};

TEST(HttpServer, RoutesScriptedAnswersAndRecordsRequests) {
  HttpServer server;
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.route("GET", "/exact", HttpResponse::text(200, "exact"));
  // The empty method stands for any method: the DELETE case below is answered by this route.
  server.route_prefix("", "/api/",
                      [](const HttpRequest& r) { return HttpResponse::text(200, "api " + r.method + " " + r.path); });
  // Both prefixes fit /api/v2/z, and the 202 shows that this longer one answers it.
  server.route_prefix("", "/api/v2/", [](const HttpRequest&) { return HttpResponse::text(202, "v2"); });
  server.route("POST", "/fails", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });

  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"GET /exact HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "exact"},
      {"POST /exact HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       "no route for POST /exact"},
      {"DELETE /api/items/1?x=y HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "api DELETE /api/items/1"},
      {"GET /api/v2/z HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 202 Accepted", "v2"},
      {"GET http://elsewhere:81/exact?q HTTP/1.1\r\nHost: elsewhere:81\r\n\r\n", "HTTP/1.1 200 OK", "exact"},
      {"POST /fails HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 500 Internal Server Error",
       "handler failed: boom"},
  };
  // one kept-alive connection carries them all
  RawConnection conn(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    conn.write(c.request);
    // The body comes last in an answer, so reading up to it leaves nothing over. Bytes left from
    // one answer would stand before the next status line and fail its comparison.
    std::string got = conn.read_until(c.body);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got;
  }
  // The 404 and the 500 count as requests too, which makes six. The assert also guards the
  // indexing of seen below.
  ASSERT_TRUE(server.wait_for_requests(std::size(cases)));
  auto seen = server.requests();
  EXPECT_EQ(seen[2].target, "/api/items/1?x=y");
  EXPECT_EQ(seen[4].target, "http://elsewhere:81/exact?q");
  EXPECT_EQ(seen[4].path, "/exact");
  // The request wrote "Host", so this lookup ignores case.
  EXPECT_EQ(seen[4].header("HOST"), "elsewhere:81");
}

TEST(HttpServer, RecordsBodiesAndRepeatedHeaders) {
  HttpServer server;
  // Repeated names must stay separate entries in their order, neither joined nor overwritten, both
  // in this answer and in the recorded request.
  server.route("PUT", "/doc", HttpResponse{200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "ok"});
  RawConnection conn(server.port());
  conn.write("PUT /doc HTTP/1.1\r\nHost: x\r\nX-Tag: 1\r\nX-Tag: 2\r\nContent-Length: 5\r\n\r\nhello");
  std::string got = conn.read_until("\r\n\r\nok");
  EXPECT_NE(got.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << got;
  ASSERT_TRUE(server.wait_for_requests(1));
  HttpRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.body, "hello");
  HttpHeaders tags;
  for (const auto& h : req.headers) {
    if (h.first == "X-Tag") tags.push_back(h);
  }
  EXPECT_EQ(tags, (HttpHeaders{{"X-Tag", "1"}, {"X-Tag", "2"}}));
}

TEST(HttpServer, WaitForRequestsGivesUpAtItsLimit) {
  HttpServer server;
  EXPECT_FALSE(server.wait_for_requests(1, 50ms));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpServer, StreamSendsChunksUnderTheTestsControl) {
  HttpServer server;
  auto stream = server.stream("GET", "/events");
  server.route("GET", "/after", HttpResponse::text(200, "after"));
  RawConnection conn(server.port());
  conn.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stream->wait_open());
  std::string head = conn.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;

  ASSERT_TRUE(stream->send("data: 1\n\n"));
  // "data: 1" is 7 characters and the two newlines make 9, the chunk size sent ahead of the data
  // in hex.
  EXPECT_EQ(conn.read_until("\n\n\r\n"), "9\r\ndata: 1\n\n\r\n");
  // A chunk of size 0 ends a chunked body, so an empty send must write nothing; the exact
  // comparison after the next send shows that no stray bytes came between.
  EXPECT_TRUE(stream->send(""));  // nothing to send, and not the end
  ASSERT_TRUE(stream->send("data: 2\n\n"));
  EXPECT_EQ(conn.read_until("\n\n\r\n"), "9\r\ndata: 2\n\n\r\n");
  stream->close();
  EXPECT_TRUE(stream->closed());
  EXPECT_FALSE(stream->send("late"));
  EXPECT_EQ(conn.read_until("0\r\n\r\n"), "0\r\n\r\n");

  // keep-alive: the same connection goes on; the one-shot stream route is used up
  conn.write("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.read_until("after").find("HTTP/1.1 200 OK"), std::string::npos);
  // Connection: close asks the server to hang up after this answer, which at_eof relies on.
  conn.write("GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(conn.read_until("no route for GET /events").find("404"), std::string::npos);
  EXPECT_TRUE(conn.at_eof());
}

TEST(HttpServer, StreamHandlerRunsOnItsOwnThreadAndStopsWithTheServer) {
  // Both are declared before the server, so they outlive the handler that refers to them.
  std::atomic<bool> handler_saw_failure{false};
  std::atomic<int> sent{0};
  auto server = std::make_unique<HttpServer>();
  server->route_stream("POST", "/feed", {{"Content-Type", "application/x-ndjson"}},
                       [&](const HttpRequest& req, HttpStream& s) {
                         // The body is complete when the handler starts, although the handler
                         // itself sends the answer.
                         ASSERT_EQ(req.body, "go");
                         while (s.send("{\"n\":" + std::to_string(sent.load()) + "}\n")) ++sent;
                         handler_saw_failure = true;
                       });
  RawConnection conn(server->port());
  conn.write("POST /feed HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\ngo");
  // Waiting for the third line proves that the loop is running before the server is stopped.
  std::string got = conn.read_until("{\"n\":2}\n\r\n");
  EXPECT_NE(got.find("{\"n\":0}\n\r\n"), std::string::npos) << got;
  // the handler never ends on its own; stopping the server ends it
  server.reset();
  // Checked straight after the reset, so the server's destructor must have waited for the handler
  // to see send fail and leave its loop.
  EXPECT_TRUE(handler_saw_failure);
}

}  // namespace
}  // namespace corvanta::testkit
