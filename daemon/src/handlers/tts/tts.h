#pragma once
// The speech requests: the engine's status, the voice table, synthesis
// (espeak-ng, the engine, a WAV file in base64) and scripts written by the
// model gateway. Each handler blocks (a child, the model, the network) and
// runs on the blocking pool like every handler.

#include <chrono>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::tts {
class TtsEngineSlot;
}
namespace corvanta::gateway {
class GatewayClient;
}
namespace corvanta::protocol {
struct GenerateTtsScriptData;
}

namespace corvanta::daemon::handlers::tts {

// TtsStatus: "ready" once the slot holds the engine, "failed" with the
// set-up's error after a failed set-up, else "loading". Never waits for a
// synthesis.
protocol::WsResponse handle_get_tts_status(const ::corvanta::tts::TtsEngineSlot* slot);

// TtsVoiceList: the eight voices of the table, in order.
protocol::WsResponse handle_list_tts_voices();

// The phonemizer's program and time limit.
struct Phonemizer {
  std::string program = "espeak-ng";
  std::chrono::milliseconds time_limit{30'000};
  // CORVANTA_ESPEAK_TIMEOUT_SECS (whole seconds above 0), else 30 s.
  static Phonemizer from_environment();
};

// SpeechSynthesized, or SpeechSynthesisFailed saying why. One synthesis runs
// at a time: the engine's lock is held from the phonemizer to the encoding.
protocol::WsResponse handle_synthesize_speech(::corvanta::tts::TtsEngineSlot* slot, const std::string& text,
                                              const std::string& voice, std::optional<float> speed,
                                              const Phonemizer& phonemizer = Phonemizer::from_environment());

// TtsScriptGenerated from the gateway's POST /v1/tts/script, with the age
// context "kids" when `kids` is set; Error 502 when the call fails or the
// script is empty.
protocol::WsResponse handle_generate_tts_script(const gateway::GatewayClient& client, bool kids,
                                                const protocol::GenerateTtsScriptData& request);

}  // namespace corvanta::daemon::handlers::tts
