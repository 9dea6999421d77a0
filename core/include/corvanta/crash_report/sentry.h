#pragma once
// The crash-reporting client: sends panics (as error events) and one
// release-health session per run to the crash-reporting service named by
// SENTRY_DSN, over the service's envelope protocol.
//
//   {scheme}://{public_key}[:{secret_key}]@{host}[:{port}]/[{path}/]{project_id}
//
//   auto dsn = crash_report::dsn_from_env();              // throws on a bad DSN
//   crash_report::SentryGuard guard = crash_report::start_sentry(dsn);
//   ...                                                    // the whole run
//   // guard released: session "exited", queued uploads get at most 2 s
//
// Without a DSN nothing is sent and no upload transport exists. Upload
// failures are silent. A fatal signal's handler may not do network I/O: it
// leaves its report in crash_report::pending_reports_dir(), and the next
// start with a DSN sends it (an event with the raw frames and the loaded
// images) and ends the crashed run's session as "crashed".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::crash_report {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/prefix" (no trailing slash)
  std::string project_id;

  // Where events are posted: {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
  std::string envelope_url() const;
  // The DSN without its secret key, as envelopes name it.
  std::string text() const;
};

// Throws std::invalid_argument with the reason the text is not a DSN.
Dsn parse_dsn(std::string_view text);

// SENTRY_DSN: nothing when it is missing, empty or not UTF-8; throws
// std::runtime_error "invalid value for DSN: <reason>" when it is not a DSN.
std::optional<Dsn> dsn_from_env();

// The program that reports: "corvanta-daemon" unless start-up names another
// ("corvanta-desktop"), once, before start_sentry(). It names the release,
// the client and the SDK, and is recorded in a fatal signal's pending
// report, which whichever program starts next sends under that name.
void set_program(std::string_view name);
const std::string& program();
// "<program>@<version>", the release every event and session carries.
const std::string& release();
// Always this: SENTRY_ENVIRONMENT and SENTRY_RELEASE are not consulted.
inline constexpr std::string_view kEnvironment = "production";
// The most a panic's upload, or the flush when the guard goes, may take.
inline constexpr std::chrono::seconds kShutdownTimeout{2};

// How uploads to the service are made. Proxies come from the HTTP client's
// own rule (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy), except that an
// HTTPS endpoint with no HTTPS proxy set goes through the HTTP proxy.
struct UploadOptions {
  bool verify_tls = true;                  // SSL_VERIFY exactly "false" turns it off, for these uploads only
  std::optional<std::string> https_proxy;  // HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy: the first set
};
UploadOptions upload_options_from_env();

// Holds the client for the run. Releasing it ends the release-health session
// as "exited" and waits at most kShutdownTimeout for queued uploads.
class SentryGuard {
 public:
  SentryGuard();  // no client: sends nothing
  ~SentryGuard();
  SentryGuard(SentryGuard&&) noexcept;
  SentryGuard& operator=(SentryGuard&&) noexcept;

  bool enabled() const { return client_ != nullptr; }

 private:
  struct Client;
  friend SentryGuard start_sentry(std::optional<Dsn> dsn, UploadOptions options);
  std::shared_ptr<Client> client_;
};

// With a DSN: sends the reports that fatal signals of earlier runs left
// (each removed once the service has answered), starts the session (status
// "ok"), all in the background, and puts the client's capture in front of
// the crash report, so that a panic is sent with the panicking thread's
// stack trace and marks the session "crashed" (at most kShutdownTimeout
// before the process ends). Without one: an empty guard and no hook.
SentryGuard start_sentry(std::optional<Dsn> dsn, UploadOptions options = upload_options_from_env());

}  // namespace corvanta::crash_report
