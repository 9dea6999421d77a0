#include "handlers/error_log/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <ctime>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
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

// The run log folder's "latest" (see run_log_dir), opened. The run folder is
// opened beneath the working folder with no link on the way, and "latest" is
// followed only to a folder in it: a cloned repository could ship .corvanta,
// its run folder or a run as a link to a place elsewhere. nullopt, with a
// warning, when the folder cannot be had.
std::optional<files::ProjectRoot> open_latest() {
  std::optional<files::ProjectRoot> run;
  try {
    // the run's logs quote what pages and the daemon said: the user's alone
    run.emplace(files::make_private_folder(agent::own_folder::make(".", ".corvanta"), "run"));
  } catch (const std::exception& e) {
    lg().warn("error_log: no run log folder: {}", e.what());
    return std::nullopt;
  }
  std::string target = "latest";
  bool usable = false;
  struct stat st {};
  if (::fstatat(run->fd(), "latest", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      usable = true;
    } else if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(run->fd(), "latest", buf, sizeof buf);
      if (n > 0) {
        target.assign(buf, static_cast<std::size_t>(n));
        if (is_bare_name(target) && ::fstatat(run->fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          usable = S_ISDIR(st.st_mode);
      }
    }
  }
  if (!usable) {
    target = local_run_name();
    try {
      files::make_private_folder(*run, target);
    } catch (const std::exception&) {
    }
    ::unlinkat(run->fd(), "latest", 0);
    ::symlinkat(target.c_str(), run->fd(), "latest");
  }
  try {
    return run->open_folder(target);
  } catch (const std::exception& e) {
    lg().warn("error_log: no run log folder: {}", e.what());
    return std::nullopt;
  }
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
  open_latest();
  return run_root() / "latest";
}

void append_browser_log(std::string_view lines) {
  const fs::path path = run_root() / "latest" / "browser.log";
  const auto latest = open_latest();
  if (!latest) return;
  // a page that reports without end must not fill the disk: past the limit
  // the log starts again, the earlier one kept beside it
  struct stat st {};
  if (::fstatat(latest->fd(), "browser.log", &st, 0) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kBrowserLogLimit)
    ::renameat(latest->fd(), "browser.log", latest->fd(), "browser.log.1");
  // the log itself is never a link
  const int fd = ::openat(latest->fd(), "browser.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    lg().warn("error_log: failed to write {}: {}", path.string(),
              std::error_code(errno, std::generic_category()).message());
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
  std::string report = fmt::format("[{}] [{}] {}{}", report_time(r.ts), text::to_upper(r.type_), indented(r.message),
                                   indented(location));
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
  const fs::path dir = run_root() / "latest";
  const auto latest = open_latest();
  std::vector<std::string> sources;
  // grouped by file name (browser, daemon, server), each file's lines in
  // the order they were written
  std::array<std::vector<std::string>, 3> groups;
  for (std::size_t i = 0; latest && i < kLogFiles.size(); ++i) {
    const fs::path path = dir / kLogFiles[i];
    bool there = true;
    try {
      there = latest->status(kLogFiles[i]).has_value();
    } catch (const std::exception&) {
      // a link that leads out: its open below fails
    }
    if (!there) continue;
    sources.emplace_back(kLogFiles[i]);
    std::string content;
    try {
      // opened beneath the run folder; only the file's end is read: a log
      // grows long
      const files::OpenedFile file = latest->open_regular(kLogFiles[i]);
      content = files::read_regular_tail(fmt::format("/proc/self/fd/{}", file.fd), n);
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
    for (std::size_t k = from; k < all.size(); ++k)
      groups[group].push_back(fmt::format("[{}] {}", kLogFiles[i], all[k]));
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
  return WsResponse{
      {ResponseKind::RecentErrorsResult, protocol::RecentErrorsResultData{std::move(text), std::move(sources)}}};
}

}  // namespace corvanta::daemon::handlers::error_log
