#include "handlers/error_log/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <deque>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::handlers::error_log {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::error_log"); }

constexpr std::size_t kStackLines = 8;
constexpr std::uint32_t kDefaultLines = 60;
// The last second of the year 262143, the end of the calendar's range.
constexpr std::uint64_t kLastRepresentableSecond = 8'210'298'412'799ULL;
// browser.log starts again past this size
constexpr std::uintmax_t kBrowserLogLimit = 8 * 1024 * 1024;
constexpr std::array<const char*, 3> kLogFiles{"browser.log", "server.log", "daemon.log"};

const fs::path& run_root() {
  static const fs::path root = fs::path(".corvanta") / "run";
  return root;
}

std::string local_run_name() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return buf;
}

// A link target that names a folder directly inside the run log folder.
bool is_bare_name(const fs::path& target) {
  const std::string t = target.string();
  return !t.empty() && t != "." && t != ".." && t.find('/') == std::string::npos;
}

// Further lines of an outside text indented, so that none can pose as a
// report line of its own.
std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

fs::path run_log_dir() {
  const fs::path latest = run_root() / "latest";
  std::error_code ec;
  const auto link = fs::symlink_status(latest, ec);
  bool usable = false;
  if (!ec && fs::is_directory(link)) {
    usable = true;
  } else if (!ec && fs::is_symlink(link)) {
    const fs::path target = fs::read_symlink(latest, ec);
    usable = !ec && is_bare_name(target) && fs::is_directory(run_root() / target, ec);
  }
  if (usable) return latest;
  const std::string name = local_run_name();
  fs::create_directories(run_root() / name, ec);
  fs::remove(latest, ec);
  fs::create_directory_symlink(name, latest, ec);
  return latest;
}

void append_browser_log(std::string_view lines) {
  const fs::path path = run_log_dir() / "browser.log";
  // a page that reports without end must not fill the disk: past the limit
  // the log starts again, the earlier one kept beside it
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && size >= kBrowserLogLimit) {
    fs::path kept = path;
    kept += ".1";
    fs::rename(path, kept, ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    lg().warn("error_log: failed to write {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
    return;
  }
  std::string text(lines);
  text += '\n';
  // one write per report: concurrent reports never interleave their lines
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lg().warn("error_log: failed to write {}: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string report_time(std::uint64_t ts) {
  const std::uint64_t secs = ts / 1000;
  if (secs > kLastRepresentableSecond) return std::to_string(ts);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(ts);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ts % 1000);
}

WsResponse handle_report_browser_error(const protocol::ReportBrowserErrorData& r) {
  std::string location;
  if (r.file && r.line) {
    location = fmt::format(" at {}:{}", *r.file, *r.line);
    if (r.col) location += fmt::format(":{}", *r.col);
  } else if (r.file) {
    location = fmt::format(" at {}", *r.file);
  }
  std::string report =
      fmt::format("[{}] [{}] {}{}", report_time(r.ts), text::to_upper(r.type_), indented(r.message), indented(location));
  if (r.stack) {
    std::size_t n = 0;
    for (std::string_view l : text::split_lines(*r.stack)) {
      if (n++ == kStackLines) break;
      report += fmt::format("\n  {}", l);
    }
  }
  append_browser_log(report);
  return WsResponse{{ResponseKind::BrowserErrorAck, {}}};
}

WsResponse handle_read_recent_errors(std::optional<std::uint32_t> lines) {
  const std::size_t n = lines.value_or(kDefaultLines);
  const fs::path dir = run_log_dir();
  std::vector<std::string> sources;
  // grouped by file name (browser, daemon, server), each file's lines in
  // the order they were written
  std::array<std::vector<std::string>, 3> groups;
  for (std::size_t i = 0; i < kLogFiles.size(); ++i) {
    const fs::path path = dir / kLogFiles[i];
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    sources.emplace_back(kLogFiles[i]);
    std::string content;
    try {
      // only the file's end is read: a log grows long
      content = files::read_regular_tail(path, n);
      if (!text::is_valid_utf8(content)) {
        throw std::system_error(EILSEQ, std::generic_category(), "stream did not contain valid UTF-8");
      }
    } catch (const std::exception& e) {
      lg().warn("error_log: failed to read {}: {}", path.string(), e.what());
      continue;
    }
    const auto all = text::split_lines(content);
    const std::size_t from = all.size() > n ? all.size() - n : 0;
    const std::size_t group = i == 0 ? 0 : (i == 2 ? 1 : 2);
    for (std::size_t k = from; k < all.size(); ++k) groups[group].push_back(fmt::format("[{}] {}", kLogFiles[i], all[k]));
  }
  std::vector<std::string> collected;
  for (auto& g : groups)
    for (auto& l : g) collected.push_back(std::move(l));
  const std::size_t from = collected.size() > n ? collected.size() - n : 0;
  std::string text;
  for (std::size_t k = from; k < collected.size(); ++k) {
    if (k > from) text += '\n';
    text += collected[k];
  }
  return WsResponse{{ResponseKind::RecentErrorsResult, protocol::RecentErrorsResultData{std::move(text), std::move(sources)}}};
}

}  // namespace corvanta::daemon::handlers::error_log
