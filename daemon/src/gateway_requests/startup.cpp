// Start-up values beside the gateway client.

#include "gateway_requests/startup.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "corvanta/text/utf8.h"

namespace corvanta::daemon::gateway_requests {

// The settings are built inside the initializer because the client takes its time limit at
// construction.
Webhooks::Webhooks()
    : http([] {
        http::Settings s;
        s.timeouts.total = std::chrono::seconds(10);
        return s;
      }()) {}

std::set<std::string> admin_email_set(std::string_view list) {
  std::set<std::string> emails;
  std::size_t start = 0;
  // The <= allows one last, empty piece after a trailing comma. For "a,b" start goes 0, 2, 4: the
  // second search finds no comma, is clamped to the size 3, and 4 ends the loop.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view piece = text::trim_unicode_whitespace(list.substr(start, comma - start));
    if (!piece.empty()) {
      std::string lower;
      // the root locale: the same mapping whatever the machine's language
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())))
          .toLower(icu::Locale::getRoot())
          .toUTF8String(lower);
      if (!lower.empty()) emails.insert(std::move(lower));
    }
    start = comma + 1;
  }
  return emails;
}

std::set<std::string> admin_emails_from_env() {
  // The temporary string outlives the call that views it, and the returned set holds its own
  // copies.
  return admin_email_set(text::utf8_env("CORVANTA_ADMIN_EMAILS").value_or(""));
}

std::optional<std::string> github_webhook_secret_from_env() { return text::utf8_env("GITHUB_WEBHOOK_SECRET"); }

}  // namespace corvanta::daemon::gateway_requests
