#pragma once
// The speech engine's set-up: one background job per daemon run.

#include <memory>

namespace corvanta::tts {
class TtsEngineSlot;
}
namespace corvanta::runtime {
class CancellationToken;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::main {

// Finds or downloads the model files and loads the engine on the blocking
// pool, stores it in `slot` (or notes why it failed), and publishes one
// KokoroStatusChanged with the outcome. Returns at once; nobody waits for
// it, and a failure only leaves speech unavailable. Cancelling `shutdown`
// ends a download under way.
void spawn_tts_setup(std::shared_ptr<tts::TtsEngineSlot> slot, std::shared_ptr<events::EventBus> bus,
                     std::shared_ptr<const runtime::CancellationToken> shutdown);

}  // namespace corvanta::daemon::main
