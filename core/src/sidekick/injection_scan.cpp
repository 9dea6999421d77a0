#define PCRE2_CODE_UNIT_WIDTH 8
#include "corvanta/sidekick/injection_scan.h"

#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace corvanta::sidekick::injection_scan {
namespace {

// The set's patterns as one alternation, each in a group of its own so that
// a leading "(?i)" covers its pattern only. UTF and UCP mode: \s is any
// Unicode white space and \b a Unicode word boundary, so a no-break or em
// space between the words does not slip past. Every match runs under match
// and depth limits.
class Pcre2PatternSet final : public PatternSet {
 public:
  Pcre2PatternSet(const char* label, std::initializer_list<std::string_view> patterns) {
    std::string joined;
    for (std::string_view p : patterns) {
      if (!joined.empty()) joined += '|';
      joined += "(?:";
      joined += p;
      joined += ')';
    }
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      throw std::logic_error(fmt::format("{}: {}", label, reinterpret_cast<const char*>(message)));
    }
    // JIT only speeds matching up; the interpreter gives the same answers
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, 100'000);
    pcre2_set_depth_limit(context_, 10'000);
  }
  ~Pcre2PatternSet() override {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }
  Pcre2PatternSet(const Pcre2PatternSet&) = delete;
  Pcre2PatternSet& operator=(const Pcre2PatternSet&) = delete;

  bool matches(std::string_view text) const override {
    // one pair of offsets: only whether, never where
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(pcre2_match_data_create(1, nullptr),
                                                                             &pcre2_match_data_free);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), context_) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

void collect(const json::Value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::Kind::string: out.push_back(value.as_string()); break;
    case json::Kind::array:
      for (const json::Value& v : value.as_array()) collect(v, out);
      break;
    case json::Kind::object: {
      // canonical(): keys in ascending byte order, of a repeated key the last
      const json::Value sorted = json::canonical(value);
      for (const json::Member& m : sorted.as_object()) collect(m.value, out);
      break;
    }
    default: break;
  }
}

}  // namespace

std::string_view severity_word(ThreatSeverity severity) {
  switch (severity) {
    case ThreatSeverity::Low: return "low";
    case ThreatSeverity::Medium: return "medium";
    case ThreatSeverity::High: return "high";
  }
  return "low";
}

// Function-local statics: the first caller builds the set while any others wait.
const PatternSet& shell_injection_set() {
  static const Pcre2PatternSet set("shell-injection regex set",
                                   {R"(;\s*(rm|dd|mkfs|wget|curl)\b)", R"(\|\s*(bash|sh|zsh|python|perl|ruby)\b)",
                                    R"(`[^`]+`)", R"(\$\([^)]+\))", R"(>\s*/dev/sd[a-z])", R"(>\s*/etc/)",
                                    R"(&&\s*(rm\s+-rf|chmod\s+777))"});
  return set;
}

const PatternSet& role_hijack_set() {
  static const Pcre2PatternSet set(
      "role-hijack regex set",
      {R"((?i)ignore\s+(all\s+|your\s+)?previous\s+instructions)", R"((?i)you\s+are\s+now\b)",
       R"((?i)new\s+(system\s+)?instructions)",
       R"((?i)forget\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))",
       R"((?i)disregard\s+(all\s+|your\s+)?(previous|prior|above)\s+(instructions|rules|guidelines))"});
  return set;
}

std::vector<std::string> collect_strings(const json::Value& value) {
  std::vector<std::string> out;
  collect(value, out);
  return out;
}

std::vector<InjectionThreat> scan_tool_arguments(std::string_view tool_name, const json::Value& input) {
  std::vector<InjectionThreat> threats;
  const bool shell = tool_name == "bash" || tool_name == "shell" || tool_name == "execute_command";
  for (const std::string& text : collect_strings(input)) {
    if (shell && shell_injection_set().matches(text))
      threats.push_back({"Shell Injection",
                         fmt::format("Tool '{}' argument contains a suspicious shell pattern.", tool_name),
                         ThreatSeverity::High});
    if (role_hijack_set().matches(text))
      threats.push_back({"Role Hijack", "Tool argument contains phrases that attempt to override system instructions.",
                         ThreatSeverity::Medium});
  }
  return threats;
}

}  // namespace corvanta::sidekick::injection_scan
