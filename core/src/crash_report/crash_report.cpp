#include "corvanta/crash_report/crash_report.h"
#include "corvanta/crash_report/sentry.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "corvanta/files/files.h"

namespace corvanta::crash_report {
namespace {

// ---------------------------------------------------------------------------
// Text building without the heap: the signal path may not allocate.

struct Buf {
  char* data;
  std::size_t cap;
  std::size_t len = 0;

  void put(const char* s, std::size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_uint(std::uint64_t v, int min_digits = 1) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0) put(&tmp[--n], 1);
  }
  void put_hex(std::uintptr_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char tmp[2 * sizeof v];
    int n = 0;
    do {
      tmp[n++] = kDigits[v & 0xf];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (n > 0) put(&tmp[--n], 1);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void put_time(Buf& b, std::int64_t secs, std::uint32_t nanos) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  b.put_uint(static_cast<std::uint64_t>(y), 4);
  b.put("-");
  b.put_uint(m, 2);
  b.put("-");
  b.put_uint(d, 2);
  b.put(" ");
  b.put_uint(static_cast<std::uint64_t>(rem / 3600), 2);
  b.put(":");
  b.put_uint(static_cast<std::uint64_t>(rem / 60 % 60), 2);
  b.put(":");
  b.put_uint(static_cast<std::uint64_t>(rem % 60), 2);
  if (nanos != 0) {
    b.put(".");
    if (nanos % 1'000'000 == 0) {
      b.put_uint(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      b.put_uint(nanos / 1'000, 6);
    } else {
      b.put_uint(nanos, 9);
    }
  }
  b.put(" UTC");
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_stderr(const char* s, std::size_t n) { write_all(STDERR_FILENO, s, n); }
void write_stderr(const char* s) { write_stderr(s, std::strlen(s)); }

// ---------------------------------------------------------------------------
// Appending to the crash log: system calls only, so the signal path can use it.

constexpr std::size_t kPathMax = 4096;

struct LogPaths {
  char log[kPathMax] = {};
  char rotated[kPathMax] = {};
  char lock[kPathMax] = {};
  char dir[kPathMax] = {};
};

bool fill_paths(const std::filesystem::path& log, LogPaths& out) {
  const std::string l = log.string();
  const std::string r = l + ".1";
  const std::string k = l + ".lock";
  const std::string d = log.parent_path().string();
  if (k.size() >= kPathMax) return false;
  std::memcpy(out.log, l.c_str(), l.size() + 1);
  std::memcpy(out.rotated, r.c_str(), r.size() + 1);
  std::memcpy(out.lock, k.c_str(), k.size() + 1);
  std::memcpy(out.dir, d.c_str(), d.size() + 1);
  return true;
}

// mkdir -p on a copy of `dir`, each new folder the user's alone (the
// reports quote what the daemon was doing); failures are left to the open
// that follows.
void make_dirs(const char* dir) {
  char tmp[kPathMax];
  const std::size_t n = std::strlen(dir);
  std::memcpy(tmp, dir, n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (tmp[i] == '/' || tmp[i] == '\0') {
      const char saved = tmp[i];
      tmp[i] = '\0';
      ::mkdir(tmp, 0700);
      tmp[i] = saved;
    }
  }
}

// Returns 0 when the log was opened (the write itself may still fail), else
// the errno of the open.
int append_raw(const LogPaths& p, const char* data, std::size_t n) {
  make_dirs(p.dir);
  // one lock for the rotation and the append: without it a second writer
  // could append to the file that another is just moving away
  const int lock_fd = ::open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(lock_fd, F_SETLKW, &fl) < 0 && errno == EINTR) {
    }
  }
  struct stat st {};
  if (::stat(p.log, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAbove) {
    ::rename(p.log, p.rotated);
  }
  const int fd = ::open(p.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int open_errno = fd < 0 ? errno : 0;
  if (fd >= 0) {
    write_all(fd, data, n);
    while (::fsync(fd) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  if (lock_fd >= 0) ::close(lock_fd);  // closing releases the lock
  return open_errno;
}

// ---------------------------------------------------------------------------
// Process-wide hook state.

std::mutex g_hook_mutex;
CaptureHook g_capture_hook;  // guarded by g_hook_mutex

// Prepared at install() for the signal path.
LogPaths g_signal_paths;
bool g_signal_paths_ok = false;
char g_build_lines[256];
std::size_t g_build_lines_len = 0;
char g_report_buf[64 * 1024];
char g_frames_buf[128 * sizeof(void*)];
char g_altstack[64 * 1024];

// The loaded images (the executable first), taken at install() so that the
// signal path can name each frame's image without dl_iterate_phdr's lock.
// The executable is position-independent: a frame resolves with addr2line
// at (address - load address).
struct ImageRange {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  std::string name;
};
// Never destroyed: a fatal signal can come after the static destructors
// have run (an abort from a leak check at exit), and its handler reads both.
std::vector<ImageRange>& g_images = *new std::vector<ImageRange>;
std::string& g_image_lines = *new std::string;  // "Load address: ..." then one "Image: ..." per library

// The crash-reporting client's session: with one, the signal path also
// leaves its report for the next start to send.
std::atomic<bool> g_session_set{false};
char g_pending_tmp[kPathMax];
char g_pending_file[kPathMax];
char g_pending_dir[kPathMax];
char g_session_header[256];
std::size_t g_session_header_len = 0;

std::atomic<long> g_crashing_thread{0};

long this_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string hex_bytes(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The GNU build id of a loaded image, from its note segments.
std::string build_id(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const std::size_t align = ph.p_align == 8 ? 8 : 4;
    auto round = [align](std::size_t n) { return (n + align - 1) / align * align; };
    const char* p = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
    const char* const end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + round(note->n_namesz);
      if (desc + note->n_descsz > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return hex_bytes(reinterpret_cast<const unsigned char*>(desc), note->n_descsz);
      }
      p = desc + round(note->n_descsz);
    }
  }
  return {};
}

std::string executable_path() {
  char buf[kPathMax];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<executable>");
}

void collect_images() {
  std::vector<ImageRange> images;
  std::string lines;
  struct Context {
    std::vector<ImageRange>* images;
    std::string* lines;
  } ctx{&images, &lines};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& c = *static_cast<Context*>(data);
        const bool executable = c.images->empty();  // the executable comes first
        ImageRange image;
        image.name = executable ? executable_path() : std::string(info->dlpi_name ? info->dlpi_name : "");
        if (image.name.empty()) return 0;
        image.lo = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          image.lo = std::min<std::uintptr_t>(image.lo, info->dlpi_addr + ph.p_vaddr);
          image.hi = std::max<std::uintptr_t>(image.hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        if (image.lo == UINTPTR_MAX) return 0;
        const std::string id = build_id(*info);
        *c.lines += fmt::format("{} {:#x} {}{}{}\n", executable ? "Load address:" : "Image:", info->dlpi_addr,
                                image.name, id.empty() ? "" : " build-id ", id);
        c.images->push_back(std::move(image));
        return 0;
      },
      &ctx);
  g_images = std::move(images);
  g_image_lines = std::move(lines);
}

const ImageRange* image_of(std::uintptr_t address) {
  for (const ImageRange& image : g_images) {
    if (address >= image.lo && address < image.hi) return &image;
  }
  return nullptr;
}

// The pending copy of a fatal signal's report: written whole to a
// temporary name, then renamed, so the next start never reads half of one.
void leave_pending(const char* report, std::size_t n) {
  if (!g_session_set.load(std::memory_order_acquire)) return;
  make_dirs(g_pending_dir);
  const int fd = ::open(g_pending_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char crashed[64];
  Buf c{crashed, sizeof crashed};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  c.put("Crashed: ");
  c.put_uint(static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000);
  c.put("\n\n");
  write_all(fd, g_session_header, g_session_header_len);
  write_all(fd, crashed, c.len);
  write_all(fd, report, n);
  while (::fsync(fd) < 0 && errno == EINTR) {
  }
  ::close(fd);
  ::rename(g_pending_tmp, g_pending_file);
}

// Only one failure is reported: a second thread that fails meanwhile waits
// for the process to end, and a failure inside the report ends it at once.
void enter_crash() {
  long expected = 0;
  const long me = this_thread_id();
  if (g_crashing_thread.compare_exchange_strong(expected, me)) return;
  if (expected == me) ::_exit(kExitStatus);
  for (;;) ::pause();
}

std::string location_text(const PanicInfo& info) {
  if (info.file.empty()) return "<unknown>:0:0";
  return fmt::format("{}:{}:{}", info.file, info.line, info.column);
}

// The hook that the crash report replaced: the failure and its place on
// standard error.
void print_failure(const PanicInfo& info) {
  const std::string text =
      fmt::format("panicked at {}:\n{}\n", location_text(info), info.message.value_or("<unknown payload type>"));
  write_stderr(text.data(), text.size());
}

void write_crash_log_with(const PanicInfo& info, std::string_view backtrace) {
  try {
    const std::string report = format_report(info, backtrace, std::chrono::system_clock::now());
    append_report(crash_log_path(), report);
  } catch (...) {
    // the report is best effort; the failure still goes on to the next hook
  }
  print_failure(info);
}

std::string current_backtrace(std::size_t skip) {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, 128));
  } catch (...) {
    return "<stack trace unavailable>\n";
  }
}

// The place of a failure that carries none (an exception, std::terminate):
// the innermost frame with a source file of our own code.
void locate_from_stack(PanicInfo& info) {
  try {
    const boost::stacktrace::stacktrace st(1, 64);
    for (const auto& frame : st) {
      const std::string file = frame.source_file();
      if (file.empty() || file.find("/usr/") == 0 || file.find("crash_report.cpp") != std::string::npos) continue;
      info.file = file;
      info.line = static_cast<std::uint32_t>(frame.source_line());
      return;
    }
  } catch (...) {
  }
}

[[noreturn]] void run_hooks_and_exit(const PanicInfo& info, std::size_t skip) {
  const std::string bt = current_backtrace(skip + 1);
  CaptureHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_capture_hook;
  }
  if (hook) {
    try {
      hook(info, bt);
    } catch (...) {
    }
  }
  write_crash_log_with(info, bt);
  std::_Exit(kExitStatus);
}

[[noreturn]] void on_terminate() {
  enter_crash();
  PanicInfo info;
  if (const std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (const std::string& s) {
      info.message = s;
    } catch (const char* s) {
      info.message = s ? std::string(s) : std::string();
    } catch (...) {
    }
  } else {
    info.message = "terminate called without an active exception";
  }
  locate_from_stack(info);
  run_hooks_and_exit(info, 1);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "unknown signal";
  }
}

// Async-signal-safe: static buffers, system calls, no locks, no heap.
void on_signal(int sig, siginfo_t* si, void*) {
  enter_crash();
  Buf message{g_report_buf + sizeof g_report_buf - 256, 256};
  message.put("Fatal signal ");
  message.put(signal_name(sig));
  if (si != nullptr && si->si_code <= 0) {
    // sent by kill() or raise(): there is no faulting address
    message.put(" sent by process ");
    message.put_uint(static_cast<std::uint64_t>(si->si_pid));
  } else if (sig != SIGABRT && si != nullptr) {
    message.put(" at address ");
    message.put_hex(reinterpret_cast<std::uintptr_t>(si->si_addr));
  }

  Buf b{g_report_buf, sizeof g_report_buf - 256};
  b.put("=== CORVANTA CRASH REPORT ===\nTime: ");
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  put_time(b, ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
  b.put("\n");
  b.put(g_build_lines, g_build_lines_len);
  b.put("Panic: ");
  b.put(message.data, message.len);
  b.put("\nLocation: <unknown>:0:0\n\n=== BACKTRACE ===\n");
  const std::size_t frames = boost::stacktrace::safe_dump_to(0, g_frames_buf, sizeof g_frames_buf);
  const auto* addrs = reinterpret_cast<void* const*>(g_frames_buf);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(addrs[i]);
    if (i < 10) b.put(" ");
    b.put_uint(i);
    b.put("# ");
    b.put_hex(address);
    if (const ImageRange* image = image_of(address)) {
      b.put(" in ");
      b.put(image->name.data(), image->name.size());
    }
    b.put("\n");
  }
  b.put(g_image_lines.data(), g_image_lines.size());
  b.put("\n=================\n\n");

  leave_pending(b.data, b.len);

  if (g_signal_paths_ok) {
    const int err = append_raw(g_signal_paths, b.data, b.len);
    if (err == 0) {
      write_stderr("Crash log written to: ");
      write_stderr(g_signal_paths.log);
      write_stderr("\n");
    } else {
      write_stderr("Failed to write crash log: os error ");
      char num[24];
      Buf nb{num, sizeof num};
      nb.put_uint(static_cast<std::uint64_t>(err));
      write_stderr(num, nb.len);
      write_stderr("\n");
      write_stderr(b.data, b.len);
      write_stderr("\n");
    }
  }
  write_stderr("panicked at <unknown>:0:0:\n");
  write_stderr(message.data, message.len);
  write_stderr("\n");
  ::_exit(kExitStatus);
}

}  // namespace

std::filesystem::path crash_log_path() {
  try {
    return files::app_data_dir() / "crash.log";
  } catch (...) {
    // no home folder: the report still goes somewhere the user can find it
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return (ec ? std::filesystem::path(".") : cwd) / "corvanta" / "crash.log";
  }
}

std::string format_time(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  char out[64];
  Buf b{out, sizeof out};
  put_time(b, secs, static_cast<std::uint32_t>(frac));
  return std::string(out, b.len);
}

std::string format_report(const PanicInfo& info, std::string_view backtrace, std::chrono::system_clock::time_point now) {
  return fmt::format(
      "=== CORVANTA CRASH REPORT ===\n"
      "Time: {}\n"
      "Version: {}\n"
      "OS: {}\n"
      "Arch: {}\n"
      "Panic: {}\n"
      "Location: {}\n"
      "\n"
      "=== BACKTRACE ===\n"
      "{}\n"
      "=================\n"
      "\n",
      format_time(now), CORVANTA_VERSION, CORVANTA_OS, CORVANTA_ARCH, info.message.value_or("<unknown payload type>"),
      location_text(info), backtrace);
}

void append_report(const std::filesystem::path& path, std::string_view report) {
  auto paths = std::make_unique<LogPaths>();
  if (!fill_paths(path, *paths)) {
    write_stderr("Failed to write crash log: path too long\n");
    write_stderr(report.data(), report.size());
    write_stderr("\n");
    return;
  }
  const int err = append_raw(*paths, report.data(), report.size());
  if (err == 0) {
    const std::string line = fmt::format("Crash log written to: {}\n", path.string());
    write_stderr(line.data(), line.size());
  } else {
    const std::string line = fmt::format("Failed to write crash log: {} (os error {})\n", std::strerror(err), err);
    write_stderr(line.data(), line.size());
    write_stderr(report.data(), report.size());
    write_stderr("\n");
  }
}

void write_crash_log(const PanicInfo& info) { write_crash_log_with(info, current_backtrace(1)); }

void set_capture_hook(CaptureHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_capture_hook = std::move(hook);
}

void install() {
  g_signal_paths_ok = fill_paths(crash_log_path(), g_signal_paths);
  const std::string lines = fmt::format("Version: {}\nOS: {}\nArch: {}\n", CORVANTA_VERSION, CORVANTA_OS, CORVANTA_ARCH);
  g_build_lines_len = std::min(lines.size(), sizeof g_build_lines);
  std::memcpy(g_build_lines, lines.data(), g_build_lines_len);
  collect_images();
  // the first stack trace loads the unwinder; do it now, not inside a signal
  boost::stacktrace::safe_dump_to(0, g_frames_buf, sizeof g_frames_buf);

  std::set_terminate(on_terminate);

  // a stack overflow of the main thread still gets its report
  stack_t ss{};
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

std::filesystem::path pending_reports_dir() { return crash_log_path().parent_path() / "crash-pending"; }

void set_signal_session(std::string_view sid, std::chrono::system_clock::time_point started) {
  g_session_set.store(false, std::memory_order_release);
  if (sid.empty()) return;
  const std::filesystem::path dir = pending_reports_dir();
  const std::string file = (dir / (std::string(sid) + ".report")).string();
  const std::string tmp = (dir / (std::string(sid) + ".tmp")).string();
  const std::string header =
      fmt::format("Session: {}\nProgram: {}\nStarted: {}\n", sid, program(),
                  std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count());
  if (tmp.size() >= kPathMax || header.size() >= sizeof g_session_header) return;
  std::memcpy(g_pending_dir, dir.c_str(), dir.string().size() + 1);
  std::memcpy(g_pending_file, file.c_str(), file.size() + 1);
  std::memcpy(g_pending_tmp, tmp.c_str(), tmp.size() + 1);
  std::memcpy(g_session_header, header.data(), header.size());
  g_session_header_len = header.size();
  g_session_set.store(true, std::memory_order_release);
}

void panic(std::string_view message, SourceLocation where) {
  enter_crash();
  PanicInfo info;
  info.message = std::string(message);
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  run_hooks_and_exit(info, 1);
}

}  // namespace corvanta::crash_report
