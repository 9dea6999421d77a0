#pragma once
// The dev servers the daemon runs for the user's projects: one child
// process per (project id, name) pair, started on a free port with PORT
// set, stopped with its whole process group, listed with its state.
//
//   DevServerManager servers(io);          // io runs the children's I/O
//   uint16_t port = servers.start_server("p1", config);
//   servers.stop_server("p1", "default");
//
// Every call blocks (port tests, process start, the wait for a killed
// group) and takes the manager's mutex for its whole length, so requests
// are served one at a time: call it from the blocking pool, never from a
// runtime thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace corvanta::daemon::dev_server {

// What a server is started from.
struct DevServerConfig {
  std::string name;
  std::string command;  // program and arguments separated by white space
  std::string url;
  std::string framework;
  std::string working_dir;
  std::uint16_t port = 0;
};

struct DevServerState {
  enum class Kind { stopped, starting, running, error };
  Kind kind = Kind::stopped;
  // the address while running, the message of an error
  std::string detail;

  // "stopped", "starting", "running" or "error"
  std::string_view status_text() const;
};

// One server as the lists show it.
struct ServerInfo {
  std::string name;
  std::string command;
  std::uint16_t port = 0;
  std::string url;
  std::string status;
  std::string project_id;
  std::optional<std::string> error;
};

// A manager call that failed; what() is the message clients are shown.
class DevServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DevServerManager {
 public:
  // The children's output and exits are handled on `io`, which must run
  // for as long as the manager lives.
  explicit DevServerManager(boost::asio::io_context& io);
  // Stops every server (stop_all).
  ~DevServerManager();
  DevServerManager(const DevServerManager&) = delete;
  DevServerManager& operator=(const DevServerManager&) = delete;

  // Starts the server on the first free port from config.port on (a
  // server of the same key is stopped first); returns that port. A
  // process that cannot be created leaves an error entry and throws.
  std::uint16_t start_server(const std::string& project_id, DevServerConfig config);
  // Ends the server's process group, waits for it and forgets the entry.
  void stop_server(const std::string& project_id, const std::string& name);
  // Stops and starts again with the last configuration (last port).
  std::uint16_t restart_server(const std::string& project_id, const std::string& name);

  // Stops every server; errors are dropped. Call it while `io` still runs:
  // an exit is only seen there.
  void stop_all();

  std::vector<ServerInfo> list_project_servers(const std::string& project_id);
  std::vector<ServerInfo> list_all_servers();

  // The state of one key; stopped when the key is unknown.
  DevServerState state_of(const std::string& project_id, const std::string& name);

  // Moves a server to new_port under one hold of the lock: stops it,
  // calls rewrite with its last configuration (which rewrites the project
  // file the command reads its port from and returns how to undo that, or
  // an empty function), then starts it from new_port on. When the start
  // fails the undo runs and the error is thrown. Unknown key: nullopt.
  using PortRewrite = std::function<std::function<void()>(const DevServerConfig& old_config)>;
  std::optional<std::uint16_t> change_port(const std::string& project_id, const std::string& name,
                                           std::uint16_t new_port, const PortRewrite& rewrite);

  struct Entry;

 private:
  std::uint16_t start_locked(const std::string& project_id, DevServerConfig config);
  void stop_locked(const std::string& project_id, const std::string& name);
  ServerInfo info_of(const Entry& entry, const std::string& project_id) const;

  // Keyed by the pair, never by a joined text: with ':' in a name,
  // ("a", "b:x") and ("a:b", "x") would be one key.
  using Key = std::pair<std::string, std::string>;

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
};

// Whether something accepts TCP connections on the port of the loopback
// (127.0.0.1, then [::1]), each tried for at most 150 ms.
bool is_port_in_use(std::uint16_t port);

// How the project in `folder` is served, guessed from its marker files
// (package.json naming vite, next or react-scripts, Cargo.toml, manage.py,
// a Flask app.py, go.mod, index.html): the "default" server, or nullopt.
std::optional<DevServerConfig> detect_dev_server(const std::filesystem::path& folder);

// `text` with old_port replaced by new_port in "--port N", "-p N",
// "PORT=N", "localhost:N", "0.0.0.0:N" and "127.0.0.1:N", where no further
// digit follows N (300 must not touch localhost:3001).
std::string rewrite_command_port(std::string_view text, std::uint16_t old_port, std::uint16_t new_port);

}  // namespace corvanta::daemon::dev_server
