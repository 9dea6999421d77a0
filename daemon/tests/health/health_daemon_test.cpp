// The health port of the real daemon program, started with a temporary HOME
// on free ports and spoken to over raw sockets: oversized and endless
// requests, idle connections by the hundred, HEAD before GET.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "corvanta/http/client.h"
#include "corvanta/testkit/daemon.h"

using namespace std::chrono_literals;
using corvanta::testkit::Daemon;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kWait = Daemon::kWait;

// Status of GET /health on a new connection; 0 when it fails.
int health(const Daemon& d) {
  try {
    return corvanta::http::Client().get(fmt::format("http://127.0.0.1:{}/health", d.health_port())).send().status;
  } catch (const std::exception&) {
    return 0;
  }
}

asio::io_context& client_io() {
  static asio::io_context io;
  return io;
}

tcp::socket connect_to(std::uint16_t port) {
  tcp::socket socket(client_io());
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Reads one answer; for a HEAD answer no body is expected.
http::response<http::string_body> read_answer(tcp::socket& socket, beast::flat_buffer& buffer, bool head = false) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  http::read(socket, buffer, parser);
  return parser.release();
}

// Reads until the server closes; false when it sends more than `limit` bytes.
bool read_until_closed(tcp::socket& socket, std::size_t limit = 1 << 20) {
  std::array<char, 4096> chunk;
  std::size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    total += socket.read_some(asio::buffer(chunk), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    if (total > limit) return false;
  }
}

std::string chunked_request_head() {
  return "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
}

}  // namespace

TEST(HealthDaemon, AnOversizedTrailerIsRefusedAndTheDaemonServesOn) {
  Daemon d;
  const std::string big(70'000, 'a');
  for (const std::string& trailer : {"X-Big: " + big, big + ": x"}) {
    auto socket = connect_to(d.health_port());
    asio::write(socket, asio::buffer(chunked_request_head() + "0\r\n" + trailer + "\r\n\r\n"));
    beast::flat_buffer buffer;
    EXPECT_EQ(read_answer(socket, buffer).result_int(), 431);
    EXPECT_TRUE(read_until_closed(socket));
  }
  EXPECT_TRUE(d.program().running()) << d.program().output();
  EXPECT_EQ(health(d), 200);
}

TEST(HealthDaemon, AnEndlessChunkSizeLineIsCutOffWithBoundedMemory) {
  Daemon d;
  const std::size_t rss_before = d.memory_kib("VmRSS");
  auto socket = connect_to(d.health_port());
  asio::write(socket, asio::buffer(chunked_request_head()));
  // digits without end: the server must close before all of this is sent
  constexpr std::size_t kOffered = 256u << 20;
  const std::string digits(64 * 1024, '1');
  std::size_t sent = 0;
  boost::system::error_code ec;
  while (sent < kOffered && !ec) sent += asio::write(socket, asio::buffer(digits), ec);
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(sent, 64u << 20);
  // the peak resident size stayed within a few MiB of where it was
  EXPECT_LT(d.memory_kib("VmHWM"), rss_before + 32 * 1024) << "resident before: " << rss_before << " KiB";
  EXPECT_EQ(health(d), 200);
  EXPECT_NE(d.program().output().find("Health server error: chunk line or trailer too long"), std::string::npos)
      << d.program().output();
}

TEST(HealthDaemon, IdleConnectionsGiveWayToHealthChecks) {
  Daemon d;
  // more idle connections than the server serves at once
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_to(d.health_port()));
  for (int round = 0; round < 5; ++round) EXPECT_EQ(health(d), 200) << "round " << round;
  EXPECT_TRUE(d.program().wait_for_line("Closing idle health connection from 127.0.0.1:", kWait))
      << d.program().output();
  // the connections closed to make room are the oldest: the first one is among them
  EXPECT_TRUE(read_until_closed(idle.front()));
}

TEST(HealthDaemon, HeadBeforeGetOnOneConnection) {
  Daemon d;
  auto socket = connect_to(d.health_port());
  asio::write(socket, asio::buffer(std::string("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buffer;
  const auto head = read_answer(socket, buffer, true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_type], "application/json");
  EXPECT_NE(head[http::field::content_length], "0");
  // had the HEAD answer carried a body, this would read it as the answer
  const auto get = read_answer(socket, buffer);
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_TRUE(get.body().starts_with(R"({"alive":true,)")) << get.body();
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
}
