// The WebSocket server in this process on loopback: request round trips on
// one connection, and one event fanned out to 50 subscribed connections.
// The yardstick of the round trip is a bare Beast WebSocket echo server on
// the same runtime and the same client (BM_BareBeastEchoRoundTrip): the
// daemon's Ping should stay within 1.5 times of it. The fan-out's ceiling
// is a bare Beast server writing frames of the same bytes to the same 50
// clients (BM_BareBeastFanOutTo50); server_cpu_us is what the server's
// threads spent per delivery, which a loaded machine blurs less than the
// wall clock. The fan-out's 50 clients are read by a few threads of their
// own: one thread's read costs several microseconds here, so a single
// reading thread measured itself, not the server.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <functional>
#include <thread>

#include "corvanta/crypto/crypto.h"

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/ws_client.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"
#include "ws_server/ws_server.h"

using namespace std::chrono_literals;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::DaemonState;
using corvanta::testkit::WsClient;

namespace {

const std::string kToken = "bench-token";

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reports the server's CPU per delivery, in microseconds: the CPU time of
// every thread of the process but the calling one and the clients' reading
// threads, less sensitive to a loaded machine than the wall clock.
struct ServerCpu {
  ServerCpu(benchmark::State& st_, std::function<double()> clients_cpu_, int per_iteration_ = 50)
      : st(st_), clients_cpu(std::move(clients_cpu_)), per_iteration(per_iteration_), start(others()) {}
  ~ServerCpu() {
    const double deliveries = static_cast<double>(st.iterations()) * per_iteration;
    if (deliveries > 0) st.counters["server_cpu_us"] = (others() - start) * 1e6 / deliveries;
  }
  double others() const {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - clients_cpu();
  }
  benchmark::State& st;
  std::function<double()> clients_cpu;
  int per_iteration;
  double start;
};

boost::asio::awaitable<protocol::WsResponse> pong_router(protocol::WsRequest, std::shared_ptr<DaemonState>,
                                                         corvanta::daemon::routing::Caller) {
  protocol::WsResponse r;
  r.kind = protocol::ResponseKind::Pong;
  r.data = protocol::PongData{0};
  co_return r;
}

struct Server {
  Server() {
    rt.start();
    server =
        std::make_unique<corvanta::daemon::ws_server::WsServer>(rt.context(), "127.0.0.1", 0, auth, state, pong_router);
    server->start();
  }
  ~Server() {
    server->stop();
    server->wait_stopped(10s);
    rt.stop();
    rt.join();
  }
  std::unique_ptr<WsClient> client(bool subscribe) {
    auto ws = std::make_unique<WsClient>(server->port());
    ws->send_text(fmt::format(
        R"({{"id":"a","payload":{{"type":"Request","kind":"Authenticate","data":{{"token":"{}"}}}}}})", kToken));
    ws->receive(10s);
    ws->receive(10s);
    if (subscribe) {
      ws->send_text(
          R"({"id":"s","payload":{"type":"Request","kind":"Subscribe","data":{"channels":[{"channel":"Project","id":"bench"}]}}})");
      ws->receive(10s);
    }
    return ws;
  }
  corvanta::runtime::Runtime rt{2};
  std::shared_ptr<const corvanta::daemon::auth::AuthConfig> auth =
      std::make_shared<const corvanta::daemon::auth::AuthConfig>(
          corvanta::daemon::auth::AuthConfig{kToken, std::nullopt});
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::unique_ptr<corvanta::daemon::ws_server::WsServer> server;
};

void BM_PingRoundTrip(benchmark::State& st) {
  Server s;
  auto ws = s.client(false);
  const std::string ping = R"({"id":"p","payload":{"type":"Request","kind":"Ping"}})";
  for (auto _ : st) {
    ws->send_text(ping);
    if (!ws->receive(10s)) st.SkipWithError("no answer");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// The least a WebSocket server can do per message: read it, write it back.
struct EchoServer {
  EchoServer() : acceptor(rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    rt.start();
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(rt.context(), accept_loop(), boost::asio::detached);
  }
  ~EchoServer() {
    boost::asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
    rt.stop();
    rt.join();
  }
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      boost::asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    websocket::stream<boost::asio::ip::tcp::socket, false> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(tuple);
    if (aec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, tuple);
      if (rec) co_return;
      ws.text(ws.got_text());
      auto [wec, m] = co_await ws.async_write(buffer.data(), tuple);
      if (wec) co_return;
      buffer.consume(buffer.size());
    }
  }
  corvanta::runtime::Runtime rt{2};
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

void BM_BareBeastEchoRoundTrip(benchmark::State& st) {
  EchoServer s;
  WsClient ws(s.port);
  const std::string ping = R"({"id":"p","payload":{"type":"Request","kind":"Ping"}})";
  for (auto _ : st) {
    ws.send_text(ping);
    if (!ws.receive(10s)) st.SkipWithError("no answer");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareBeastEchoRoundTrip)->UseRealTime();

// A client read on the benchmark's own thread: the test kit's
// client hands every frame from an I/O thread of its own through a lock and
// a condition variable, two thread wake-ups per delivery that cost more than
// the server's work, so a fan-out measured with it measured the clients.
struct SyncClient {
  explicit SyncClient(std::uint16_t port) : ws(io) {
    auto& socket = ws.next_layer();
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  // One whole message; false when the connection failed.
  bool read() {
    boost::system::error_code ec;
    buffer.clear();
    ws.read(buffer, ec);
    return !ec;
  }
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false> ws;
  boost::beast::flat_buffer buffer;
};

// The fan-out's clients read by kReaderThreads threads, each owning every
// kReaderThreads-th client. A round: the benchmark's thread starts it
// (after sending), each reader takes `per_round` whole messages off each of
// its clients in turn, blocking on the socket, and the last one done wakes
// the benchmark's thread. So every client must receive every event of the
// round before the next round starts, as with one reading thread.
class Readers {
 public:
  static constexpr int kReaderThreads = 4;

  Readers(std::vector<SyncClient*> clients, int per_round) : per_round_(per_round) {
    std::vector<std::vector<SyncClient*>> shares(kReaderThreads);
    for (std::size_t i = 0; i < clients.size(); ++i) shares[i % kReaderThreads].push_back(clients[i]);
    for (auto& share : shares) {
      threads_.emplace_back([this, share = std::move(share)] { run(share); });
    }
  }
  ~Readers() {
    stop_.store(true);
    requested_.fetch_add(1);
    requested_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Starts one round and waits for its end; false when a read failed.
  bool round() {
    const std::uint64_t target = requested_.fetch_add(1) + 1;
    requested_.notify_all();
    const std::uint64_t all_done = target * kReaderThreads;
    for (std::uint64_t seen = done_.load(); seen < all_done; seen = done_.load()) done_.wait(seen);
    return !failed_.load();
  }

  // CPU time the reading threads spent so far.
  double cpu_seconds_used() const {
    double total = 0;
    for (const auto& t : threads_) {
      clockid_t id{};
      if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &id) == 0) total += cpu_seconds(id);
    }
    return total;
  }

 private:
  void run(const std::vector<SyncClient*>& share) {
    std::uint64_t rounds = 0;
    for (;;) {
      for (std::uint64_t r = requested_.load(); r == rounds; r = requested_.load()) requested_.wait(r);
      if (stop_.load()) return;
      ++rounds;
      for (SyncClient* c : share) {
        for (int i = 0; i < per_round_; ++i) {
          if (!c->read()) failed_.store(true);
        }
      }
      if (done_.fetch_add(1) + 1 == rounds * kReaderThreads) done_.notify_one();
    }
  }

  const int per_round_;
  std::atomic<std::uint64_t> requested_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <class Client>
std::vector<SyncClient*> plain(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<SyncClient*> out;
  for (const auto& c : clients) out.push_back(c.get());
  return out;
}

// Signed in and subscribed to the benchmark's project.
struct FanOutClient : SyncClient {
  explicit FanOutClient(std::uint16_t port) : SyncClient(port) {
    ws.text(true);
    request(fmt::format(R"({{"id":"a","payload":{{"type":"Request","kind":"Authenticate","data":{{"token":"{}"}}}}}})",
                        kToken));
    read();  // the status event comes after the answer
    request(
        R"({"id":"s","payload":{"type":"Request","kind":"Subscribe","data":{"channels":[{"channel":"Project","id":"bench"}]}}})");
  }
  void request(const std::string& text) {
    ws.write(boost::asio::buffer(text));
    read();
  }
};

std::vector<std::unique_ptr<FanOutClient>> fan_out_clients(Server& s, int n) {
  std::vector<std::unique_ptr<FanOutClient>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<FanOutClient>(s.server->port()));
  return clients;
}

void BM_EventFanOutTo50(benchmark::State& st) {
  Server s;
  auto clients = fan_out_clients(s, 50);
  protocol::WsEvent event;
  event.kind = protocol::EventKind::WebhookReceived;
  event.data = protocol::WebhookReceivedData{"t", "p", "bench", "bench"};
  Readers readers(plain(clients), 1);
  ServerCpu cpu(st, [&readers] { return readers.cpu_seconds_used(); });
  for (auto _ : st) {
    (void)s.state->event_sender->send(event);
    if (!readers.round()) st.SkipWithError("event not delivered");
  }
  // events delivered to clients per second
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_EventFanOutTo50)->UseRealTime();

// The ceiling of the fan-out: a bare Beast server with the same 50 clients
// and the same runtime, each connection on a strand of its own, that writes
// frames of the daemon's bytes (a fresh id per frame, the event's text
// shared) and does nothing else. One post reaches the server, which posts
// one write to each connection.
struct BroadcastServer {
  struct Peer {
    explicit Peer(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false> ws;
    std::deque<std::string> queue;
    bool writing = false;
  };
  BroadcastServer() : acceptor(rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
  }
  ~BroadcastServer() {
    rt.stop();
    rt.join();
  }
  // Accepts n clients, made by `connect` on this thread.
  template <class Connect>
  void accept(int n, Connect connect) {
    for (int i = 0; i < n; ++i) {
      std::thread client([&] { connect(); });
      boost::asio::ip::tcp::socket socket(boost::asio::make_strand(rt.context()));
      acceptor.accept(socket);
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      auto peer = std::make_shared<Peer>(std::move(socket));
      peer->ws.accept();
      peer->ws.text(true);
      client.join();
      peers.push_back(std::move(peer));
    }
    rt.start();
  }
  static void write_next(const std::shared_ptr<Peer>& p) {
    p->writing = true;
    p->ws.async_write(boost::asio::buffer(p->queue.front()), [p](boost::system::error_code ec, std::size_t) {
      p->queue.pop_front();
      if (!ec && !p->queue.empty()) {
        write_next(p);
      } else {
        p->writing = false;
      }
    });
  }
  void broadcast(std::shared_ptr<const std::string> body) {
    boost::asio::post(rt.context(), [this, body] {
      for (auto& p : peers) {
        boost::asio::post(p->ws.get_executor(), [p, body] {
          std::string frame = "{\"id\":\"" + corvanta::crypto::new_uuid() + "\",\"payload\":" + *body + "}";
          p->queue.push_back(std::move(frame));
          if (!p->writing) write_next(p);
        });
      }
    });
  }
  corvanta::runtime::Runtime rt{2};
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<Peer>> peers;
};

void BM_BareBeastFanOutTo50(benchmark::State& st) {
  BroadcastServer s;
  std::vector<std::unique_ptr<SyncClient>> clients;
  s.accept(50, [&] { clients.push_back(std::make_unique<SyncClient>(s.port)); });
  protocol::WsEvent event;
  event.kind = protocol::EventKind::WebhookReceived;
  event.data = protocol::WebhookReceivedData{"t", "p", "bench", "bench"};
  std::string text;
  protocol::write_ws_event(text, event);
  auto body = std::make_shared<const std::string>(std::move(text));
  Readers readers(plain(clients), 1);
  ServerCpu cpu(st, [&readers] { return readers.cpu_seconds_used(); });
  for (auto _ : st) {
    s.broadcast(body);
    if (!readers.round()) st.SkipWithError("frame not delivered");
  }
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_BareBeastFanOutTo50)->UseRealTime();

}  // namespace

namespace {

// Throughput rather than one event's latency: 64 events sent at once, then
// every client reads all of them, so the server's per-delivery work (not
// the wake-ups of one event at a time) sets the pace.
void BM_EventBurstFanOutTo50(benchmark::State& st) {
  Server s;
  auto clients = fan_out_clients(s, 50);
  protocol::WsEvent event;
  event.kind = protocol::EventKind::WebhookReceived;
  event.data = protocol::WebhookReceivedData{"t", "p", "bench", "bench"};
  constexpr int kBurst = 64;
  Readers readers(plain(clients), kBurst);
  ServerCpu cpu(
      st, [&readers] { return readers.cpu_seconds_used(); }, 50 * kBurst);
  for (auto _ : st) {
    for (int i = 0; i < kBurst; ++i) (void)s.state->event_sender->send(event);
    if (!readers.round()) st.SkipWithError("event not delivered");
  }
  st.SetItemsProcessed(st.iterations() * 50 * kBurst);
}
BENCHMARK(BM_EventBurstFanOutTo50)->UseRealTime();

}  // namespace
