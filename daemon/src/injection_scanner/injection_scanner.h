#pragma once
// Screens a chat message's text for hidden or hostile content before it
// reaches a model: invisible characters, direction overrides, tag
// characters, phrases that try to replace the system instructions, markdown
// that could carry data to an outside server, and large encoded blobs.
//
//   auto threats = injection_scanner::scan(text);
//   if (injection_scanner::should_block(threats)) answer InjectionWarning;
//
// The only caller is the chat intake; a client cannot switch it off.

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/text/pattern_set.h"

namespace corvanta::daemon::injection_scanner {

enum class ThreatLevel { Low, Medium, High };
std::string_view level_name(ThreatLevel level);

struct InjectionThreat {
  std::string category;
  std::string description;
  ThreatLevel level = ThreatLevel::Low;
  friend bool operator==(const InjectionThreat&, const InjectionThreat&) = default;
};

// The threats of `text`, at most one per check, in check order. Never fails;
// bytes that are not UTF-8 are passed over.
std::vector<InjectionThreat> scan(std::string_view text);
// Whether any threat is High.
bool should_block(const std::vector<InjectionThreat>& threats);
// {"level", "category", "description"}, in that order: the ThreatInfo a
// blocked message is answered with.
json::Value threat_info(const InjectionThreat& threat);

// The compiled pattern sets, each built once, on first use, by one thread
// while others wait. A set that does not compile is a programming error: it
// throws std::logic_error naming the set and the engine's message.
using text::PatternSet;
const PatternSet& role_hijack_regex_set();
const PatternSet& exfiltration_regex_set();
const PatternSet& encoding_attack_regex_set();
// Whether any pattern of the set matches anywhere in `text`.
bool matches(const PatternSet& set, std::string_view text);

}  // namespace corvanta::daemon::injection_scanner
