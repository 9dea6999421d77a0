#pragma once
// The public origins of the providers and the addresses that the missing-key
// texts point to; each can be replaced by its environment setting.

#include <string>
#include <string_view>

#include "agent/executors/api_call.h"

namespace corvanta::agent::executors::api {

inline constexpr std::string_view kAnthropicOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";
inline constexpr std::string_view kGroqOrigin = "https://api.groq.com";
inline constexpr std::string_view kDeepInfraOrigin = "https://api.deepinfra.com";
inline constexpr std::string_view kCerebrasOrigin = "https://api.cerebras.ai";
inline constexpr std::string_view kTogetherOrigin = "https://api.together.xyz";
inline constexpr std::string_view kDeepSeekOrigin = "https://api.deepseek.com";
inline constexpr std::string_view kOpenRouterOrigin = "https://openrouter.ai";
inline constexpr std::string_view kMistralOrigin = "https://api.mistral.ai";
inline constexpr std::string_view kXaiOrigin = "https://api.x.ai";
inline constexpr std::string_view kGlmMainlandOrigin = "https://open.bigmodel.cn";
inline constexpr std::string_view kGlmInternationalOrigin = "https://api.z.ai";
inline constexpr std::string_view kMiniMaxOrigin = "https://api.minimax.io";

inline std::string anthropic_key_page() {
  return text_setting("ANTHROPIC_KEY_PAGE_URL", "https://console.anthropic.com/settings/keys");
}
inline std::string glm_key_page() {
  return text_setting("GLM_KEY_PAGE_URL", "https://open.bigmodel.cn/usercenter/apikeys");
}
inline std::string zai_key_page() { return text_setting("ZAI_KEY_PAGE_URL", "https://z.ai/manage-apikey/apikey-list"); }
inline std::string minimax_site() { return text_setting("MINIMAX_WEBSITE_URL", "https://www.minimax.io"); }
// The maker's web address, sent to OpenRouter as the referring site.
inline std::string corvanta_site() { return text_setting("CORVANTA_WEBSITE_URL", "https://corvanta.dev"); }

}  // namespace corvanta::agent::executors::api
