#include "corvanta/crash_report/sentry.h"

#include <sys/utsname.h>

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvanta/crash_report/crash_report.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/json/write.h"
#include "corvanta/redaction/redaction.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::crash_report {
namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (n == 4) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string Dsn::envelope_url() const {
  const std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

Dsn parse_dsn(std::string_view text) {
  Dsn dsn;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) throw std::invalid_argument("no scheme");
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") throw std::invalid_argument("unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) throw std::invalid_argument("no public key");
  const std::string_view userinfo = rest.substr(0, at);
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) throw std::invalid_argument("no public key");
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) throw std::invalid_argument("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // "/.../project"
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) {
      throw std::invalid_argument("invalid port");
    }
    dsn.port = port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) throw std::invalid_argument("no host");
  dsn.host = std::string(authority);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  if (dsn.project_id.empty()) throw std::invalid_argument("no project id");
  return dsn;
}

std::optional<Dsn> dsn_from_env() {
  const char* raw = std::getenv("SENTRY_DSN");
  if (raw == nullptr || *raw == '\0' || !valid_utf8(raw)) return std::nullopt;
  try {
    return parse_dsn(raw);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("invalid value for DSN: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// The client: settings, the envelope wire format, uploads and the session.

namespace {

using Clock = std::chrono::system_clock;

// A session update that was queued at start-up may wait this long for the
// service; the flush at the end cuts it short anyway.
constexpr std::chrono::seconds kSessionUploadLimit{10};

std::string rfc3339(Clock::time_point t) { return text::format_rfc3339(t, {.fraction_digits = 6}); }

// 32 lower-case hex digits, the form event ids take.
std::string new_event_id() {
  std::string text = crypto::new_uuid();
  std::erase(text, '-');
  return text;
}

std::string client_name() { return program() + "/" + CORVANTA_VERSION; }

// One frame of the stack trace text, as the crash report prints it:
//   " 3# f(int) at /src/a.cpp:12", " 4# g in /lib/libx.so", " 5# 0x7f12 in /lib/libc.so.6"
struct Frame {
  std::string function;
  std::string filename;
  std::uint32_t lineno = 0;
  std::string package;
  std::string instruction_addr;
};

std::optional<Frame> parse_frame(std::string_view line) {
  const auto hash = line.find("# ");
  if (hash == std::string_view::npos) return std::nullopt;
  for (const char c : line.substr(0, hash)) {
    if (c != ' ' && (c < '0' || c > '9')) return std::nullopt;
  }
  std::string_view rest = line.substr(hash + 2);
  Frame f;
  if (const auto at = rest.rfind(" at "); at != std::string_view::npos) {
    const std::string_view where = rest.substr(at + 4);
    const auto colon = where.rfind(':');
    std::uint32_t n = 0;
    if (colon != std::string_view::npos) {
      const std::string_view digits = where.substr(colon + 1);
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) {
        f.filename = std::string(where.substr(0, colon));
        f.lineno = n;
        rest = rest.substr(0, at);
      }
    }
  }
  if (f.filename.empty()) {
    if (const auto in = rest.rfind(" in "); in != std::string_view::npos) {
      f.package = std::string(rest.substr(in + 4));
      rest = rest.substr(0, in);
    }
  }
  if (rest.starts_with("0x")) {
    f.instruction_addr = std::string(rest);
  } else {
    f.function = std::string(rest);
  }
  return f;
}

// The frames of the crash machinery itself (the report's hooks, the
// terminate handler, the runtime's unnamed unwinding frames) say nothing
// about the failure.
bool machinery(const Frame& f) {
  if (f.function.empty()) {
    return f.package.find("libstdc++") != std::string::npos || f.package.find("libgcc_s") != std::string::npos;
  }
  return f.function.starts_with("corvanta::crash_report::") || f.function.starts_with("__cxxabiv1::") ||
         f.function.starts_with("std::terminate") || f.function.starts_with("__gnu_cxx::__verbose_terminate") ||
         f.function.starts_with("__cxa_");
}

// Innermost first, as printed.
std::vector<Frame> parse_frames(std::string_view backtrace) {
  std::vector<Frame> frames;
  while (!backtrace.empty()) {
    const auto nl = backtrace.find('\n');
    const std::string_view line = backtrace.substr(0, nl);
    backtrace = nl == std::string_view::npos ? std::string_view() : backtrace.substr(nl + 1);
    if (auto f = parse_frame(line)) frames.push_back(std::move(*f));
  }
  std::size_t skip = 0;
  while (skip < frames.size() && machinery(frames[skip])) ++skip;
  if (skip < frames.size()) frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(skip));
  return frames;
}

void write_frames(json::Writer& w, const std::vector<Frame>& innermost_first) {
  w.key("frames").begin_array();
  // the service wants the outermost frame first
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    w.begin_object();
    if (!it->function.empty()) w.field("function", it->function);
    if (!it->filename.empty()) {
      w.field("filename", it->filename).field("lineno", it->lineno);
      // the system's headers and libraries, and sources of other builds
      // (relative paths), are not ours
      w.field("in_app", it->filename.starts_with('/') && !it->filename.starts_with("/usr/"));
    }
    if (!it->package.empty()) w.field("package", it->package);
    if (!it->instruction_addr.empty()) w.field("instruction_addr", it->instruction_addr);
    w.end_object();
  }
  w.end_array();
}

// Operating system, runtime and device, as far as they are cheap to know.
// No host name or user: nothing that identifies a person.
void write_contexts(json::Writer& w) {
  w.key("contexts").begin_object();
  struct utsname u {};
  w.key("os").begin_object().field("type", "os");
  if (::uname(&u) == 0) {
    w.field("name", u.sysname).field("version", u.release).field("kernel_version", u.version);
  } else {
    w.field("name", CORVANTA_OS);
  }
  w.end_object();
#if defined(__clang__)
  const char* compiler = "clang";
#else
  const char* compiler = "gcc";
#endif
  w.key("runtime").begin_object().field("type", "runtime").field("name", compiler).field("version", __VERSION__);
  w.end_object();
  w.key("device").begin_object().field("type", "device").field("arch", CORVANTA_ARCH);
  if (const unsigned n = std::thread::hardware_concurrency(); n != 0) w.field("processor_count", n);
  w.end_object();
  w.end_object();
}

// A loaded image of the crashed process, so that the service can resolve
// raw frame addresses.
struct Image {
  std::string address;  // the load address, "0x..."
  std::string path;
  std::string build_id;  // lower-case hex, or empty
};

// The service names ELF debug files by the first 16 bytes of the GNU build
// id, read as a GUID whose first three fields are little-endian.
std::string debug_id(const std::string& build_id) {
  std::string hex = build_id.substr(0, 32);
  hex.resize(32, '0');
  auto byte = [&](int i) { return hex.substr(static_cast<std::size_t>(2 * i), 2); };
  std::string out;
  for (const int i : {3, 2, 1, 0}) out += byte(i);
  out += '-';
  for (const int i : {5, 4}) out += byte(i);
  out += '-';
  for (const int i : {7, 6}) out += byte(i);
  out += '-' + hex.substr(16, 4) + '-' + hex.substr(20);
  return out;
}

// What failed: a panic, or a fatal signal (mechanism "signalhandler").
struct Failure {
  std::string type;
  std::string value;
  std::string mechanism;
  int signal = 0;
};

std::string event_payload(const std::string& event_id, const Failure& failure, const std::vector<Frame>& frames,
                          const std::vector<Image>& images, const std::string& rel, Clock::time_point now) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("event_id", event_id).field("timestamp", rfc3339(now));
  w.field("platform", "native").field("level", "fatal");
  w.field("release", rel).field("environment", kEnvironment);
  w.key("exception").begin_object().key("values").begin_array().begin_object();
  // the panic's text may quote a token, a key or a diff: masked before it leaves
  w.field("type", failure.type).field("value", redaction::redact(failure.value));
  w.key("mechanism").begin_object().field("type", failure.mechanism).field("handled", false);
  if (failure.signal != 0) {
    w.key("meta").begin_object().key("signal").begin_object();
    w.field("number", failure.signal).field("name", failure.type).end_object().end_object();
  }
  w.end_object();
  w.key("stacktrace").begin_object();
  write_frames(w, frames);
  w.end_object();
  w.end_object().end_array().end_object();
  if (!images.empty()) {
    w.key("debug_meta").begin_object().key("images").begin_array();
    for (const Image& image : images) {
      w.begin_object().field("type", "elf").field("code_file", image.path).field("image_addr", image.address);
      if (!image.build_id.empty()) w.field("code_id", image.build_id).field("debug_id", debug_id(image.build_id));
      w.end_object();
    }
    w.end_array().end_object();
  }
  write_contexts(w);
  w.key("sdk").begin_object().field("name", program()).field("version", CORVANTA_VERSION).end_object();
  w.end_object();
  return out;
}

std::string panic_payload(const std::string& event_id, const PanicInfo& info, std::string_view backtrace,
                          Clock::time_point now) {
  const Failure failure{"panic", info.message.value_or("<unknown payload type>"), "panic", 0};
  return event_payload(event_id, failure, parse_frames(backtrace), {}, release(), now);
}

// One change of the release-health session.
struct SessionUpdate {
  std::string status;  // "ok", "exited" or "crashed"
  bool init = false;   // the session's first update
  std::uint32_t errors = 0;
  Clock::time_point at;
};

std::string session_payload(const std::string& sid, Clock::time_point started, const SessionUpdate& u,
                            const std::string& rel = release()) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("sid", sid).field("init", u.init).field("started", rfc3339(started));
  w.field("timestamp", rfc3339(u.at)).field("status", u.status).field("errors", u.errors);
  if (u.status != "ok") {
    w.field("duration", std::chrono::duration<double>(u.at - started).count());
  }
  w.key("attrs").begin_object().field("release", rel).field("environment", kEnvironment).end_object();
  w.end_object();
  return out;
}

struct Item {
  std::string_view type;
  std::string payload;
};

// Newline-separated JSON: the envelope header, then per item its header and
// its payload.
std::string envelope(const Dsn& dsn, const std::string* event_id, const std::vector<Item>& items) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    if (event_id != nullptr) w.field("event_id", *event_id);
    w.field("dsn", dsn.text()).field("sent_at", rfc3339(Clock::now()));
    w.end_object();
  }
  out += '\n';
  for (const Item& item : items) {
    {
      json::Writer w(out);
      w.begin_object().field("type", item.type).field("length", item.payload.size()).end_object();
    }
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

class Transport {
 public:
  Transport(const Dsn& dsn, UploadOptions options)
      : url_(dsn.envelope_url()),
        auth_(fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name(), dsn.public_key)),
        https_(dsn.scheme == "https"),
        options_(options) {}

  // Posts one envelope within `limit`; true when the service answered,
  // whatever it answered. Failures are the service's concern: nothing is
  // printed and nothing is thrown.
  bool send(std::string body, std::chrono::milliseconds limit, std::stop_token stop = {}) const noexcept {
    try {
      if (limit <= std::chrono::milliseconds::zero()) return false;
      http::Settings settings;
      settings.timeouts.connect = limit;
      settings.timeouts.total = limit;
      settings.verify_tls = options_.verify_tls;
      settings.user_agent = client_name();
      if (https_) settings.proxy = options_.https_proxy;
      http::Request request{"POST", url_, {}, std::move(body), std::move(settings), std::nullopt};
      request.header("X-Sentry-Auth", auth_).header("Content-Type", "application/x-sentry-envelope");
      return request.send(stop).status != 0;
    } catch (...) {
      return false;
    }
  }

 private:
  std::string url_;
  std::string auth_;
  bool https_;
  UploadOptions options_;
};

// A fatal signal's report that the crashed run left behind (see
// set_signal_session): its session, its failure, frames and images.
struct PendingCrash {
  std::string sid;
  Clock::time_point started;
  Clock::time_point crashed;
  // reports of runs before programs were recorded are the daemon's
  std::string program = "corvanta-daemon";
  std::string version = CORVANTA_VERSION;
  Failure failure;
  std::vector<Frame> frames;
  std::vector<Image> images;
};

std::optional<Clock::time_point> unix_us(std::string_view text) {
  std::int64_t us = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // a count the clock's nanoseconds cannot hold is no time
  const auto t = text::timestamp_of(std::chrono::sys_seconds{std::chrono::seconds{us / 1'000'000}},
                                    std::chrono::microseconds{us % 1'000'000});
  if (!t) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(t->time_since_epoch()));
}

int signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGILL", SIGILL}, {"SIGFPE", SIGFPE}, {"SIGABRT", SIGABRT}};
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return 0;
}

// "0x55d0c1900000 /path/corvanta-daemon build-id 1a2b..."
std::optional<Image> parse_image(std::string_view rest) {
  const auto space = rest.find(' ');
  if (space == std::string_view::npos || !rest.starts_with("0x")) return std::nullopt;
  Image image;
  image.address = std::string(rest.substr(0, space));
  rest = rest.substr(space + 1);
  if (const auto id = rest.rfind(" build-id "); id != std::string_view::npos) {
    image.build_id = std::string(rest.substr(id + 10));
    rest = rest.substr(0, id);
  }
  image.path = std::string(rest);
  return image;
}

std::optional<PendingCrash> parse_pending(std::string_view text) {
  PendingCrash crash;
  std::optional<Clock::time_point> started, crashed;
  bool in_backtrace = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return line.substr(key.size());
    };
    if (in_backtrace) {
      if (auto v = value("Load address: ")) {
        if (auto image = parse_image(*v)) crash.images.push_back(std::move(*image));
      } else if (auto lib = value("Image: ")) {
        if (auto image = parse_image(*lib)) crash.images.push_back(std::move(*image));
      } else if (auto f = parse_frame(line)) {
        crash.frames.push_back(std::move(*f));
      }
    } else if (auto v = value("Session: ")) {
      crash.sid = std::string(*v);
    } else if (auto st = value("Started: ")) {
      started = unix_us(*st);
    } else if (auto cr = value("Crashed: ")) {
      crashed = unix_us(*cr);
    } else if (auto prog = value("Program: ")) {
      crash.program = std::string(*prog);
    } else if (auto ver = value("Version: ")) {
      crash.version = std::string(*ver);
    } else if (auto msg = value("Panic: ")) {
      crash.failure.value = std::string(*msg);
    } else if (line == "=== BACKTRACE ===") {
      in_backtrace = true;
    }
  }
  if (crash.sid.empty() || !started || !crashed) return std::nullopt;
  crash.started = *started;
  crash.crashed = *crashed;
  // "Fatal signal SIGSEGV (segmentation fault) at address 0x0"
  std::string_view name = crash.failure.value;
  if (name.starts_with("Fatal signal ")) name.remove_prefix(13);
  name = name.substr(0, name.find(' '));
  crash.failure.type = name.empty() ? std::string("signal") : std::string(name);
  crash.failure.mechanism = "signalhandler";
  crash.failure.signal = signal_number(name);
  return crash;
}

}  // namespace

std::string Dsn::text() const {
  const std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}@{}{}/{}", scheme, public_key, authority, path, project_id);
}

namespace {
std::string g_program = "corvanta-daemon";
std::string g_release = g_program + "@" + CORVANTA_VERSION;
}  // namespace

void set_program(std::string_view name) {
  g_program = std::string(name);
  g_release = g_program + "@" + CORVANTA_VERSION;
}
const std::string& program() { return g_program; }
const std::string& release() { return g_release; }

UploadOptions upload_options_from_env() {
  UploadOptions options;
  const char* verify = std::getenv("SSL_VERIFY");
  options.verify_tls = !(verify != nullptr && std::string_view(verify) == "false");
  options.https_proxy = http::env_either("HTTPS_PROXY", "https_proxy");
  if (!options.https_proxy) options.https_proxy = http::env_either("HTTP_PROXY", "http_proxy");
  return options;
}

struct SentryGuard::Client {
  Client(Dsn d, UploadOptions options)
      : dsn(std::move(d)), transport(dsn, options), sid(crypto::new_uuid()), started(Clock::now()) {}

  std::string session_envelope(const SessionUpdate& u) const {
    return envelope(dsn, nullptr, {Item{"session", session_payload(sid, started, u)}});
  }

  // The reports that fatal signals of earlier runs left: each is sent as
  // its event and its session's end as crashed, and removed once the
  // service has answered (kept for the next start when it cannot be reached).
  void send_pending_crashes() noexcept {
    std::error_code ec;
    std::vector<std::filesystem::path> reports;
    try {
      for (std::filesystem::directory_iterator it(pending_reports_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        // this run's own report is the next start's to send: a fatal signal
        // leaves it while this worker may still be listing the folder
        if (it->path().extension() == ".report" && it->path().stem() != sid) reports.push_back(it->path());
      }
    } catch (...) {
      return;  // the folder cannot be read: nothing to send this time
    }
    for (const auto& path : reports) {
      if (stop.stop_requested()) return;
      try {
        send_pending_crash(path);
      } catch (...) {
      }
    }
  }

  void send_pending_crash(const std::filesystem::path& path) {
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::optional<PendingCrash> crash = parse_pending(text.str());
    if (!crash) {
      std::filesystem::remove(path, ec);  // not a report this client wrote: never sendable
      return;
    }
    const std::string rel = crash->program + "@" + crash->version;
    // the session id names the event too: a report sent twice (two starts
    // at once) is one event to the service
    std::string event_id = crash->sid;
    std::erase(event_id, '-');
    const SessionUpdate crashed{"crashed", false, 1, crash->crashed};
    std::string body = envelope(
        dsn, &event_id,
        {Item{"event", event_payload(event_id, crash->failure, crash->frames, crash->images, rel, crash->crashed)},
         Item{"session", session_payload(crash->sid, crash->started, crashed, rel)}});
    if (transport.send(std::move(body), kSessionUploadLimit, stop.get_token())) std::filesystem::remove(path, ec);
  }

  void run_worker() {
    {
      std::lock_guard lock(mutex);
      busy = true;
    }
    send_pending_crashes();
    {
      std::lock_guard lock(mutex);
      busy = false;
    }
    idle.notify_all();
    for (;;) {
      SessionUpdate update;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty() || closing || stop.stop_requested(); });
        if (stop.stop_requested() || queue.empty()) break;
        update = std::move(queue.front());
        queue.pop_front();
        busy = true;
        sending_init = update.init;
      }
      transport.send(session_envelope(update), kSessionUploadLimit, stop.get_token());
      {
        std::lock_guard lock(mutex);
        busy = false;
        sending_init = false;
      }
      idle.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      busy = false;
    }
    idle.notify_all();
  }

  // The panic hook: runs on the panicking thread, sends the event and the
  // crashed session in one envelope, and returns within kShutdownTimeout.
  void capture(const PanicInfo& info, std::string_view backtrace) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
    bool init = false;
    {
      std::unique_lock lock(mutex);
      if (closing) return;
      closing = true;
      // a session update still waiting is superseded by this one
      for (const SessionUpdate& u : queue) init = init || u.init;
      queue.clear();
      // The session's start may be on its way: the process ends after this
      // send, which would cut it off, so it gets half the time to arrive;
      // when it does not, this update starts the session instead.
      if (sending_init && !idle.wait_until(lock, deadline - kShutdownTimeout / 2, [&] { return !sending_init; })) {
        init = true;
      }
    }
    wake.notify_all();
    const Clock::time_point now = Clock::now();
    const std::string event_id = new_event_id();
    const SessionUpdate crashed{"crashed", init, 1, now};
    std::string body = envelope(dsn, &event_id,
                                {Item{"event", panic_payload(event_id, info, backtrace, now)},
                                 Item{"session", session_payload(sid, started, crashed)}});
    transport.send(std::move(body),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }

  // Ends the session as exited; queued uploads get at most kShutdownTimeout.
  void close() {
    set_signal_session({}, {});
    {
      std::lock_guard lock(mutex);
      if (!closing) queue.push_back(SessionUpdate{"exited", false, 0, Clock::now()});
      closing = true;
    }
    wake.notify_all();
    {
      std::unique_lock lock(mutex);
      idle.wait_for(lock, kShutdownTimeout, [&] { return queue.empty() && !busy; });
    }
    stop.request_stop();
    wake.notify_all();
    if (worker.joinable()) worker.join();
  }

  const Dsn dsn;
  const Transport transport;
  const std::string sid;
  const Clock::time_point started;

  std::mutex mutex;
  std::condition_variable wake;  // the worker: an update is queued, or the client closes
  std::condition_variable idle;  // close() and capture(): the worker has nothing in hand
  std::deque<SessionUpdate> queue;
  bool busy = false;
  bool sending_init = false;  // the worker has the session's start in hand
  bool closing = false;
  std::stop_source stop;
  std::thread worker;
};

SentryGuard::SentryGuard() = default;

SentryGuard::~SentryGuard() {
  if (client_) client_->close();
}

SentryGuard::SentryGuard(SentryGuard&& other) noexcept = default;

SentryGuard& SentryGuard::operator=(SentryGuard&& other) noexcept {
  if (this != &other) {
    if (client_) client_->close();
    client_ = std::move(other.client_);
  }
  return *this;
}

SentryGuard start_sentry(std::optional<Dsn> dsn, UploadOptions options) {
  SentryGuard guard;
  if (!dsn) {
    set_capture_hook(nullptr);
    return guard;
  }
  auto client = std::make_shared<SentryGuard::Client>(std::move(*dsn), options);
  client->queue.push_back(SessionUpdate{"ok", true, 0, client->started});
  // from here a fatal signal leaves its report for the next start to send
  set_signal_session(client->sid, client->started);
  client->worker = std::thread([c = client.get()] { c->run_worker(); });
  // the hook keeps the client alive for panics on any thread; once closed,
  // the client drops what it captures
  set_capture_hook([client](const PanicInfo& info, std::string_view backtrace) { client->capture(info, backtrace); });
  guard.client_ = std::move(client);
  return guard;
}

}  // namespace corvanta::crash_report
