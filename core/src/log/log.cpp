#include "corvanta/log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvanta/redaction/secret_values.h"
#include "corvanta/text/utf8.h"
#include "log/filter.h"

namespace corvanta::log {
namespace {

bool colours_from_environment() {
  auto no_color = text::utf8_env("NO_COLOR");
  return !no_color || no_color->empty();
}

// TIME LEVEL TARGET: MESSAGE, level right-aligned in five columns, level and
// target coloured when colours are on.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(const std::atomic<bool>& colours) : colours_(colours) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    if (micros < 0) {  // instants before 1970 round towards the earlier second
      secs -= seconds(1);
      micros += 1'000'000;
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);

    const auto [name, colour] = level_style(msg.level);
    const bool colours = colours_.load(std::memory_order_relaxed);
    if (colours) {
      fmt::format_to(std::back_inserter(dest), "\x1b[{}m{:>5}\x1b[0m \x1b[2m", colour, name);
      dest.append(msg.logger_name.begin(), msg.logger_name.end());
      dest.append(std::string_view("\x1b[0m: "));
    } else {
      fmt::format_to(std::back_inserter(dest), "{:>5} ", name);
      dest.append(msg.logger_name.begin(), msg.logger_name.end());
      dest.append(std::string_view(": "));
    }
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colours_); }

 private:
  static std::pair<std::string_view, std::string_view> level_style(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return {"TRACE", "35"};
      case spdlog::level::debug: return {"DEBUG", "34"};
      case spdlog::level::info: return {"INFO", "32"};
      case spdlog::level::warn: return {"WARN", "33"};
      default: return {"ERROR", "31"};  // err and critical
    }
  }

  const std::atomic<bool>& colours_;
};

// The one sink every logger shares: formats outside the lock and writes each
// line with a single call under it, so lines of different threads never mix.
// Every line passes the process's secret values here, whoever logged it: a
// provider's error that repeats its key is written with "[REDACTED]".
class LineSink final : public spdlog::sinks::sink {
 public:
  explicit LineSink(const std::atomic<bool>& colours) : formatter_(std::make_unique<LineFormatter>(colours)) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    {
      std::lock_guard lock(formatter_mutex_);
      formatter_->format(msg, line);
    }
    std::string_view text(line.data(), line.size());
    std::string redacted;
    if (redaction::may_hold_secret_value(text)) {
      redacted = redaction::redact_secret_values(std::string(text));
      text = redacted;
    }
    std::lock_guard lock(write_mutex_);
    if (writer_) {
      writer_(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      // a line must reach the file at once: the desktop program tails it
      std::fflush(stdout);
    }
  }

  void flush() override {
    std::lock_guard lock(write_mutex_);
    if (!writer_) std::fflush(stdout);
  }

  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
  }

  void set_writer(LineWriter writer) {
    std::lock_guard lock(write_mutex_);
    writer_ = std::move(writer);
  }

 private:
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::mutex write_mutex_;
  LineWriter writer_;
};

// The log file: appended to with one write per line, moved aside when a
// line would take it past its bound.
class LogFile {
 public:
  LogFile(std::filesystem::path path, FileBound bound) : path_(std::move(path)), bound_(bound) {
    std::error_code ec;
    // the previous run's lines stay readable beside this run's
    if (std::filesystem::file_size(path_, ec) > 0 && !ec) move_aside();
    open_or_throw();
  }
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // False once the file is lost (it could not be moved aside or reopened).
  bool write(std::string_view line) {
    if (size_ > 0 && size_ + line.size() > bound_.max_bytes) {
      ::close(fd_);
      fd_ = -1;
      try {
        move_aside();
        open_or_throw();
      } catch (const std::exception&) {
        return false;
      }
    }
    while (!line.empty()) {
      const ::ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // a full disk loses the line, not the log
      }
      size_ += static_cast<std::uint64_t>(n);
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  std::filesystem::path numbered(unsigned n) const { return path_.string() + "." + std::to_string(n); }

  void move_aside() {
    std::error_code ec;
    if (bound_.kept == 0) {
      std::filesystem::remove(path_, ec);
      return;
    }
    std::filesystem::remove(numbered(bound_.kept), ec);
    for (unsigned n = bound_.kept; n > 1; --n) std::filesystem::rename(numbered(n - 1), numbered(n), ec);
    std::filesystem::rename(path_, numbered(1), ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot move {} aside: {}", path_.string(), ec.message()));
  }

  void open_or_throw() {
    // the log names projects, sessions and peers: for this user only
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(fmt::format("Cannot open {}: {}", path_.string(), std::strerror(errno)));
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    // a log an older run left open to others is closed now
    if (known && (st.st_mode & 077) != 0 && ::fchmod(fd_, st.st_mode & 0700) != 0)
      throw std::runtime_error(fmt::format("Cannot make {} private: {}", path_.string(), std::strerror(errno)));
    size_ = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  std::filesystem::path path_;
  FileBound bound_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Registry {
  std::atomic<bool> colours{colours_from_environment()};
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>(colours);
  std::mutex mutex;  // guards filter and loggers
  Filter filter = *parse_filter(kDefaultFilter);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Kept for the whole process, never destroyed: code that runs during static
// destruction may still log.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void init(std::string_view default_filter) {
  auto fallback = parse_filter(default_filter);
  if (!fallback) {
    throw std::invalid_argument(fmt::format("invalid default log filter \"{}\"", default_filter));
  }
  std::optional<Filter> filter;
  if (auto value = text::utf8_env(kFilterVariable)) filter = parse_filter(*value);
  if (!filter) filter = std::move(fallback);

  Registry& r = registry();
  r.colours.store(colours_from_environment(), std::memory_order_relaxed);
  std::lock_guard lock(r.mutex);
  r.filter = std::move(*filter);
  for (auto& [target, lg] : r.loggers) lg->set_level(r.filter.level_for(target));
}

spdlog::logger& logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    lg->set_level(r.filter.level_for(target));
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

void set_output(LineWriter writer) { registry().sink->set_writer(std::move(writer)); }

void write_to_file(const std::filesystem::path& path, FileBound bound) {
  auto file = std::make_shared<LogFile>(path, bound);
  // the sink calls the writer one line at a time
  set_output([file, lost = false](std::string_view line) mutable {
    if (!lost) lost = !file->write(line);
    if (lost) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  });
}

}  // namespace corvanta::log
