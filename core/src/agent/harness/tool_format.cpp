/*
 * Turns tool parameter descriptions into JSON Schema values. tool_to_json_schema builds the object
 * for a whole tool and gets each property from param_to_json_schema, which calls itself for array
 * items.
 */
#include "corvanta/agent/harness/tool_format.h"

namespace corvanta::agent::harness {

const char* param_type_name(ParamType type) {
  switch (type) {
    case ParamType::String: return "string";
    case ParamType::Number: return "number";
    case ParamType::Integer: return "integer";
    case ParamType::Boolean: return "boolean";
    case ParamType::Array: return "array";
    case ParamType::Object: return "object";
    case ParamType::Null: return "null";
  }
  return "string";
}

// Members are built in sorted key order, so these values write the same
// through Writer::value and Writer::any.
json::Value param_to_json_schema(const ParamSpec& param) {
  // A new key has to be pushed at its sorted place among default, description, enum, items and
  // type.
  json::Object o;
  if (param.default_value) o.push_back({"default", *param.default_value});
  o.push_back({"description", param.description});
  if (param.enum_values) {
    json::Array values;
    for (const std::string& v : *param.enum_values) values.emplace_back(v);
    o.push_back({"enum", std::move(values)});
  }
  // Arrays of arrays nest to the depth of the spec; a spec without items ends the recursion.
  if (param.items) o.push_back({"items", param_to_json_schema(*param.items)});
  o.push_back({"type", param_type_name(param.param_type)});
  return o;
}

json::Value tool_to_json_schema(const InputSchema& schema) {
  json::Object properties;  // std::map iterates in byte order of the names
  for (const auto& [name, spec] : schema.properties) properties.push_back({name, param_to_json_schema(spec)});
  // The names keep the schema's own order, and an empty list is still written as an empty array.
  json::Array required;
  for (const std::string& r : schema.required) required.emplace_back(r);
  return json::Object{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

}  // namespace corvanta::agent::harness
