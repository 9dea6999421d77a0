#include "main/tts_setup.h"

#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/protocol/tts.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/tts/engine.h"
#include "events/event_bus.h"

namespace corvanta::daemon::main {

void spawn_tts_setup(std::shared_ptr<tts::TtsEngineSlot> slot, std::shared_ptr<events::EventBus> bus,
                     std::shared_ptr<const runtime::CancellationToken> shutdown) {
  runtime::blocking_pool().submit([slot = std::move(slot), bus = std::move(bus), shutdown = std::move(shutdown)] {
    auto& lg = log::logger("corvanta_daemon");
    // a stop that came first: nothing of the outside is begun
    if (shutdown && shutdown->is_cancelled()) return;
    auto engine = tts::TtsEngine::load(std::nullopt, shutdown ? shutdown->stop_token() : std::stop_token{});
    const bool available = static_cast<bool>(engine);
    std::string failure;
    if (engine) {
      slot->store(std::move(engine).value());
    } else {
      failure = engine.error().to_string();
      slot->mark_failed(failure);
    }
    // watchers are told first: once the line is in the log, the event has
    // gone out to every connection subscribed by then
    bus->publish(protocol::WsEvent{
        {protocol::EventKind::KokoroStatusChanged, protocol::KokoroStatusChangedData{available, std::nullopt}}});
    if (available) {
      lg.info("[tts] Kokoro TTS engine loaded successfully");
    } else {
      lg.warn("[tts] Kokoro TTS engine failed to load: {} \u2014 TTS disabled", failure);
    }
  });
}

}  // namespace corvanta::daemon::main
