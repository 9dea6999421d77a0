#pragma once
// The terminals the front end opens: one shell per client-chosen terminal
// id, run on a pseudo-terminal, its output streamed as PtyOutput events
// and its end as one PtyExited.
//
//   PtyManager terminals(io, publish);
//   if (auto err = terminals.create_session("t1", "/bin/bash", "", 80, 24)) fail(*err);
//   terminals.write_input("t1", "ls\n");
//
// The output is read on `io` (at most 4,096 bytes a read, one event each).
// Input goes through a queue of each terminal: a shell that does not read
// holds up only the writes to its own terminal, and the registry's lock is
// never held across a write. The calls are safe from any thread; those
// that write wait for the write (call them from the blocking pool).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}
namespace corvanta::protocol {
struct WsEvent;
}

namespace corvanta::daemon::pty_manager {

// Hands an event to the clients; called from the runtime's threads.
using Publish = std::function<void(protocol::WsEvent)>;

struct PtySession;
struct PtyRegistry;

class PtyManager {
 public:
  PtyManager(boost::asio::io_context& io, Publish publish);
  // Ends every shell (close_all).
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // Starts `shell` on a new terminal of cols × rows under `id`, in `cwd`
  // when that is an existing folder, else in the home folder. An id that is
  // already registered is left as it is and succeeds. Returns the error
  // text ("openpty failed: …", "spawn failed: …") when nothing was started.
  std::optional<std::string> create_session(const std::string& id, const std::string& shell, const std::string& cwd,
                                            std::uint16_t cols, std::uint16_t rows);

  enum class WriteOutcome { written, not_found, failed };
  // Writes all of `bytes` to the terminal's input, after the writes queued
  // before it; waits until they are taken. `error` holds the reason of a
  // failed write.
  WriteOutcome write_input(const std::string& id, std::string bytes, std::string& error);

  // Sets the terminal's size; returns the error text of a failed resize, and
  // nothing for a resized or an unknown terminal.
  std::optional<std::string> resize_session(const std::string& id, std::uint16_t cols, std::uint16_t rows);

  // Unregisters the id. Its shell is sent a line feed and the terminal's
  // end-of-file character, and is hung up when its output has not ended
  // within the hang-up delay. Returns whether the id was registered.
  bool close_session(const std::string& id);

  // Ends every shell: hang-up and SIGKILL to each shell's process group.
  void close_all();

  // How long a closed terminal's shell may take to end by itself.
  void set_hangup_delay(std::chrono::milliseconds delay) { hangup_delay_ = delay; }

  // The ids registered now; a terminal whose shell has ended is not.
  std::size_t size() const;

 private:
  boost::asio::io_context& io_;
  Publish publish_;
  std::chrono::milliseconds hangup_delay_{2000};
  // shared with the sessions, which leave it when their shell has ended
  std::shared_ptr<PtyRegistry> registry_;
};

}  // namespace corvanta::daemon::pty_manager
