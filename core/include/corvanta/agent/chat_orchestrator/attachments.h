#pragma once
// A chat message's one attachment (an image or a PDF, as base64 text) and
// its text, as the content blocks of one user message in the shape the
// gateway's upstream provider family reads.

#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::agent::chat_orchestrator {

// The attachment's block first, when the MIME type is an image ("image/"
// and more) or exactly "application/pdf", then always the text block.
// OpenAI and OpenRouter get an image_url data URL (a PDF only a notice),
// Google and Gemini inline_data, every other provider Anthropic's image or
// document block. `data` is used verbatim; keys come out sorted.
std::vector<json::Value> build_attachment_content(std::string_view text, std::string_view data,
                                                  std::string_view mime_type, std::string_view provider);

}  // namespace corvanta::agent::chat_orchestrator
