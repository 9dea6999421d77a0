#pragma once
// Members of the gateway's answers read leniently: a member that is missing
// or of another JSON type takes the caller's default.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::daemon::gateway_requests {

inline std::string text_or(const json::Value& answer, std::string_view name, std::string_view fallback) {
  const json::Value* m = answer.find_last(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string(fallback);
}

// A whole number written without sign, fraction or exponent that fits in
// 64 bits (what the reader keeps as unsigned).
inline std::uint64_t count_or(const json::Value& answer, std::string_view name, std::uint64_t fallback) {
  const json::Value* m = answer.find_last(name);
  return m != nullptr && m->is_u64() ? m->as_u64() : fallback;
}

// A count cut to its low 32 bits.
inline std::uint32_t count32_or(const json::Value& answer, std::string_view name, std::uint32_t fallback) {
  const json::Value* m = answer.find_last(name);
  return m != nullptr && m->is_u64() ? static_cast<std::uint32_t>(m->as_u64()) : fallback;
}

inline double number_or(const json::Value& answer, std::string_view name, double fallback) {
  const json::Value* m = answer.find_last(name);
  return m != nullptr && m->is_number() ? m->to_f64() : fallback;
}

}  // namespace corvanta::daemon::gateway_requests
