#pragma once
// Masks secrets and source in free text before it leaves the machine (crash
// reports): GitHub tokens (ghp_, ghs_, github_pat_), "sk-" API keys, bearer
// credentials, repository-like paths ("/owner/repo", "/owner/repo/pull/12")
// and the bodies of unified-diff hunks, each replaced by a fixed
// "<redacted:...>" placeholder.
//
//   redaction::redact("Authorization: Bearer abc.def")
//     == "Authorization: <redacted:bearer-token>"

#include <string>
#include <string_view>

namespace corvanta::redaction {

// A copy of text with every secret and hunk body masked. The patterns are
// compiled once per process on the first call; a text holding none of them
// is copied after one combined scan. Never fails; safe from any thread.
std::string redact(std::string_view text);

}  // namespace corvanta::redaction
