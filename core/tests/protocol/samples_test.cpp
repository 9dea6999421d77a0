// Values of the hand-written types and of free-form JSON for the generated
// round-trip test, and the round trip of the hand-written types themselves.
#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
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

}  // namespace corvanta::protocol
