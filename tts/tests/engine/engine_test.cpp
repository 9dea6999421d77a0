/*
 * Runs the speech engine end to end on tiny generated models and voices, from loading the files
 * through speaking to the error texts. The fixture writes the files once for the whole suite, and
 * the tests only read them. The expected sample counts follow from the token count, the two
 * padding ids, 256 samples per id and the silence trimming. The load tests also pin the order of
 * the steps through the log lines they leave.
 */
#include "corvanta/tts/engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/log/log.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/speech_files.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::tts {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared through a static pointer, because the suite's set-up runs before any test object exists.
// A test that changed one of these files would disturb the others.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("engine");
    testkit::make_tiny_speech_model(dir_->path() / "ids.onnx");
    testkit::make_tiny_speech_model(dir_->path() / "tokens.onnx", {.ids_input = "tokens"});
    // Loads like the others but gives integers as output, so its failure shows only when the audio
    // is taken out.
    testkit::make_tiny_speech_model(dir_->path() / "int64.onnx", {.output_type = "int64"});
    testkit::make_voice_file(dir_->path() / "voices.bin");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test opens it. The same file also serves as a broken voice archive.
    std::ofstream(dir_->path() / "corrupt.onnx") << "this is not a model";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const char* name) { return dir_->path() / name; }
  static testkit::TempDir* dir_;
};
testkit::TempDir* Engine::dir_ = nullptr;

TEST_F(Engine, SpeaksThroughTheRealRuntime) {
  // The two models differ in the name of their ids input, and the engine has to cope with either.
  for (const char* model : {"ids.onnx", "tokens.onnx"}) {
    auto engine = TtsEngine::load_files(file(model), file("voices.bin"));
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    // six ids and the two padding ids: row 8 of the voice, 8 * 256 samples
    auto audio = engine->speak("h\u02c8\u025blo\u028a", "af_bella", 2.0f);
    ASSERT_TRUE(audio.ok()) << audio.error().to_string();
    // 2048 samples are exactly one trimming window, so nothing is cut off.
    ASSERT_EQ(audio->size(), 8u * 256) << model;
    EXPECT_FLOAT_EQ(audio->front(), 2.0f * 9 / 1000) << model;
    // 15 ids make 17 with padding: 4,352 samples, of which the windows
    // every 512 samples cover the first 4,096
    auto fifteen = engine->speak(std::string(15, 'a'), "am_adam", 1.0f);
    ASSERT_TRUE(fifteen.ok());
    EXPECT_EQ(fifteen->size(), 4096u);
  }
}

TEST_F(Engine, LongTextRunsOncePerChunk) {
  auto engine = TtsEngine::load_files(file("ids.onnx"), file("voices.bin"));
  ASSERT_TRUE(engine.ok());
  // 600 ids with a comma at 299: chunks of 300 and 300, each padded to 302
  std::string text(600, 'a');
  // Index 299 is the last mark the search can find, and the cut falls after it; the 300 ids left
  // over form the second chunk unsplit.
  text[299] = ',';
  auto audio = engine->speak(text, "af_bella", 1.0f);
  ASSERT_TRUE(audio.ok());
  // constant chunks lose the tail after their last 2048-sample window
  const std::size_t samples = 302 * 256;
  const std::size_t kept = 512 * ((samples - 2048) / 512) + 2048;
  // Here 302 * 256 = 77,312 and (77,312 - 2048) / 512 = 147 without remainder, so each chunk is
  // kept whole and the sum is 154,624. The formula still holds if the sizes above change.
  EXPECT_EQ(audio->size(), 2 * kept);
}

// These files load without complaint; the failure has to come from speak. Each row breaks a
// different step: reading the model's output, finding the voice, and turning the text into ids.
TEST_F(Engine, FailuresSayWhere) {
  const struct {
    const char* model;
    const char* voice;
    const char* phonemes;
    std::string error;  // its beginning
  } cases[] = {
      {"int64.onnx", "af_bella", "a", "ONNX inference failed: Extract output: "},
      {"ids.onnx", "xx", "a", "Voice not found: xx"},
      {"ids.onnx", "af_bella", "123g", "Phonemization failed: No valid tokens after phonemization"},
  };
  for (const auto& c : cases) {
    auto engine = TtsEngine::load_files(file(c.model), file("voices.bin"));
    ASSERT_TRUE(engine.ok()) << c.model;
    auto audio = engine->speak(c.phonemes, c.voice, 1.0f);
    ASSERT_FALSE(audio.ok());
    // rfind with position 0 matches only at the start, so the runtime's own wording after the
    // prefix may vary.
    EXPECT_EQ(audio.error().to_string().rfind(c.error, 0), 0u) << audio.error().to_string();
  }
}

TEST_F(Engine, BrokenFilesFailTheLoad) {
  // The rows below are told apart by an info line, which has to be let through.
  log::init("corvanta_tts=info");
  const struct {
    const char* model;
    const char* voices;
    std::string error;  // its beginning
    // The model is loaded before the voices. A broken model must therefore stop the load before
    // the voices line is logged, and only the last row gets that far.
    bool voices_read;
  } cases[] = {
      {"corrupt.onnx", "voices.bin", "ONNX inference failed: Load model: ", false},
      {"absent.onnx", "voices.bin",
       "ONNX inference failed: Load model: File at `" + file("absent.onnx").string() + "` does not exist", false},
      {"ids.onnx", "corrupt.onnx", "Voice file loading failed: Invalid npz archive: ", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that a line logged by an earlier one cannot count.
    testkit::LogCapture logs;
    auto engine = TtsEngine::load_files(file(c.model), file(c.voices));
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().to_string().rfind(c.error, 0), 0u) << engine.error().to_string();
    EXPECT_EQ(logs.contains("[tts] Loading voice embeddings from"), c.voices_read) << c.model;
  }
}

// Starts from an empty folder, so both files have to be downloaded before they are loaded. The
// served bodies are the suite's small files.
TEST_F(Engine, LoadFetchesTheFilesThenLogsInOrder) {
  log::init("corvanta_tts=info");
  testkit::HttpServer server;
  const std::string assets = "/kokoro-onnx/releases/download/model-files-v1.0/";
  server.route("GET", assets + "kokoro-v1.0.int8.onnx", testkit::HttpResponse::text(200, read_file(file("ids.onnx"))));
  server.route("GET", assets + "voices-v1.0.bin", testkit::HttpResponse::text(200, read_file(file("voices.bin"))));
  // Points the download at the test server; the variable has to be set before load runs.
  testkit::ScopedEnv release("CORVANTA_TTS_RELEASE_URL", server.url());
  // the served files are the tests' small ones: their sizes are the expected ones
  testkit::ScopedEnv model_bytes("CORVANTA_TTS_MODEL_BYTES", std::to_string(fs::file_size(file("ids.onnx"))));
  testkit::ScopedEnv voices_bytes("CORVANTA_TTS_VOICES_BYTES", std::to_string(fs::file_size(file("voices.bin"))));
  testkit::TempDir models("models");
  testkit::LogCapture logs;
  auto engine = TtsEngine::load(models.path());
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  std::vector<std::string> order;
  // Walks the log in order and notes which known step each line contains. The comparison below
  // thus catches a step that is missing, repeated or out of place, while other lines do not
  // matter.
  for (const std::string& line : logs.lines()) {
    for (const char* step :
         {"[tts] Downloading ONNX model...", "[tts] Downloading voices file...", "[tts] Loading ONNX model from ",
          "[tts] Loading voice embeddings from ", "[tts] Loaded 2 voice embeddings from ",
          "[tts] Engine ready \u2014 114 vocab tokens, 2 voices"}) {
      if (line.find(step) != std::string::npos) order.emplace_back(step);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"[tts] Downloading ONNX model...", "[tts] Downloading voices file...",
                                             "[tts] Loading ONNX model from ", "[tts] Loading voice embeddings from ",
                                             "[tts] Loaded 2 voice embeddings from ",
                                             "[tts] Engine ready \u2014 114 vocab tokens, 2 voices"}));
  // One request for each file; a retry would show up here.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(TtsEngineSlot, LoadedOnceAndFailureKept) {
  TtsEngineSlot slot;
  EXPECT_FALSE(slot.is_loaded());
  // An empty slot still calls the function and passes it a null engine, so callers have to test
  // the pointer.
  EXPECT_EQ(slot.with_engine([](TtsEngine* e) { return e; }), nullptr);
  // A failure is remembered as text and does not make the slot count as loaded.
  slot.mark_failed("Model download failed: x");
  EXPECT_EQ(slot.failure(), "Model download failed: x");
  EXPECT_FALSE(slot.is_loaded());
}

}  // namespace
}  // namespace corvanta::tts
