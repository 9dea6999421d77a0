#pragma once
// The tools a harness model is offered, and the one JSON schema writer that
// every model adapter uses for them, so that each back end sees the same
// schema. Objects come out with sorted keys.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::agent::harness {

enum class ParamType : std::uint8_t { String, Number, Integer, Boolean, Array, Object, Null };

// The JSON type name of a parameter type ("string", "number", ...).
const char* param_type_name(ParamType type);

struct ParamSpec {
  ParamType param_type = ParamType::String;
  std::string description;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<json::Value> default_value;
  // The element schema of an array.
  std::shared_ptr<const ParamSpec> items;
};

struct InputSchema {
  // Always "object"; the writer does not read it.
  std::string schema_type = "object";
  std::map<std::string, ParamSpec> properties;
  // In the order the builder listed them; not checked against properties.
  std::vector<std::string> required;
};

struct ToolSpec {
  std::string name;
  std::string description;
  InputSchema input_schema;
  // A prompt-cache type ("ephemeral"); only the Anthropic request uses it.
  std::optional<std::string> cache_control;
};

// {"properties": {...}, "required": [...], "type": "object"}.
json::Value tool_to_json_schema(const InputSchema& schema);
// {"default"?, "description", "enum"?, "items"?, "type"}.
json::Value param_to_json_schema(const ParamSpec& param);

namespace tool_format {
using harness::param_to_json_schema;
using harness::tool_to_json_schema;
}  // namespace tool_format

}  // namespace corvanta::agent::harness
