// The text-to-speech family's typed messages: what reads, what fails with
// which text, and what the writers produce.
#include <gtest/gtest.h>

#include <limits>

#include "corvanta/protocol/tts.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

TEST(TtsMessages, Reading) {
  const test::ReadingCase cases[] = {
      {"Request", "SynthesizeSpeech", R"({"text":"hi"})", "read"},
      {"Request", "SynthesizeSpeech", R"({"text":"hi","voice":null})", "invalid type: unit value, expected a string"},
      {"Request", "SynthesizeSpeech", R"({"voice":"af_bella"})", "missing field `text`"},
      {"Request", "SynthesizeSpeech", R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {"Request", "GenerateTtsScript", R"({"event_type":"e"})", "missing field `context`"},
      {"Request", "GenerateTtsScript", R"({"event_type":"e","context":"c","previous_scripts":null})",
       "invalid type: null, expected a sequence"},
      {"Request", "GenerateTtsScript", R"({"event_type":"e","context":"c","personality":null})",
       "invalid type: unit value, expected a string"},
      {"Response", "TtsStatus", R"({"available":true,"model":"m"})", "read"},
      {"Response", "TtsStatus", R"({"model":"m"})", "missing field `available`"},
      {"Event", "TtsNotify", R"({"event_type":"e","context":"c"})", "missing field `severity`"},
      {"Event", "KokoroStatusChanged", R"({"port":null})", "missing field `available`"},
      {"Event", "KokoroStatusChanged", R"({"available":true,"available":false})", "duplicate field `available`"},
  };
  test::expect_reading(cases);
}

TEST(TtsMessages, Writing) {
  const test::WritingCase cases[] = {
      {"Request", "SynthesizeSpeech", R"({"text":"hi"})", R"({"text":"hi","voice":"","speed":null})"},
      {"Request", "SynthesizeSpeech", R"({"speed":1.5,"text":"hi","voice":"bm_lewis","x":1})",
       R"({"text":"hi","voice":"bm_lewis","speed":1.5})"},
      {"Request", "GenerateTtsScript", R"({"context":"c","event_type":"e"})",
       R"({"event_type":"e","context":"c","previous_scripts":[],"personality":"","project_id":null})"},
      {"Response", "TtsStatus", R"({"available":false,"model":"kokoro-82m"})",
       R"({"available":false,"port":null,"model":"kokoro-82m","status":"","status_detail":null})"},
      {"Response", "SpeechSynthesized", R"({"text":"t","voice":"v","duration_ms":4,"audio_base64":"UklG"})",
       R"({"audio_base64":"UklG","duration_ms":4,"voice":"v","text":"t"})"},
      {"Event", "KokoroStatusChanged", R"({"available":true})", R"({"available":true,"port":null})"},
  };
  test::expect_writing(cases);
  SynthesizeSpeechData nan{"hi", "", std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(test::written(WsRequest{{RequestKind::SynthesizeSpeech, nan}}), R"({"text":"hi","voice":"","speed":null})");
}

}  // namespace
}  // namespace corvanta::protocol
