#include "repo_indexer/regex_patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace corvanta::daemon::repo_indexer {

namespace {

// Declared order. Four patterns take a lazy group up to the first place
// where blanks and a closing token follow (RUST_FN, TS_IMPORT, TS_FUNCTION,
// TS_METHOD). Written plainly, "(.+?)" before "\s*\{" rescans a run of
// blanks from every place inside it, and "\s+" before "(.+?)" gives the run
// back one character at a time: quadratic to cubic in the run's length (a
// "fn a() -> x" line followed by 300,000 spaces took minutes). They are
// written in a form that finds the same matches in linear time: the blanks
// before the group are possessive, and the group is one character or ends
// on a non-blank, which the first place where the closing token follows
// always is (a blank before it would be an earlier such place).
constexpr std::string_view kTexts[kPatternCount] = {
    R"re((?m)^[ \t]*use\s+(.+?);)re",
    R"re(^(?:pub\s+)?impl(?:<[^>]*>)?\s+(?:(\w+)\s+for\s+)?(\w+))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+(\w+)\s*(<[^>]*>)?\s*\(([^)]*)\)(?:\s*+->\s*+(.(?:.*?\S)??))?(?:\s*\{|\s*where))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?struct\s+(\w+))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?enum\s+(\w+))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?trait\s+(\w+))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?mod\s+(\w+))re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?const\s+(\w+)\s*:\s*(.+?)\s*=)re",
    R"re(^[ \t]*(?:pub(?:\([^)]*\))?\s+)?type\s+(\w+)(?:<[^>]*>)?\s*=\s*(.+?);)re",
    R"re((?m)^[ \t]*import\s++(.(?:.*?\S)??)\s+from\s+['"](.+?)['"])re",
    R"re(^(?:export\s+)?(?:abstract\s+)?class\s+(\w+))re",
    R"re(^(?:export\s+)?interface\s+(\w+))re",
    R"re(^(?:export\s+)?type\s+(\w+)(?:<[^>]*>)?\s*=)re",
    R"re(^(?:export\s+)?(?:const\s+)?enum\s+(\w+))re",
    R"re(^(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*(?:<[^>]*>)?\s*\(([^)]*)\)(?:\s*+:\s*+(.(?:.*?\S)??))?(?:\s*\{))re",
    R"re(^(?:export\s+)?(?:async\s+)?function\*?\s+(\w+)\s*(?:<[^>]*>)?\s*\()re",
    R"re(^(?:export\s+)?const\s+(\w+)\s*(?::\s*\w+)?\s*=\s*(?:async\s+)?(?:\([^)]*\)|[a-zA-Z_]\w*)\s*(?::\s*\w+)?\s*=>)re",
    R"re(^(?:export\s+)?const\s+(\w+)\s*(?::\s*([^=]+?))?\s*=)re",
    R"re(^[ \t]+(?:public\s+|private\s+|protected\s+)?(?:static\s+)?(?:async\s+)?(\w+)\s*\(([^)]*)\)(?:\s*+:\s*+(.(?:.*?\S)??))?(?:\s*\{))re",
    R"re(^import\s+(.+))re",
    R"re(^from\s+(\S+)\s+import\s+(.+))re",
    R"re(^class\s+(\w+)(?:\(([^)]*)\))?:)re",
    R"re(^([ \t]*)(?:async\s+)?def\s+(\w+)\s*\(([^)]*)\)(?:\s*->\s*(.+?))?:)re",
    R"re((?m)^[ \t]*import\s+"([^"]+)")re",
    R"re((?ms)import\s*\((.*?)\))re",
    R"re("([^"]+)")re",
    R"re(^func\s+(?:\((\w+)\s+\*?(\w+)\)\s+)?(\w+)\s*\(([^)]*)\)(?:\s*(?:\(([^)]*)\)|(\w[\w.*]*)))?)re",
    R"re(^type\s+(\w+)\s+struct\b)re",
    R"re(^type\s+(\w+)\s+interface\b)re",
    R"re(^const\s+(\w+)(?:\s+(\w+))?\s*=)re",
};

// PCRE2's own \w also takes other numbers and leaves out marks, and its \s
// takes U+180E: the classes are spelled out instead.
constexpr std::string_view kWordInner = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
constexpr std::string_view kSpaceInner =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The pattern with \w, \s, \S and \b replaced by the classes above.
std::string spell_unicode_classes(std::string_view p) {
  const std::string word = fmt::format("[{}]", kWordInner);
  const std::string space = fmt::format("[{}]", kSpaceInner);
  const std::string not_space = fmt::format("[^{}]", kSpaceInner);
  // a word character on exactly one side
  const std::string boundary = fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", word);
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (e == 'w') {
        out += in_class ? kWordInner : std::string_view(word);
      } else if (e == 's') {
        out += in_class ? kSpaceInner : std::string_view(space);
      } else if (e == 'S' && !in_class) {
        out += not_space;
      } else if (e == 'b' && !in_class) {
        out += boundary;
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

struct Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
};

Compiled compile(Pattern p) {
  const std::string text = spell_unicode_classes(kTexts[static_cast<std::size_t>(p)]);
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  Compiled c;
  c.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset,
                         ctx);
  pcre2_compile_context_free(ctx);
  if (c.code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(error, msg, sizeof msg);
    // a fixed text: reaching this is a programming error, caught by the tests
    throw std::logic_error("pattern " + std::string(kTexts[static_cast<std::size_t>(p)]) + ": " +
                           reinterpret_cast<const char*>(msg));
  }
  c.jit = pcre2_jit_compile(c.code, PCRE2_JIT_COMPLETE) == 0;
  return c;
}

// One guard per pattern: the first user compiles it, the others wait.
const Compiled& compiled(Pattern p) {
  static std::once_flag once[kPatternCount];
  static Compiled table[kPatternCount];
  const auto i = static_cast<std::size_t>(p);
  std::call_once(once[i], [&] { table[i] = compile(p); });
  return table[i];
}

// Per-thread scratch space of the matcher: match data large enough for any
// of the patterns, a JIT stack larger than the default for lazy quantifiers
// over long lines, and the limits that stop a match which backtracks out of
// proportion. The same context serves the JIT and the interpreter, so both
// stop at the same limits.
struct Scratch {
  pcre2_match_data* data = pcre2_match_data_create(Captures::kGroups, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  Scratch() {
    pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
  }
  ~Scratch() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

thread_local std::uint64_t limit_hits = 0;

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// Matches at or after `start`; the subject is known to be valid UTF-8.
std::optional<Captures> match_from(Pattern p, std::string_view subject, std::size_t start) {
  const Compiled& c = compiled(p);
  Scratch& s = scratch();
  const auto* ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = c.jit ? pcre2_jit_match(c.code, ptr, subject.size(), start, 0, s.data, s.context) : PCRE2_ERROR_JIT_BADOPTION;
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_JIT_BADOPTION) {
    // the interpreter keeps its backtracking on the heap
    rc = pcre2_match(c.code, ptr, subject.size(), start, PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK, s.data, s.context);
  }
  if (is_limit(rc)) ++limit_hits;
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  Captures out;
  for (std::size_t g = 0; g < Captures::kGroups && g < static_cast<std::size_t>(rc); ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    out.groups[g] = subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
  }
  return out;
}

}  // namespace

std::string_view pattern_text(Pattern p) { return kTexts[static_cast<std::size_t>(p)]; }

std::uint64_t match_limit_hits() { return limit_hits; }

std::optional<Captures> find(Pattern p, std::string_view subject) { return match_from(p, subject, 0); }

void find_all(Pattern p, std::string_view subject, const std::function<void(const Captures&)>& each) {
  std::size_t start = 0;
  while (start <= subject.size()) {
    auto m = match_from(p, subject, start);
    if (!m) return;
    each(*m);
    const std::size_t begin = static_cast<std::size_t>(m->groups[0]->data() - subject.data());
    std::size_t end = begin + m->groups[0]->size();
    if (end == begin) {
      // an empty match: step over one character
      if (end >= subject.size()) return;
      ++end;
      while (end < subject.size() && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) ++end;
    }
    start = end;
  }
}

}  // namespace corvanta::daemon::repo_indexer
