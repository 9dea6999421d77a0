#pragma once
// The fixed texts of the sidekick's system prompt: one persona per role, the
// canvas section and the rules section.

#include <string_view>

namespace corvanta::sidekick::prompts {

extern const std::string_view storyteller;
extern const std::string_view builder;
extern const std::string_view launcher;
extern const std::string_view marketing;
extern const std::string_view community;
extern const std::string_view monitor;
extern const std::string_view analyst;
extern const std::string_view reviewer;
extern const std::string_view custom_role;
extern const std::string_view canvas_section;
extern const std::string_view rules_section;

}  // namespace corvanta::sidekick::prompts
