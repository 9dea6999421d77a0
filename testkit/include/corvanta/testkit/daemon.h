#pragma once
// The real daemon program for end-to-end tests: started with a temporary
// HOME on ports the daemon picks itself (--port 0 --health-port 0, read
// back from its log, so that no other test can take them in between), and
// driven over real WebSocket and HTTP connections.
//
//   Daemon d;
//   auto ws = d.authenticated();
//   auto pong = d.request(*ws, "p", "Ping");
//   EXPECT_EQ(std::get<protocol::WsResponse>(pong.payload).kind, protocol::ResponseKind::Pong);
//
// Lives in its own library (corvanta_testkit_daemon), so that tests which
// do not start the daemon build nothing of the message layer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/ws_client.h"

namespace corvanta::testkit {

// A request frame as a client writes it; `data` is the JSON text of the
// request's data, or empty for a unit request.
std::string ws_request(const std::string& id, const std::string& kind, const std::string& data = "");

// A received frame read as a message; throws std::runtime_error when there
// is no frame or it does not read.
protocol::WsMessage read_ws_frame(const std::optional<std::string>& frame);

class Daemon {
 public:
  // How long each wait of the fixture may take.
  static constexpr std::chrono::seconds kWait{20};

  struct Options {
    // Arguments after --port 0 and --health-port 0.
    std::vector<std::string> args;
    // Environment on top of HOME (the temporary folder) and NO_COLOR.
    std::map<std::string, std::string> env;
  };
  // Files written below HOME before the daemon starts (path relative to
  // HOME, content), such as ~/.corvanta/project_registry.json.
  using HomeFiles = std::map<std::string, std::string>;

  // Starts the built daemon and waits until both servers listen; throws
  // std::runtime_error with the program's output when it does not.
  explicit Daemon(Options options) : Daemon(std::move(options), {}, HomeFirst{}, {}) {}
  Daemon() : Daemon(Options{}) {}
  // A daemon that finds `home_files` in its HOME when it starts, run in the
  // working folder `cwd` when that is not empty.
  static std::unique_ptr<Daemon> with_home_files(const HomeFiles& home_files, Options options = {},
                                                 std::filesystem::path cwd = {}) {
    return std::unique_ptr<Daemon>(new Daemon(std::move(options), home_files, HomeFirst{}, std::move(cwd)));
  }

  // Starts the daemon again in the same HOME, with the same options and
  // working folder, once the running one has ended (program().kill() for a
  // crash); the ports are the new run's. Throws as the constructor does.
  void restart();

  std::uint16_t port() const { return port_; }
  std::uint16_t health_port() const { return health_port_; }
  // The local token the daemon wrote into HOME.
  const std::string& token() const { return token_; }
  const TempDir& home() const { return home_; }
  Program& program() { return *program_; }

  // A client that sent Authenticate with `token` (the local token when not
  // given) and read the Authenticated answer and the status event after
  // it; throws when the daemon answered otherwise.
  std::unique_ptr<WsClient> authenticated(const std::optional<std::string>& token = std::nullopt);

  // Sends a request and returns its answer: the next frame whose id is
  // `id`. Events that arrive before it are kept for next_event(). Throws
  // when no answer comes within kWait.
  protocol::WsMessage request(WsClient& ws, const std::string& id, const std::string& kind,
                              const std::string& data = "");
  // The next event of the connection (one kept by request() first), or
  // nullopt when none arrives in time.
  std::optional<protocol::WsMessage> next_event(WsClient& ws, std::chrono::milliseconds timeout = kWait);

  // HS256 tokens signed with this daemon's secret by an encoder of its own
  // (PyJWT), one for each list of scopes in `scope_lists` (Python lists:
  // `[], ["projects"]`), in that order: issued `iat_in` seconds from now,
  // ending `exp_in` seconds from now.
  std::vector<std::string> scoped_tokens(const std::string& scope_lists, std::int64_t exp_in = 600,
                                         std::int64_t iat_in = 0) const;

  // POST /webhook with the local token; returns the HTTP status.
  int webhook(const std::string& project, const std::string& prompt = "build it");

  // A line of /proc/<pid>/status of the running daemon in KiB ("VmRSS",
  // "VmHWM"); throws when there is none.
  std::size_t memory_kib(const std::string& key) const;
  std::size_t resident_kib() const { return memory_kib("VmRSS"); }
  // Entries of /proc/<pid>/fd.
  std::size_t open_descriptors() const;

 private:
  struct HomeFirst {};
  Daemon(Options options, const HomeFiles& home_files, HomeFirst, std::filesystem::path cwd);
  void start();

  TempDir home_;
  Options options_;
  std::filesystem::path cwd_;
  std::uint16_t port_ = 0;
  std::uint16_t health_port_ = 0;
  std::unique_ptr<Program> program_;
  std::string token_;
  std::map<const WsClient*, std::vector<protocol::WsMessage>> early_events_;
};

}  // namespace corvanta::testkit
