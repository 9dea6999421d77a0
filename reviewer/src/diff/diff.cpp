/*
 * Turns unified diff text into FileDiff records with a path, flags and hunks. parse_diff hands the
 * text to a Parser, which cuts it into lines and walks them once with the shared cursor at_. run()
 * finds where a file starts, section() reads its header and body, and hunk() reads one hunk.
 * section() and hunk() stop at a line that belongs to the next file or hunk and leave it unread
 * for their caller. One malformed hunk header throws out of the whole parse.
 */
#include "corvanta/reviewer/diff.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "corvanta/reviewer/error.h"
#include "corvanta/text/utf8.h"

namespace corvanta::reviewer::diff {
namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The lines of the text: split at line feeds, one carriage return before a
// line feed dropped, no empty last line after the final line feed.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// An unsigned 32-bit decimal: one optional "+", then digits only; the
// failure text of the number reader.
bool read_u32(std::string_view s, std::uint32_t& out, std::string& why) {
  if (s.empty()) {
    why = "cannot parse integer from empty string";
    return false;
  }
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) {
    why = "invalid digit found in string";
    return false;
  }
  // from_chars stops at the first non-digit, past a too large number too:
  // a stray character is reported before the size
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // This also catches a letter or a minus sign at the front, where from_chars consumes nothing.
  // "4294967296" is consumed whole and gets the size message below; "4294967296x" gets this one.
  if (end != s.data() + s.size()) {
    why = "invalid digit found in string";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    why = "number too large to fit in target type";
    return false;
  }
  out = v;
  return true;
}

std::string path_of(std::string_view p) {
  if (p == "/dev/null") return std::string(p);
  if (starts(p, "a/") || starts(p, "b/")) p.remove_prefix(2);
  return std::string(p);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(split(text)) {}

  std::vector<FileDiff> run() {
    std::vector<FileDiff> files;
    while (more()) {
      std::string_view line = peek();
      if (starts(line, "diff --git")) {
        ++at_;
        files.push_back(section());
      } else if (starts(line, "--- ")) {
        // The cursor stays on the "--- " line because it holds the old path; path_lines() consumes
        // it, so the loop still advances.
        files.push_back(section());
      } else {
        ++at_;
      }
    }
    return files;
  }

 private:
  bool more() const { return at_ < lines_.size(); }
  std::string_view peek() const { return lines_[at_]; }

  struct Header {
    std::optional<std::string> old_path, new_path, rename_from, rename_to;
    bool binary = false;
  };

  void path_lines(Header& h) {
    if (more() && starts(peek(), "--- ")) {
      h.old_path = path_of(peek().substr(4));
      ++at_;
    }
    if (more() && starts(peek(), "+++ ")) {
      h.new_path = path_of(peek().substr(4));
      ++at_;
    }
  }

  FileDiff section() {
    Header h;
    while (more()) {
      std::string_view line = peek();
      if (starts(line, "diff --git") || starts(line, "--- ")) {
        path_lines(h);
        break;
      }
      if (starts(line, "Binary files")) {
        h.binary = true;
        // The longer prefix has 13 characters, which keeps substr(13) in range. "Binary files
        // a/x.png and b/x.png differ" gives the old path "x.png".
        if (starts(line, "Binary files ")) {
          std::string_view rest = line.substr(13);
          std::size_t and_at = rest.find(" and ");
          if (and_at != std::string_view::npos) h.old_path = path_of(rest.substr(0, and_at));
        }
        ++at_;
        path_lines(h);
        break;
      }
      // Git writes rename paths without "a/" or "b/", so path_of() is not applied: it would cut
      // off a real top folder named "a".
      if (starts(line, "rename from ")) {
        h.rename_from = std::string(line.substr(12));
      } else if (starts(line, "rename to ")) {
        h.rename_to = std::string(line.substr(10));
      }
      ++at_;
    }
    FileDiff f;
    // The "+++ " path wins, so a deleted file is called "/dev/null" here, not by its old name. A
    // rename without edits has no such line and takes rename_to.
    f.path = h.new_path ? *h.new_path : h.rename_to ? *h.rename_to : h.old_path ? *h.old_path : "/dev/null";
    f.rename_from = h.rename_from;
    if (h.binary) {
      f.is_binary = true;
      return f;
    }
    // a created file (old side /dev/null) is not flagged: it is reviewed
    f.is_deleted = f.path == "/dev/null";
    while (more()) {
      std::string_view line = peek();
      if (starts(line, "diff --git") || starts(line, "--- ")) break;
      // The step comes first because hunk() expects the cursor after its header. It also skips a
      // line such as "@@" without a blank, which ends a hunk but starts none, so the loop cannot
      // stall on it.
      ++at_;
      if (starts(line, "@@ ")) f.hunks.push_back(hunk(line.substr(3)));
    }
    return f;
  }

  // From "-10,3 +12,4 @@ int main()" this reads the old range {10, 3}, the new range {12, 4} and
  // the section "int main()".
  Hunk hunk(std::string_view rest) {
    Hunk h;
    std::string_view ranges;
    std::size_t close = rest.find(" @@");
    if (close != std::string_view::npos) {
      ranges = rest.substr(0, close);
      std::string_view section = text::trim_unicode_whitespace(rest.substr(close + 3));
      if (!section.empty()) h.section = std::string(section);
    } else {
      ranges = rest;
      while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
    }
    std::vector<std::string_view> tokens = text::split_unicode_whitespace(ranges);
    if (tokens.empty()) throw ReviewError::invalid_input("missing old range in hunk header");
    if (tokens.size() < 2) throw ReviewError::invalid_input("missing new range in hunk header");
    std::string_view old_token = tokens[0], new_token = tokens[1];
    while (!old_token.empty() && old_token.front() == '-') old_token.remove_prefix(1);
    while (!new_token.empty() && new_token.front() == '+') new_token.remove_prefix(1);
    std::tie(h.old_start, h.old_lines) = parse_hunk_range(old_token);
    std::tie(h.new_start, h.new_lines) = parse_hunk_range(new_token);

    // The header's counts say how many lines the hunk still holds: while
    // old lines are expected, a line "--- x" is a removed "-- x" (an SQL or
    // Lua comment), not the next file's header.
    std::uint64_t old_left = h.old_lines, new_left = h.new_lines;
    while (more()) {
      std::string_view line = peek();
      // With "@@ -4,1 +3,0 @@" old_left is 1, so a following "--- x" is stored as the removed line
      // "-- x". That brings old_left to 0, and the next "--- " line ends the hunk.
      const bool removed_dashes = old_left > 0 && starts(line, "--- ");
      if (!removed_dashes &&
          ((line.size() >= 2 && starts(line, "@@")) || starts(line, "diff --git") || starts(line, "--- ")))
        break;
      ++at_;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A blank line after the hunk's last line finds both counts at 0. Without the guards the
      // unsigned counts would wrap, and the next file's "--- " line would be taken for a removed
      // line.
      if (line.empty()) {
        // a context line whose blank was stripped on the way
        if (old_left > 0) --old_left;
        if (new_left > 0) --new_left;
        continue;
      }
      // This marker is not file text; without the test the default case below would store it as
      // context.
      if (line == "\\ No newline at end of file") continue;
      DiffLine d;
      switch (line.front()) {
        case ' ':
          d = {LineKind::Context, std::string(line.substr(1))};
          if (old_left > 0) --old_left;
          if (new_left > 0) --new_left;
          break;
        case '+':
          d = {LineKind::Added, std::string(line.substr(1))};
          if (new_left > 0) --new_left;
          break;
        case '-':
          d = {LineKind::Removed, std::string(line.substr(1))};
          if (old_left > 0) --old_left;
          break;
        default: d = {LineKind::Context, std::string(line)}; break;
      }
      h.lines.push_back(std::move(d));
    }
    return h;
  }

  // Views into the text given to the constructor, which must outlive the Parser. The returned
  // records hold their own strings.
  std::vector<std::string_view> lines_;
  std::size_t at_ = 0;
};

}  // namespace

std::pair<std::uint32_t, std::uint32_t> parse_hunk_range(std::string_view token) {
  std::size_t comma = token.find(',');
  // A missing count means 1, so "12" gives {12, 1} while "12,0" gives {12, 0}. In "1,2,3" the
  // count is read from "2,3" and fails on the comma.
  std::uint32_t start = 0, count = 1;
  std::string why;
  if (!read_u32(token.substr(0, comma), start, why))
    throw ReviewError::invalid_input(fmt::format("invalid range start: {}", why));
  if (comma != std::string_view::npos && !read_u32(token.substr(comma + 1), count, why))
    throw ReviewError::invalid_input(fmt::format("invalid range count: {}", why));
  return {start, count};
}

std::vector<FileDiff> parse_diff(std::string_view text) { return Parser(text).run(); }

}  // namespace corvanta::reviewer::diff
