// Text-to-speech: the engine's status, the voices, synthesis and scripts.

#include "bridge/handlers.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/tts.h"
#include "handlers/tts/tts.h"
#include "kid_protections/kid_protections.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

// Routes the text-to-speech requests to their handlers by kind. with<> hands the matching payload
// type to the lambda, so the kind in the template argument has to agree with the case label it
// stands under.
WsResponse handle_tts(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    // The engine goes over as a raw pointer, null when the state holds none, so the handler has to
    // allow for null.
    case RequestKind::GetTtsStatus: return handlers::tts::handle_get_tts_status(state.tts_engine.get());
    case RequestKind::ListTtsVoices: return handlers::tts::handle_list_tts_voices();
    case RequestKind::SynthesizeSpeech:
      return with<RequestKind::SynthesizeSpeech>(request, [&](const protocol::SynthesizeSpeechData& d) {
        return handlers::tts::handle_synthesize_speech(state.tts_engine.get(), d.text, d.voice, d.speed);
      });
    case RequestKind::GenerateTtsScript:
      // Checked before the payload is read, since the handler takes the client by reference and
      // the dereference below needs one.
      if (!state.gateway_client) return protocol::not_available_response(request.kind);
      return with<RequestKind::GenerateTtsScript>(request, [&](const protocol::GenerateTtsScriptData& d) {
        const bool kids = kid_protections::current_filter_level(state) == kid_protections::ContentFilterLevel::Strict;
        return handlers::tts::handle_generate_tts_script(*state.gateway_client, kids, d);
      });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
