#pragma once
// The QA tools' table of tunnels. Each chat orchestrator object keeps one
// QaTools value; when the last holder lets go of it, every tunnel still in
// the table is stopped (on the blocking pool, never on the releasing thread,
// which may be a runtime thread).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvanta::qa_tools {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TunnelInfo {
  std::string id;
  std::string public_url;
  std::optional<std::string> local_url;
  std::uint16_t port = 0;
  // The tunnel's process, when one runs for it.
  std::optional<std::uint32_t> process_id;
  // Whether the tunnel's process has been reaped, as its starter (who holds
  // the child's handle) knows it: a reaped pid may belong to another process
  // by now and is never signalled. Empty: not known, the process counts as
  // running.
  std::function<bool()> reaped;
};

class QaTools {
 public:
  QaTools() = default;
  // Stops every tunnel left in the table, as one job of the blocking pool.
  ~QaTools();
  QaTools(const QaTools&) = delete;
  QaTools& operator=(const QaTools&) = delete;

  void add_tunnel(TunnelInfo info);
  std::size_t tunnel_count() const { return tunnels_.size(); }

  // Takes the tunnel out of the table and sends its process SIGTERM through
  // the `kill` program (waited for, output and status ignored). Error
  // "Tunnel not found: {}", or "Failed to kill process {}: {}" when `kill`
  // cannot be started.
  void stop_tunnel(const std::string& id);
  // stop_tunnel for every tunnel; each error is logged as a warning.
  void stop_all_tunnels();

 private:
  std::map<std::string, TunnelInfo> tunnels_;
};

// What ~QaTools runs for a table that is not empty, on the blocking pool.
void stop_tunnels(std::map<std::string, TunnelInfo> tunnels);

}  // namespace corvanta::qa_tools
