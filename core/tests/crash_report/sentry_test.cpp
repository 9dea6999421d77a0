#include "corvanta/crash_report/sentry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

#include "corvanta/crash_report/crash_report.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace cr = corvanta::crash_report;
namespace fs = std::filesystem;
namespace json = corvanta::json;
using corvanta::testkit::HttpRequest;
using corvanta::testkit::HttpResponse;
using corvanta::testkit::HttpServer;
using corvanta::testkit::ScopedEnv;

namespace {

const std::string kRelease = std::string("corvanta-daemon@") + CORVANTA_VERSION;

// One received envelope, taken apart and checked for its framing.
struct Envelope {
  json::Value header;
  std::vector<std::pair<json::Value, json::Value>> items;  // item header, payload

  const json::Value* item(std::string_view type) const {
    for (const auto& [h, payload] : items) {
      if (h.find("type") != nullptr && h.find("type")->as_string() == type) return &payload;
    }
    return nullptr;
  }
};

json::Value parse_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v) throw std::runtime_error("not JSON: " + std::string(line) + ": " + v.error().to_string());
  return std::move(v).value();
}

Envelope parse_envelope(std::string_view body) {
  Envelope e;
  auto next_line = [&] {
    const auto nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    return line;
  };
  e.header = parse_line(next_line());
  while (!body.empty()) {
    json::Value item_header = parse_line(next_line());
    const std::uint64_t length = item_header.find("length")->as_u64();
    const std::string_view payload = body.substr(0, length);
    if (payload.size() != length) throw std::runtime_error("item shorter than its length");
    body.remove_prefix(length);
    if (!body.empty()) {
      if (body.front() != '\n') throw std::runtime_error("item longer than its length");
      body.remove_prefix(1);
    }
    e.items.emplace_back(std::move(item_header), parse_line(payload));
  }
  return e;
}

const std::string& str(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr) throw std::runtime_error("no member " + std::string(name));
  return m->as_string();
}

const json::Value& member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr) throw std::runtime_error("no member " + std::string(name));
  return *m;
}

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Clears what would send the uploads elsewhere or change their checks.
class SentryTest : public testing::Test {
 protected:
  SentryTest() { server_.route("POST", "/api/42/envelope/", HttpResponse::json(200, R"({"id":"x"})")); }

  std::string dsn() const { return fmt::format("http://pubkey:secret@127.0.0.1:{}/42", server_.port()); }

  std::vector<Envelope> envelopes() const {
    std::vector<Envelope> out;
    for (const HttpRequest& r : server_.requests()) out.push_back(parse_envelope(r.body));
    return out;
  }

  // a report that a crashed run left behind is read from the home folder
  corvanta::testkit::TestHome home_;
  ScopedEnv env_[11] = {{"XDG_CONFIG_HOME", std::nullopt}, {"SENTRY_DSN", std::nullopt}, {"SSL_VERIFY", std::nullopt},
                        {"HTTP_PROXY", std::nullopt},      {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                        {"https_proxy", std::nullopt},     {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt},        {"no_proxy", std::nullopt}};
  HttpServer server_;
};

}  // namespace

TEST(SentryDsn, ParsesEveryPartAndNamesTheEndpoint) {
  struct Case {
    const char* text;
    const char* url;
    const char* dsn_text;
  };
  for (const Case& c : {
           Case{"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
                "https://abc@o1.ingest.example.io/42"},
           Case{"http://abc:s3cret@127.0.0.1:9000/a/b/7/", "http://127.0.0.1:9000/a/b/api/7/envelope/",
                "http://abc@127.0.0.1:9000/a/b/7"},
       }) {
    const cr::Dsn dsn = cr::parse_dsn(c.text);
    EXPECT_EQ(dsn.envelope_url(), c.url) << c.text;
    EXPECT_EQ(dsn.text(), c.dsn_text) << c.text;  // the secret is never repeated
  }
  for (const char* bad : {"abc@host/1", "ftp://abc@host/1", "http://host/1", "http://abc@host", "http://abc@host:x/1",
                          "http://abc@host/"}) {
    EXPECT_THROW(cr::parse_dsn(bad), std::invalid_argument) << bad;
  }
}

TEST(SentryDsn, EnvironmentValue) {
  {
    ScopedEnv e("SENTRY_DSN", "");
    EXPECT_FALSE(cr::dsn_from_env());
  }
  {
    ScopedEnv e("SENTRY_DSN", "http://k@h/1");
    EXPECT_EQ(cr::dsn_from_env()->project_id, "1");
  }
  ScopedEnv e("SENTRY_DSN", "not a dsn");
  try {
    cr::dsn_from_env();
    FAIL() << "accepted";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "invalid value for DSN: no scheme");
  }
}

TEST(SentryUpload, CertificatesAreCheckedUnlessSslVerifyIsExactlyFalse) {
  struct Case {
    std::optional<std::string> value;
    bool verify;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"false", false}, Case{"FALSE", true}, Case{"0", true},
                        Case{"", true}, Case{"false ", true}}) {
    ScopedEnv e("SSL_VERIFY", c.value);
    EXPECT_EQ(cr::upload_options_from_env().verify_tls, c.verify) << c.value.value_or("<unset>");
  }
}

TEST_F(SentryTest, WithoutDsnThereIsNoClient) {
  cr::SentryGuard guard = cr::start_sentry(std::nullopt);
  EXPECT_FALSE(guard.enabled());
}

TEST_F(SentryTest, OneSessionForTheRunStartedOkAndEndedExited) {
  std::string sid;
  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn(dsn()));
    ASSERT_TRUE(guard.enabled());
    ASSERT_TRUE(server_.wait_for_requests(1));
    const HttpRequest first = server_.requests().at(0);
    EXPECT_EQ(first.path, "/api/42/envelope/");
    EXPECT_EQ(
        first.header("X-Sentry-Auth"),
        fmt::format("Sentry sentry_version=7, sentry_client=corvanta-daemon/{}, sentry_key=pubkey", CORVANTA_VERSION));
    EXPECT_EQ(first.header("Content-Type"), "application/x-sentry-envelope");
  }
  // releasing the guard waited for the last update
  const std::vector<Envelope> got = envelopes();
  ASSERT_EQ(got.size(), 2u);
  struct Expected {
    bool init;
    const char* status;
  };
  const Expected expected[] = {{true, "ok"}, {false, "exited"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Envelope& e = got[i];
    EXPECT_EQ(str(e.header, "dsn"), fmt::format("http://pubkey@127.0.0.1:{}/42", server_.port()));
    EXPECT_FALSE(str(e.header, "sent_at").empty());
    EXPECT_EQ(e.header.find("event_id"), nullptr);
    ASSERT_EQ(e.items.size(), 1u);
    const json::Value* s = e.item("session");
    ASSERT_NE(s, nullptr);
    if (i == 0) sid = str(*s, "sid");
    EXPECT_EQ(str(*s, "sid"), sid);
    EXPECT_EQ(member(*s, "init").as_bool(), expected[i].init);
    EXPECT_EQ(str(*s, "status"), expected[i].status);
    EXPECT_EQ(member(*s, "errors").as_u64(), 0u);
    EXPECT_EQ(str(member(*s, "attrs"), "release"), kRelease);
    EXPECT_EQ(str(member(*s, "attrs"), "environment"), "production");
    EXPECT_EQ(s->find("duration") != nullptr, i == 1);
  }
  EXPECT_EQ(sid.size(), 36u);
}

TEST_F(SentryTest, UploadsGoThroughTheHttpProxy) {
  ScopedEnv proxy("HTTP_PROXY", server_.url());
  server_.route("POST", "http://crash-service.invalid/api/42/envelope/", HttpResponse::json(200, "{}"));
  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn("http://k@crash-service.invalid/42"));
    ASSERT_TRUE(server_.wait_for_requests(1));
  }
  const std::vector<HttpRequest> got = server_.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].target, "http://crash-service.invalid/api/42/envelope/");
}

TEST_F(SentryTest, HttpsUploadsFallBackToTheHttpProxy) {
  // no HTTPS proxy is set: the tunnel is asked of the HTTP proxy
  ScopedEnv proxy("http_proxy", server_.url());
  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn("https://k@crash-service.invalid/42"));
    ASSERT_TRUE(server_.wait_for_requests(1));
  }
  const std::vector<HttpRequest> got = server_.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "crash-service.invalid:443");
}

TEST_F(SentryTest, AnUnreachableServiceIsSilent) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  {
    cr::SentryGuard guard =
        cr::start_sentry(cr::parse_dsn(fmt::format("http://k@127.0.0.1:{}/42", corvanta::testkit::free_port())));
    EXPECT_TRUE(guard.enabled());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SentryTest, AReportLeftByAFatalSignalIsSentOnceTheServiceAnswers) {
  const fs::path pending = cr::pending_reports_dir();
  const std::string sid = "0b7e3c1a-9f4d-4e2b-8a6c-1d2e3f405162";
  const std::string report = "Session: " + sid +
                             "\nStarted: 1740837909000000\nCrashed: 1740837919500000\n\n"
                             "=== CORVANTA CRASH REPORT ===\n"
                             "Time: 2025-03-01 14:05:19.500 UTC\n"
                             "Version: 0.3.3\nOS: linux\nArch: x86_64\n"
                             "Panic: Fatal signal SIGBUS (bus error) at address 0x10\n"
                             "Location: <unknown>:0:0\n\n"
                             "=== BACKTRACE ===\n"
                             " 0# 0x55d0c1a2b3c4 in /opt/corvanta-daemon\n"
                             " 1# 0x7f0000001000 in /lib/libc.so.6\n"
                             "Load address: 0x55d0c1900000 /opt/corvanta-daemon build-id "
                             "00112233445566778899aabbccddeeff01234567\n"
                             "Image: 0x7f0000000000 /lib/libc.so.6\n"
                             "\n=================\n\n";
  corvanta::testkit::write_file(pending / (sid + ".report"), report);
  corvanta::testkit::write_file(pending / "other.report", "not a report");  // never sendable: dropped
  corvanta::testkit::write_file(pending / "half.tmp", "Session: x\n");      // still being written: left

  // the service cannot be reached: the report waits for the next start
  {
    cr::SentryGuard guard =
        cr::start_sentry(cr::parse_dsn(fmt::format("http://k@127.0.0.1:{}/42", corvanta::testkit::free_port())));
  }
  EXPECT_TRUE(fs::exists(pending / (sid + ".report")));
  EXPECT_FALSE(fs::exists(pending / "other.report"));
  EXPECT_TRUE(fs::exists(pending / "half.tmp"));

  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn(dsn()));
    ASSERT_TRUE(server_.wait_for_requests(2));
  }
  EXPECT_FALSE(fs::exists(pending / (sid + ".report")));
  const Envelope* crash = nullptr;
  const std::vector<Envelope> got = envelopes();
  for (const Envelope& e : got) {
    if (e.item("event") != nullptr) crash = &e;
  }
  ASSERT_NE(crash, nullptr);
  const json::Value& event = *crash->item("event");
  EXPECT_EQ(str(event, "event_id"), "0b7e3c1a9f4d4e2b8a6c1d2e3f405162");
  EXPECT_EQ(str(crash->header, "event_id"), "0b7e3c1a9f4d4e2b8a6c1d2e3f405162");
  EXPECT_EQ(str(event, "timestamp"), "2025-03-01T14:05:19.500000Z");
  EXPECT_EQ(str(event, "release"), "corvanta-daemon@0.3.3");  // the crashed run's version
  const json::Value& ex = member(member(event, "exception"), "values").as_array().at(0);
  EXPECT_EQ(str(ex, "type"), "SIGBUS");
  EXPECT_EQ(str(ex, "value"), "Fatal signal SIGBUS (bus error) at address 0x10");
  EXPECT_EQ(str(member(member(member(ex, "mechanism"), "meta"), "signal"), "name"), "SIGBUS");
  const json::Array& frames = member(member(ex, "stacktrace"), "frames").as_array();
  ASSERT_EQ(frames.size(), 2u);  // outermost first
  EXPECT_EQ(str(frames[0], "instruction_addr"), "0x7f0000001000");
  EXPECT_EQ(str(frames[0], "package"), "/lib/libc.so.6");
  EXPECT_EQ(str(frames[1], "instruction_addr"), "0x55d0c1a2b3c4");
  const json::Array& images = member(member(event, "debug_meta"), "images").as_array();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(str(images[0], "code_file"), "/opt/corvanta-daemon");
  EXPECT_EQ(str(images[0], "image_addr"), "0x55d0c1900000");
  EXPECT_EQ(str(images[0], "code_id"), "00112233445566778899aabbccddeeff01234567");
  EXPECT_EQ(str(images[0], "debug_id"), "33221100-5544-7766-8899-aabbccddeeff");
  EXPECT_EQ(images[1].find("debug_id"), nullptr);

  const json::Value& session = *crash->item("session");
  EXPECT_EQ(str(session, "sid"), sid);
  EXPECT_EQ(str(session, "status"), "crashed");
  EXPECT_EQ(str(session, "started"), "2025-03-01T14:05:09.000000Z");
  EXPECT_DOUBLE_EQ(member(session, "duration").as_f64(), 10.5);
  EXPECT_EQ(str(member(session, "attrs"), "release"), "corvanta-daemon@0.3.3");
}

namespace {

// Each failure runs in a forked child that starts the client from the
// environment and then fails; the test's server stands in for the service.
struct Crash {
  const char* name;
  bool with_dsn;
  void (*cause)();
  std::optional<std::string> event_value;  // nothing: no event may arrive
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class SentryCrash : public SentryTest, public testing::WithParamInterface<Crash> {
 protected:
  // The fatal signal left its report behind; the next start sends it as the
  // crashed run's event and ends that run's session as crashed.
  void expect_next_start_sends_the_signal(const std::set<std::string>& child_sids) {
    const auto pending = cr::pending_reports_dir();
    ASSERT_TRUE(fs::exists(pending));
    const std::size_t before = server_.request_count();
    {
      cr::SentryGuard next = cr::start_sentry(cr::dsn_from_env());
      ASSERT_TRUE(server_.wait_for_requests(before + 2));  // the crash, and this run's start
    }
    const Envelope* crash = nullptr;
    const std::vector<Envelope> got = envelopes();
    for (std::size_t i = before; i < got.size(); ++i) {
      if (got[i].item("event") != nullptr) crash = &got[i];
    }
    ASSERT_NE(crash, nullptr);
    const json::Value& session = *crash->item("session");
    const std::string& sid = str(session, "sid");
    if (!child_sids.empty()) {
      EXPECT_EQ(sid, *child_sids.begin());  // the crashed run's session
    }
    EXPECT_EQ(str(session, "status"), "crashed");
    EXPECT_FALSE(member(session, "init").as_bool());
    EXPECT_EQ(member(session, "errors").as_u64(), 1u);

    const json::Value& event = *crash->item("event");
    std::string id = sid;
    std::erase(id, '-');
    EXPECT_EQ(str(event, "event_id"), id);  // one crash, one event, however often it is sent
    EXPECT_EQ(str(event, "release"), kRelease);
    const json::Value& ex = member(member(event, "exception"), "values").as_array().at(0);
    EXPECT_EQ(str(ex, "type"), "SIGSEGV");
    EXPECT_TRUE(str(ex, "value").starts_with("Fatal signal SIGSEGV")) << str(ex, "value");
    EXPECT_EQ(str(member(ex, "mechanism"), "type"), "signalhandler");
    EXPECT_EQ(member(member(member(ex, "mechanism"), "meta"), "signal").find("number")->as_u64(),
              static_cast<std::uint64_t>(SIGSEGV));
    const json::Array& frames = member(member(ex, "stacktrace"), "frames").as_array();
    ASSERT_FALSE(frames.empty());
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    bool ours = false;
    for (const json::Value& f : frames) {
      EXPECT_TRUE(str(f, "instruction_addr").starts_with("0x"));
      ours = ours || (f.find("package") != nullptr && str(f, "package") == exe);
    }
    EXPECT_TRUE(ours) << "no frame in the executable";
    const json::Array& images = member(member(event, "debug_meta"), "images").as_array();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(str(images[0], "code_file"), exe);
    EXPECT_TRUE(str(images[0], "image_addr").starts_with("0x"));
    const std::string& build_id = str(images[0], "code_id");
    ASSERT_GE(build_id.size(), 32u);
    // the first three fields of the GUID are the build id's bytes reversed
    EXPECT_EQ(str(images[0], "debug_id").substr(0, 8),
              build_id.substr(6, 2) + build_id.substr(4, 2) + build_id.substr(2, 2) + build_id.substr(0, 2));

    // sent once: the report is gone and a third start sends only its own session
    EXPECT_TRUE(fs::is_empty(pending));
  }
};

[[gnu::noinline]] void panic_in_parser() { cr::panic(fmt::format("bad value {}", 7)); }
[[gnu::noinline]] void throw_in_worker() {
  std::thread([] { throw std::runtime_error("worker failed: 42"); }).join();
}
[[gnu::noinline, gnu::no_sanitize("null")]] void dereference_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

}  // namespace

TEST_P(SentryCrash, SendsThePanicAndEndsTheSessionCrashed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const Crash& c = GetParam();
  corvanta::testkit::TestHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv sentry_dsn("SENTRY_DSN", c.with_dsn ? std::optional(dsn()) : std::nullopt);
  ScopedEnv environment("SENTRY_ENVIRONMENT", "staging");
  ScopedEnv release("SENTRY_RELEASE", "other@9");
  EXPECT_EXIT(
      {
        cr::install();
        cr::SentryGuard guard = cr::start_sentry(cr::dsn_from_env());
        c.cause();
      },
      testing::ExitedWithCode(cr::kExitStatus), "Crash log written to: ");

  // the child sent synchronously before it ended: whatever it sent is here
  const std::vector<Envelope> got = envelopes();
  if (!c.with_dsn) {
    EXPECT_EQ(server_.request_count(), 0u);
    return;
  }
  for (const HttpRequest& r : server_.requests()) {
    EXPECT_EQ(r.path, "/api/42/envelope/");
    EXPECT_TRUE(r.header("X-Sentry-Auth").value_or("").ends_with("sentry_key=pubkey"));
  }
  const Envelope* crash = nullptr;
  std::size_t events = 0;
  std::size_t inits = 0;
  std::set<std::string> sids;
  for (const Envelope& e : got) {
    if (e.item("event") != nullptr) {
      ++events;
      crash = &e;
    }
    if (const json::Value* s = e.item("session")) {
      inits += member(*s, "init").as_bool() ? 1 : 0;
      sids.insert(str(*s, "sid"));
    }
  }
  if (!c.event_value) {
    EXPECT_EQ(events, 0u);  // a fatal signal cannot do network I/O
    // only the start of the session, if it was out before the signal
    EXPECT_LE(inits, 1u);
    EXPECT_LE(sids.size(), 1u);
    if (c.with_dsn) expect_next_start_sends_the_signal(sids);
    return;
  }
  EXPECT_EQ(inits, 1u);  // the session starts once, whether or not its first update beat the crash
  EXPECT_EQ(sids.size(), 1u);
  ASSERT_EQ(events, 1u);

  const json::Value& event = *crash->item("event");
  const std::string& id = str(event, "event_id");
  EXPECT_TRUE(is_hex32(id)) << id;
  EXPECT_EQ(str(crash->header, "event_id"), id);
  EXPECT_EQ(str(event, "platform"), "native");
  EXPECT_EQ(str(event, "level"), "fatal");
  EXPECT_EQ(str(event, "release"), kRelease);
  EXPECT_EQ(str(event, "environment"), "production");
  EXPECT_FALSE(str(event, "timestamp").empty());
  EXPECT_EQ(event.find("user"), nullptr);
  EXPECT_EQ(event.find("server_name"), nullptr);
  EXPECT_EQ(str(member(member(event, "contexts"), "os"), "name"), "Linux");

  const json::Value& values = member(member(event, "exception"), "values");
  ASSERT_EQ(values.as_array().size(), 1u);
  const json::Value& ex = values.as_array()[0];
  EXPECT_EQ(str(ex, "value"), *c.event_value);
  EXPECT_EQ(str(member(ex, "mechanism"), "type"), "panic");
  EXPECT_FALSE(member(member(ex, "mechanism"), "handled").as_bool());
  const json::Array& frames = member(member(ex, "stacktrace"), "frames").as_array();
  ASSERT_FALSE(frames.empty());
  // outermost first; the crash machinery is cut from the innermost end
  const json::Value* innermost = frames.back().find("function");
  ASSERT_NE(innermost, nullptr);
  EXPECT_EQ(innermost->as_string().find("corvanta::crash_report::"), std::string::npos) << innermost->as_string();

  const json::Value& session = *crash->item("session");
  EXPECT_EQ(str(session, "status"), "crashed");
  EXPECT_EQ(member(session, "errors").as_u64(), 1u);
  EXPECT_EQ(str(member(session, "attrs"), "environment"), "production");
}

INSTANTIATE_TEST_SUITE_P(Crashes, SentryCrash,
                         testing::Values(Crash{"Panic", true, panic_in_parser, "bad value 7"},
                                         Crash{"UncaughtException", true, throw_in_worker, "worker failed: 42"},
                                         Crash{"FatalSignal", true, dereference_null, std::nullopt},
                                         Crash{"PanicWithoutDsn", false, panic_in_parser, std::nullopt}),
                         [](const testing::TestParamInfo<Crash>& info) { return std::string(info.param.name); });

// A report left by the desktop program is sent under its name, by whichever
// program starts next, and the panic's text is masked before it leaves.
TEST_F(SentryTest, APendingReportKeepsItsProgramAndIsScrubbed) {
  const fs::path pending = cr::pending_reports_dir();
  const std::string sid = "1c8f4d2b-0a5e-4f3c-9b7d-2e3f40516273";
  corvanta::testkit::write_file(pending / (sid + ".report"),
                                "Session: " + sid +
                                    "\nProgram: corvanta-desktop\n"
                                    "Started: 1740837909000000\nCrashed: 1740837919500000\n\n"
                                    "=== CORVANTA CRASH REPORT ===\nVersion: 0.3.3\n"
                                    "Panic: failed with Authorization: Bearer abc.def in /team/widgets/pull/12\n\n"
                                    "=== BACKTRACE ===\n\n=================\n\n");
  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn(dsn()));
    ASSERT_TRUE(server_.wait_for_requests(2));
  }
  const Envelope* crash = nullptr;
  const std::vector<Envelope> got = envelopes();
  for (const Envelope& e : got) {
    if (e.item("event") != nullptr) crash = &e;
  }
  ASSERT_NE(crash, nullptr);
  const json::Value& event = *crash->item("event");
  EXPECT_EQ(str(event, "release"), "corvanta-desktop@0.3.3");
  const json::Value& ex = member(member(event, "exception"), "values").as_array().at(0);
  EXPECT_EQ(str(ex, "value"), "failed with Authorization: <redacted:bearer-token> in <redacted:repo-path>");
  EXPECT_EQ(str(member(*crash->item("session"), "attrs"), "release"), "corvanta-desktop@0.3.3");
}

TEST_F(SentryTest, TheProgramNamedAtStartUpNamesTheRelease) {
  EXPECT_EQ(cr::release(), kRelease);
  cr::set_program("corvanta-desktop");
  EXPECT_EQ(cr::release(), std::string("corvanta-desktop@") + CORVANTA_VERSION);
  {
    cr::SentryGuard guard = cr::start_sentry(cr::parse_dsn(dsn()));
    ASSERT_TRUE(server_.wait_for_requests(1));
  }
  cr::set_program("corvanta-daemon");
  const Envelope first = envelopes().at(0);
  const json::Value* session = first.item("session");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(str(member(*session, "attrs"), "release"), std::string("corvanta-desktop@") + CORVANTA_VERSION);
  EXPECT_NE(server_.requests().at(0).header("x-sentry-auth")->find("sentry_client=corvanta-desktop/"),
            std::string::npos);
}
