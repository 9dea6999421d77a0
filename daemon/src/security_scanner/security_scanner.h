#pragma once
// Vets a plugin's source repository before it is installed: a shallow clone
// into a fresh temporary folder, the source files matched line by line
// against a fixed table of rules, the root package.json searched for known
// malicious npm packages, then a score from 0 to 100 and a verdict. Nothing
// is kept between scans.
//
// The scan blocks (git, file reads): run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/vault.h"

namespace corvanta::daemon::security_scanner {

inline constexpr std::size_t kMaxScannedFileBytes = 500000;
inline constexpr std::string_view kScanVersion = "1.0.0";

struct ScannedFile {
  std::string path;  // relative to the clone's root, '/' between the parts
  std::string content;
};

// What a scan needs of the daemon: where its events go, how long the clone
// may take before git's process group is killed, and the stop (the daemon's
// shutdown) that kills it at once.
struct ScanContext {
  std::function<void(protocol::WsEvent)> send_event;
  std::chrono::seconds clone_time_limit{300};
  std::stop_token stop;
};

// A scan that could not finish; what() is the message the client sees
// after "Security scan failed: ".
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole scan: progress events (cloning, static_analysis, scoring), the
// clone, the findings, the complete event. Throws ScanError; the temporary
// folder is gone when it returns or throws.
protocol::SecurityScanResult handle_scan_plugin_security(const std::string& repo_url, const ScanContext& context,
                                                         const std::string& plugin_id);

// Appends the scannable files under `dir` (the one bounded walk beneath it;
// hidden entries, the skipped folders and symbolic links are passed over) to
// `out`, depth first in name order. Never fails: what cannot be read is
// passed over.
void collect_source_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                          const std::vector<std::string>& extensions, std::vector<ScannedFile>& out);
const std::vector<std::string>& scanned_extensions();

// Every rule over every line of the files: ordered by category, file, line,
// one finding per category and line (the earliest rule's).
std::vector<protocol::SecurityFinding> scan_rules(const std::vector<ScannedFile>& files);
// The malicious-package findings of a package.json text.
std::vector<protocol::SecurityFinding> dependency_findings(std::string_view package_json);

struct Score {
  std::uint32_t score = 100;  // floored at 0
  protocol::SecurityVerdict verdict = protocol::SecurityVerdict::Safe;
};
Score score_findings(const std::vector<protocol::SecurityFinding>& findings);

// The router's answers to the two scan requests.
protocol::WsResponse answer_scan(const protocol::ScanPluginSecurityData& request, const ScanContext& context);
protocol::WsResponse answer_get_result(const std::string& plugin_id);

}  // namespace corvanta::daemon::security_scanner
