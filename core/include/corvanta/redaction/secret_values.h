#pragma once
// The secret values this process holds (keys, tokens, vault values), and
// their removal from text: every place that keeps or writes text (the log,
// the stores, the search index) replaces each of them by "[REDACTED]".
//
//   redaction::set_secret_values({"sk-ant-abc123456"});
//   redaction::redact_secret_values("invalid x-api-key: sk-ant-abc123456")
//     == "invalid x-api-key: [REDACTED]"
//
// The set is the daemon's: start-up fills it and every request that may
// change a secret replaces it. Until then it is empty and text passes as it is.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::redaction {

inline constexpr std::string_view kRedactedMark = "[REDACTED]";

// Values shorter than this are not redacted: they would mark ordinary words.
inline constexpr std::size_t kMinSecretBytes = 8;

// `text` with every one of `secrets` replaced by "[REDACTED]" (give them
// longest first, so that a key holding a shorter one goes whole). Nothing
// else changes: a text that merely ends like the start of a key is kept as
// written.
std::string replace_secret_values(std::string text, const std::vector<std::string>& secrets);

// Replaces the process's set: values shorter than kMinSecretBytes are left
// out, the rest kept longest first without repeats. Safe from any thread.
void set_secret_values(std::vector<std::string> values);
// Adds one value presented to the process (a signed token a client
// authenticated with, the account token a sign-in handed over) beside
// those set_secret_values gives; the newest
// kMaxPresentedValues are kept, and set_secret_values keeps them too.
void add_secret_value(std::string value);
inline constexpr std::size_t kMaxPresentedValues = 256;
// The process's set now (never null).
std::shared_ptr<const std::vector<std::string>> secret_values();
// replace_secret_values with the process's set. Safe from any thread; it
// never logs, so the log itself may call it.
std::string redact_secret_values(std::string text);
// The first part of a longer text, as the daemon cuts it for a preview
// (before it adds "..."): when its end is the start of one of the process's
// secrets, kMinSecretBytes of it or more, that end becomes "[REDACTED]",
// since the rest of the secret, which would have made it whole, was cut off.
// Only for a cut the caller made itself.
std::string redact_cut_end(std::string head);
// Whether redact_secret_values may change `text` (one search per value, no
// copy): callers that bind large texts without copying ask first.
bool may_hold_secret_value(std::string_view text);

}  // namespace corvanta::redaction
