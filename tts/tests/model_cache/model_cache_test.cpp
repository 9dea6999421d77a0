/*
 * Tests how the model files get into their folder: single downloads through download_file, the
 * size check in needs_download, and ensure_models, which combines them under a lock file. A local
 * HTTP server plays the release host, and its request count shows whether anything was fetched.
 * The tests hold to two rules in particular: a failed download does not touch the file already at
 * the destination, and what is kept must have a plausible size.
 */
#include "corvanta/tts/model_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "corvanta/log/log.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::tts::model_cache {
namespace {
namespace fs = std::filesystem;

// Path below the release address. The routes and url() share it, so it must match what
// ensure_models asks for.
constexpr const char* kAssets = "/kokoro-onnx/releases/download/model-files-v1.0/";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Each test gets a new folder and a new server, so files and request counts do not carry over.
class ModelCache : public ::testing::Test {
 protected:
  ModelCache() { log::init("corvanta_tts=info"); }
  std::string url(const std::string& file) const { return server_.url() + kAssets + file; }
  fs::path model() const { return dir_.path() / kModelFile; }

  testkit::TempDir dir_{"models"};
  testkit::HttpServer server_;
};

TEST_F(ModelCache, DownloadsTheBody) {
  // 26,214,400 bytes, which the log shows as 25.0 MB, so a MB there is 1 << 20 bytes. The size
  // lies within the bounds derived from kModelBytes.
  const std::string body(25 << 20, 'x');
  server_.route("GET", std::string(kAssets) + kModelFile, testkit::HttpResponse::text(200, body));
  testkit::LogCapture logs;
  // An empty result means success; a value is the error.
  ASSERT_FALSE(download_file(url(kModelFile), model(), size_bound(kModelBytes)).has_value());
  EXPECT_EQ(fs::file_size(model()), body.size());
  // The body is first written to a .tmp file beside the destination, which must be gone after a
  // successful download.
  EXPECT_FALSE(fs::exists(dir_.path() / "kokoro-v1.0.int8.tmp"));
  // one progress line at each 10 MiB reached, of a known length
  EXPECT_EQ(lines_with(logs.lines(), "[tts] Downloading kokoro-v1.0.int8.onnx: 1"), 1u);
  // The digit after the colon begins the amount received, so "1" finds the line from 10 MB on and
  // "2" the one from 20 MB on.
  EXPECT_EQ(lines_with(logs.lines(), "[tts] Downloading kokoro-v1.0.int8.onnx: 2"), 1u);
  EXPECT_EQ(lines_with(logs.lines(), "/25.0 MB ("), 2u);
  EXPECT_TRUE(logs.contains("[tts] Downloaded 25.0 MB"));
}

// A streamed answer announces no length, so there is no total to measure progress against. The
// body passes the 10 MiB mark to show that even then no progress line appears.
TEST_F(ModelCache, ChunkedBodyWritesNoProgress) {
  server_.route_stream("GET", std::string(kAssets) + kModelFile, {{"Content-Type", "application/octet-stream"}},
                       [](const testkit::HttpRequest&, testkit::HttpStream& s) {
                         const std::string mib(1 << 20, 'y');
                         // send returns false once the client is gone, which ends the loop early.
                         for (int i = 0; i < 12 && s.send(mib); ++i) {
                         }
                       });
  testkit::LogCapture logs;
  ASSERT_FALSE(download_file(url(kModelFile), model(), size_bound(kModelBytes)).has_value());
  EXPECT_EQ(fs::file_size(model()), 12u << 20);
  EXPECT_EQ(lines_with(logs.lines(), "[tts] Downloading "), 0u);
  EXPECT_TRUE(logs.contains("[tts] Downloaded 12.0 MB"));
}

TEST_F(ModelCache, FailedDownloadsLeaveTheDestination) {
  server_.route("GET", "/empty", testkit::HttpResponse::text(200, ""));
  // Stands for an earlier download; it must survive each failure below unchanged.
  std::ofstream(model()) << "old";
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {url("missing"), "Model download failed: HTTP 404 Not Found for " + url("missing")},
      {server_.url() + "/empty", "Model download failed: Downloaded 0 bytes from " + server_.url() + "/empty"},
  };
  for (const auto& c : cases) {
    testkit::LogCapture logs;
    auto failure = download_file(c.url, model(), size_bound(kModelBytes));
    ASSERT_TRUE(failure.has_value()) << c.url;
    EXPECT_EQ(failure->to_string(), c.error);
    EXPECT_FALSE(fs::exists(dir_.path() / "kokoro-v1.0.int8.tmp")) << c.url;
    EXPECT_EQ(read_file(model()), "old");
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is compared, as the reason after it comes from the system or the HTTP library.
  auto refused = download_file("http://127.0.0.1:1/x", model(), size_bound(kModelBytes));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->to_string().rfind("Model download failed: GET http://127.0.0.1:1/x: ", 0), 0u)
      << refused->to_string();
}

// Unlike a refused answer, a connection lost mid-body leaves the .tmp file with what arrived, here
// 1000 bytes, while the destination is never created.
TEST_F(ModelCache, BrokenStreamKeepsTheBytesSoFar) {
  auto server = std::make_unique<testkit::HttpServer>();
  auto stream = server->stream("GET", "/model", {{"Content-Type", "application/octet-stream"}});
  // Copied out while the server exists, since the downloader uses the address up to and beyond the
  // server's end.
  const std::string address = server->url() + "/model";
  std::optional<TtsError> failure;
  // download_file blocks until the body ends, so it needs a thread of its own while the test plays
  // the server.
  std::thread downloader([&] { failure = download_file(address, model(), size_bound(kModelBytes)); });
  ASSERT_TRUE(stream->wait_open());
  ASSERT_TRUE(stream->send(std::string(1000, 'z')));
  server.reset();  // the connection goes away mid-body
  // failure is written by the other thread and may be read only after the join.
  downloader.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->to_string().rfind("Model download failed: Stream error: ", 0), 0u) << failure->to_string();
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_EQ(fs::file_size(dir_.path() / "kokoro-v1.0.int8.tmp"), 1000u);
}

// The lower limit is a twentieth of the expected size: 88,000,000 / 20 = 4,400,000 passes and one
// byte less does not. An absent or empty file needs a download but gives no warning.
TEST_F(ModelCache, PlausibleSizes) {
  const std::string small = "is suspiciously small (4399999 bytes, expected ~88000000 bytes) \u2014 re-downloading";
  const std::string large =
      "is larger than any release file (629145600 bytes, expected ~88000000 bytes) \u2014 re-downloading";
  const struct {
    std::uintmax_t size;  // of a sparse file; none when 0 and `create` is false
    bool create;
    bool needed;
    std::string warning;  // empty: none
  } cases[] = {
      {0, false, true, ""},
      {0, true, true, ""},
      {4'399'999, true, true, small},
      {4'400'000, true, false, ""},
      {176'000'000, true, false, ""},
      // what a server sending 600 MiB left before downloads were bounded
      {629'145'600, true, true, large},
  };
  log::init("corvanta_tts=info");
  for (const auto& c : cases) {
    fs::remove(model());
    if (c.create) {
      std::ofstream(model()).close();
      // Sets the length without writing the content, so even the 600 MiB row costs next to no disk
      // space or time.
      fs::resize_file(model(), c.size);
    }
    testkit::LogCapture logs;
    EXPECT_EQ(needs_download(model(), kModelBytes), c.needed) << c.size;
    // Comparing with the expected warning checks both ways: the text must appear in its own row
    // and be absent from the others.
    EXPECT_EQ(logs.contains(small), c.warning == small) << c.size;
    EXPECT_EQ(logs.contains(large), c.warning == large) << c.size;
  }
}

// A server that sends more than a release file can hold (600 MiB for each
// file) is cut off at the bound, and nothing of its answer is kept.
TEST_F(ModelCache, AnAnswerPastTheBoundIsCutOffAndNotKept) {
  // Atomic because the handler adds to it on the server's side while the test reads it.
  std::atomic<std::uint64_t> sent{0};
  server_.route_stream("GET", "/endless", {{"Content-Type", "application/octet-stream"}},
                       [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
                         const std::string mib(1 << 20, 'p');
                         for (int i = 0; i < 600 && s.send(mib); ++i) sent += mib.size();
                       });
  server_.route("GET", "/short", testkit::HttpResponse::text(200, std::string(999, 's')));
  server_.route("GET", "/announced", testkit::HttpResponse::text(200, std::string((3 << 20) + 1, 'a')));
  // Far smaller than a release file's limits, so the test stays quick: at least 1000 and at most 3
  // << 20 = 3,145,728 bytes.
  const SizeBound bound{1000, 3 << 20};
  const struct {
    std::string path, error;
  } cases[] = {
      {"/endless", ": more than the 3145728 bytes a release file may have"},
      {"/announced", ": 3145729 bytes announced, more than the 3145728 bytes a release file may have"},
      {"/short", ": 999 bytes, fewer than the 1000 bytes a release file has"},
  };
  std::ofstream(model()) << "old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto failure = download_file(server_.url() + c.path, model(), bound);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->to_string(), "Model download failed: " + server_.url() + c.path + c.error);
    EXPECT_FALSE(fs::exists(dir_.path() / "kokoro-v1.0.int8.tmp"));
    EXPECT_EQ(read_file(model()), "old");
  }
  // the transfer ended near the bound, not after the 600 MiB
  EXPECT_LT(sent.load(), 64u << 20);
}

// The target's body has a size that would be accepted, so the refusal can only come from the
// redirect. The count of 0 on the other server shows that the new address was not even asked.
TEST_F(ModelCache, ARedirectToPlainHttpIsRefused) {
  testkit::HttpServer other;
  other.route("GET", "/model", testkit::HttpResponse::text(200, std::string(5'000'000, 'r')));
  server_.route("GET", "/moved", testkit::HttpResponse{302, {{"Location", other.url() + "/model"}}, ""});
  auto failure = download_file(server_.url() + "/moved", model(), size_bound(kModelBytes));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->to_string().rfind("Model download failed: GET " + server_.url() + "/moved: ", 0), 0u)
      << failure->to_string();
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_FALSE(fs::exists(model()));
}

// A file that fails the check is downloaded once more; the second answer
// is the one kept.
TEST_F(ModelCache, AFileThatFailsTheCheckIsDownloadedAgain) {
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server_.url());
  std::atomic<int> model_answers{0};
  // The smallest size that still passes the check, which keeps the body short.
  const std::string model_body(kModelBytes / 20, 'm');
  server_.route("GET", std::string(kAssets) + kModelFile, [&](const testkit::HttpRequest&) {
    // the first answer is cut short by a broken mirror
    return testkit::HttpResponse::text(200, model_answers++ == 0 ? std::string(1000, 'x') : model_body);
  });
  server_.route("GET", std::string(kAssets) + kVoicesFile,
                testkit::HttpResponse::text(200, std::string(kVoicesBytes / 20, 'v')));
  testkit::LogCapture logs;
  auto files = ensure_models(dir_.path());
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  // Two requests: the refused answer and the one repeat.
  EXPECT_EQ(model_answers.load(), 2);
  EXPECT_EQ(read_file(model()), model_body);
  EXPECT_TRUE(logs.contains("[tts] kokoro-v1.0.int8.onnx failed its size check"));

  // one that fails twice is not kept
  fs::remove(model());
  // Replaces the route above, so now the repeat falls short as well. The voices file is still in
  // place from the first call, which leaves the model as the only possible failure.
  server_.route("GET", std::string(kAssets) + kModelFile, testkit::HttpResponse::text(200, std::string(1000, 'x')));
  auto refused = ensure_models(dir_.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Model download failed: " + url(kModelFile) +
                                             ": 1000 bytes, fewer than the 4400000 bytes a release file has");
  EXPECT_FALSE(fs::exists(model()));
}

// Both files are just large enough for the size check, and their content is not looked at: they
// hold nothing but zeros.
TEST_F(ModelCache, PresentFilesAreNotFetched) {
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server_.url());
  std::ofstream(model()).close();
  fs::resize_file(model(), 4'400'000);
  std::ofstream(dir_.path() / kVoicesFile).close();
  fs::resize_file(dir_.path() / kVoicesFile, 4'100'000);
  testkit::LogCapture logs;
  auto files = ensure_models(dir_.path());
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  EXPECT_EQ(files->first, model());
  EXPECT_EQ(server_.request_count(), 0u);
  // 4,400,000 / 1,048,576 is 4.196, shown as 4.2.
  EXPECT_TRUE(logs.contains("[tts] ONNX model cached (4.2 MB)"));
  EXPECT_TRUE(logs.contains("[tts] Voices file cached"));
}

TEST_F(ModelCache, FetchesWhatIsMissingFromTheRelease) {
  // The setting ends in a slash here, yet the address expected in the error below has only one at
  // the join.
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server_.url() + "/");
  const std::string model_body(kModelBytes / 20, 'm');
  const std::string voices_body(kVoicesBytes / 20, 'v');
  server_.route("GET", std::string(kAssets) + kModelFile, testkit::HttpResponse::text(200, model_body));
  // The model is fetched first and kept, although the voices file then fails with 404 and the call
  // returns an error.
  auto first = ensure_models(dir_.path());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "Model download failed: HTTP 404 Not Found for " + url(kVoicesFile));
  EXPECT_EQ(read_file(model()), model_body);
  server_.route("GET", std::string(kAssets) + kVoicesFile, testkit::HttpResponse::text(200, voices_body));
  // Only the voices file is missing now, so this call completes the pair.
  auto second = ensure_models(dir_.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_file(second->second), voices_body);
}

// A second daemon sharing the folder waits for the first one's downloads
// and then finds the files instead of fetching them again.
TEST_F(ModelCache, SecondDownloaderWaitsForTheFirst) {
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server_.url());
  // flock belongs to the open file description, so this lock also holds back ensure_models in the
  // same process, which opens the file for itself.
  const int lock = ::open((dir_.path() / ".download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::optional<bool> ok;
  std::thread second([&] { ok = ensure_models(dir_.path()).ok(); });
  // Written while the lock is held, the way another downloader would leave them. The waiting
  // thread has to look at the files once it has the lock; going by what it saw before the wait, it
  // could fetch them again.
  for (const auto& [file, size] : {std::pair{kModelFile, 5'000'000}, {kVoicesFile, 5'000'000}}) {
    std::ofstream(dir_.path() / file).close();
    fs::resize_file(dir_.path() / file, size);
  }
  ::close(lock);
  // Closing the descriptor released the lock, which lets the thread go on.
  second.join();
  EXPECT_EQ(ok, true);
  EXPECT_EQ(server_.request_count(), 0u);
}

// A stop once waited for the other downloader's whole download (and then
// began its own): the wait for the lock ends at the stop, and a stop that
// came first fetches nothing.
TEST_F(ModelCache, AStopEndsTheWaitForTheOtherDownloaderAndFetchesNothing) {
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server_.url());
  const int lock = ::open((dir_.path() / ".download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::stop_source stop;
  // Run as a future so that the test can wait for it with a time limit, which joining a thread
  // does not offer.
  auto waiting = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    auto got = ensure_models(dir_.path(), stop.get_token());
    if (got) return std::nullopt;
    return got.error().to_string();
  });
  // May come before the other thread reaches the lock or while it is waiting there; the result
  // must be the same.
  stop.request_stop();
  // a bound only as the last guard: the test holds the lock until then
  const bool ended_at_the_stop = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(lock);
  // The lock is free by now, so this returns even if the stop was ignored, and the test reports a
  // failure instead of hanging.
  const std::optional<std::string> error = waiting.get();
  EXPECT_TRUE(ended_at_the_stop) << "the stop waited for the other downloader";
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("stopped"), std::string::npos) << *error;
  EXPECT_EQ(server_.request_count(), 0u);

  // no other downloader: a stop that came first still fetches nothing
  auto stopped = ensure_models(dir_.path(), stop.get_token());
  // The token is still stopped and the lock is free, so it is the stop itself that prevents the
  // download.
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(server_.request_count(), 0u);
}

// An unset, blank or invalid UTF-8 setting falls back to the folder below HOME. A usable one is
// taken as it stands, including the spaces around " /m ".
TEST(ModelsDir, FollowsTheSetting) {
  testkit::ScopedEnv home("HOME", "/h");
  const struct {
    std::optional<std::string> setting;
    fs::path dir;
  } cases[] = {
      {std::nullopt, "/h/.corvanta/models/kokoro"},
      {"   ", "/h/.corvanta/models/kokoro"},
      {"\xff\xfe", "/h/.corvanta/models/kokoro"},
      {" /m ", " /m "},
  };
  for (const auto& c : cases) {
    // Passing nullopt stands for a variable that is not set at all.
    testkit::ScopedEnv setting("KOKORO_MODELS_DIR", c.setting);
    EXPECT_EQ(models_dir(std::nullopt), c.dir);
  }
  // A path given by the caller is returned unchanged.
  EXPECT_EQ(models_dir(fs::path("/given")), "/given");
}

}  // namespace
}  // namespace corvanta::tts::model_cache
