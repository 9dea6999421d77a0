// The local HTTP server, started in-process on a loopback port and spoken
// to over real sockets with Beast's client.

#include "health/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "corvanta/crypto/crypto.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::health {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Accepted by /shutdown, and by /webhook only once local_token_given is set. It differs from
// kFileToken so that a route checking the wrong one of the two shows up as a wrong status.
constexpr const char* kLocalToken = "local-token-1234";
constexpr const char* kFileToken = "file-token-5678";
constexpr const char* kAllowedOrigin = "http://corvanta.localhost";

// A copy of the answer that outlives the parser. Headers sit in a map, so of a repeated header
// only the last value is kept. Looking one up with [] adds an empty entry when it is absent, which
// is why has_cors() counts instead.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool has_cors() const { return headers.count("access-control-allow-origin") > 0; }
};

// The defaults make call({}) a plain GET /health. Tests fill this with designated initializers,
// and one by position, so the order of the fields matters.
struct Call {
  std::string method = "GET";
  std::string target = "/health";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool chunked = false;
};

// The buffer may end up holding bytes from beyond this answer, so reads on one connection must
// share one buffer. A connection closed before a full answer makes http::read throw, which
// answers() relies on.
Reply read_reply(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::response_parser<http::string_body> parser;
  // Lifts Beast's own cap on body size, so that the length of an answer cannot fail the read.
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the detour over unsigned char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = parser.get().body();
  return reply;
}

void send_call(tcp::socket& socket, const Call& call) {
  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  // A method Beast has no verb for is sent as the text given in the call.
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  req.body() = call.body;
  if (call.chunked) {
    // Chunked framing names no length up front, while prepare_payload() below declares it in
    // Content-Length. The body limit test needs both forms.
    req.chunked(true);
  } else {
    req.prepare_payload();
  }
  http::write(socket, req);
}

tcp::socket connect_to(std::uint16_t port) {
  // Static, so that it outlives the sockets returned from here. It is never run: the client side
  // uses blocking calls only, and stays apart from the server's io_.
  static asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// True when the server closed the connection: a read ends with EOF or a reset.
bool closed_by_server(tcp::socket& socket) {
  // The read blocks until something happens, so callers need no sleep, but it would hang on a
  // server that keeps the connection open and silent. If a byte does arrive, it is consumed and
  // the result is false.
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Runs the server on threads of the test process while the test body acts as a blocking client.
// SetUp() prepares state_, a test may still adjust it, and only then start() brings up the server;
// call() needs that to have happened.
class HealthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<HealthState>(kLocalToken, "127.0.0.1:0");
    // Stands in for ending the process, which would take the test run down with it. The lambda
    // holds its own shared_ptr to the counter, so a late call still finds it alive.
    state_->exit_process = [exits = exits_] {
      std::lock_guard lock(exits->mutex);
      ++exits->count;
      exits->cv.notify_all();
    };
    auto link = std::make_shared<DaemonLink>();
    link->publish_webhook = [events = events_](const WebhookReceived& e) {
      std::lock_guard lock(events->mutex);
      events->list.push_back(e);
    };
    // Captures this rather than a shared_ptr, to see the current value of sessions_fail_. The test
    // thread sets that flag while the server is running, hence the atomic. The 3 is what the
    // /health pattern expects.
    link->count_active_sessions = [this] {
      if (sessions_fail_) throw std::runtime_error("database is locked");
      return std::size_t{3};
    };
    state_->daemon = link;
    // The newline is not part of the token: requests send it without one and are accepted.
    testkit::write_file(home_.home() / ".corvanta" / "daemon.token", std::string(kFileToken) + "\n");
  }

  void start(ServerLimits limits = {}, int io_threads = 2) {
    // Port 0 lets the system pick a free port, which call() reads back through port(). The server
    // is built and started before any thread runs io_.
    server_ = std::make_unique<HealthServer>(io_, "127.0.0.1", 0, state_, limits);
    server_->start();
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters: the server stops first, then io_.stop() makes run() return even with
  // handlers pending, and the server is destroyed only after the joins, when no io thread can
  // still be using it. server_ is null if a test never called start().
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  // Opens a new connection for each call and closes it on return, so calls do not share keep-alive
  // state.
  Reply call(const Call& c) {
    auto socket = connect_to(server_->port());
    send_call(socket, c);
    beast::flat_buffer buffer;
    return read_reply(socket, buffer);
  }

  // Returns a copy made under the lock, so the caller can inspect it while server threads go on
  // publishing.
  std::vector<WebhookReceived> events() {
    std::lock_guard lock(events_->mutex);
    return events_->list;
  }

  struct Exits {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  struct Events {
    std::mutex mutex;
    std::vector<WebhookReceived> list;
  };

  testkit::TestHome home_;
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do. It is made from io_, so it has to be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HealthState> state_;
  std::unique_ptr<HealthServer> server_;
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::atomic<bool> sessions_fail_{false};
};

std::string bearer(const std::string& token) { return "Bearer " + token; }

TEST_F(HealthServerTest, HealthReportsStateAsCompactJson) {
  // Rounded down because started_at has whole seconds only. A server started at 10.7 s reports 10,
  // which would be less than an unrounded 10.6.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  start();
  // MatchesRegex has to match the whole body, so this also fixes the order of the keys and the
  // absence of spaces and extra fields.
  const std::string expected =
      R"(\{"alive":true,"ready":true,"sessions_active":3,"started_at":"[-0-9]+T[:0-9]+Z","uptime_secs":[0-9]+,)"
      R"("version":"0\.3\.4"\})";
  for (const char* target : {"/health", "/health?probe=1&x"}) {
    Reply r = call({.target = target});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_THAT(r.body, MatchesRegex(expected));
    // since when this daemon runs, in whole seconds of UTC
    const auto at = r.body.find("\"started_at\":\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    // 14 is the length of "started_at":" with its quotes and colon, and 20 that of a timestamp
    // such as 2001-02-03T04:05:06Z.
    const auto started = text::parse_rfc3339(r.body.substr(at + 14, 20));
    ASSERT_TRUE(started) << r.body;
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, std::chrono::system_clock::now());
  }

  // A failing session query reports no sessions; a missing link does too.
  sessions_fail_ = true;
  EXPECT_THAT(call({}).body, HasSubstr(R"("sessions_active":0,)"));
}

TEST_F(HealthServerTest, RoutesOnExactPathsWithCorsOnlyForWebViewOrigins) {
  start();
  struct Case {
    Call call;
    int status;
    std::string body;
    bool cors;
  };
  auto origin = [](const char* o) { return std::vector<std::pair<std::string, std::string>>{{"Origin", o}}; };
  // The rows show that CORS headers depend on the origin, not on the outcome: an allowed origin
  // gets them on a 401 or 404 too, and a foreign one still gets its 204, only without them.
  // Origins and paths are both compared case-sensitively.
  const Case cases[] = {
      {{.method = "OPTIONS", .target = "/no/such/path", .headers = origin(kAllowedOrigin)}, 204, "", true},
      {{.method = "OPTIONS", .target = "/health"}, 204, "", false},
      {{.method = "OPTIONS", .target = "/webhook", .headers = origin("https://evil.example")}, 204, "", false},
      {{.target = "/health/"}, 404, "Not Found", false},
      {{.target = "/HEALTH"}, 404, "Not Found", false},
      {{.target = "/token"}, 404, "Not Found", false},
      {{.target = "/missing", .headers = origin("corvanta://localhost")}, 404, "Not Found", true},
      {{.target = "/health", .headers = origin("HTTP://CORVANTA.LOCALHOST")}, 200, "", false},
      {{.method = "GET", .target = "/webhook", .headers = {{"Authorization", bearer(kFileToken)}}},
       405,
       R"({"error":"Method not allowed"})",
       false},
      {{.method = "POST", .target = "/shutdown", .headers = origin("https://corvanta.localhost")},
       401,
       "Unauthorized",
       true},
      // an absolute-form target is routed by its path
      {{.target = "http://127.0.0.1:63211/health?probe=1"}, 200, "", false},
      {{.method = "POST", .target = "http://localhost/shutdown"}, 401, "Unauthorized", false},
      {{.target = "https://127.0.0.1"}, 404, "Not Found", false},
      {{.target = "http://127.0.0.1/HEALTH"}, 404, "Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    Reply r = call(c.call);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body means unchecked, since the /health body varies with time. For a 204
    // it really means empty.
    if (!c.body.empty() || c.status == 204) {
      EXPECT_EQ(r.body, c.body);
    }
    // a 204 answer has no body, so it names no length either
    EXPECT_EQ(r.headers.count("content-length"), c.status == 204 ? 0u : 1u);
    EXPECT_EQ(r.has_cors(), c.cors);
    if (c.cors) {
      // The origin is echoed back as sent, not answered with a wildcard. This reads the first
      // header of the call, so a row with cors set must put Origin first.
      EXPECT_EQ(r.headers["access-control-allow-origin"], c.call.headers.front().second);
      EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
      EXPECT_EQ(r.headers["access-control-allow-headers"], "Authorization, Content-Type");
    }
  }
}

TEST_F(HealthServerTest, WebhookAcceptsOnlyTheTokenFileToken) {
  start();
  const std::string body = R"({"prompt":"p","project_id":"x","source":"s"})";
  struct Case {
    std::optional<std::string> authorization;
    int status;
  };
  // The scheme must be spelled exactly "Bearer", while spaces around the token are ignored. The
  // local token is refused here because local_token_given is not set.
  const Case cases[] = {
      {std::nullopt, 401},
      {"bearer " + std::string(kFileToken), 401},
      {"Basic " + std::string(kFileToken), 401},
      {bearer("wrong-token-0000"), 401},
      {bearer(kLocalToken), 401},
      {bearer(""), 401},
      {"Bearer   " + std::string(kFileToken) + "  ", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    Call request{.method = "POST", .target = "/webhook", .body = body};
    if (c.authorization) request.headers.emplace_back("Authorization", *c.authorization);
    Reply r = call(request);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
    }
  }

  // The file is read on every request: a new token takes effect at once,
  // and an empty file lets nobody in.
  testkit::write_file(home_.home() / ".corvanta" / "daemon.token", "rotated-token\n");
  EXPECT_EQ(
      call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer(kFileToken)}}, .body = body})
          .status,
      401);
  EXPECT_EQ(
      call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer("rotated-token")}}, .body = body})
          .status,
      200);
  testkit::write_file(home_.home() / ".corvanta" / "daemon.token", " \n");
  // Both sides come down to an empty token here. A plain comparison would find them equal, so an
  // empty file token has to be refused on its own account.
  EXPECT_EQ(
      call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", "Bearer  "}}, .body = body}).status,
      401);
  std::filesystem::remove(home_.home() / ".corvanta" / "daemon.token");
  // The token that was valid before the file was emptied and removed is refused, so no earlier
  // value is kept as a fallback.
  EXPECT_EQ(
      call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer("rotated-token")}}, .body = body})
          .status,
      401);
  // a FIFO in its place holds no token and is never waited on
  ASSERT_EQ(::mkfifo((home_.home() / ".corvanta" / "daemon.token").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // blocking open would leave this call without an answer.
  EXPECT_EQ(
      call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer("rotated-token")}}, .body = body})
          .status,
      401);
}

TEST_F(HealthServerTest, WebhookAcceptsOnlyTheGivenTokenWhenOneIsGiven) {
  // Set before start(), so that the server threads see it from their first request. The token file
  // still holds kFileToken, yet that token is now refused.
  state_->local_token_given = true;
  start();
  const std::string body = R"({"prompt":"p","project_id":"x","source":"s"})";
  auto post = [&](const std::string& token) {
    return call({.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer(token)}}, .body = body})
        .status;
  };
  EXPECT_EQ(post(kFileToken), 401);
  EXPECT_EQ(post(kLocalToken), 200);
  EXPECT_EQ(post(" " + std::string(kLocalToken) + " "), 200);
  EXPECT_EQ(post(std::string(kLocalToken) + "x"), 401);
}

TEST_F(HealthServerTest, WebhookValidatesTheSubmissionAndPublishesIt) {
  start();
  auto post = [&](const std::string& body) {
    return call(
        {.method = "POST", .target = "/webhook", .headers = {{"Authorization", bearer(kFileToken)}}, .body = body});
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // A value of the wrong type, a null and a body that is no object are reported just like an
  // absent field. Each object row has a single faulty field, so the error must name that one.
  const Case cases[] = {
      {R"(["prompt"])", R"({"error":"Missing required field: prompt"})"},
      {R"({"prompt":5,"project_id":"x","source":"s"})", R"({"error":"Missing required field: prompt"})"},
      {R"({"prompt":"p","source":"s"})", R"({"error":"Missing required field: project_id"})"},
      {R"({"prompt":"p","project_id":"x","source":null})", R"({"error":"Missing required field: source"})"},
  };
  for (const auto& c : cases) {
    Reply r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
  }
  Reply bad = post("{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith(R"({"error":"Invalid JSON: )"));
  // None of the refused submissions may have reached the link.
  EXPECT_TRUE(events().empty());

  Reply ok = post(R"({"prompt":"fix the build","project_id":"proj-1","source":"ci","extra":[1,2]})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_THAT(
      ok.body,
      MatchesRegex(
          R"(\{"status":"accepted","trigger_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})"));
  // Empty strings pass: a field has to be present and a string, but may have no content.
  Reply empty = post(R"({"prompt":"","project_id":"","source":""})");
  EXPECT_EQ(empty.status, 200);

  auto seen = events();
  // There is no waiting here, so the test counts on the link being called before the answer is
  // sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(ok.body, R"({"status":"accepted","trigger_id":")" + seen[0].trigger_id + R"("})");
  EXPECT_EQ(seen[0].prompt, "fix the build");
  EXPECT_EQ(seen[0].project_id, "proj-1");
  EXPECT_EQ(seen[0].source, "ci");
  EXPECT_NE(seen[0].trigger_id, seen[1].trigger_id);
  EXPECT_EQ(seen[1].prompt, "");
}

// A submission padded with spaces to exactly `size` bytes.
std::string submission_of_size(std::size_t size) {
  std::string body = R"({"prompt":"big","project_id":"p","source":"s"})";
  // Pads before the closing brace, so the JSON stays valid. The text is 46 bytes long: a size of
  // 50 inserts 4 spaces. A smaller size than 46 would wrap the unsigned subtraction.
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

TEST_F(HealthServerTest, WebhookBodyLimitIsOneMebibyte) {
  start();
  auto post = [&](std::size_t size, bool chunked) {
    return call({.method = "POST",
                 .target = "/webhook",
                 .headers = {{"Authorization", bearer(kFileToken)}},
                 .body = submission_of_size(size),
                 .chunked = chunked});
  };
  // With Content-Length the excess can be seen from the header, with chunks only by counting while
  // reading. Both must accept exactly the limit and refuse one byte more.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    EXPECT_EQ(post(kMaxBodyBytes, chunked).status, 200);
    Reply over = post(kMaxBodyBytes + 1, chunked);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"Request body exceeds 1 MiB limit"})");
  }
  // One accepted submission per framing; the oversized ones published nothing.
  EXPECT_EQ(events().size(), 2u);
  // Without the token the size does not matter: 401 comes first.
  EXPECT_EQ(call({.method = "POST", .target = "/webhook", .body = submission_of_size(kMaxBodyBytes + 1)}).status, 401);
}

TEST_F(HealthServerTest, ShutdownNeedsTheLocalTokenAndExitsAfterAnswering) {
  start();
  for (const std::string& auth : {std::string(), bearer(kFileToken), "bearer " + std::string(kLocalToken)}) {
    Call c{.method = "POST", .target = "/shutdown"};
    if (!auth.empty()) c.headers.emplace_back("Authorization", auth);
    Reply r = call(c);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, "Unauthorized");
    EXPECT_EQ(r.headers["content-type"], "text/plain");
  }

  Reply r = call({.method = "GET", .target = "/shutdown", .headers = {{"Authorization", " Bearer x"}}});
  EXPECT_EQ(r.status, 401);
  // A GET works here as well, unlike on /webhook, where it is answered with 405.
  r = call({.method = "GET",
            .target = "/shutdown",
            .headers = {{"Authorization", "Bearer  " + std::string(kLocalToken) + " "}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Shutting down");

  std::unique_lock lock(exits_->mutex);
  // The exit callback may run after the client has its answer, so the test waits for it. The
  // predicate covers the case that it has already run, and the 30 seconds only bound a failure.
  ASSERT_TRUE(exits_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return exits_->count > 0; }));
  EXPECT_EQ(exits_->count, 1);
}

TEST_F(HealthServerTest, ServesSeveralRequestsOnOneKeptAliveConnection) {
  start();
  auto socket = connect_to(server_->port());
  // One buffer for all three answers, since it may hold bytes of the next one. The 404 in the
  // middle must not end the connection.
  beast::flat_buffer buffer;
  for (const char* target : {"/health", "/nope", "/health"}) {
    send_call(socket, {.target = target});
    Reply r = read_reply(socket, buffer);
    EXPECT_EQ(r.status, std::string(target) == "/nope" ? 404 : 200);
  }
}

// True when the server answers /health on this connection.
bool answers(tcp::socket& socket) {
  try {
    send_call(socket, {});
    // A fresh buffer is enough because one request is sent and its one answer is read in full.
    beast::flat_buffer buffer;
    return read_reply(socket, buffer).status == 200;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

TEST_F(HealthServerTest, AtTheCapTheConnectionIdleLongestGivesWay) {
  // one thread runs the server: a connection counts as idle again once its
  // coroutine has seen its answer written, which another thread could
  // still be about to do (on a busy machine) when the next connection comes
  start({.max_connections = 2}, 1);
  auto first = connect_to(server_->port());
  auto second = connect_to(server_->port());
  // the first has waited longest for a request: it is closed for the third
  EXPECT_TRUE(answers(second));
  auto third = connect_to(server_->port());
  // Waits until the server has really closed the first connection, so the steps after it start
  // from a known state: second and third fill the cap of 2.
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(answers(third));
  // second is idle again since its answer, and longer than third
  auto fourth = connect_to(server_->port());
  EXPECT_TRUE(closed_by_server(second));
  EXPECT_TRUE(answers(fourth));
}

TEST_F(HealthServerTest, AtTheCapWithEveryRequestInProgressTheNewConnectionIsClosed) {
  start({.max_connections = 2});
  // each connection gets one answer and has the start of its next request
  // read with the first: once the answer is in, it counts as busy
  const std::string first_and_partial = "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n";
  auto first = connect_to(server_->port());
  auto second = connect_to(server_->port());
  beast::flat_buffer first_buffer;
  beast::flat_buffer second_buffer;
  // The pairs hold pointers because sockets cannot be copied, and looping over a braced list
  // copies its elements.
  for (auto [socket, buffer] : {std::pair{&first, &first_buffer}, std::pair{&second, &second_buffer}}) {
    asio::write(*socket, asio::buffer(first_and_partial));
    EXPECT_EQ(read_reply(*socket, *buffer).status, 200);
  }
  auto third = connect_to(server_->port());
  EXPECT_TRUE(closed_by_server(third));
  // the requests in progress are served
  for (auto [socket, buffer] : {std::pair{&first, &first_buffer}, std::pair{&second, &second_buffer}}) {
    // The missing blank line completes the second request, and its answer shows that the refused
    // third connection did not disturb the two in progress.
    asio::write(*socket, asio::buffer(std::string("\r\n")));
    EXPECT_EQ(read_reply(*socket, *buffer).status, 200);
  }
}

TEST_F(HealthServerTest, SlowAndIdleClientsAreDisconnected) {
  // The two limits apply to different clients: slow has begun a request and falls under the read
  // timeout, while idle has sent nothing and falls under the idle timeout.
  start({.read_timeout = std::chrono::milliseconds(200), .idle_timeout = std::chrono::milliseconds(200)});
  auto slow = connect_to(server_->port());
  asio::write(slow, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n")));
  auto idle = connect_to(server_->port());
  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_EQ(call({}).status, 200);
}

TEST(HealthServer, BindFailuresAreReported) {
  asio::io_context io;
  auto state = std::make_shared<HealthState>("t", "127.0.0.1:0");
  // The constructor already binds: the port is known and taken although neither start() nor
  // io.run() is called.
  HealthServer first(io, "127.0.0.1", 0, state);
  EXPECT_THROW(HealthServer(io, "127.0.0.1", first.port(), state), std::system_error);
  // The host must be a numeric address; a name is refused as an invalid argument and not resolved.
  EXPECT_THROW(HealthServer(io, "localhost", 0, state), std::invalid_argument);
}

}  // namespace
}  // namespace corvanta::daemon::health

namespace corvanta::daemon::health {
namespace {

// The signature covers the exact bytes of the body, and the key "s" must equal the
// github_webhook_secret set in the test below.
std::string signed_ping(const std::string& body) { return "sha256=" + crypto::to_hex(crypto::hmac_sha256("s", body)); }

// The reviewer's delivery route as far as the link decides it: not yet
// attached, no database, a failed statement, and the processing run on the
// blocking pool rather than on the connection's io thread.
TEST_F(HealthServerTest, ReviewerWebhookAnswersFromTheLinkOffTheIoThread) {
  const std::string body = R"({"zen":"z"})";
  const Call delivery{
      "POST",
      "/reviewer/gh/webhook",
      {{"X-Hub-Signature-256", signed_ping(body)}, {"X-GitHub-Delivery", "d"}, {"X-GitHub-Event", "ping"}},
      body};
  start();
  state_->daemon.reset();
  EXPECT_EQ(call(delivery).body, R"({"error":"Daemon not ready"})");

  // This link has a secret but no process_webhook, so a correctly signed delivery gets as far as
  // the missing database and is answered with 500.
  auto link = std::make_shared<DaemonLink>();
  link->github_webhook_secret = "s";
  state_->daemon = link;
  const Reply no_db = call(delivery);
  EXPECT_EQ(no_db.status, 500);
  EXPECT_EQ(no_db.body, R"({"error":"Internal error"})");

  std::mutex m;
  std::vector<std::thread::id> ran_on;
  // What the callback returns: an error at first, and after reset() nothing, which stands for
  // success. It is changed only between calls, when no delivery is being processed.
  std::optional<reviewer::webhook::WebhookError> outcome =
      reviewer::webhook::WebhookError{reviewer::webhook::WebhookError::Kind::Database, "disk I/O error"};
  // Captures locals of the test by reference, so no delivery may arrive once the test body has
  // ended.
  link->process_webhook = [&](const reviewer::webhook::WebhookHeaders& h, std::string_view b) {
    EXPECT_EQ(h.delivery_id, "d");
    EXPECT_EQ(b, body);
    std::lock_guard lock(m);
    ran_on.push_back(std::this_thread::get_id());
    return outcome;
  };
  const Reply failed = call(delivery);
  EXPECT_EQ(failed.status, 500);
  // The comparison is exact, so the text "disk I/O error" must not show up in the answer.
  EXPECT_EQ(failed.body, R"({"error":"Internal error"})");
  outcome.reset();
  const Reply accepted = call(delivery);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"status":"accepted"})");
  // Makes sure both deliveries reached the callback; with an empty list the loop below would pass
  // without checking anything.
  ASSERT_EQ(ran_on.size(), 2u);
  for (const std::thread::id id : ran_on) {
    for (const std::thread& io : threads_) EXPECT_NE(id, io.get_id());
  }
}

}  // namespace
}  // namespace corvanta::daemon::health
