#pragma once
// The full-text index's query language, translated for SQLite FTS5.
//
// Words are OR-ed: a document needs one of them. "+word" is required,
// "-word" (or NOT word) excluded; "a AND b" requires both, "a OR b" either.
// "field:word" and field:"a phrase" search one field; "(a b)" groups.
// Quoted text is a phrase. Words are split by the index's tokenizer, so
// "foo-bar" is the phrase "foo bar". The text fields are title and body;
// id, category, project_id, entity_id, sub_id, screen and metadata_json
// match their whole value exactly, and timestamp a whole number; those
// exact fields filter the documents (a plain one is taken as required) and
// may be used only outside parentheses.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::search {

// A text the query language refuses: a field the index lacks, a query of
// excluded terms only, an unbalanced quote or parenthesis.
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TranslatedQuery {
  // The FTS5 MATCH expression; none when the query has only exact fields.
  std::optional<std::string> match;
  // SQL conditions on the documents table (alias d), each with one "?"
  // bound to the value beside it, AND-ed with the match.
  struct Predicate {
    std::string sql;
    std::string value;
    bool integer = false;  // bind as a 64-bit integer
  };
  std::vector<Predicate> predicates;
  // The match is one phrase or phrases OR-ed, none limited to a field: a
  // row matches when it holds any of them, and FTS5 numbers the phrases in
  // the order they were written.
  bool any_of_phrases = false;
  // Nothing can match (every word tokenized to nothing).
  bool matches_nothing = false;
};

// Throws QueryError.
TranslatedQuery translate_query(std::string_view text);

}  // namespace corvanta::daemon::search
