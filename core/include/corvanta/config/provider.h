#pragma once
// One model provider of providers.json, as its kinds carry it.

#include <string>
#include <string_view>

#include "corvanta/json/fields.h"

namespace corvanta::config {

// The kinds, in the order of their "type" values.
enum class ProviderKind { anthropic, openai, gemini, minimax, claude_max, anthropic_api };

// "anthropic", "openai", "gemini", "minimax", "claude-max", "anthropic-api".
std::string_view type_name(ProviderKind kind);

// One provider. The fields a kind carries (in file order):
//   anthropic, openai, gemini: name, api_key, model, enabled
//   minimax:                   name, api_key, base_url, model, enabled
//   claude_max:                name, enabled
//   anthropic_api:             name, api_key, model
// Fields a kind does not carry stay empty and are not written.
struct Provider {
  ProviderKind kind = ProviderKind::claude_max;
  std::string name;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool enabled = false;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// A provider object: its "type" (anywhere in the object) names the kind,
// whose fields follow the strict record rules ("missing field `model`", ...);
// written with "type" first and the kind's fields in file order.
bool read_provider(const json::Value& v, Provider& out, json::fields::Failure& err);
void write_provider(std::string& out, const Provider& p);

}  // namespace corvanta::config
