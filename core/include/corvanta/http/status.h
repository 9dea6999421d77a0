#pragma once
// HTTP status codes as people read them: "401 Unauthorized", and
// "529 <unknown status code>" for a number without a standard phrase.

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::http {

// The standard reason phrase of a status code, if it has one.
std::optional<std::string_view> reason_phrase(long status);

// The number, a space and its reason phrase ("<unknown status code>" when it
// has none).
std::string status_text(long status);

}  // namespace corvanta::http
