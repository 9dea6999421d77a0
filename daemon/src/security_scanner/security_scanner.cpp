/*
 * Clones a plugin repository into a temporary folder, matches its source lines against a table of
 * regular expressions, and turns the findings into a score and a verdict. Data flows one way:
 * clone fills the folder, collect_source_files loads eligible text into memory, scan_rules and
 * dependency_findings produce findings, and score_findings weighs them. Progress events go out
 * before the clone, the analysis and the scoring, and a completion event carries the result. Clone
 * trouble surfaces as ScanError, which answer_scan turns into an error reply, while unreadable
 * source files simply yield no findings. The compiled rule table is built once and shared between
 * scans.
 */
#include "security_scanner/security_scanner.h"

#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/files/beneath.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::security_scanner {
namespace fs = std::filesystem;
using protocol::SecurityFinding;
using protocol::SecuritySeverity;
using protocol::SecurityVerdict;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::security_scanner"); }

// One row of the rule table. The pattern is matched unanchored against a single line, so a call
// split over two lines, with the name on one and the parenthesis on the next, does not match.
struct Rule {
  const char* pattern;
  const char* category;
  SecuritySeverity severity;
  const char* description;
  const char* recommendation;
};

using S = SecuritySeverity;
// Row order matters within a category: when several rules of one category hit the same line,
// scan_rules keeps only the earliest row. "new Function(" matches both the Critical row and the
// plainer "Function(" row below it, and is reported as Critical because that row comes first. Put
// the more severe pattern first when adding one.
const Rule kRules[] = {
    {R"((exec|execSync|spawn|spawnSync)\s*\()", "command_injection", S::High,
     "Spawns a child process — potential command injection vector.",
     "Verify commands are not constructed from user input. Use parameterized arguments."},
    {R"(child_process)", "command_injection", S::High, "Imports Node.js child_process module for shell execution.",
     "Ensure shell commands are hardcoded or sanitized. Avoid user-controlled command strings."},
    {R"(\beval\s*\()", "code_execution", S::Critical, "Uses eval() to execute dynamic code.",
     "Replace eval with safer alternatives such as JSON.parse or a sandboxed interpreter."},
    {R"(new\s+Function\s*\()", "code_execution", S::Critical,
     "Constructs a Function object from a string — equivalent to eval.",
     "Avoid dynamic Function construction. Use static code paths instead."},
    {R"(Function\s*\()", "code_execution", S::High, "Calls Function() constructor — potential dynamic code execution.",
     "Ensure the argument is not derived from external input."},
    {R"(process\.env)", "env_access", S::Medium, "Reads process environment variables — may access secrets.",
     "Verify only expected environment variables are read. Avoid logging env values."},
    {R"(Deno\.env)", "env_access", S::Medium, "Reads Deno environment variables.",
     "Verify only declared configuration variables are accessed."},
    {R"(std::env)", "env_access", S::Low, "Uses Rust std::env for environment variable access.",
     "Standard practice in Rust; verify no sensitive variables are leaked."},
    {R"(\bfetch\s*\()", "network", S::Medium, "Makes outbound fetch() requests.",
     "Verify target URLs are expected API endpoints and not user-controlled."},
    {R"(https?\.get\s*\()", "network", S::Medium, "Makes outbound HTTP GET requests via Node.js http/https module.",
     "Ensure request targets are hardcoded or validated against an allowlist."},
    {R"(reqwest::(get|Client))", "network", S::Low, "Uses Rust reqwest HTTP client for network requests.",
     "Standard Rust HTTP library; verify target URLs."},
    {R"(XMLHttpRequest)", "network", S::Medium, "Uses XMLHttpRequest for network calls.",
     "Prefer fetch API. Verify target URLs are not user-controlled."},
    {R"(fs\.(readFile|writeFile|readFileSync|writeFileSync|unlink|rmdir|mkdir))", "file_access", S::Medium,
     "Performs file system read/write operations.", "Verify file paths are scoped to the declared working directory."},
    {R"(std::fs::)", "file_access", S::Low, "Uses Rust std::fs for file system access.",
     "Ensure file paths are validated and scoped appropriately."},
    {R"(\batob\s*\()", "obfuscation", S::High, "Decodes base64 content at runtime — potential obfuscation.",
     "Inspect the decoded content. Base64-encoded payloads may hide malicious code."},
    {R"(Buffer\.from\(.+,\s*['"]base64['"]\))", "obfuscation", S::High,
     "Decodes base64 content via Buffer — possible obfuscation.",
     "Inspect what is being decoded. Flag if the source string is long or opaque."},
    {R"(base64_decode)", "obfuscation", S::High, "Calls base64_decode — potential obfuscation of embedded payloads.",
     "Inspect the decoded content for hidden commands or URLs."},
    {R"(document\.cookie)", "data_exfiltration", S::High, "Accesses document.cookie — may exfiltrate session tokens.",
     "Verify the plugin has a legitimate reason to read cookies."},
    {R"((localStorage|sessionStorage)\.(getItem|setItem))", "data_access", S::Low,
     "Accesses browser localStorage or sessionStorage.", "Ensure stored data does not include sensitive credentials."},
    {R"(crypto\.(createHash|createCipher|createDecipher))", "crypto", S::Info,
     "Uses Node.js crypto module for hashing or encryption.",
     "Crypto usage is common but review for weak algorithms (MD5, DES)."},
};

// Compared with the bare name of each entry, so a folder of this name is passed over at any depth,
// such as packages/a/dist.
constexpr std::string_view kSkippedDirs[] = {"dist", "build", "target", "vendor", "node_modules"};
// dependency_findings looks for these names with double quotes around them, so write them here
// without quotes.
constexpr std::string_view kMaliciousPackages[] = {"event-stream", "flatmap-stream", "ua-parser-js", "coa",
                                                   "rc",           "colors",         "faker",        "node-ipc",
                                                   "peacenotwar",  "es5-ext"};

// The rule table compiled once per daemon: the patterns never change, and
// RE2 objects are safe to share between threads.
struct CompiledRule {
  // Points into kRules, which has static storage, so the pointer stays valid for the life of the
  // program.
  const Rule* rule;
  // RE2 objects can be neither copied nor moved; holding them by pointer lets the vector grow.
  std::unique_ptr<RE2> re;
};
const std::vector<CompiledRule>& compiled_rules() {
  // A function-local static: the first caller compiles the table, and threads that arrive
  // meanwhile wait until it is ready.
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (const Rule& r : kRules) {
      auto re = std::make_unique<RE2>(r.pattern, options);
      if (re->ok()) out.push_back({&r, std::move(re)});  // a rule that does not compile takes no part
    }
    return out;
  }();
  return rules;
}

// Points taken from the starting 100 for each finding. The switch has no default, so a compiler
// can warn when a new severity is left out of it.
int deduction(SecuritySeverity s) {
  switch (s) {
    case S::Info: return 1;
    case S::Low: return 3;
    case S::Medium: return 7;
    case S::High: return 15;
    case S::Critical: return 30;
  }
  return 0;
}

// A new, empty folder in the system's temporary folder, removed with its
// contents when this goes away, on every way out of the scan.
class TempFolder {
 public:
  // Takes TMPDIR when it is set and not empty, else /tmp. If the constructor throws, the
  // destructor does not run, so there is no half-made folder to remove.
  TempFolder() {
    fs::path base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
    std::string pattern = (base / "corvanta-scan-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer must be writable and holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw ScanError(fmt::format("cannot create a temporary folder in {}: {}", base.string(), std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload is needed here: the throwing one could end the program if it failed
    // while a ScanError was already unwinding the stack.
    std::error_code ec;
    fs::remove_all(path_, ec);  // a failure to remove is ignored
  }
  // Not copyable, since two owners of one path would have the first to go delete the folder under
  // the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shallow clone into `target`, which already exists; git accepts an existing folder as long
// as it is empty. Each way of failing becomes a ScanError with its own message.
void clone(const std::string& repo_url, const fs::path& target, std::chrono::seconds limit, const std::stop_token& stop) {
  // never wait for a person; stdin is /dev/null
  git_runner::RunOptions options;
  options.time_limit = limit;
  options.stop = stop;
  process::Result r;
  try {
    r = git_runner::clone(repo_url, target, {"--depth", "1"}, options);
  } catch (const process::Error& e) {
    throw ScanError(e.what());
  }
  // The order of these checks decides the message. A stop or a timeout can also leave a failed
  // exit status, so the specific causes are tested before the general one. A stop requested just
  // after a successful clone still ends the scan as cancelled.
  if (stop.stop_requested()) throw ScanError("git clone failed: cancelled");
  if (r.timed_out) throw ScanError(fmt::format("git clone failed: timed out after {} s", limit.count()));
  // git's error output may hold bytes that are not UTF-8, and the message goes to the client as
  // text, so it is converted first.
  if (!r.status.success()) throw ScanError(fmt::format("git clone failed: {}", text::utf8_lossy(r.err)));
  lg().info("Cloned {} into {}", repo_url, target.string());
}

void send_progress(const ScanContext& context, const std::string& plugin_id, const char* phase, double progress) {
  // Calling an empty std::function throws std::bad_function_call, so a scan without a listener
  // leaves here.
  if (!context.send_event) return;
  context.send_event(protocol::WsEvent{
      {protocol::EventKind::SecurityScanProgress, protocol::SecurityScanProgressData{plugin_id, phase, progress}}});
}

// Looks at the entry itself and not at what it points to. A missing path gives false without
// throwing, and the read that follows then deals with the absence.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

// Written without the leading dot, because collect_source_files compares them with the text after
// the last dot. The comparison is case-sensitive: "ts" matches app.test.ts but not APP.TS.
const std::vector<std::string>& scanned_extensions() {
  static const std::vector<std::string> kExtensions = {"js", "ts", "tsx", "jsx", "mjs", "cjs", "rs", "py", "rb", "go"};
  return kExtensions;
}

void collect_source_files(const fs::path& root, const fs::path& dir, const std::vector<std::string>& extensions,
                          std::vector<ScannedFile>& out) {
  // Opened inside the try but declared outside it, because the walk and the reads below both go
  // through this one handle.
  std::optional<files::ProjectRoot> opened;
  try {
    opened.emplace(dir);
  } catch (const std::system_error&) {
    return;
  }
  // the path of each file as shown: below `root` when `dir` lies there
  std::string prefix;
  // With root /c and dir /c/src the relative path is "src", so a.js is reported as src/a.js. When
  // both are the same folder the result is "." and no prefix is added; a dir outside root gets
  // none either.
  const fs::path from_root = dir.lexically_relative(root);
  if (!from_root.empty() && from_root != "." && !from_root.native().starts_with(".."))
    prefix = from_root.generic_string() + "/";
  try {
    // Returning skip for a folder leaves out everything below it, while go_on lets the walk enter
    // it. That is why the name and link checks come before the test for a regular file.
    files::walk_beneath(*opened, "", {}, [&](const files::WalkItem& item) {
      const std::string name = text::utf8_lossy(item.name);
      // Among other things this keeps the clone's own .git folder out of the scan.
      if (name.starts_with('.')) return files::WalkStep::skip;
      if (std::find(std::begin(kSkippedDirs), std::end(kSkippedDirs), name) != std::end(kSkippedDirs))
        return files::WalkStep::skip;
      // links are never followed: a loop or a link out of the clone is harmless
      if (item.is_link) return files::WalkStep::skip;
      if (!item.is_file) return files::WalkStep::go_on;
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) return files::WalkStep::go_on;
      if (std::find(extensions.begin(), extensions.end(), name.substr(dot + 1)) == extensions.end())
        return files::WalkStep::go_on;
      std::string content;
      try {
        content = opened->read(item.relative, kMaxScannedFileBytes);
      } catch (const std::system_error&) {
        return files::WalkStep::go_on;  // unreadable, or above the size limit
      }
      // RE2 reads its input as UTF-8 by default, and binary data under a source extension has no
      // useful lines, so such a file is left out whole.
      if (!text::is_valid_utf8(content)) return files::WalkStep::go_on;
      out.push_back(ScannedFile{text::utf8_lossy(prefix + item.relative), std::move(content)});
      return files::WalkStep::go_on;
    });
  } catch (const std::system_error&) {
    // the folder cannot be listed: nothing to scan
  }
}

// Tests each line against the whole table, then sorts and thins out the hits. Different categories
// on one line each keep a finding; repeated hits within one category are reduced to one.
std::vector<SecurityFinding> scan_rules(const std::vector<ScannedFile>& files) {
  const auto& rules = compiled_rules();
  std::vector<SecurityFinding> findings;
  for (const ScannedFile& file : files) {
    std::string_view rest = file.content;
    std::uint32_t number = 0;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // Without a newline, end is npos and substr takes all that is left. The loop stops once
      // nothing remains, so "a\nb\n" counts as two lines and not three.
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      // Counted for empty lines too, so the numbers match those of an editor, starting at 1.
      ++number;
      for (const CompiledRule& r : rules) {
        if (!RE2::PartialMatch(line, *r.re)) continue;
        findings.push_back(SecurityFinding{r.rule->severity, r.rule->category, r.rule->description, file.path, number,
                                           r.rule->recommendation});
      }
    }
  }
  // The sort has to be stable: hits that agree on category, file and line must stay in table order
  // for the next loop to keep the earliest rule's.
  std::stable_sort(findings.begin(), findings.end(), [](const SecurityFinding& a, const SecurityFinding& b) {
    if (a.category != b.category) return a.category < b.category;
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
  std::vector<SecurityFinding> kept;
  for (SecurityFinding& f : findings) {
    // Comparing with the last kept finding is enough, because sorting has put equal keys next to
    // each other.
    if (!kept.empty() && kept.back().category == f.category && kept.back().file == f.file && kept.back().line == f.line) {
      continue;
    }
    kept.push_back(std::move(f));
  }
  return kept;
}

// Searches the raw text and parses no JSON. The quotes make it match a whole name: "rc" is found
// in {"rc": "1.2.8"} but not inside "src". A name yields at most one finding, without a line
// number, however often it appears.
std::vector<SecurityFinding> dependency_findings(std::string_view package_json) {
  std::vector<SecurityFinding> out;
  for (std::string_view name : kMaliciousPackages) {
    if (package_json.find(fmt::format("\"{}\"", name)) == std::string_view::npos) continue;
    out.push_back(SecurityFinding{S::Critical, "malicious_package",
                                  fmt::format("Depends on '{}', a known compromised or malicious npm package.", name),
                                  "package.json", std::nullopt,
                                  fmt::format("Remove '{}' and find a safe alternative. See npm advisories.", name)});
  }
  return out;
}

// With no Critical finding, two High ones give 100 - 30 = 70 and Caution, and four give 40 and
// Warning. One Critical alone gives 70 but Warning, since any Critical rules out Safe and Caution.
// Three Critical ones give 10 and Blocked.
Score score_findings(const std::vector<SecurityFinding>& findings) {
  std::int32_t score = 100;
  bool critical = false;
  for (const SecurityFinding& f : findings) {
    score -= deduction(f.severity);
    critical = critical || f.severity == S::Critical;
  }
  // the verdict is decided on the signed score, before the floor
  SecurityVerdict verdict;
  if (critical) {
    // Blocked needs a Critical finding as well as a score below 20; a low score made up of lesser
    // findings stops at Warning.
    verdict = score < 20 ? SecurityVerdict::Blocked : SecurityVerdict::Warning;
  } else if (score >= 80) {
    verdict = SecurityVerdict::Safe;
  } else if (score >= 50) {
    verdict = SecurityVerdict::Caution;
  } else {
    verdict = SecurityVerdict::Warning;
  }
  // The floor comes before the cast, as a negative score such as -5 would otherwise wrap to a huge
  // unsigned number.
  return Score{static_cast<std::uint32_t>(std::max(score, 0)), verdict};
}

protocol::SecurityScanResult handle_scan_plugin_security(const std::string& repo_url, const ScanContext& context,
                                                         const std::string& plugin_id) {
  send_progress(context, plugin_id, "cloning", 10.0);
  // Declared before the clone so that its destructor runs on each exit from here on, thrown errors
  // included. The files are read into memory, so the result does not depend on the folder.
  const TempFolder folder;
  clone(repo_url, folder.path(), context.clone_time_limit, context.stop);

  send_progress(context, plugin_id, "static_analysis", 40.0);
  std::vector<ScannedFile> files;
  collect_source_files(folder.path(), folder.path(), scanned_extensions(), files);
  lg().debug("Collected {} source files for scanning", files.size());
  std::vector<SecurityFinding> findings = scan_rules(files);
  const fs::path package = folder.path() / "package.json";
  // The repository controls this entry, and a link could point at a file outside the clone, so a
  // linked package.json is not read.
  if (!is_link(package)) {
    try {
      const std::string text = files::read_regular(package);
      if (text::is_valid_utf8(text)) {
        // Appended after the sorted rule findings, so these come last in the result whatever their
        // category.
        for (SecurityFinding& f : dependency_findings(text)) findings.push_back(std::move(f));
      }
    } catch (const std::system_error&) {
      // missing or unreadable: no dependency findings
    }
  }

  send_progress(context, plugin_id, "scoring", 80.0);
  const Score score = score_findings(findings);
  // Scoring has to come first, because the findings are moved into the result here.
  protocol::SecurityScanResult result{score.verdict, score.score, std::move(findings),
                                      text::now_rfc3339(text::kPlusZero), std::string(kScanVersion)};
  if (context.send_event) {
    // The event takes a copy of the result, which is still needed for the return value.
    context.send_event(
        protocol::WsEvent{{protocol::EventKind::SecurityScanComplete, protocol::SecurityScanData{plugin_id, result}}});
  }
  return result;
}

// The scan's outcome reaches the client twice when events are wired up: as the completion event
// and as this reply. A ScanError yields only the error reply, with no completion event.
protocol::WsResponse answer_scan(const protocol::ScanPluginSecurityData& request, const ScanContext& context) {
  try {
    protocol::SecurityScanResult result = handle_scan_plugin_security(request.repo_url, context, request.plugin_id);
    return protocol::WsResponse{{protocol::ResponseKind::SecurityScanResultResp,
                                 protocol::SecurityScanData{request.plugin_id, std::move(result)}}};
  } catch (const ScanError& e) {
    return protocol::error_response(500, fmt::format("Security scan failed: {}", e.what()), true);
  }
}

protocol::WsResponse answer_get_result(const std::string& plugin_id) {
  // no scan result is ever kept
  return protocol::error_response(404, fmt::format("No cached scan result for plugin {}", plugin_id), true);
}

}  // namespace corvanta::daemon::security_scanner
