#pragma once
// One block of an assistant message's content in the Claude CLI's
// stream-json output: text, a tool call, a tool result, or a block of a
// kind the daemon does not act on (thinking, ...), kept only by its type so
// that the message's other blocks still count.

#include <string>
#include <variant>

#include "corvanta/agent/executors/claude/content_blocks.h"
#include "corvanta/json/fields.h"

namespace corvanta::agent::executors::claude {

struct OtherBlock {
  std::string type;
  bool operator==(const OtherBlock&) const = default;
};

struct ContentItem {
  std::variant<TextBlock, ToolUseBlock, ToolResultBlock, OtherBlock> block;
  bool operator==(const ContentItem&) const = default;
};

// By "type": "text", "tool_use", "tool_result"; any other text is an
// OtherBlock. A block without a text "type", or whose members break the
// record rules ("struct variant ContentItem::ToolResult", ...), fails.
bool read_content_item(const json::Value& v, ContentItem& out, json::fields::Failure& err);
void write_content_item(std::string& out, const ContentItem& item);

}  // namespace corvanta::agent::executors::claude
