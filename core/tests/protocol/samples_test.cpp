// Values of the hand-written types and of free-form JSON for the generated
// round-trip test, and the round trip of the hand-written types themselves.
#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/autonomy_mode.h"
#include "corvanta/protocol/bot_values.h"
#include "corvanta/protocol/chat_date_time.h"
#include "corvanta/protocol/recovery_action.h"
#include "corvanta/protocol/subscription_channel.h"

namespace corvanta::protocol {

// Supplies fixed protocol values for round-trip tests, with the int argument picking between two
// samples of a type. Variant 0 tends to take the awkward value, such as text with embedded quotes
// or a number at its limit, and the other sample the plain one. The functions share no state, so
// they can be called in any order. The JSON sample is passed through canonical because its text
// lists z before a, and a value held with sorted members would otherwise not compare equal.
json::Value sample_json() {
  // canonical: free-form values are held with their members sorted
  return json::canonical(json::parse(R"({"z":[1,-2,2.5,"x\u0001",null,true],"a":{"n":{}}})").value());
}

SubscriptionChannel sample_subscription_channel(int variant) {
  return variant == 0 ? SubscriptionChannel{SubscriptionChannel::Kind::CommsChannel, "chan-\"1\""}
                      : SubscriptionChannel{SubscriptionChannel::Kind::System, ""};
}

RecoveryAction sample_recovery_action(int variant) {
  // 4294967295 is the largest 32-bit unsigned value, so a writer or reader that went through a
  // signed int would change it.
  return variant == 0 ? RecoveryAction{RecoveryAction::Kind::Retry, 4294967295u}
                      : RecoveryAction{RecoveryAction::Kind::Resend, 0};
}

ChatDateTime sample_chat_date_time(int variant) {
  using namespace std::chrono;
  // The test is for 1 here, not 0: any variant but 1 gets the full time, 10:00:00.123456789, whose
  // nine fractional digits show up any loss of precision.
  if (variant == 1) return ChatDateTime{};
  return ChatDateTime{sys_days{year{2025} / 3 / 1} + hours{10} + nanoseconds{123456789}};
}

AutonomyMode sample_autonomy_mode(int variant) {
  return variant == 0 ? AutonomyMode::Supervised : AutonomyMode::FullAuto;
}

BotEngineKind sample_bot_engine_kind(int variant) {
  // The two samples fill opposite members: the custom one leaves the second empty and sets the
  // last two, the other does the reverse.
  if (variant == 0) return BotEngineKind{BotEngineKind::Kind::Custom, std::nullopt, "/opt/engine \"x\"", "toml"};
  return BotEngineKind{BotEngineKind::Kind::Sidekick, "0.3.4", {}, {}};
}

BotRole sample_bot_role(int variant) {
  return variant == 0 ? BotRole{BotRole::Kind::Custom, "night \"watch\""} : BotRole{BotRole::Kind::Analyst, ""};
}

BotStatus sample_bot_status(int variant) { return variant == 0 ? BotStatus::CostLimitHit : BotStatus::Configured; }
CageLevel sample_cage_level(int variant) { return variant == 0 ? CageLevel::Wasm : CageLevel::Process; }
NetworkMode sample_network_mode(int variant) { return variant == 0 ? NetworkMode::AllowList : NetworkMode::DenyAll; }
FilesystemMode sample_filesystem_mode(int variant) {
  return variant == 0 ? FilesystemMode::ProjectWrite : FilesystemMode::ReadOnly;
}
ContentStatus sample_content_status(int variant) {
  return variant == 0 ? ContentStatus::AwaitingApproval : ContentStatus::Draft;
}

}  // namespace corvanta::protocol
