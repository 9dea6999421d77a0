// Speech through the real daemon: the set-up against a local stand-in of
// the release server, synthesis with espeak-ng (real, or stand-in scripts
// for its failures) and the tiny model on the real ONNX Runtime, and
// scripts through a local stand-in of the gateway.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/speech_files.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace corvanta::daemon::handlers::testing {
namespace {
namespace fs = std::filesystem;
using protocol::ResponseKind;

constexpr const char* kAssets = "/kokoro-onnx/releases/download/model-files-v1.0/";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Stands in for espeak-ng on the daemon's PATH; what it does is the word in
// $HOME/espeak-mode, so one daemon serves every case. "real" hands over to
// the espeak-ng found after it on the PATH.
constexpr const char* kEspeakStandIn = R"SH(#!/bin/bash
mode=$(cat "$HOME/espeak-mode" 2>/dev/null)
case "$mode" in
  fail) echo "espeak: unknown voice" >&2; exit 1 ;;
  silent) exit 0 ;;
  digits) echo "123" ;;
  flood) head -c 1048576 /dev/zero | tr '\0' 'e' >&2; exit 1 ;;
  hang) exec sleep 600 ;;
  turns) echo "start $$" >> "$HOME/turns"; until [ -e "$HOME/release-$$" ] || [ -e "$HOME/release-all" ]; do sleep 0.02; done
         echo "end $$" >> "$HOME/turns"; echo "helo" ;;
  *) PATH="${PATH#*:}" exec espeak-ng "$@" ;;
esac
)SH";

class TtsDaemon : public DaemonTest {
 protected:
  // The release served here is the tiny model and voice file: their sizes
  // are the ones the download checks.
  void tiny_release_sizes(std::map<std::string, std::string>& env) const {
    env["CORVANTA_TTS_MODEL_BYTES"] = std::to_string(fs::file_size(files_.path() / "model.onnx"));
    env["CORVANTA_TTS_VOICES_BYTES"] = std::to_string(fs::file_size(files_.path() / "voices.bin"));
  }

  // A daemon whose set-up fetches the tiny model and voices from `release_`.
  void start_with_speech(std::map<std::string, std::string> env = {}) {
    testkit::make_tiny_speech_model(files_.path() / "model.onnx");
    testkit::make_voice_file(files_.path() / "voices.bin");
    release_.route("GET", std::string(kAssets) + "kokoro-v1.0.int8.onnx",
                   testkit::HttpResponse::text(200, read_file(files_.path() / "model.onnx")));
    release_.route("GET", std::string(kAssets) + "voices-v1.0.bin",
                   testkit::HttpResponse::text(200, read_file(files_.path() / "voices.bin")));
    env["CORVANTA_TTS_RELEASE_URL"] = release_.url();
    tiny_release_sizes(env);
    use(std::make_unique<testkit::Daemon>(testkit::Daemon::Options{{}, std::move(env)}));
    wait_for_setup();
  }

  // A daemon whose espeak-ng is the stand-in above.
  void start_with_stand_in(std::map<std::string, std::string> env = {}) {
    fs::create_directories(files_.path() / "bin");
    const fs::path script = files_.path() / "bin" / "espeak-ng";
    std::ofstream(script) << kEspeakStandIn;
    fs::permissions(script, fs::perms::owner_all);
    env["PATH"] = (files_.path() / "bin").string() + ":" + std::getenv("PATH");
    start_with_speech(std::move(env));
  }

  void mode(const std::string& m) { std::ofstream(d_->home().path() / "espeak-mode") << m; }

  // The status once the set-up has ended (it reports "loading" until then).
  protocol::TtsStatusData wait_for_setup() {
    const auto deadline = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = call("GetTtsStatus");
      const auto* s = r.get_if<protocol::TtsStatusData>();
      if (s == nullptr) throw std::runtime_error("no TtsStatus");
      if (s->status != "loading") return *s;
      std::this_thread::yield();
    }
    throw std::runtime_error("the speech set-up did not end");
  }

  // The answer of the request `id` sent earlier on `ws`.
  static protocol::WsResponse answer_to(testkit::WsClient& ws, const std::string& id) {
    for (;;) {
      const auto m = testkit::read_ws_frame(ws.receive(testkit::Daemon::kWait));
      if (m.id == id) return response(m);
    }
  }

  std::string synthesis_error(const std::string& data, testkit::WsClient* ws = nullptr) {
    const auto r = call("SynthesizeSpeech", data, ws);
    const auto* f = r.get_if<protocol::SpeechSynthesisFailedData>();
    return f ? f->error : std::string(protocol::response_variant_name(r.kind));
  }

  testkit::TempDir files_{"speech"};
  testkit::HttpServer release_;
};

TEST_F(TtsDaemon, WithoutTheModelSpeechSaysItFailed) {
  use(std::make_unique<testkit::Daemon>());
  const auto status = wait_for_setup();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.status, "failed");
  EXPECT_EQ(status.model, "kokoro-82m");
  EXPECT_EQ(
      status.status_detail.value_or("").rfind(
          "Model download failed: GET http://127.0.0.1:9/kokoro-onnx/releases/download/model-files-v1.0/kokoro-v1.0.int8.onnx: ",
          0),
      0u)
      << status.status_detail.value_or("");
  EXPECT_EQ(synthesis_error(R"({"text":"hello"})"), "TTS engine is still loading or failed to initialize");
  EXPECT_TRUE(d_->program().wait_for_line("[tts] Kokoro TTS engine failed to load: Model download failed: GET ",
                                          testkit::Daemon::kWait));

  // the voice table is there whatever the engine does
  const auto voices = call("ListTtsVoices");
  const auto* list = voices.get_if<protocol::TtsVoiceListData>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->voices.size(), 8u);
  EXPECT_EQ(json::to_string(list->voices.front()),
            R"({"accent":"american","gender":"female","id":"af_bella","name":"Bella"})");
  EXPECT_EQ(json::to_string(list->voices.back()),
            R"({"accent":"british","gender":"male","id":"bm_lewis","name":"Lewis"})");
}

TEST_F(TtsDaemon, SetUpAnnouncesTheEngineOnceAndToEachNewClient) {
  // the model's body waits until the client below listens on System
  auto model = release_.stream("GET", std::string(kAssets) + "kokoro-v1.0.int8.onnx",
                               {{"Content-Type", "application/octet-stream"}});
  testkit::make_tiny_speech_model(files_.path() / "model.onnx");
  testkit::make_voice_file(files_.path() / "voices.bin");
  release_.route("GET", std::string(kAssets) + "voices-v1.0.bin",
                 testkit::HttpResponse::text(200, read_file(files_.path() / "voices.bin")));
  std::map<std::string, std::string> env{{"CORVANTA_TTS_RELEASE_URL", release_.url()}};
  tiny_release_sizes(env);
  use(std::make_unique<testkit::Daemon>(testkit::Daemon::Options{{}, std::move(env)}));
  ASSERT_EQ(answer(call("Subscribe", R"({"channels":[{"channel":"System"}]})")), "Ok Subscribed");
  const auto loading = call("GetTtsStatus");
  EXPECT_EQ(loading.get_if<protocol::TtsStatusData>()->status, "loading");
  ASSERT_TRUE(model->wait_open());
  ASSERT_TRUE(model->send(read_file(files_.path() / "model.onnx")));
  model->close();

  auto event = d_->next_event(*ws_);
  ASSERT_TRUE(event.has_value());
  const auto& ev = std::get<protocol::WsEvent>(event->payload);
  ASSERT_EQ(ev.kind, protocol::EventKind::KokoroStatusChanged);
  const auto* changed = ev.get_if<protocol::KokoroStatusChangedData>();
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(changed->available);
  EXPECT_FALSE(d_->next_event(*ws_, std::chrono::milliseconds(300)).has_value()) << "one broadcast only";

  const auto ready = call("GetTtsStatus");
  const auto* status = ready.get_if<protocol::TtsStatusData>();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->status, "ready");
  EXPECT_EQ(status->status_detail, "In-process Kokoro TTS engine loaded");

  // a client that signs in later is told at once
  testkit::WsClient late(d_->port());
  late.send_text(testkit::ws_request("a", "Authenticate", fmt::format(R"({{"token":"{}"}})", d_->token())));
  std::string frames;
  for (int i = 0; i < 2; ++i) frames += late.receive(testkit::Daemon::kWait).value_or("");
  EXPECT_NE(frames.find(R"("kind":"KokoroStatusChanged","data":{"available":true,"port":null})"), std::string::npos)
      << frames;

  const std::string out = d_->program().output();
  std::size_t at = 0;
  for (const char* step :
       {"[tts] Downloading ONNX model...", "[tts] Downloading voices file...", "[tts] Loading ONNX model from ",
        "[tts] Loading voice embeddings from ", "[tts] Loaded 2 voice embeddings from ",
        "[tts] Engine ready \u2014 114 vocab tokens, 2 voices", "[tts] Kokoro TTS engine loaded successfully"}) {
    const auto found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << out;
    at = found;
  }
}

TEST_F(TtsDaemon, SynthesizesWithEspeakAndTheModel) {
  start_with_speech();
  const auto r = call("SynthesizeSpeech", R"({"text":"  Hello there, world.  ","speed":3})");
  const auto* s = r.get_if<protocol::SpeechSynthesizedData>();
  ASSERT_NE(s, nullptr) << synthesis_error(R"({"text":"Hello there, world."})");
  EXPECT_EQ(s->voice, "af_bella");
  EXPECT_EQ(s->text, "  Hello there, world.  ");
  const auto wav = crypto::base64_decode(s->audio_base64);
  ASSERT_TRUE(wav.has_value());
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(*wav, 24), 24000u);
  const std::uint32_t samples = u32_at(*wav, 40) / 2;
  EXPECT_EQ(wav->size(), 44u + 2 * samples);
  EXPECT_EQ(s->duration_ms, static_cast<std::uint32_t>(samples * 1000.0 / 24000));
  EXPECT_TRUE(d_->program().wait_for_line("[tts] Synthesized 23 chars with voice=af_bella speed=2.0 -> ",
                                          testkit::Daemon::kWait));
}

TEST_F(TtsDaemon, SynthesisFailuresSayWhy) {
  start_with_stand_in({{"CORVANTA_ESPEAK_TIMEOUT_SECS", "1"}});
  const std::string failed = "TTS synthesis failed: ";
  const std::string flood_quote(4096, 'e');
  const struct {
    const char* mode;
    std::string data;
    std::string error;
  } cases[] = {
      {"real", R"({"text":" \n\t "})", failed + "Text is empty"},
      {"real", fmt::format(R"({{"text":" {} "}})", std::string(4097, 'a')),
       failed + "Text too long (max 4096 chars): 4097 chars"},
      {"real", R"({"text":"hi","voice":" "})", failed + "Voice not found:  "},
      {"fail", R"({"text":"hi"})", failed + "Phonemization failed: espeak-ng failed: espeak: unknown voice\n"},
      {"silent", R"({"text":"hi"})", failed + "Phonemization failed: espeak-ng returned empty output"},
      {"digits", R"({"text":"hi"})", failed + "Phonemization failed: No valid tokens after phonemization"},
      {"flood", R"({"text":"hi"})",
       failed + "Phonemization failed: espeak-ng failed: " + flood_quote + "\u2026 (cut, 1048576 bytes)"},
      {"hang", R"({"text":"hi"})", failed + "Phonemization failed: espeak-ng timed out after 1 s"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(synthesis_error(c.data), c.error) << c.mode;
  }
}

// One synthesis at a time, and the status never waits behind one.
TEST_F(TtsDaemon, SynthesesTakeTurnsAndStatusDoesNotWait) {
  start_with_stand_in();
  mode("turns");
  const fs::path home = d_->home().path();
  auto second = d_->authenticated();
  ws_->send_text(testkit::ws_request("s1", "SynthesizeSpeech", R"({"text":"one"})"));
  second->send_text(testkit::ws_request("s2", "SynthesizeSpeech", R"({"text":"two"})"));
  // the first phonemizer runs; the status is answered meanwhile
  auto third = d_->authenticated();
  const auto deadline = std::chrono::steady_clock::now() + testkit::Daemon::kWait;
  while (read_file(home / "turns").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const auto status = response(d_->request(*third, "st", "GetTtsStatus"));
  ASSERT_NE(status.get_if<protocol::TtsStatusData>(), nullptr);
  EXPECT_EQ(status.get_if<protocol::TtsStatusData>()->status, "ready");
  std::ofstream(home / "release-all").close();
  EXPECT_EQ(answer_to(*ws_, "s1").kind, ResponseKind::SpeechSynthesized);
  EXPECT_EQ(answer_to(*second, "s2").kind, ResponseKind::SpeechSynthesized);
  const std::string turns = read_file(home / "turns");
  // start a, end a, start b, end b: the second began after the first ended
  std::istringstream lines(turns);
  std::string w1, p1, w2, p2, w3, p3, w4, p4;
  lines >> w1 >> p1 >> w2 >> p2 >> w3 >> p3 >> w4 >> p4;
  EXPECT_EQ(w1 + w2 + w3 + w4, "startendstartend") << turns;
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p3, p4);
}

TEST_F(TtsDaemon, ScriptsComeFromTheGateway) {
  testkit::HttpServer gateway;
  std::vector<std::string> bodies;
  std::vector<std::string> contexts;
  std::string answer_body = R"({"script":"  Done!  ","model_used":"m1","tokens_used":12})";
  gateway.route("POST", "/v1/tts/script", [&](const testkit::HttpRequest& r) {
    bodies.push_back(r.body);
    contexts.push_back(r.header("X-Corvanta-Context").value_or("-"));
    return testkit::HttpResponse::json(200, answer_body);
  });
  use(std::make_unique<testkit::Daemon>(testkit::Daemon::Options{
      {}, {{"CORVANTA_GATEWAY_URL", gateway.url()}, {"CORVANTA_GATEWAY_TOKEN", "tok-" + std::string(40, 'k')}}}));
  const auto r = call("GenerateTtsScript",
                      R"({"event_type":"build_done","context":"  all green\n ","previous_scripts":["a","b"]})");
  const auto* s = r.get_if<protocol::TtsScriptGeneratedData>();
  ASSERT_NE(s, nullptr) << answer(r);
  EXPECT_EQ(s->script, "Done!");
  EXPECT_EQ(s->personality, "assistant");
  EXPECT_EQ(s->model_used, "m1");
  EXPECT_EQ(s->tokens_used, 12u);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(
      bodies[0],
      R"({"context":"all green","event_type":"build_done","personality":"assistant","previous_scripts":["a","b"]})");
  EXPECT_EQ(contexts[0], "-");

  const struct {
    std::string answer;
    std::string result;
  } cases[] = {
      {R"({"script":"Hi"})", "Hi unknown 0"},
      {R"({"script":"Hi","tokens_used":-5,"model_used":7})", "Hi unknown 0"},
      {R"({"script":"Hi","tokens_used":2.5})", "Hi unknown 0"},
      {R"({"script":"   "})", "502 TTS script generation returned empty result"},
      {R"({})", "502 TTS script generation returned empty result"},
      {R"({"script":5})", "502 TTS script generation returned empty result"},
      {R"(["Hi"])", "502 TTS script generation returned empty result"},
  };
  for (const auto& c : cases) {
    answer_body = c.answer;
    const auto got = call("GenerateTtsScript", R"({"event_type":"e","context":"c","personality":"pirate"})");
    if (const auto* ok = got.get_if<protocol::TtsScriptGeneratedData>()) {
      EXPECT_EQ(ok->personality, "pirate");
      EXPECT_EQ(fmt::format("{} {} {}", ok->script, ok->model_used, ok->tokens_used), c.result) << c.answer;
    } else {
      EXPECT_EQ(answer(got), c.result) << c.answer;
    }
  }

  // a kids account sends the age context
  ASSERT_EQ(call("SetEduMode", R"({"session_id":"s","enabled":true,"frequency":"often"})").kind,
            ResponseKind::EduModeSet);
  answer_body = R"({"script":"Hi"})";
  call("GenerateTtsScript", R"({"event_type":"e","context":"c"})");
  EXPECT_EQ(contexts.back(), "kids");
}

TEST_F(TtsDaemon, AFailedGatewayCallIsA502) {
  use(std::make_unique<testkit::Daemon>(
      testkit::Daemon::Options{{}, {{"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"}, {"CORVANTA_GATEWAY_TOKEN", ""}}}));
  const std::string got = answer(call("GenerateTtsScript", R"({"event_type":"e","context":"c"})"));
  EXPECT_EQ(got.rfind("502 TTS script generation failed: ", 0), 0u) << got;
}

}  // namespace
}  // namespace corvanta::daemon::handlers::testing
