#pragma once
// The reviewer's own credentials, set in the window's Settings: the GitHub
// token its reviews and postings use, and a model key (Anthropic or OpenAI)
// for its reviews. They live in the machine's credential store (encrypted,
// ~/.corvanta/credentials.enc) under the service "com.corvanta.reviewer";
// nothing shows a value again, only whether one is set. A stored value comes
// before the environment's (CORVANTA_GITHUB_PAT, ANTHROPIC_API_KEY, ...).
//
// Every function opens the store of the home folder at each call (the
// Settings screen and a review may run at once, in this program and in the
// daemon) and throws std::runtime_error with a text that never holds a value.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::desktop::reviewer::commands {

// The names the Settings screen sets them by, in the order it shows them.
inline constexpr std::array<std::string_view, 3> kCredentialNames = {"github_token", "anthropic_api_key",
                                                                     "openai_api_key"};

// The stored value of a name; nullopt when none is stored. Throws for a name
// not in kCredentialNames.
std::optional<std::string> stored_credential(std::string_view name);

// reviewer_set_credential: stores `value` (refused when empty or only white
// space) under the name; answers null.
std::string set_credential(std::string_view name, std::string_view value);

// reviewer_clear_credential: removes the stored value; answers whether there was one.
std::string clear_credential(std::string_view name);

// reviewer_credential_status: {"github_token":bool,"anthropic_api_key":bool,
// "openai_api_key":bool}, each whether a value is stored.
std::string credential_status();

}  // namespace corvanta::desktop::reviewer::commands
