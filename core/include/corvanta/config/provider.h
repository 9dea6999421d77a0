#pragma once
// One model provider of providers.json: Provider, generated from
// providers.schema, with its kind.

#include <string_view>

#include "corvanta/config/provider_records.h"

namespace corvanta::config {

// The kinds, in the order of their "type" values.
using ProviderKind = Provider::Kind;

// "anthropic", "openai", "gemini", "minimax", "claude-max", "anthropic-api".
inline std::string_view type_name(ProviderKind kind) { return to_string(kind); }

}  // namespace corvanta::config
