/*
 * Turns a query typed by a person into an FTS5 MATCH expression plus SQL conditions. The parser
 * reads the text once from left to right into a tree of clauses, each marked optional, required or
 * excluded; the translator then splits the top-level clauses, exact fields becoming predicates
 * with bound values and the rest one nested expression. Words reach FTS5 only as quoted strings
 * built by the tokenizer, so no typed character can act as FTS5 syntax. Text the language refuses
 * ends in a QueryError from either stage.
 */
#include "search/query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "search/text.h"

namespace corvanta::daemon::search {

namespace {

enum class Occur { should, must, must_not };

constexpr std::array<std::string_view, 2> kTextFields{"title", "body"};
constexpr std::array<std::string_view, 8> kExactFields{"id",     "category", "project_id",    "entity_id",
                                                       "sub_id", "screen",   "metadata_json", "timestamp"};

bool is_text_field(std::string_view f) {
  return std::find(kTextFields.begin(), kTextFields.end(), f) != kTextFields.end();
}
bool is_exact_field(std::string_view f) {
  return std::find(kExactFields.begin(), kExactFields.end(), f) != kExactFields.end();
}

// One clause. With group set the content is in children and text stays empty; otherwise text holds
// the word or phrase as typed, not yet tokenized. The strings are copies, so the tree does not
// depend on the query text.
struct Node {
  Occur occur = Occur::should;
  std::optional<std::string> field;
  bool group = false;
  std::string text;  // a word or a phrase's inner text
  std::vector<Node> children;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::vector<Node> parse_all() {
    auto clauses = parse_clauses(false);
    if (i_ < s_.size()) throw QueryError(fmt::format("Syntax Error: unexpected `)` in {}", s_));
    return clauses;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  void skip() {
    while (i_ < s_.size() && space(s_[i_])) ++i_;
  }
  bool word_char(char c) const { return !space(c) && c != '(' && c != ')' && c != '"'; }

  // A sequence of clauses up to the end or a closing parenthesis.
  std::vector<Node> parse_clauses(bool nested) {
    std::vector<Node> out;
    std::vector<bool> and_after;  // an AND sits between clause k and k+1
    bool pending_not = false;
    bool pending_and = false;
    for (;;) {
      skip();
      if (i_ >= s_.size()) break;
      // A closing parenthesis is left unread here, because the caller that opened the group checks
      // for it and steps over it.
      if (s_[i_] == ')') {
        if (!nested) throw QueryError(fmt::format("Syntax Error: unbalanced `)` in {}", s_));
        break;
      }
      // the operators, as whole words
      if (auto op = peek_word(); op == "AND" || op == "OR" || op == "NOT") {
        // Operators count only in capitals and as a whole word: "and", "+AND" and a quoted "AND"
        // are ordinary text. OR is merely skipped, since clauses are optional anyway.
        i_ += op.size();
        if (op == "NOT") pending_not = true;
        if (op == "AND") pending_and = true;
        continue;
      }
      Node n = parse_clause();
      if (pending_not) n.occur = Occur::must_not;
      // AND binds its two neighbours and nothing further: "a AND b OR c" makes a and b required
      // and leaves c optional. Excluded clauses keep their mark, so "a AND -b" requires a and
      // excludes b. An AND with no clause before it has no effect.
      if (pending_and && !out.empty()) {
        if (out.back().occur == Occur::should) out.back().occur = Occur::must;
        if (n.occur == Occur::should) n.occur = Occur::must;
      }
      pending_not = false;
      pending_and = false;
      out.push_back(std::move(n));
    }
    return out;
  }

  std::string_view peek_word() const {
    std::size_t j = i_;
    while (j < s_.size() && word_char(s_[j])) ++j;
    return s_.substr(i_, j - i_);
  }

  Node parse_clause() {
    Node n;
    if (s_[i_] == '+' || s_[i_] == '-') {
      // A sign followed by a blank or the end is no operator. It stays as text, yields no token
      // and so drops out of the query.
      const bool lone = i_ + 1 >= s_.size() || space(s_[i_ + 1]);
      if (!lone) {
        n.occur = s_[i_] == '+' ? Occur::must : Occur::must_not;
        ++i_;
      }
    }
    // field prefix: letters, digits and '_' followed by ':'
    std::size_t j = i_;
    while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
    if (j > i_ && j < s_.size() && s_[j] == ':' && j + 1 < s_.size() && !space(s_[j + 1])) {
      std::string field(s_.substr(i_, j - i_));
      if (!is_text_field(field) && !is_exact_field(field)) {
        throw QueryError(fmt::format("Field does not exist: '{}'", field));
      }
      n.field = std::move(field);
      i_ = j + 1;
    }
    if (i_ < s_.size() && s_[i_] == '"') {
      // A phrase runs to the next quote; there is no escape for a quote inside it.
      const std::size_t close = s_.find('"', i_ + 1);
      if (close == std::string_view::npos) throw QueryError(fmt::format("Syntax Error: unbalanced `\"` in {}", s_));
      n.text = std::string(s_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
    } else if (i_ < s_.size() && s_[i_] == '(') {
      ++i_;
      n.group = true;
      // Reads the group with the same rules, stopping at its closing parenthesis or at the end of
      // the text, which the next check tells apart.
      n.children = parse_clauses(true);
      if (i_ >= s_.size() || s_[i_] != ')') throw QueryError(fmt::format("Syntax Error: unbalanced `(` in {}", s_));
      ++i_;
    } else {
      std::size_t k = i_;
      while (k < s_.size() && word_char(s_[k])) ++k;
      n.text = std::string(s_.substr(i_, k - i_));
      i_ = k;
    }
    return n;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The words of `text` as one FTS5 string (a phrase when several), or none
// when the tokenizer finds no word.
std::optional<std::string> fts_string(std::string_view text) {
  std::string joined;
  tokenize(text, [&](std::string_view token, std::size_t, std::size_t) {
    if (!joined.empty()) joined += ' ';
    joined.append(token);
    return true;
  });
  if (joined.empty()) return std::nullopt;
  // the tokens hold letters and digits only, so no quote needs doubling
  return "\"" + joined + "\"";
}

class Translator {
 public:
  TranslatedQuery run(const std::vector<Node>& clauses) {
    TranslatedQuery out;
    std::vector<Node> text_clauses;
    for (const Node& n : clauses) {
      if (n.field && is_exact_field(*n.field)) {
        // An exact field is compared with one value in SQL, and a group has no single value to
        // bind.
        if (n.group) throw QueryError(fmt::format("Field `{}` takes one value, not a group", *n.field));
        out.predicates.push_back(predicate(*n.field, n.text, n.occur));
      } else {
        text_clauses.push_back(n);
      }
    }
    bool only_excluded = false;
    out.match = group_expression(text_clauses, std::nullopt, only_excluded);
    // Holds for a query such as: foo "big cat", which becomes ("foo" OR "big cat"). One sign,
    // field, group or AND makes it false, because the phrases then no longer stand as plain
    // alternatives.
    out.any_of_phrases = out.match.has_value() &&
                         std::all_of(text_clauses.begin(), text_clauses.end(),
                                     [](const Node& n) { return n.occur == Occur::should && !n.group && !n.field; });
    // Thrown even when exact fields were given: "category:chat -foo" is refused as well.
    if (only_excluded) throw QueryError("Only excluded terms given: a query needs at least one term to match");
    if (!out.match && out.predicates.empty()) out.matches_nothing = true;
    return out;
  }

 private:
  static TranslatedQuery::Predicate predicate(const std::string& field, const std::string& value, Occur occur) {
    TranslatedQuery::Predicate p;
    p.value = value;
    if (field == "timestamp") {
      std::int64_t n = 0;
      // Requires the number to fill the whole value, so "12x", an empty value and a number beyond
      // 64 bits are all refused.
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || ptr != value.data() + value.size()) {
        throw QueryError(fmt::format("Expected a whole number for field `timestamp`, got '{}'", value));
      }
      p.integer = true;
    }
    if (occur == Occur::must_not) {
      // In SQL a comparison with NULL is not true, so without the IS NULL part excluding one
      // project would also drop the documents that have no project. The column name put into the
      // text comes from the fixed list of exact fields; the value is bound.
      p.sql = fmt::format("(d.{0} IS NULL OR d.{0} <> ?)", field);
    } else {
      p.sql = fmt::format("d.{} = ?", field);
    }
    return p;
  }

  // The FTS5 expression of a list of clauses; none when nothing in it can
  // match. `only_excluded` is set when the list holds exclusions alone.
  std::optional<std::string> group_expression(const std::vector<Node>& clauses,
                                              const std::optional<std::string>& inherited_field, bool& only_excluded) {
    std::vector<std::string> must, should, must_not;
    for (const Node& n : clauses) {
      // A clause's own field wins over the one around it: title:(a body:b) gives (title : "a" OR
      // body : "b").
      const std::optional<std::string> field = n.field ? n.field : inherited_field;
      if (n.field && is_exact_field(*n.field)) {
        throw QueryError(fmt::format("Field `{}` can only be used outside parentheses", *n.field));
      }
      std::optional<std::string> expr;
      if (n.group) {
        bool inner_excluded = false;
        expr = group_expression(n.children, field, inner_excluded);
        if (inner_excluded) throw QueryError("Only excluded terms given: a query needs at least one term to match");
      } else {
        expr = fts_string(n.text);
        if (expr && field) expr = *field + " : " + *expr;
      }
      // A clause without any token is dropped, even a required one, so "+foo +?" searches for foo
      // alone.
      if (!expr) continue;
      switch (n.occur) {
        case Occur::must: must.push_back(*expr); break;
        case Occur::should: should.push_back(*expr); break;
        case Occur::must_not: must_not.push_back(*expr); break;
      }
    }
    // FTS5's NOT needs an expression on its left, so exclusions alone cannot be written and the
    // caller has to refuse them.
    only_excluded = must.empty() && should.empty() && !must_not.empty();
    if (must.empty() && should.empty()) return std::nullopt;
    auto join = [](const std::vector<std::string>& parts, std::string_view op) {
      std::string s = "(";
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) s += op;
        s += parts[k];
      }
      return s + ")";
    };
    std::string positive;
    if (!must.empty()) {
      positive = join(must, " AND ");
      // optional words still count in the rank: OR-ed with a required one,
      // they leave the match unchanged but are reported in matching rows
      if (!should.empty()) {
        std::vector<std::string> scored = should;
        // Adding a required part makes this OR true for every row that meets the requirements. "+a
        // b -c" becomes ((("a") AND ("b" OR "a")) NOT ("c")).
        scored.push_back(must.front());
        positive = "(" + positive + " AND " + join(scored, " OR ") + ")";
      }
    } else {
      positive = join(should, " OR ");
    }
    if (!must_not.empty()) positive = "(" + positive + " NOT " + join(must_not, " OR ") + ")";
    return positive;
  }
};

}  // namespace

TranslatedQuery translate_query(std::string_view text) {
  Parser parser(text);
  const std::vector<Node> clauses = parser.parse_all();
  return Translator{}.run(clauses);
}

}  // namespace corvanta::daemon::search
