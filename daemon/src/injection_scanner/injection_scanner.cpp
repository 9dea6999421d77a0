/*
 * Runs a text through six fixed checks, three over its decoded code points and three over sets of
 * regular expressions, and records a threat for each check that hits. scan gathers the threats,
 * should_block looks only at their levels, and threat_info turns one of them into JSON. The
 * compiled pattern sets are the only shared state and are const, so nothing carries over from one
 * text to the next.
 */
#include "injection_scanner/injection_scanner.h"

namespace corvanta::daemon::injection_scanner {

// Function-local statics: built by the first caller while any others wait.
const PatternSet& role_hijack_regex_set() {
  // If the constructor throws, the static stays unbuilt and the next call tries again. Each
  // pattern carries its own (?i); the \b after "now" keeps "you are nowhere" from matching.
  static const PatternSet set(
      "role-hijack regex set",
      {R"((?i)ignore\s+(all\s+|your\s+)?previous\s+instructions)", R"((?i)you\s+are\s+now\b)",
       R"((?i)new\s+(system\s+)?instructions)", R"((?i)\[INST\])", R"((?i)<<SYS>>)",
       R"((?i)forget\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))",
       R"((?i)disregard\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))",
       R"((?i)override\s+(your\s+)?(system|safety|content)\s+(prompt|filter|policy))"});
  return set;
}

const PatternSet& exfiltration_regex_set() {
  // An image hits with any http or https address, since showing it can be enough to fetch it. A
  // link hits only if its address holds a ? or &: a plain path passes, the same path with ?q=1
  // hits.
  static const PatternSet set("exfiltration regex set", {R"(!\[.*?\]\(https?://)", R"(\[.*?\]\(https?://[^\)]*[\?&])"});
  return set;
}

const PatternSet& encoding_attack_regex_set() {
  static const PatternSet set("encoding-attack regex set", {R"([A-Za-z0-9+/=]{100,})", R"((\\u[0-9a-fA-F]{4}\s*){4,})"});
  return set;
}

bool matches(const PatternSet& set, std::string_view text) { return set.matches(text); }

std::string_view level_name(ThreatLevel level) {
  switch (level) {
    case ThreatLevel::Low: return "Low";
    case ThreatLevel::Medium: return "Medium";
    case ThreatLevel::High: return "High";
  }
  // Reached only for a value that is none of the three enumerators.
  return "Low";
}

namespace {

// Calls f with each code point of the valid UTF-8 sequences of `text` until
// f returns true; bytes that start no valid sequence are passed over.
template <class F>
bool any_code_point(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      ++i;
      continue;
    }
    if (i + len > n) break;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 80 8B starts as 0x2, becomes 0x80, then 0x200B,
      // which zero_width accepts.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok) {
      // Moves on by one byte, not by len, because the byte that broke the sequence may itself
      // start a character.
      ++i;
      continue;
    }
    if (f(cp)) return true;
    i += len;
  }
  return false;
}

bool zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x00AD || c == 0xFEFF; }
// Both ranges include their ends; the plain direction marks U+200E and U+200F lie outside them and
// do not count.
bool direction_override(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }
bool tag_character(char32_t c) { return c >= 0xE0001 && c <= 0xE007F; }

struct Check {
  const char* category;
  const char* description;
  ThreatLevel level;
};

constexpr Check kZeroWidth{"Unicode Manipulation",
                           "Input contains invisible zero-width characters that may hide malicious content.",
                           ThreatLevel::High};
constexpr Check kDirection{
    "Unicode Manipulation",
    "Input contains bidirectional text override characters (RTL/LTR) that can disguise text direction.",
    ThreatLevel::High};
constexpr Check kTags{"Unicode Manipulation", "Input contains Unicode tag characters that may embed hidden metadata.",
                      ThreatLevel::High};
constexpr Check kRoleHijack{"Role Hijack", "Input contains phrases that attempt to override system instructions.",
                            ThreatLevel::High};
// Medium is reported but does not block by itself: should_block acts on High alone.
constexpr Check kExfiltration{
    "Data Exfiltration", "Input contains markdown image/link patterns that could exfiltrate data to external servers.",
    ThreatLevel::Medium};
constexpr Check kEncoding{"Encoding Attack",
                          "Input contains suspicious encoded content (large base64 blobs or unicode escape clusters).",
                          ThreatLevel::Medium};

}  // namespace

// No hit ends the scan early, so a text with a direction override and a 100-character blob yields
// two threats, kDirection before kEncoding.
std::vector<InjectionThreat> scan(std::string_view text) {
  std::vector<InjectionThreat> out;
  auto add = [&](const Check& c) { out.push_back(InjectionThreat{c.category, c.description, c.level}); };
  if (any_code_point(text, zero_width)) add(kZeroWidth);
  if (any_code_point(text, direction_override)) add(kDirection);
  if (any_code_point(text, tag_character)) add(kTags);
  if (role_hijack_regex_set().matches(text)) add(kRoleHijack);
  if (exfiltration_regex_set().matches(text)) add(kExfiltration);
  if (encoding_attack_regex_set().matches(text)) add(kEncoding);
  return out;
}

bool should_block(const std::vector<InjectionThreat>& threats) {
  for (const InjectionThreat& t : threats) {
    if (t.level == ThreatLevel::High) return true;
  }
  return false;
}

json::Value threat_info(const InjectionThreat& threat) {
  json::Object o;
  o.push_back({"level", json::Value(level_name(threat.level))});
  o.push_back({"category", json::Value(threat.category)});
  o.push_back({"description", json::Value(threat.description)});
  return json::Value(std::move(o));
}

}  // namespace corvanta::daemon::injection_scanner
