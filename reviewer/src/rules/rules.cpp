/*
 * Loads the reviewer's YAML settings and answers which paths a review skips. load_rules feeds
 * parser events to TreeBuilder, which builds a tree of Node values, and read_document turns that
 * tree into ReviewerRules with one strict reader per value type. Those readers report problems by
 * throwing Invalid with a position, which load_rules converts to ReviewError together with
 * yaml-cpp's own exceptions. Patterns are compiled once at the end, so a broken one fails at
 * loading.
 */
#include "corvanta/reviewer/rules.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <memory>
#include <sstream>
#include <system_error>

#include "corvanta/reviewer/error.h"

namespace corvanta::reviewer::rules {

std::string_view to_text(Severity s) {
  switch (s) {
    case Severity::Critical: return "critical";
    case Severity::Warning: return "warning";
    case Severity::Nit: return "nit";
  }
  return "nit";
}

// The match is exact and case-sensitive, so "Critical" gives nullopt. The names must stay the same
// as in to_text and unknown_severity.
std::optional<Severity> severity_from_text(std::string_view text) {
  if (text == "critical") return Severity::Critical;
  if (text == "warning") return Severity::Warning;
  if (text == "nit") return Severity::Nit;
  return std::nullopt;
}

std::string unknown_severity(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `critical`, `warning`, `nit`", text);
}

// Prefixes are compared as plain text, not by path segment: "gen" also covers "generated/a.cc", so
// a directory needs its final "/". The built-in directories count only at the root: "vendor/x.c"
// is ignored, "src/vendor/x.c" is not.
bool ReviewerRules::is_ignored(std::string_view path) const {
  for (const std::string& prefix : ignore_paths)
    if (path.substr(0, prefix.size()) == prefix) return true;
  for (std::string_view top : {"vendor/", "third_party/", "node_modules/"})
    if (path.substr(0, top.size()) == top) return true;
  // Lock files are matched by their full last segment, at any depth: "web/yarn.lock" is ignored,
  // "web/yarn.lock.bak" is not.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view lock : {"yarn.lock", "Cargo.lock", "poetry.lock", "Gemfile.lock", "composer.lock",
                                "pnpm-lock.yaml", "package-lock.json"})
    if (last == lock) return true;
  return false;
}

namespace yaml {
namespace {

// The document as a small tree, built from the reader's events so that an
// empty value and an explicit null stay apart and repeated keys are seen.
struct Node {
  // Empty is a key with nothing after it, Null a written `~` or `null`. The list and map readers
  // accept Empty as "no entries" but refuse Null.
  enum class Kind : std::uint8_t { Empty, Null, Scalar, Sequence, Mapping } kind = Kind::Empty;
  bool plain = true;  // a scalar without quotes or tag
  std::string text;
  std::vector<Node> items;   // Sequence; Mapping: key, value, key, value...
  int line = 0, column = 0;  // 1-based
};

// Stays inside this file: load_rules catches it and adds the common prefix.
struct Invalid {
  std::string reason;
};

[[noreturn]] void fail(const Node& at, std::string reason) {
  throw Invalid{fmt::format("{} at line {} column {}", reason, at.line, at.column)};
}

// Collections under construction wait on the open_ stack, and a finished node joins the innermost
// one. For `a: [x]` the mapping opens and takes `a`, the sequence opens and takes `x`, then the
// sequence closes into the mapping and the mapping into `documents`.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Keeps a view, so the text must outlive the builder. It must also be the text the parser reads,
  // because OnNull uses the parser's positions as offsets into it.
  explicit TreeBuilder(std::string_view text) : text_(text) {}
  std::vector<Node> documents;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    Node n = at(mark);
    // The mark may lie at the very end of the text when a last value is missing; the range check
    // then gives an empty view, and so Empty.
    std::string_view rest = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < text_.size()
                                ? text_.substr(static_cast<std::size_t>(mark.pos))
                                : std::string_view{};
    const bool written =
        rest.starts_with("~") || rest.starts_with("null") || rest.starts_with("Null") || rest.starts_with("NULL");
    n.kind = written ? Node::Kind::Null : Node::Kind::Empty;
    add(std::move(n));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    // Anchors are accepted and dropped, but an alias would need the node it refers to, which the
    // tree does not record.
    throw YAML::ParserException(mark, "aliases are not supported");
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Scalar;
    // yaml-cpp passes the tag "?" for a plain scalar and "!" for a quoted one. This is how `10` is
    // told from `"10"`, whose texts are the same.
    n.plain = tag == "?";
    n.text = value;
    add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Sequence;
    open_.push_back(std::move(n));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Mapping;
    open_.push_back(std::move(n));
  }
  void OnMapEnd() override { close(); }

 private:
  static Node at(const YAML::Mark& m) {
    Node n;
    n.line = m.line + 1;
    n.column = m.column + 1;
    return n;
  }
  void add(Node n) {
    if (open_.empty())
      documents.push_back(std::move(n));
    else
      open_.back().items.push_back(std::move(n));
  }
  void close() {
    // Moved out before the pop, which destroys the stack's element; add() then sees the parent on
    // top. The parser pairs each end with a start, so the stack is not empty here.
    Node n = std::move(open_.back());
    open_.pop_back();
    add(std::move(n));
  }
  std::string_view text_;
  std::vector<Node> open_;
};

std::string found(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "map";
    case Node::Kind::Scalar: return fmt::format("string \"{}\"", n.text);
  }
  return "value";
}

// Any scalar is taken as its text, so an unquoted `- 5` gives "5". Null items and nested
// collections are refused.
std::vector<std::string> strings(const Node& n) {
  if (n.kind == Node::Kind::Empty) return {};
  if (n.kind != Node::Kind::Sequence) fail(n, fmt::format("invalid type: {}, expected a sequence", found(n)));
  std::vector<std::string> out;
  for (const Node& item : n.items) {
    if (item.kind != Node::Kind::Scalar) fail(item, fmt::format("invalid type: {}, expected a string", found(item)));
    out.push_back(item.text);
  }
  return out;
}

std::uint64_t unsigned_number(const Node& n) {
  if (n.kind != Node::Kind::Scalar || !n.plain) fail(n, fmt::format("invalid type: {}, expected u64", found(n)));
  std::string_view s = n.text;
  // Negative integers get their own message: `-5` is an invalid value, while `abc`, `1.5` and a
  // lone `-` are an invalid type.
  if (!s.empty() && s.front() == '-' && s.size() > 1 && s.find_first_not_of("0123456789", 1) == std::string_view::npos)
    fail(n, fmt::format("invalid value: integer `{}`, expected u64", s));
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
    fail(n, fmt::format("invalid type: {}, expected u64", found(n)));
  std::uint64_t v = 0;
  // Only digits are left at this point, so the one possible failure is a number beyond 64 bits,
  // such as 18446744073709551616.
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc())
    fail(n, fmt::format("invalid value: integer `{}`, expected u64", n.text));
  return v;
}

// Quoted "true" is a string and is refused, as are `yes` and `on`.
bool boolean(const Node& n) {
  if (n.kind == Node::Kind::Scalar && n.plain) {
    if (n.text == "true" || n.text == "True" || n.text == "TRUE") return true;
    if (n.text == "false" || n.text == "False" || n.text == "FALSE") return false;
  }
  fail(n, fmt::format("invalid type: {}, expected a boolean", found(n)));
}

std::unordered_map<std::string, Severity> overrides(const Node& n) {
  if (n.kind == Node::Kind::Empty) return {};
  if (n.kind != Node::Kind::Mapping) fail(n, fmt::format("invalid type: {}, expected a map", found(n)));
  std::unordered_map<std::string, Severity> out;
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const Node& k = n.items[i];
    const Node& v = n.items[i + 1];
    if (k.kind != Node::Kind::Scalar) fail(k, fmt::format("invalid type: {}, expected a string", found(k)));
    if (v.kind != Node::Kind::Scalar) fail(v, fmt::format("invalid type: {}, expected a severity", found(v)));
    auto s = severity_from_text(v.text);
    if (!s) fail(v, unknown_severity(v.text));
    out[k.text] = *s;  // a repeated key: the later severity stays
  }
  return out;
}

// Fields that the document does not name keep the defaults of ReviewerRules, and an empty document
// gives the defaults throughout. Unknown keys are skipped without an error.
ReviewerRules read_document(const Node& doc) {
  ReviewerRules r;
  if (doc.kind == Node::Kind::Empty || doc.kind == Node::Kind::Null ||
      (doc.kind == Node::Kind::Scalar && doc.plain && doc.text.empty()))
    return r;
  if (doc.kind != Node::Kind::Mapping)
    fail(doc, fmt::format("invalid type: {}, expected struct ReviewerRules", found(doc)));
  // The position in this list is the case number in the switch below and the index into `seen`; a
  // new key has to be added to all three, along with the bound of 5.
  constexpr std::string_view kKeys[] = {"ignore_paths", "generated_detectors", "severity_overrides", "max_comments",
                                        "require_codeowners_approval"};
  bool seen[5] = {};
  for (std::size_t i = 0; i + 1 < doc.items.size(); i += 2) {
    const Node& k = doc.items[i];
    const Node& v = doc.items[i + 1];
    if (k.kind != Node::Kind::Scalar) continue;
    std::size_t which = 0;
    while (which < 5 && kKeys[which] != k.text) ++which;
    if (which == 5) continue;
    // Repeating a known field is an error even if both values agree, unlike a repeated key inside
    // severity_overrides.
    if (seen[which]) fail(k, fmt::format("duplicate field `{}`", k.text));
    seen[which] = true;
    switch (which) {
      case 0: r.ignore_paths = strings(v); break;
      case 1: r.generated_detectors = strings(v); break;
      case 2: r.severity_overrides = overrides(v); break;
      case 3: r.max_comments = unsigned_number(v); break;
      case 4: r.require_codeowners_approval = boolean(v); break;
    }
  }
  return r;
}

}  // namespace

ReviewerRules load_rules(std::string_view text) {
  ReviewerRules rules;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder tree(text);
    while (parser.HandleNextDocument(tree)) {
      // Checked after each document, so reading stops at the second one.
      if (tree.documents.size() > 1)
        throw Invalid{"deserializing from YAML containing more than one document is not supported"};
    }
    // A text that is empty or holds only comments yields no document and is refused, whereas an
    // explicit but empty one (`---`) loads the defaults.
    if (tree.documents.empty()) throw Invalid{"EOF while parsing a value"};
    rules = read_document(tree.documents.front());
  } catch (const Invalid& e) {
    throw ReviewError::invalid_input("reviewer.yaml parse error: " + e.reason);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, the message from 1.
    throw ReviewError::invalid_input("reviewer.yaml parse error: " + e.msg +
                                     fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1));
  }
  // The compiled patterns are dropped again; `rules` keeps just their texts. The message names the
  // index from 0, so a bad second entry is reported as generated_detectors[1].
  for (std::size_t i = 0; i < rules.generated_detectors.size(); ++i) {
    RE2::Options options;
    // RE2 would otherwise also write the bad pattern to its own log; the error is reported through
    // the exception instead.
    options.set_log_errors(false);
    RE2 re(rules.generated_detectors[i], options);
    if (!re.ok())
      throw ReviewError::invalid_input(
          fmt::format("generated_detectors[{}] invalid regex `{}`: {}", i, rules.generated_detectors[i], re.error()));
  }
  return rules;
}

}  // namespace yaml
}  // namespace corvanta::reviewer::rules
