#pragma once
// One model provider of providers.json: Provider, generated from
// providers.schema, with its kind.

#include <string_view>
#include <vector>

#include "corvanta/config/provider_records.h"

namespace corvanta::config {

// The kinds, in the order of their "type" values.
using ProviderKind = Provider::Kind;

// "anthropic", "openai", "gemini", "minimax", "claude-max", "anthropic-api".
inline std::string_view type_name(ProviderKind kind) { return to_string(kind); }

// Whether the entry can be used: enabled with a key (anthropic, openai,
// gemini, minimax); a key (anthropic-api); enabled and `claude --version`
// (found on PATH) exiting 0 within 10 s (claude-max; blocks on it).
bool is_configured(const Provider& provider);

// The environment variables a kind's engine reads its key from when the
// entry stores none, in the order it tries them; none for a kind that
// needs no key (claude-max).
std::vector<std::string_view> key_variables(ProviderKind kind);

}  // namespace corvanta::config
