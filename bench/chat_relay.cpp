// The bare relay that chat_turn_bench measures the daemon against: for
// every text frame a WebSocket client sends, one streamed request to the
// Messages API at argv[2] through the project's HTTP client (curl), each
// chunk of the answer written to the client as one frame the moment curl
// hands it over, then a frame "done". One thread per connection, blocking
// calls only: no hand-off between threads, no parsing, no store.
//
//   chat_relay PORT API_URL

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "corvanta/http/client.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

const std::string kRequest =
    R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"say it"}]})";

void relay(tcp::socket socket, const std::string& api_url) {
  try {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket, false> ws(std::move(socket));
    ws.accept();
    const corvanta::http::Client client;
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      buffer.consume(buffer.size());
      corvanta::http::Request request = client.post(api_url + "/v1/messages");
      request.header("x-api-key", "sk-ant-bench").header("anthropic-version", "2023-06-01").json(kRequest);
      ws.text(true);
      request.stream([&](std::string_view chunk) {
        ws.write(asio::buffer(chunk.data(), chunk.size()));
        return true;
      });
      ws.write(asio::buffer(std::string_view("done")));
    }
  } catch (const std::exception&) {
    // the client went away
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chat_relay PORT API_URL\n");
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  const std::string api_url = argv[2];
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(relay, std::move(socket), api_url).detach();
  }
}
