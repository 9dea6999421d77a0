/*
 * Joins several regular expressions into one PCRE2 pattern and tells whether a text matches at
 * least one. The constructor compiles it and sets the limits, throwing if the pattern is bad;
 * matches then reads that state and creates its own match data for each call.
 */
#include "corvanta/text/pattern_set.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace corvanta::text {

// Owns both PCRE2 objects. The free functions accept null, so a constructor that throws halfway
// still cleans up.
struct PatternSet::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

PatternSet::PatternSet(std::string_view label, std::initializer_list<std::string_view> patterns)
    : compiled_(std::make_unique<Compiled>()) {
  std::string joined;
  for (std::string_view p : patterns) {
    if (!joined.empty()) joined += '|';
    // The group keeps an inline option such as (?i) from reaching the patterns after it.
    joined += "(?:";
    joined += p;
    joined += ')';
  }
  int code = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (compiled_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    throw std::logic_error(std::string(label) + ": " + reinterpret_cast<const char*>(message));
  }
  // JIT is a speed-up only: without it the interpreter gives the same answers
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
  compiled_->context = pcre2_match_context_create(nullptr);
  // A search that hits either limit returns a negative code, which matches reports as no match.
  pcre2_set_match_limit(compiled_->context, 100'000);
  pcre2_set_depth_limit(compiled_->context, 10'000);
}

PatternSet::~PatternSet() = default;

bool PatternSet::matches(std::string_view text) const {
  // match data of one pair of offsets: only whether, never where
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(pcre2_match_data_create(1, nullptr),
                                                                           &pcre2_match_data_free);
  // A match whose captures do not fit the single pair returns 0, so 0 counts as a match.
  return pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     compiled_->context) >= 0;
}

}  // namespace corvanta::text
