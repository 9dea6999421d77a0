/*
 * Works out the local daemon's port and token, asks it over loopback HTTP for its health or its
 * shutdown, and renders the results as JSON. A daemon that cannot be reached gives a default
 * status, while one that answers badly makes the health call throw. The port reported is the
 * launcher state's while a daemon is in use; otherwise it is read from the environment again.
 */
#include "app/launcher.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "app/command_args.h"
#include "corvanta/files/files.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::app {

std::uint16_t daemon_port() {
  const char* raw = std::getenv("CORVANTA_DAEMON_PORT");
  if (raw == nullptr) return kDefaultDaemonPort;
  std::string_view v(raw);
  // One leading plus sign is allowed: "+7000" gives 7000, while "+" alone is left empty and falls
  // back to the default.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultDaemonPort;
  unsigned long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultDaemonPort;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so n never passes 655359 and a digit string of any length cannot
    // overflow it. 70000 gives the default, not a clamped value.
    if (n > 65535) return kDefaultDaemonPort;
  }
  // 65535 is read as a valid number and then lowered to 65534, which keeps the health port, one
  // higher, within 16 bits.
  return static_cast<std::uint16_t>(std::min<unsigned long>(n, kHighestDaemonPort));
}

std::string read_daemon_token() {
  const auto path = files::global_dir() / "daemon.token";
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as missing, instead of
  // throwing a different error.
  if (!std::filesystem::exists(path, ec))
    throw std::runtime_error(fmt::format("No daemon token found at {}", path.string()));
  std::string raw = files::read_regular(path);
  if (!text::is_valid_utf8(raw)) throw std::runtime_error("stream did not contain valid UTF-8");
  std::string token(text::trim_unicode_whitespace(raw));
  if (token.empty()) throw std::runtime_error(fmt::format("No daemon token found at {}", path.string()));
  return token;
}

std::string log_tail(const std::filesystem::path& log) {
  std::string raw;
  try {
    raw = files::read_regular(log);
  } catch (const std::exception&) {
    return {};
  }
  if (!text::is_valid_utf8(raw)) return {};
  // These views point into raw, which must stay unchanged until the lines are joined.
  std::vector<std::string_view> lines;
  std::string_view rest(raw);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Only a carriage return right before a line feed goes; one that ends an unterminated last
    // line stays. A final line feed adds no empty line: "a\r\nb\n" gives "a" and "b".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 25 lines first is 5, so indexes 5 to 24 are kept. The comparison comes first because the
  // unsigned subtraction would wrap for a shorter file.
  std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

DaemonStatus daemon_status(std::uint16_t health_port) {
  http::Client client;
  http::Response r;
  try {
    r = client.get(fmt::format("http://127.0.0.1:{}/health", health_port)).timeout(kRequestLimit).send();
  } catch (const http::Error&) {
    return {};
  }
  if (r.status < 200 || r.status > 299)
    throw std::runtime_error(fmt::format("Daemon unhealthy: HTTP {}", http::status_text(r.status)));
  auto parsed = json::parse(r.body);
  if (!parsed) throw std::runtime_error(fmt::format("Failed to parse health response: {}", parsed.error().to_string()));
  DaemonStatus s;
  const json::Value& v = *parsed;
  // Valid JSON of another shape still gives the default status, so alive stays false despite the
  // 2xx answer. Likewise, each field below is skipped when its type is wrong: a string "true" does
  // not set alive.
  if (!v.is_object()) return s;
  if (auto* a = v.find("alive"); a && a->is_bool()) s.alive = a->as_bool();
  if (auto* a = v.find("ready"); a && a->is_bool()) s.ready = a->as_bool();
  if (auto* a = v.find("version"); a && a->is_string()) s.version = a->as_string();
  if (auto* a = v.find("uptime_secs"); a && a->is_u64()) s.uptime_secs = a->as_u64();
  // an older daemon does not say since when it runs
  if (auto* a = v.find("started_at"); a && a->is_string() && text::parse_rfc3339(a->as_string()))
    s.started_at = a->as_string();
  return s;
}

namespace {

// In every other phase the port in the state is ignored, even if it is not 0.
bool in_use(const LauncherState& s) { return s.phase == DaemonPhase::started || s.phase == DaemonPhase::reused; }

// Unknown optional values are written as null, so a reader finds the same keys in the same order
// each time.
json::Object status_fields(const DaemonStatus& s) {
  json::Object o;
  o.push_back({"alive", s.alive});
  o.push_back({"ready", s.ready});
  o.push_back({"version", s.version ? json::Value(*s.version) : json::Value()});
  o.push_back({"uptime_secs", s.uptime_secs ? json::Value(*s.uptime_secs) : json::Value()});
  o.push_back({"started_at", s.started_at ? json::Value(*s.started_at) : json::Value()});
  return o;
}

}  // namespace

std::string daemon_status_json(const DaemonStatus& s) { return json::to_string(json::Value(status_fields(s))); }

std::uint16_t port_in_use(const LauncherState& s) { return in_use(s) ? s.port : daemon_port(); }

std::string daemon_in_use_json(const DaemonStatus& s, const LauncherState& launcher) {
  json::Object o = status_fields(s);
  const bool known = in_use(launcher);
  o.push_back({"port", json::Value(static_cast<std::uint64_t>(port_in_use(launcher)))});
  o.push_back({"started_by_window", known ? json::Value(launcher.phase == DaemonPhase::started) : json::Value()});
  return json::to_string(json::Value(std::move(o)));
}

namespace {

std::string_view phase_name(DaemonPhase p) {
  switch (p) {
    case DaemonPhase::checking: return "checking";
    case DaemonPhase::starting: return "starting";
    case DaemonPhase::started: return "started";
    case DaemonPhase::reused: return "reused";
    case DaemonPhase::failed: return "failed";
    case DaemonPhase::stopped: return "stopped";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "checking";
}

}  // namespace

std::string launcher_state_json(const LauncherState& s) {
  json::Object o;
  o.push_back({"phase", std::string(phase_name(s.phase))});
  // 0 is the state's initial port and means none is known, hence null.
  o.push_back({"port", s.port != 0 ? json::Value(static_cast<std::uint64_t>(s.port)) : json::Value()});
  o.push_back({"pid", s.pid ? json::Value(*s.pid) : json::Value()});
  return json::to_string(json::Value(std::move(o)));
}

void request_shutdown(std::uint16_t health_port, const std::string& token, std::chrono::milliseconds limit) {
  http::Client client;
  auto req = client.post(fmt::format("http://127.0.0.1:{}/shutdown", health_port)).timeout(limit);
  if (!token.empty()) req.header("Authorization", "Bearer " + token);
  try {
    // Blocks for up to the limit. Since an error is dropped, returning does not show that the
    // daemon got the request or has ended; a caller that needs its end must watch for it.
    req.send();
  } catch (const http::Error&) {
  }
}

}  // namespace corvanta::desktop::app
