#include "corvanta/agent/executors/claude/content_item.h"

#include <array>

#include "corvanta/json/write.h"

namespace corvanta::agent::executors::claude {

namespace fields = json::fields;

namespace {

// The one "type" member of an object: its value, or a failure (missing,
// repeated, not a string).
const json::Value* find_tag(const json::Value& v, fields::Failure& err) {
  const json::Value* tag = nullptr;
  for (std::size_t i = 0, n = fields::member_count(v); i < n; ++i) {
    if (fields::member_key(v, i) != "type") continue;
    if (tag) {
      fields::fail(err, fields::duplicate_field("type"), fields::member_key_end(v, i));
      return nullptr;
    }
    tag = &fields::member_value(v, i);
  }
  if (!tag) {
    fields::fail(err, fields::missing_field("type"), v.end());
    return nullptr;
  }
  if (!tag->is_string()) {
    fields::fail_at(*tag, err, fields::field_invalid_type(*tag, "a string"));
    return nullptr;
  }
  return tag;
}

}  // namespace

bool read_content_item(const json::Value& v, ContentItem& out, fields::Failure& err) {
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum ContentItem"));
  const json::Value* tag = find_tag(v, err);
  if (!tag) return false;
  const std::string& type = tag->as_string();
  if (type == "text") {
    TextBlock b;
    if (!read_text_block(v, b, err, "struct variant ContentItem::Text")) return false;
    out.block = std::move(b);
  } else if (type == "tool_use") {
    ToolUseBlock b;
    if (!read_tool_use_block(v, b, err, "struct variant ContentItem::ToolUse")) return false;
    out.block = std::move(b);
  } else if (type == "tool_result") {
    ToolResultBlock b;
    if (!read_tool_result_block(v, b, err, "struct variant ContentItem::ToolResult")) return false;
    out.block = std::move(b);
  } else {
    // thinking, redacted thinking, images, ...: the message's other blocks
    // must not be lost for a block the daemon does not act on
    out.block = OtherBlock{type};
  }
  return true;
}

void write_content_item(std::string& out, const ContentItem& item) {
  // the daemon never writes stream lines; this exists for the generated
  // writers and writes the tag first
  std::visit(
      [&out](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        std::string body;
        if constexpr (std::is_same_v<B, TextBlock>) {
          out += "{\"type\":\"text\",";
          write_text_block_object(body, b);
        } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
          out += "{\"type\":\"tool_use\",";
          write_tool_use_block_object(body, b);
        } else if constexpr (std::is_same_v<B, ToolResultBlock>) {
          out += "{\"type\":\"tool_result\",";
          write_tool_result_block_object(body, b);
        } else {
          out += "{\"type\":";
          json::write_string(out, b.type);
          out += '}';
          return;
        }
        out.append(body, 1, std::string::npos);
      },
      item.block);
}

}  // namespace corvanta::agent::executors::claude
