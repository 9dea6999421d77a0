#pragma once
// RecoveryAction: a recovery step offered with a ChatError. On the wire an
// object whose "kind" names the step ("reAuthenticate", "retry",
// "compactHistory", "resend"); "retry" also carries "delay_secs".

#include <cstdint>
#include <string>

#include "corvanta/json/value.h"

namespace corvanta::protocol {

struct RecoveryAction {
  enum class Kind : std::uint8_t { ReAuthenticate, Retry, CompactHistory, Resend };
  Kind kind = Kind::Retry;
  std::uint32_t delay_secs = 0;  // Retry only

  bool operator==(const RecoveryAction&) const = default;
};

bool read_value(const json::Value& v, RecoveryAction& out, std::string& err);
void write_value(std::string& out, const RecoveryAction& a);

}  // namespace corvanta::protocol
