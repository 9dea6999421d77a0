/*
 * Compares the content blocks built for an attachment with exact JSON, one line per block. The
 * table sends the same text and data through pairs of media type and provider, so a difference in
 * shape comes from that pair alone.
 */
#include <gtest/gtest.h>

#include "corvanta/agent/chat_orchestrator/attachments.h"
#include "corvanta/json/write.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

// The newline after each block makes the number and order of blocks part of the comparison.
std::string render(const std::vector<json::Value>& blocks) {
  std::string out;
  for (const json::Value& b : blocks) out += json::to_string(b) + "\n";
  return out;
}

TEST(AttachmentContent, ShapesByProviderFamily) {
  struct Case {
    std::string mime, provider, expected;
  };
  const std::string text = R"({"text":"hi","type":"text"})"
                           "\n";
  // The provider matches in mixed case, but "Image/PNG" is not taken as an image. "image/" counts
  // as one and "image" does not. "openai-gemini" gets the image_url shape, so the word gemini
  // within a name does not decide.
  const std::vector<Case> cases = {
      {"image/png", "AnThRoPiC",
       R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"})"
       "\n" +
           text},
      {"image/jpeg", "openrouter",
       R"({"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"})"
       "\n" +
           text},
      {"image/webp", "google",
       R"({"inline_data":{"data":"QUJD","mime_type":"image/webp"}})"
       "\n" +
           text},
      {"image/", "openai-gemini",
       R"({"image_url":{"url":"data:image/;base64,QUJD"},"type":"image_url"})"
       "\n" +
           text},
      {"Image/PNG", "anthropic", text},
      {"image", "anthropic", text},
      {"application/pdf", "openai",
       R"({"text":"[A PDF document was attached but this model cannot process PDF files directly. The user may describe its contents.]","type":"text"})"
       "\n" +
           text},
      {"application/pdf", "gemini",
       R"({"inline_data":{"data":"QUJD","mime_type":"application/pdf"}})"
       "\n" +
           text},
      {"application/pdf", "deepseek",
       R"({"source":{"data":"QUJD","media_type":"application/pdf","type":"base64"},"type":"document"})"
       "\n" +
           text},
      {"text/plain", "anthropic", text},
      {"", "openai", text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(build_attachment_content("hi", "QUJD", c.mime, c.provider)), c.expected)
        << c.mime << " " << c.provider;
  }
}

TEST(AttachmentContent, EmptyTextAndDataAreKept) {
  // The unknown provider "x" gets the same shape as anthropic.
  EXPECT_EQ(render(build_attachment_content("", "", "image/png", "x")),
            R"({"source":{"data":"","media_type":"image/png","type":"base64"},"type":"image"})"
            "\n"
            R"({"text":"","type":"text"})"
            "\n");
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
