#include "app/stt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "command_call.h"
#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::app {
namespace {

namespace fs = std::filesystem;
using testkit::HttpResponse;

// The random-weight model of the fixture script, made once per run.
const std::string& tiny_model() {
  static const std::string bytes = [] {
    testkit::TempDir dir;
    process::Command py{"python3", {CORVANTA_DESKTOP_FIXTURES "/make_tiny_whisper_model.py", (dir / "m.bin").string()}};
    py.time_limit = std::chrono::seconds(120);
    EXPECT_TRUE(process::run(py).status.success());
    return testkit::read_file(dir / "m.bin");
  }();
  return bytes;
}

std::string with_f32_convolutions() {
  testkit::TempDir dir;
  process::Command py{
      "python3", {CORVANTA_DESKTOP_FIXTURES "/make_tiny_whisper_model.py", (dir / "m.bin").string(), "--f32-conv"}};
  py.time_limit = std::chrono::seconds(120);
  EXPECT_TRUE(process::run(py).status.success());
  return testkit::read_file(dir / "m.bin");
}

std::string i32(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A well-formed model file of exactly `total` bytes (even, at least 100):
// one f16 tensor fills what the header leaves.
std::string model_of_size(std::size_t total) {
  std::string m = i32(0x67676d6c);
  for (std::int32_t v : {51865, 1500, 16, 2, 1, 448, 16, 2, 1, 80, 1}) m += i32(v);
  m += i32(1) + i32(1) + std::string(4, '\0');  // one mel filter value
  m += i32(1) + i32(1) + " ";                   // the vocabulary
  m += i32(1) + i32(1) + i32(1);                // one dimension, a name of one byte, f16
  const std::size_t elements = (total - m.size() - 5) / 2;
  m += i32(static_cast<std::int32_t>(elements)) + "w";
  m.resize(total, '\x11');
  return m;
}

std::string events_text(const FakeAppHandle& app) {
  std::string out;
  for (const auto& e : app.events()) out += e.name + " " + e.payload + "\n";
  return out;
}

std::string progress(std::uint64_t got, std::uint64_t total, bool done, bool connecting) {
  return fmt::format(
      "stt_model_progress {{\"size\":\"tiny\",\"downloaded_bytes\":{},\"total_bytes\":{},\"done\":{},\"connecting\":{},"
      "\"error\":null}}\n",
      got, total, done, connecting);
}

TEST(Stt, CommandsBeforeAndAfterALoad) {
  testkit::TestHome home;
  CommandHarness h;
  const fs::path dir = home.home() / ".corvanta" / "models" / "whisper";
  const std::string tiny = (dir / "ggml-tiny.bin").string(), base = (dir / "ggml-base.bin").string();
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string text;
  };
  const Case before[] = {
      {"get_stt_status", "{}", true,
       R"({"model_loaded":false,"model_size":null,"model_path":null,"model_file_exists":false,"models_on_disk":[]})"},
      {"transcribe_audio", R"({"samples":[0.5]})", false, "STT model not loaded. Download a model in Settings → Speech."},
      {"transcribe_audio", R"({"samples":[0,"a"]})", false,
       "invalid args `samples` for command `transcribe_audio`: invalid type: string \"a\", expected f32"},
      {"load_stt_model", R"({"size":"Base"})", false, "Invalid model size 'Base'. Must be one of: tiny, base, small"},
      {"load_stt_model", R"({"size":"base"})", false, "Model not downloaded yet. Expected at: " + base},
      {"download_stt_model", R"({"size":"Tiny"})", false, "Invalid model size 'Tiny'. Valid sizes: tiny, base, small"},
      {"download_stt_model", R"({"size":""})", false, "Invalid model size ''. Valid sizes: tiny, base, small"},
      {"get_default_stt_model_path", R"({"size":"medium"})", true, json_quote((dir / "ggml-medium.bin").string())},
  };
  for (const auto& c : before) {
    Reply r = h.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << c.args;
    EXPECT_EQ(r.text, c.text) << c.command << c.args;
  }
  EXPECT_TRUE(h.app.events().empty());
  EXPECT_FALSE(fs::exists(dir));

  testkit::write_file(dir / "ggml-tiny.bin", tiny_model());
  testkit::write_file(dir / "ggml-small.bin", tiny_model());
  const Case after[] = {
    {"get_stt_status", "{}", true,
     R"({"model_loaded":false,"model_size":"tiny","model_path":)" + json_quote(tiny) +
         R"(,"model_file_exists":true,"models_on_disk":["tiny","small"]})"},
    {"load_stt_model", R"({"size":"small"})", true,
     R"({"model_loaded":true,"model_size":"small","model_path":)" + json_quote((dir / "ggml-small.bin").string()) +
         R"(,"model_file_exists":true,"models_on_disk":["tiny","small"]})"},
    {"get_stt_status", "{}", true,
     R"({"model_loaded":true,"model_size":"small","model_path":)" + json_quote(tiny) +
         R"(,"model_file_exists":true,"models_on_disk":["tiny","small"]})"},
    {"transcribe_audio", R"({"samples":[]})", false, "Whisper inference failed: Input sample buffer was empty."},
#if CORVANTA_HAVE_WHISPER
    // integers are samples too; four of them are too short to tell the
    // language by, and whisper.cpp says so with its code
    {"transcribe_audio", R"({"samples":[0,1,-1,0.25]})", false,
     "Whisper inference failed: Generic whisper error. Varies depending on the function. Error code: -3"},
#else
    {"transcribe_audio", R"({"samples":[0,1,-1,0.25]})", false,
     "Whisper inference failed: the speech engine whisper.cpp is not built into this program, so audio cannot be "
     "transcribed"},
#endif
    // a failed transcription leaves the state usable
    {"load_stt_model", R"({"size":"base"})", false, "Model not downloaded yet. Expected at: " + base},
    {"get_stt_status", "{}", true,
     R"({"model_loaded":true,"model_size":"small","model_path":)" + json_quote(tiny) +
         R"(,"model_file_exists":true,"models_on_disk":["tiny","small"]})"},
  };
  for (const auto& c : after) {
    Reply r = h.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << c.args;
    EXPECT_EQ(r.text, c.text) << c.command << c.args;
  }
}

TEST(Stt, BrokenModelFilesAnswerTheLoadErrorAndKeepTheActiveModel) {
  testkit::TestHome home;
  CommandHarness h;
  const fs::path dir = home.home() / ".corvanta" / "models" / "whisper";
  testkit::write_file(dir / "ggml-small.bin", tiny_model());
  ASSERT_TRUE(h.call("load_stt_model", R"({"size":"small"})").ok);
  const std::string& good = tiny_model();
  const std::pair<const char*, std::string> broken[] = {
      {"empty", ""},
      {"only the magic", good.substr(0, 4)},
      {"only the header", good.substr(0, 48)},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"one byte too many", good + "x"},
      {"f32 convolution kernels", with_f32_convolutions()},
      {"not a model", std::string(4096, 'a')},
  };
  for (const auto& [what, bytes] : broken) {
    testkit::write_file(dir / "ggml-tiny.bin", bytes);
    Reply r = h.call("load_stt_model", R"({"size":"tiny"})");
    EXPECT_FALSE(r.ok) << what;
    EXPECT_EQ(r.text, "Failed to load Whisper model 'tiny': Failed to create a new whisper context.") << what;
    EXPECT_FALSE(check_model_file(dir / "ggml-tiny.bin").ok) << what;
  }
  EXPECT_TRUE(check_model_file(dir / "ggml-small.bin").ok) << check_model_file(dir / "ggml-small.bin").reason;
  EXPECT_NE(h.call("get_stt_status").text.find(R"("model_size":"small")"), std::string::npos);
}

#if CORVANTA_HAVE_WHISPER
// Spoken words as the page sends them: espeak-ng's speech, resampled by sox
// to 16 kHz mono, read as floats.
std::vector<float> spoken(const std::string& words) {
  testkit::TempDir dir;
  for (process::Command c : {process::Command{"espeak-ng", {"-w", (dir / "s.wav").string(), "--", words}},
                             process::Command{"sox",
                                              {(dir / "s.wav").string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                               "signed-integer", (dir / "16k.wav").string()}}}) {
    c.time_limit = std::chrono::seconds(60);
    auto r = process::run(c);
    EXPECT_TRUE(r.status.success()) << c.program << ": " << r.err;
  }
  const std::string wav = testkit::read_file(dir / "16k.wav");
  // the chunks after the RIFF header, up to "data"
  std::size_t at = 12;
  std::uint32_t len = 0;
  while (at + 8 <= wav.size()) {
    std::memcpy(&len, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) break;
    at += 8 + len + (len & 1);
  }
  std::vector<float> samples;
  for (std::size_t i = at + 8; i + 2 <= std::min<std::size_t>(wav.size(), at + 8 + len); i += 2) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + i, 2);
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return samples;
}

std::string samples_args(const std::vector<float>& samples) {
  std::string args = R"({"samples":[)";
  for (std::size_t i = 0; i < samples.size(); ++i) args += (i ? "," : "") + fmt::format("{}", samples[i]);
  return args + "]}";
}

TEST(Stt, TranscribesSpeechWithTheLoadedModel) {
  testkit::TestHome home;
  // one thread: beside the suite's other tests, whisper's threads would
  // spend the time waiting on each other, spinning
  testkit::ScopedEnv threads(kSttThreadsVariable, "1");
  CommandHarness h;
  const fs::path dir = home.home() / ".corvanta" / "models" / "whisper";
  testkit::write_file(dir / "ggml-tiny.bin", tiny_model());
  const std::vector<float> speech = spoken("hello from the desktop");
  ASSERT_GT(speech.size(), 16'000u);  // over a second of speech
  const std::string args = samples_args(speech);

  EXPECT_EQ(h.call("transcribe_audio", args).text, "STT model not loaded. Download a model in Settings → Speech.");
  ASSERT_TRUE(h.call("load_stt_model", R"({"size":"tiny"})").ok);
  // the random-weight model says nothing that means anything: the answer
  // is one JSON string, trimmed
  Reply first = h.call("transcribe_audio", args);
  ASSERT_TRUE(first.ok) << first.text;
  auto text = json::parse(first.text);
  ASSERT_TRUE(text && text->is_string()) << first.text;
  const std::string said = text->as_string();
  EXPECT_EQ(said, std::string(text::trim_unicode_whitespace(said)));

  // refusals leave the state as it was
  struct Case {
    std::string args;
    std::string text;
  };
  const Case refused[] = {
      {R"({"samples":[]})", "Whisper inference failed: Input sample buffer was empty."},
      {R"({"samples":"RIFF"})",
       "invalid args `samples` for command `transcribe_audio`: invalid type: string \"RIFF\", expected a sequence"},
  };
  for (const auto& c : refused) {
    Reply r = h.call("transcribe_audio", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(h.call("get_stt_status").text, R"({"model_loaded":true,"model_size":"tiny","model_path":)" +
                                               json_quote((dir / "ggml-tiny.bin").string()) +
                                               R"(,"model_file_exists":true,"models_on_disk":["tiny"]})");
}
#endif

// A transcription computes on the processors it may run on (at most 4),
// not on 4 whatever the machine lets it have, or on the setting's count.
TEST(Stt, TranscriptionThreadsFollowTheProcessorsAllowedOrTheSetting) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = std::min(4, CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  struct Case {
    const char* setting;  // nullptr: unset
    bool pinned;          // this thread on one processor
    int threads;
  };
  for (const Case& c : {Case{nullptr, false, allowed}, Case{nullptr, true, 1}, Case{"3", true, 3}, Case{"1", false, 1},
                        Case{"0", true, 1}, Case{"65", false, allowed}, Case{"two", true, 1}}) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.pinned ? ", on one processor" : ""));
    std::optional<testkit::ScopedEnv> env;
    if (c.setting) env.emplace(kSttThreadsVariable, c.setting);
    ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), c.pinned ? &one : &all), 0);
    EXPECT_EQ(transcription_threads(), c.threads);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

struct DownloadFixture {
  testkit::TestHome home;
  testkit::HttpServer server;
  testkit::ScopedEnv base{"CORVANTA_STT_MODEL_URL", server.url() + "/models/"};
  CommandHarness h;
  fs::path dir = home.home() / ".corvanta" / "models" / "whisper";
  fs::path model = dir / "ggml-tiny.bin";
  fs::path tmp = dir / "ggml-tiny.bin.tmp";
  Reply download() { return h.call("download_stt_model", R"({"size":"tiny"})"); }
};

TEST(Stt, DownloadWithLengthEmitsProgressAndLoadsTheModel) {
  DownloadFixture f;
  // a model the engine loads: the download ends with it installed
  const std::string& body = tiny_model();
  f.server.route("GET", "/models/ggml-tiny.bin",
                 HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, body});
  Reply r = f.download();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, json_quote(f.model.string()));
  EXPECT_EQ(testkit::read_file(f.model), body);
  EXPECT_FALSE(fs::exists(f.tmp));
  EXPECT_EQ(f.server.requests().at(0).header("User-Agent"), "corvanta/1.0");
  auto events = f.h.app.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().payload,
            R"({"size":"tiny","downloaded_bytes":0,"total_bytes":0,"done":false,"connecting":true,"error":null})");
  EXPECT_EQ(events[events.size() - 2].name + " " + events[events.size() - 2].payload + "\n",
            progress(body.size(), body.size(), false, false));
  EXPECT_EQ(events.back().name + " " + events.back().payload + "\n", progress(body.size(), body.size(), true, false));
  // in between, at most one report per 100 KiB received
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    auto v = json::parse(events[i].payload);
    const std::uint64_t got = v->find("downloaded_bytes")->as_u64();
    EXPECT_GE(got - last, 102'400u);
    last = got;
  }
  EXPECT_NE(f.h.call("get_stt_status").text.find(R"("model_loaded":true,"model_size":"tiny")"), std::string::npos);

  // present now: two events and no request
  FakeAppHandle& app = f.h.app;
  const std::size_t before = app.events().size();
  ASSERT_TRUE(f.download().ok);
  auto again = app.events();
  ASSERT_EQ(again.size(), before + 2);
  EXPECT_EQ(again[before].payload,
            R"({"size":"tiny","downloaded_bytes":1,"total_bytes":1,"done":false,"connecting":false,"error":null})");
  EXPECT_EQ(again[before + 1].payload,
            R"({"size":"tiny","downloaded_bytes":1,"total_bytes":1,"done":true,"connecting":false,"error":null})");
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(Stt, DownloadWithoutLengthAndTwoAtOnce) {
  DownloadFixture f;
  const std::string& body = tiny_model();
  f.server.route_stream("GET", "/models/ggml-tiny.bin", {}, [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
    for (std::size_t at = 0; at < body.size(); at += 65'536)
      if (!s.send(std::string_view(body).substr(at, 65'536))) return;
  });
  auto first = std::async(std::launch::async, [&] { return f.download(); });
  Reply second = f.download();
  Reply one = first.get();
  ASSERT_TRUE(one.ok) << one.text;
  ASSERT_TRUE(second.ok) << second.text;
  // the second waited for the first and found its file
  EXPECT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(testkit::read_file(f.model), body);
  for (const auto& e : f.h.app.events()) {
    auto v = json::parse(e.payload);
    const std::uint64_t total = v->find("total_bytes")->as_u64();
    EXPECT_TRUE(total == 0 || total == 1) << e.payload;
  }
}

TEST(Stt, FailedDownloadsKeepNoModel) {
  DownloadFixture f;
  // 404: only the connecting event, no temporary file
  Reply missing = f.download();
  EXPECT_EQ(missing.text, "Download failed with HTTP 404 Not Found");
  EXPECT_EQ(events_text(f.h.app), progress(0, 0, false, true));
  EXPECT_FALSE(fs::exists(f.tmp));

  // not a model: refused before it takes the model's name
  f.server.route("GET", "/models/ggml-tiny.bin", HttpResponse{200, {}, std::string(250'000, 'z')});
  EXPECT_EQ(f.download().text, "Model downloaded but failed to load: Failed to create a new whisper context.");
  EXPECT_FALSE(fs::exists(f.model));
  EXPECT_FALSE(fs::exists(f.tmp));

  // a digest that does not match deletes the download
  f.server.route("GET", "/models/ggml-tiny.bin", HttpResponse{200, {}, model_of_size(1000)});
  {
    testkit::ScopedEnv digest("CORVANTA_STT_MODEL_SHA256_TINY", std::string(64, '0'));
    EXPECT_EQ(f.download().text, "Downloaded model does not match its SHA-256 " + std::string(64, '0'));
    EXPECT_FALSE(fs::exists(f.model));
    EXPECT_FALSE(fs::exists(f.tmp));
  }

  // cut mid-stream: the temporary file stays, no model
  auto cut = std::make_unique<testkit::HttpServer>();
  testkit::ScopedEnv base("CORVANTA_STT_MODEL_URL", cut->url());
  auto stream = cut->stream("GET", "/ggml-tiny.bin", {});
  auto running = std::async(std::launch::async, [&] { return f.download(); });
  ASSERT_TRUE(stream->wait_open());
  ASSERT_TRUE(stream->send(std::string(50'000, 'a')));
  cut.reset();
  Reply broken = running.get();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.text.rfind("Download stream error: ", 0), 0u) << broken.text;
  EXPECT_FALSE(fs::exists(f.model));
  EXPECT_TRUE(fs::exists(f.tmp));
  EXPECT_NE(f.h.call("get_stt_status").text.find(R"("model_loaded":false)"), std::string::npos);
}

// Serves one GET with a Content-Length head, then the body in pieces, each
// only once the previous one is on disk: the client reads one piece per
// chunk, as a slow connection delivers them.
class PacedServer {
 public:
  PacedServer(std::string body, std::size_t piece, fs::path tmp)
      : body_(std::move(body)), piece_(piece), tmp_(std::move(tmp)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // A condition on the client's file, polled: it has no event to wait on.
  bool file_reaches(std::uintmax_t size) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      std::error_code ec;
      if (fs::exists(tmp_, ec) && fs::file_size(tmp_, ec) >= size && !ec) return true;
    }
    return false;
  }
  // Whether the client has read everything sent to it so far: the receive
  // queue of its socket (local port `client`), as /proc/net/tcp shows it.
  bool client_read_all(std::uint16_t client) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      std::ifstream tcp("/proc/net/tcp");
      const std::string local = fmt::format("0100007F:{:04X}", client);
      for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string sl, loc, rem, st, queues;
        fields >> sl >> loc >> rem >> st >> queues;
        if (loc == local && queues.size() == 17 && queues.substr(9) == "00000000") return true;
      }
    }
    return false;
  }
  void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c < 0) return;
    const std::uint16_t client = ntohs(peer.sin_port);
    char buf[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_.size()));
    // a piece goes once the client has read the head and every earlier
    // piece and written them to its file
    if (client_read_all(client)) {
      for (std::size_t at = 0; at < body_.size(); at += piece_) {
        send_all(c, std::string_view(body_).substr(at, piece_));
        // after the last piece the file takes the model's name
        if (at + piece_ >= body_.size() || !client_read_all(client) || !file_reaches(at + piece_)) break;
      }
    }
    ::close(c);
  }
  std::string body_;
  std::size_t piece_;
  fs::path tmp_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Stt, ProgressIsReportedEveryHundredKibibytes) {
  DownloadFixture f;
  // a model the engine loads, in 16 KiB chunks
  const std::string& body = tiny_model();
  PacedServer server(body, 16'384, f.tmp);
  testkit::ScopedEnv base("CORVANTA_STT_MODEL_URL", server.url());
  Reply r = f.download();
  ASSERT_TRUE(r.ok) << r.text;
  // after every seventh chunk (the first count past 100 KiB since the last
  // report), none for the chunks after the last of those, then after the
  // rename and when loaded
  std::string expected = progress(0, 0, false, true);
  for (std::uint64_t at = 7 * 16'384; at <= body.size(); at += 7 * 16'384)
    expected += progress(at, body.size(), false, false);
  expected += progress(body.size(), body.size(), false, false) + progress(body.size(), body.size(), true, false);
  EXPECT_EQ(events_text(f.h.app), expected);
}

}  // namespace
}  // namespace corvanta::desktop::app
