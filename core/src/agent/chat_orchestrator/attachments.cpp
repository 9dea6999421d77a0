/*
 * Builds the content blocks of a user message that carries an attachment, in the shape the named
 * provider reads. The provider name picks one of three families and the MIME type picks image, PDF
 * or neither; the text block follows at the end. The data is passed on as given, so it must
 * already be base64.
 */
#include "corvanta/agent/chat_orchestrator/attachments.h"

#include <string>

#include <fmt/format.h>

namespace corvanta::agent::chat_orchestrator {

namespace {

// Provider names are compared as ASCII; a name with other letters simply
// matches nothing and gets the Anthropic shapes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The source object shared by the Anthropic image and document blocks.
json::Value base64_source(std::string_view media_type, std::string_view data) {
  return json::Object{{"data", data}, {"media_type", media_type}, {"type", "base64"}};
}

json::Value inline_data(std::string_view mime_type, std::string_view data) {
  return json::Object{{"inline_data", json::Object{{"data", data}, {"mime_type", mime_type}}}};
}

}  // namespace

std::vector<json::Value> build_attachment_content(std::string_view text, std::string_view data,
                                                  std::string_view mime_type, std::string_view provider) {
  const std::string p = ascii_lower(provider);
  // Matches anywhere in the name, and this family is tested first below: a name holding both
  // "openrouter" and "gemini" gets the image_url shape.
  const bool openai_family = p.find("openai") != std::string::npos || p.find("openrouter") != std::string::npos;
  const bool google_family = p.find("google") != std::string::npos || p.find("gemini") != std::string::npos;
  const bool image = mime_type.size() >= 6 && mime_type.starts_with("image/");
  // An exact, case-sensitive match; a type with parameters after it is no PDF here, and any
  // unmatched type sends the text alone.
  const bool pdf = mime_type == "application/pdf";

  std::vector<json::Value> blocks;
  if (image) {
    if (openai_family) {
      blocks.push_back(
          json::Object{{"image_url", json::Object{{"url", fmt::format("data:{};base64,{}", mime_type, data)}}},
                       {"type", "image_url"}});
    } else if (google_family) {
      blocks.push_back(inline_data(mime_type, data));
    } else {
      blocks.push_back(json::Object{{"source", base64_source(mime_type, data)}, {"type", "image"}});
    }
  } else if (pdf) {
    if (openai_family) {
      blocks.push_back(json::Object{{"text",
                                     "[A PDF document was attached but this model cannot process PDF files directly. "
                                     "The user may describe its contents.]"},
                                    {"type", "text"}});
    } else if (google_family) {
      blocks.push_back(inline_data("application/pdf", data));
    } else {
      blocks.push_back(json::Object{{"source", base64_source("application/pdf", data)}, {"type", "document"}});
    }
  }
  // Added in every case, even when the text is empty, so the result has at least one block.
  blocks.push_back(json::Object{{"text", text}, {"type", "text"}});
  return blocks;
}

}  // namespace corvanta::agent::chat_orchestrator
