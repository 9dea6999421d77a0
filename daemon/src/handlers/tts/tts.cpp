/*
 * Answers the four speech requests, and turns expected failures into replies rather than letting
 * them escape as exceptions. Synthesis is the long path: the text is cleaned and measured, the
 * phonemizer child turns it into phonemes, the engine turns those into samples, and the samples
 * become a base64 WAV with a duration. Steps on that path hand back a Result, so the first error
 * stops the chain and is logged and worded in one place. The engine slot is the only state shared
 * between requests; status reads it, synthesis works inside it, and the voice list and script
 * requests do not touch it.
 */
#include "handlers/tts/tts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/text/utf8.h"
#include "corvanta/tts/engine.h"
#include "corvanta/tts/wav.h"

namespace corvanta::daemon::handlers::tts {
namespace speech = ::corvanta::tts;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::tts"); }

constexpr const char* kModel = "kokoro-82m";
constexpr const char* kDefaultVoice = "af_bella";
constexpr std::size_t kMaxTextChars = 4096;
// What is kept of its standard output: far above the phonemes of 4,096 characters.
constexpr std::size_t kMaxPhonemeBytes = 1 << 20;

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 counts, A9 masks to 0x80 and does not, so the result is 1. It counts code
// points, so a letter followed by a combining accent counts as 2.
std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

WsResponse failed(const speech::TtsError& error) {
  const std::string text = error.to_string();
  lg().error("[tts] Synthesis failed: {}", text);
  return WsResponse{{ResponseKind::SpeechSynthesisFailed,
                     protocol::SpeechSynthesisFailedData{fmt::format("TTS synthesis failed: {}", text)}}};
}

// The IPA phonemes of the text, or the Phonemization error.
speech::Result<std::string> phonemize(const Phonemizer& phonemizer, const std::string& text) {
  // the voice's text follows "--": it is never read as an option
  process::Command command{phonemizer.program, {"--ipa", "-q", "-v", "en-us", "--", text}};
  // The child starts from a clean environment and is given just the named variables, so a setting
  // espeak-ng needs from the daemon's environment has to be added to this list.
  command.env = process::Environment::clean();
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "ESPEAK_DATA_PATH"}) command.env.pass(name);
  command.time_limit = phonemizer.time_limit;
  command.capture_limit = kMaxPhonemeBytes;
  process::Result r;
  // A throw from run becomes an error value here, so callers have one kind of failure to handle.
  try {
    r = process::run(command);
  } catch (const std::exception& e) {
    return speech::TtsError::phonemization(fmt::format(
        "espeak-ng not found: {}. Install with: brew install espeak-ng (macOS) or apt install espeak-ng (Linux)",
        e.what()));
  }
  // Tested before the exit status, so that a child stopped by the time limit is reported as a
  // timeout and not as a plain failure. The limit is shown in whole seconds, cut down: 30,000 ms
  // reads "30 s" and 1,500 ms would read "1 s".
  if (r.timed_out) {
    return speech::TtsError::phonemization(
        fmt::format("espeak-ng timed out after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(phonemizer.time_limit).count()));
  }
  if (!r.status.success()) {
    return speech::TtsError::phonemization(fmt::format("espeak-ng failed: {}", text::cut_outside_text(r.err)));
  }
  // Trimming comes before the empty test, so output of nothing but line ends counts as no phonemes
  // even when the child exits with success.
  std::string out(text::trim_unicode_whitespace(text::utf8_lossy(r.out)));
  if (out.empty()) return speech::TtsError::phonemization("espeak-ng returned empty output");
  return out;
}

// What leaves the engine callback. The sample count travels with the audio because the samples
// themselves end with the callback and the duration is worked out afterwards.
struct Spoken {
  std::string audio_base64;
  std::size_t samples = 0;
};

}  // namespace

// Takes the variable only when the whole value is a decimal number from 1 to 86,400. "45" gives 45
// s; "45s", "0", an empty value and "90000" leave the default. A number too large for long comes
// back from strtol as the largest long, which the upper bound rejects.
Phonemizer Phonemizer::from_environment() {
  Phonemizer p;
  if (const char* v = std::getenv("CORVANTA_ESPEAK_TIMEOUT_SECS"); v != nullptr) {
    char* end = nullptr;
    const long secs = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && secs > 0 && secs <= 24 * 3600) p.time_limit = std::chrono::seconds(secs);
  }
  return p;
}

WsResponse handle_get_tts_status(const speech::TtsEngineSlot* slot) {
  protocol::TtsStatusData status;
  status.model = kModel;
  if (slot != nullptr && slot->is_loaded()) {
    status.available = true;
    status.status = "ready";
    // A null slot yields no failure and so falls through to "loading".
    status.status_detail = "In-process Kokoro TTS engine loaded";
  } else if (auto failure = slot ? slot->failure() : std::nullopt) {
    // the set-up gave up: say why rather than "loading" for ever
    status.status = "failed";
    status.status_detail = std::move(failure);
  } else {
    status.status = "loading";
    status.status_detail = "Engine loading or model download in progress";
  }
  return WsResponse{{ResponseKind::TtsStatus, std::move(status)}};
}

WsResponse handle_list_tts_voices() {
  // The columns are id, name, gender and accent, while the members below are added in alphabetical
  // order of their keys, hence the indices 3, 2, 0, 1.
  static constexpr const char* kVoices[][4] = {
      {"af_bella", "Bella", "female", "american"},   {"af_sky", "Sky", "female", "american"},
      {"af_sarah", "Sarah", "female", "american"},   {"am_adam", "Adam", "male", "american"},
      {"am_michael", "Michael", "male", "american"}, {"bf_emma", "Emma", "female", "british"},
      {"bm_george", "George", "male", "british"},    {"bm_lewis", "Lewis", "male", "british"},
  };
  std::vector<json::Value> voices;
  for (const auto& v : kVoices) {
    json::Object o;
    o.push_back(json::Member{"accent", json::Value(v[3])});
    o.push_back(json::Member{"gender", json::Value(v[2])});
    o.push_back(json::Member{"id", json::Value(v[0])});
    o.push_back(json::Member{"name", json::Value(v[1])});
    voices.emplace_back(std::move(o));
  }
  return WsResponse{{ResponseKind::TtsVoiceList, protocol::TtsVoiceListData{std::move(voices)}}};
}

WsResponse handle_synthesize_speech(speech::TtsEngineSlot* slot, const std::string& text, const std::string& voice_asked,
                                    std::optional<float> speed_asked, const Phonemizer& phonemizer) {
  // Answers early, before the text is looked at and without entering with_engine.
  if (slot == nullptr || !slot->is_loaded()) {
    lg().warn("[tts] TTS engine not loaded \u2014 synthesis skipped");
    return WsResponse{{ResponseKind::SpeechSynthesisFailed,
                       protocol::SpeechSynthesisFailedData{"TTS engine is still loading or failed to initialize"}}};
  }
  const std::string voice = voice_asked.empty() ? kDefaultVoice : voice_asked;
  // No speed means 1.0; a value outside the range is moved to the nearer end, so 3.0 is spoken at
  // 2.0 and 0.1 at 0.5.
  const float speed = std::clamp(speed_asked.value_or(1.0f), 0.5f, 2.0f);
  // Trimming yields a view, so the copy into a string has to be made in this same statement, while
  // the text it points into still exists.
  const std::string trimmed(text::trim_unicode_whitespace(text::utf8_lossy(text)));
  if (trimmed.empty()) return failed(speech::TtsError::empty_text());
  // The limit applies to the trimmed text and to characters, not bytes: 4,096 pass and 4,097 are
  // refused.
  if (const std::size_t chars = count_chars(trimmed); chars > kMaxTextChars) {
    return failed(speech::TtsError::text_too_long(chars));
  }

  speech::Result<Spoken> spoken = slot->with_engine([&](speech::TtsEngine* engine) -> speech::Result<Spoken> {
    // The engine is tested again because the check above was made outside with_engine.
    if (engine == nullptr) return speech::TtsError::model_not_loaded();
    auto phonemes = phonemize(phonemizer, trimmed);
    if (!phonemes) return phonemes.take_error();
    auto samples = engine->speak(phonemes.value(), voice, speed);
    if (!samples) return samples.take_error();
    auto wav = speech::wav::encode_wav(samples.value());
    if (!wav) return wav.take_error();
    return Spoken{crypto::base64_encode(wav.value()), samples->size()};
  });
  if (!spoken) return failed(spoken.error());

  // The conversion to double comes first, so the division keeps its fraction: half of kSampleRate
  // samples gives 500 ms, where whole-number division would give 0.
  const double ms = static_cast<double>(spoken->samples) / speech::wav::kSampleRate * 1000.0;
  // Held at the largest 32-bit value, since converting a double beyond the target's range is
  // undefined in C++. Smaller values lose their fraction.
  const auto duration_ms = ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(ms);
  lg().info("[tts] Synthesized {} chars with voice={} speed={:.1f} -> {}ms", count_chars(text), voice, speed,
            duration_ms);
  // The reply carries the text as it was received, untrimmed, and the voice really used, which is
  // the default when none was asked for.
  return WsResponse{{ResponseKind::SpeechSynthesized,
                     protocol::SpeechSynthesizedData{std::move(spoken->audio_base64), duration_ms, voice, text}}};
}

WsResponse handle_generate_tts_script(const gateway::GatewayClient& client, bool kids,
                                      const protocol::GenerateTtsScriptData& request) {
  const std::string personality = request.personality.empty() ? "assistant" : request.personality;
  json::Object body;
  body.push_back(json::Member{"context", json::Value(text::trim_unicode_whitespace(request.context))});
  body.push_back(json::Member{"event_type", json::Value(request.event_type)});
  body.push_back(json::Member{"personality", json::Value(personality)});
  json::Array previous;
  for (const std::string& s : request.previous_scripts) previous.emplace_back(s);
  body.push_back(json::Member{"previous_scripts", json::Value(std::move(previous))});

  json::Value answer;
  try {
    const std::optional<std::string_view> context = kids ? std::optional<std::string_view>("kids") : std::nullopt;
    answer = client.post_json("/v1/tts/script", json::Value(std::move(body)), context);
  } catch (const std::exception& e) {
    lg().error("[tts] Script generation failed: {}", e.what());
    return protocol::error_response(502, fmt::format("TTS script generation failed: {}", e.what()), true);
  }
  // The type is checked before the lookup. An answer that is no object, or whose script is missing
  // or not a string, ends up as an empty script and takes the same error path.
  const json::Value* script_value = answer.is_object() ? answer.find("script") : nullptr;
  const std::string script(script_value && script_value->is_string()
                               ? text::trim_unicode_whitespace(script_value->as_string())
                               : std::string_view{});
  if (script.empty()) {
    lg().error("[tts] Gateway returned empty script");
    return protocol::error_response(502, "TTS script generation returned empty result", true);
  }
  // From here on the answer is known to be an object, since a script was found in it, so the
  // lookups need no further check. Both members are optional: a missing or wrongly typed one
  // leaves 0 or "unknown" and the script is still delivered.
  std::uint32_t tokens_used = 0;
  if (const json::Value* t = answer.find("tokens_used"); t && t->is_u64()) {
    tokens_used = static_cast<std::uint32_t>(t->as_u64());
  }
  std::string model_used = "unknown";
  if (const json::Value* m = answer.find("model_used"); m && m->is_string()) model_used = m->as_string();
  lg().info("[tts] Script generated via {}: {} bytes ({} tokens)", model_used, script.size(), tokens_used);
  return WsResponse{{ResponseKind::TtsScriptGenerated,
                     protocol::TtsScriptGeneratedData{script, personality, model_used, tokens_used}}};
}

}  // namespace corvanta::daemon::handlers::tts
