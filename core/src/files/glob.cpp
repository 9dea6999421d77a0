/*
 * Matches slash-separated paths against glob patterns, either as plain text or while walking
 * folders beneath an opened root. A pattern is cut at `/` and compiled once into components, each
 * a token list or the recursive `**`. Both uses share one state machine: a sorted set of component
 * indexes starts at {0}, `close_over` adds what an empty `**` reaches, and `step` advances the set
 * by one path part. `matches` feeds it the parts of a string; `GlobWalk` feeds it folder entries
 * and hands the new set down, so a folder whose set is empty is not opened.
 */
#include "corvanta/files/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvanta/files/beneath.h"

namespace corvanta::files {

namespace fs = std::filesystem;

namespace {

// A byte that starts no valid UTF-8 sequence becomes a value above every
// code point, so that it equals only the same byte in the pattern.
constexpr char32_t kRawByteBase = 0x110000;

// Malformed input is consumed one byte at a time: the lead byte is taken as raw and decoding
// resumes at the next byte. For example C0 AF would give 0x2F, below the two-byte minimum of 0x80,
// so it comes out as 0x1100C0 and then 0x1100AF.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A stray continuation byte or a lead byte from 0xF8 up leaves `len` at 0 and fails here. The
    // size test must precede the loop, which would otherwise read past the end of a cut sequence.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kRawByteBase + b0);
      ++i;
    }
  }
  return out;
}

struct Token {
  enum Kind { literal, any, star, klass } kind = literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  static Token of(Kind kind, char32_t ch = 0) {
    Token t;
    t.kind = kind;
    t.ch = ch;
    return t;
  }
};

}  // namespace

struct GlobPattern::Component {
  bool recursive = false;  // "**"
  std::vector<Token> tokens;
};

namespace {

// Compiles one component; `offset` is its first byte in the whole pattern,
// for error texts.
GlobPattern::Component compile_component(std::string_view text, std::size_t offset) {
  GlobPattern::Component c;
  if (text == "**") {
    c.recursive = true;
    return c;
  }
  // Positions are kept in bytes for the messages, so walk the raw text and
  // decode one character at a time.
  auto next_char = [&](std::size_t& i) {
    // Needs `i` inside the text, since `front` of an empty result is undefined; the callers test
    // that first. A following character cut by the four-byte window does no harm, because the
    // first value alone is used.
    std::u32string one = decode(text.substr(i, std::min<std::size_t>(4, text.size() - i)));
    char32_t ch = one.front();
    std::size_t len = 1;
    // The value alone tells the byte length, because `decode` refuses overlong forms.
    if (ch < 0x80 || ch >= kRawByteBase)
      len = 1;
    else if (ch < 0x800)
      len = 2;
    else if (ch < 0x10000)
      len = 3;
    else
      len = 4;
    i += len;
    return ch;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char b = text[i];
    if (b == '*') {
      if (i + 1 < text.size() && text[i + 1] == '*') {
        throw GlobError(fmt::format("`**` must be a whole path component at byte {}", offset + at));
      }
      ++i;
      if (c.tokens.empty() || c.tokens.back().kind != Token::star) c.tokens.push_back(Token::of(Token::star));
    } else if (b == '?') {
      ++i;
      c.tokens.push_back(Token::of(Token::any));
    } else if (b == '\\') {
      ++i;
      if (i >= text.size()) throw GlobError(fmt::format("dangling `\\` at byte {}", offset + at));
      c.tokens.push_back(Token::of(Token::literal, next_char(i)));
    } else if (b == '[') {
      ++i;
      Token t = Token::of(Token::klass);
      if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
        t.negated = true;
        ++i;
      }
      bool first = true;
      bool closed = false;
      while (i < text.size()) {
        // A `]` straight after the opening or the negation sign is a member, not the end: `[]a]`
        // holds `]` and `a`, while `[]` is unclosed.
        if (text[i] == ']' && !first) {
          ++i;
          closed = true;
          break;
        }
        first = false;
        if (text[i] == '\\') {
          ++i;
          if (i >= text.size()) break;
        }
        const char32_t lo = next_char(i);
        char32_t hi = lo;
        // A `-` right before the closing `]` is left for the next round as a plain member, so
        // `[a-]` holds `a` and `-`.
        if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
          ++i;
          if (text[i] == '\\') {
            ++i;
            if (i >= text.size()) break;
          }
          hi = next_char(i);
          if (hi < lo) throw GlobError(fmt::format("reversed range in character class at byte {}", offset + at));
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed) throw GlobError(fmt::format("unclosed character class at byte {}", offset + at));
      c.tokens.push_back(std::move(t));
    } else {
      c.tokens.push_back(Token::of(Token::literal, next_char(i)));
    }
  }
  return c;
}

// Ranges are inclusive at both ends. A star consumes a run rather than one character, so
// `component_matches` handles it before asking here.
bool token_matches(const Token& t, char32_t ch) {
  switch (t.kind) {
    case Token::literal: return t.ch == ch;
    case Token::any: return true;
    case Token::klass: {
      bool in =
          std::any_of(t.ranges.begin(), t.ranges.end(), [&](const auto& r) { return r.first <= ch && ch <= r.second; });
      return in != t.negated;
    }
    case Token::star: break;
  }
  return false;
}

// `*` matches any run; on a mismatch the last star takes one more
// character. Linear in practice, and never worse than quadratic.
bool component_matches(const GlobPattern::Component& c, std::u32string_view name) {
  // `star_p` and `star_n` remember the last star and where its run ends, which is enough to back
  // up. With `*ab` against `aab`, the star first takes nothing, `a` matches, `b` fails on the
  // second `a`; the star then takes one character and `ab` matches the rest.
  const auto& tk = c.tokens;
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < tk.size() && tk[p].kind == Token::star) {
      star_p = p++;
      star_n = n;
    } else if (p < tk.size() && token_matches(tk[p], name[n])) {
      ++p, ++n;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < tk.size() && tk[p].kind == Token::star) ++p;
  return p == tk.size();
}

// Empty and `.` parts are dropped, as the pattern's constructor does, so `a//./b/` gives `a` and
// `b`. The parts are views into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The positions in the pattern that a path prefix can have reached: a
// sorted set of component indexes, size() meaning "all matched".
using States = std::vector<std::size_t>;

// The loop goes by index because `s` grows, and may reallocate, while it is read. The final sort
// matters to callers, which take `front` and `back` as the least and greatest position.
void close_over(const std::vector<GlobPattern::Component>& comps, States& s) {
  // `**` may stand for no folder at all: reaching it also reaches the next.
  for (std::size_t k = 0; k < s.size(); ++k) {
    const std::size_t i = s[k];
    if (i < comps.size() && comps[i].recursive && std::find(s.begin(), s.end(), i + 1) == s.end()) {
      s.push_back(i + 1);
    }
  }
  std::sort(s.begin(), s.end());
}

States step(const std::vector<GlobPattern::Component>& comps, const States& from, std::u32string_view name) {
  States to;
  for (const std::size_t i : from) {
    if (i >= comps.size()) continue;
    if (comps[i].recursive) {
      to.push_back(i);
    } else if (component_matches(comps[i], name)) {
      to.push_back(i + 1);
    }
  }
  std::sort(to.begin(), to.end());
  to.erase(std::unique(to.begin(), to.end()), to.end());
  close_over(comps, to);
  return to;
}

// Folders below the start the walk lists at most: a pattern with "**" must
// not follow a chain of folders as deep as the file system lets one make.
constexpr std::size_t kMaxGlobDepth = 64;

}  // namespace

// Throws GlobError on a malformed pattern. A pattern without a real component, such as an empty
// one or `.`, is accepted but matches nothing.
GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  if (!pattern.empty() && pattern.front() == '/') {
    throw GlobError("pattern must be relative to its root, not start with `/`");
  }
  directories_only_ = !pattern.empty() && pattern.back() == '/';
  std::size_t start = 0;
  // The cut at `/` comes before brackets and backslashes are read, so neither can hide a slash:
  // `[a/b]` fails as an unclosed class in its first part.
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view part = pattern.substr(start, end - start);
    if (part == "..") throw GlobError(fmt::format("`..` is not allowed in a pattern (byte {})", start));
    if (!part.empty() && part != ".") {
      Component c = compile_component(part, start);
      // "**/**" is the same as one "**"
      if (!(c.recursive && !components_.empty() && components_.back().recursive)) {
        components_.push_back(std::move(c));
      }
    }
    start = end + 1;
  }
}

// These members are defined here because destroying or copying the components needs `Component`
// complete, and it is defined in this file.
GlobPattern::~GlobPattern() = default;
GlobPattern::GlobPattern(const GlobPattern&) = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(const GlobPattern&) = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;

bool GlobPattern::matches(std::string_view path) const {
  if (components_.empty()) return false;
  States s{0};
  close_over(components_, s);
  for (std::string_view part : split_path(path)) {
    s = step(components_, s, decode(part));
    if (s.empty()) return false;
  }
  return !s.empty() && s.back() == components_.size();
}

// The name is not split, so a `/` in it is an ordinary character that `*` can take.
bool glob_match_name(std::string_view pattern, std::string_view name) {
  return component_matches(compile_component(pattern, 0), decode(name));
}

// One walk over one start folder, depth first. It holds references to the root, the pattern's
// components and the options, so these must outlive it, and `run` is meant for a single call
// because it moves the results out.
class GlobWalk {
 public:
  GlobWalk(const ProjectRoot& root, std::string_view start, const GlobPattern& pattern, const GlobOptions& options)
      : root_(root),
        start_(start == "." ? std::string() : std::string(start)),
        comps_(pattern.components_),
        dirs_only_(pattern.directories_only_),
        options_(options) {}

  std::vector<GlobMatch> run() {
    if (comps_.empty() || options_.max_results == 0) return {};
    std::optional<struct stat> st;
    try {
      st = root_.status(start_);
    } catch (const std::system_error&) {
      return {};
    }
    // A start that is absent, unreadable or no folder gives an empty result instead of an error.
    // The start folder itself is not reported, even for `**`, since matches come from listed
    // entries.
    if (!st || !S_ISDIR(st->st_mode)) return {};
    States s{0};
    close_over(comps_, s);
    walking_.insert({st->st_dev, st->st_ino});
    walk("", s, 0);
    return std::move(out_);
  }

 private:
  std::string beneath(const std::string& rel) const {
    if (start_.empty()) return rel;
    return rel.empty() ? start_ : start_ + "/" + rel;
  }

  // Every folder is listed beneath the root: a link that leads out is
  // neither a folder nor a file here, and is never entered. Returns false
  // once enough matches were found.
  bool walk(const std::string& rel, const States& states, std::size_t depth) {
    std::vector<BeneathEntry> entries;
    try {
      entries = root_.list(beneath(rel));
    } catch (const std::system_error&) {
      return true;
    }
    // Byte order by name makes the result repeatable, including which matches survive when
    // `max_results` cuts the walk short.
    std::sort(entries.begin(), entries.end(),
              [](const BeneathEntry& a, const BeneathEntry& b) { return a.name < b.name; });
    for (const BeneathEntry& entry : entries) {
      const std::string& name = entry.name;
      // Skipping comes before matching, so a skipped folder takes its whole subtree with it.
      if (options_.skip && options_.skip(name)) continue;
      States next = step(comps_, states, decode(name));
      if (next.empty()) continue;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      const bool is_dir = entry.is_directory;

      if (next.back() == comps_.size() && (!dirs_only_ || is_dir)) {
        out_.push_back({child_rel, root_.path() / beneath(child_rel), is_dir, entry.is_file, entry.is_link});
        if (out_.size() >= options_.max_results) return false;
      }
      const bool more = next.front() < comps_.size();
      if (!is_dir || !more || depth + 1 > kMaxGlobDepth) continue;
      std::optional<struct stat> st;
      try {
        st = root_.status(beneath(child_rel));
      } catch (const std::system_error&) {
        continue;
      }
      if (!st) continue;
      // Device and inode identify a folder whatever path led to it. The set holds the folders on
      // the current way down, so a loop is cut, while a folder reached by two separate ways is
      // listed for both.
      const std::pair<dev_t, ino_t> id{st->st_dev, st->st_ino};
      if (walking_.contains(id)) continue;
      walking_.insert(id);
      const bool go_on = walk(child_rel, next, depth + 1);
      walking_.erase(id);
      if (!go_on) return false;
    }
    return true;
  }

  const ProjectRoot& root_;
  std::string start_;
  const std::vector<GlobPattern::Component>& comps_;
  const bool dirs_only_;
  const GlobOptions& options_;
  std::set<std::pair<dev_t, ino_t>> walking_;
  std::vector<GlobMatch> out_;
};

// `opened` lives until `run` returns, as the walk keeps a reference to it.
std::vector<GlobMatch> glob(const fs::path& root, const GlobPattern& pattern, const GlobOptions& options) {
  std::optional<ProjectRoot> opened;
  try {
    opened.emplace(root);
  } catch (const std::system_error&) {
    return {};  // a missing root gives nothing
  }
  return GlobWalk(*opened, "", pattern, options).run();
}

std::vector<GlobMatch> glob(const ProjectRoot& root, std::string_view start, const GlobPattern& pattern,
                            const GlobOptions& options) {
  return GlobWalk(root, start, pattern, options).run();
}

}  // namespace corvanta::files
