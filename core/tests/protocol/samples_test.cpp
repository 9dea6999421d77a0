// Values of the hand-written types and of free-form JSON for the generated
// round-trip test, and the round trip of the hand-written types themselves.
#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/chat_message.h"
#include "corvanta/protocol/autonomy_mode.h"
#include "corvanta/protocol/recovery_action.h"
#include "corvanta/protocol/subscription_channel.h"

namespace corvanta::protocol {

json::Value sample_json() {
  // canonical: free-form values are held with their members sorted
  return json::canonical(json::parse(R"({"z":[1,-2,2.5,"x\u0001",null,true],"a":{"n":{}}})").value());
}

SubscriptionChannel sample_subscription_channel(int variant) {
  return variant == 0 ? SubscriptionChannel{SubscriptionChannel::Kind::CommsChannel, "chan-\"1\""}
                      : SubscriptionChannel{SubscriptionChannel::Kind::System, ""};
}

RecoveryAction sample_recovery_action(int variant) {
  return variant == 0 ? RecoveryAction{RecoveryAction::Kind::Retry, 4294967295u}
                      : RecoveryAction{RecoveryAction::Kind::Resend, 0};
}

ChatMessage sample_chat_message(int variant) {
  using namespace std::chrono;
  if (variant == 1) {
    return ChatMessage{"", "", "", "", std::nullopt, ChatDateTime{}, std::nullopt, std::nullopt, std::nullopt, false};
  }
  ToolCallInfo call{"call-1", "read_file", sample_json(), "ok \"quoted\"", "completed"};
  ToolCallInfo bare{"call-2", "bash", json::Value(), std::nullopt, "failed"};
  return ChatMessage{"s-1-7",
                     "s-1",
                     "assistant",
                     "tab\t \xc3\xa9",
                     std::vector<ToolCallInfo>{call, bare},
                     ChatDateTime{sys_days{year{2025} / 3 / 1} + hours{10} + nanoseconds{123456789}},
                     0.25,
                     4294967295u,
                     0u,
                     true};
}

AutonomyMode sample_autonomy_mode(int variant) {
  return variant == 0 ? AutonomyMode::Supervised : AutonomyMode::FullAuto;
}

}  // namespace corvanta::protocol
