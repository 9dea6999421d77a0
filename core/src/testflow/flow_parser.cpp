// Flow files: libyaml's event reader builds a small node tree (aliases
// share the anchored node), then the strict reading rules below turn it into
// a FlowDefinition.

#include "corvanta/testflow/flow_parser.h"

#include <yaml.h>

#include <cmath>
#include <cstring>
#include <system_error>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "corvanta/log/log.h"
#include "corvanta/persistence/error.h"
#include "corvanta/text/utf8.h"

namespace corvanta::testflow {

// No default case, so a compiler can warn when a new kind has no word. Both the top-level and the
// step reader match runner text against these words, so a new kind also has to join their two
// loops and the list in the message of `runner_word`.
std::string_view runner_kind_word(RunnerKind kind) {
  switch (kind) {
    case RunnerKind::generic: return "generic";
    case RunnerKind::vitest: return "vitest";
    case RunnerKind::cargo: return "cargo";
    case RunnerKind::pytest: return "pytest";
  }
  return "generic";
}

// Works through std::visit, so each step type must have a std::string member called `label`. The
// result refers into `step` and lives no longer than it does.
const std::string& step_label(const FlowStep& step) {
  return std::visit([](const auto& s) -> const std::string& { return s.label; }, step);
}

namespace flow_parser {

namespace {

// Nesting deeper than this is refused: the tree is walked recursively.
constexpr std::size_t kMaxDepth = 128;
// Aliases share nodes, so a small file can stand for a huge tree; typing a
// step walks it, so the walk has a budget.
constexpr std::size_t kMaxTypedNodes = 200000;

// One-based position. The default 1:1 doubles as "no position", because `format_error` leaves it
// out of the message.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

// A failure while reading: the message, the path of the value and where it
// starts.
struct ReadError {
  std::string path;
  std::string message;
  Mark mark;
};

std::string format_error(const ReadError& e) {
  std::string out;
  if (!e.path.empty()) out = e.path + ": ";
  out += e.message;
  if (!(e.mark.line == 1 && e.mark.column == 1))
    out += fmt::format(" at line {} column {}", e.mark.line, e.mark.column);
  return out;
}

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// Which members count depends on `kind`: `value` and `plain` for a scalar, `items` for a sequence,
// `entries` for a mapping. Once attached, a node is reached through pointers to const, so several
// aliases can share it without one use changing another.
struct Node {
  enum class Kind { scalar, sequence, mapping } kind = Kind::scalar;
  std::string value;
  // a quoted or block scalar, or one tagged !!str: always a string
  bool plain = true;
  Mark mark;
  std::vector<NodePtr> items;
  // In file order and with repeated keys kept; refusing or overwriting duplicates is left to the
  // readers further down.
  std::vector<std::pair<NodePtr, NodePtr>> entries;
};

// libyaml counts lines and columns from 0, messages count from 1.
Mark mark_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

// The one document of the text; nullptr for a text with no document.
NodePtr load_document(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw ReadError{"", "cannot start the YAML reader", {}};
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } parser_guard{&parser};
  // libyaml asserts on a null input even when it is empty (an empty view's
  // data may be null): the daemon would abort on an empty flow text
  static constexpr unsigned char kNoText[] = "";
  // libyaml reads from the caller's bytes without copying them, so `text` must stay valid until
  // the loop below is done.
  yaml_parser_set_input_string(&parser, text.empty() ? kNoText : reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());

  // A name defined again replaces the earlier node for later aliases; aliases already resolved
  // keep the node they got.
  std::unordered_map<std::string, NodePtr> anchors;
  // nodes being built, innermost last; a mapping's pending key is kept
  // beside it
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    NodePtr pending_key;
  };
  std::vector<Open> open;
  NodePtr root;
  int documents = 0;

  // Puts a finished node where it belongs: as the root when nothing is open, as the next item of a
  // sequence, or in turn as key and value of a mapping. Nodes passed in are never null, so a null
  // `pending_key` reliably means that a key comes next.
  auto attach = [&](NodePtr node) {
    if (open.empty()) {
      root = std::move(node);
      return;
    }
    Open& parent = open.back();
    if (parent.node->kind == Node::Kind::sequence) {
      parent.node->items.push_back(std::move(node));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(node);
    } else {
      parent.node->entries.emplace_back(std::move(parent.pending_key), std::move(node));
      parent.pending_key.reset();
    }
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // The reader's message gets its own position, and its context if there is one, written into
      // the text here.
      std::string message = parser.problem ? parser.problem : "invalid YAML";
      message += fmt::format(" at line {} column {}", parser.problem_mark.line + 1, parser.problem_mark.column + 1);
      if (parser.context) {
        message += fmt::format(", {} at line {} column {}", parser.context, parser.context_mark.line + 1,
                               parser.context_mark.column + 1);
      }
      // the position is already part of the reader's message
      throw ReadError{"", message, {1, 1}};
    }
    // The event owns its strings. Whatever a node needs is copied out before this guard runs at
    // the end of the round, and a throw from the switch frees the event too.
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&event};
    const Mark mark = mark_of(event.start_mark);
    auto anchor_of = [](const yaml_char_t* a) {
      return a ? std::string(reinterpret_cast<const char*>(a)) : std::string();
    };

    switch (event.type) {
      case YAML_STREAM_END_EVENT: return root;
      case YAML_DOCUMENT_START_EVENT:
        // The second document start is refused as soon as it is seen, so `root` can't be
        // overwritten by a later document.
        if (++documents > 1) {
          throw ReadError{"", "deserializing from YAML containing more than one document is not supported", {1, 1}};
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = anchor_of(event.data.alias.anchor);
        auto it = anchors.find(name);
        // A collection's anchor is registered only when the collection ends, so an alias inside
        // its own collection, as in `&a [*a]`, doesn't find it. This keeps the tree free of
        // cycles, which the recursive walk and the shared pointers both rely on.
        if (it == anchors.end()) throw ReadError{"", fmt::format("unknown anchor `{}`", name), mark};
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::scalar;
        node->value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
        // Decides whether the text may mean null, a boolean or a number. `5` is plain, while
        // `"5"`, a block scalar and `!!str 5` are not and stay strings.
        node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                      !(tag && std::strcmp(tag, "tag:yaml.org,2002:str") == 0);
        node->mark = mark;
        const std::string anchor = anchor_of(event.data.scalar.anchor);
        if (!anchor.empty()) anchors[anchor] = node;
        attach(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Counts the collections open at this point: 128 nested ones pass, the 129th is refused.
        if (open.size() >= kMaxDepth) throw ReadError{"", "recursion limit exceeded", mark};
        auto node = std::make_shared<Node>();
        node->kind = event.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::sequence : Node::Kind::mapping;
        node->mark = mark;
        const yaml_char_t* a = event.type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.anchor
                                                                       : event.data.mapping_start.anchor;
        // The node isn't attached yet. It stays on the stack while its children arrive and goes to
        // its parent at the matching end event.
        open.push_back({std::move(node), anchor_of(a), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open done = std::move(open.back());
        // The pop has to come before `attach`, which takes the last open entry as the parent;
        // otherwise the node would be added to itself.
        open.pop_back();
        if (!done.anchor.empty()) anchors[done.anchor] = done.node;
        attach(std::move(done.node));
        break;
      }
      default: break;
    }
  }
}

// ---- scalar typing (YAML 1.2 core schema) ----

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Just these six spellings count. `yes`, `no`, `on` and `off` are no booleans here and stay
// strings.
std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An integer of the core schema; `too_big` when its digits do not fit.
struct IntValue {
  __int128 value = 0;
  bool too_big = false;
};

// Returns nullopt for text that isn't an integer at all, which is different from `too_big`. `0x1F`
// gives 31 and `0o17` gives 1*8+7 = 15. `010` has no base prefix and is decimal 10.
std::optional<IntValue> int_word(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    i = 2;
  } else if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  IntValue v;
  // Four times the u64 maximum, about 7.4e19. A value at the cap times 16 is about 1.2e21, far
  // inside __int128, so the multiplication can't overflow. Numbers a little above u64 still keep
  // their exact value for the error message.
  const __int128 cap = static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()) * 4;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // After the cap is passed the loop still checks the remaining characters, so a long run of
    // digits that ends in a letter is text and not a big integer.
    if (!v.too_big) {
      v.value = v.value * base + d;
      if (v.value > cap) v.too_big = true;
    }
  }
  if (negative) v.value = -v.value;
  return v;
}

// Also accepts plain digits such as `12`, so callers must try `int_word` first to get an integer.
std::optional<double> float_word(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compared with the sign still on, unlike infinity: `-.inf` is a number, `-.nan` is a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* (. [0-9]*)? ([eE][-+]?[0-9]+)?, with at least one digit before the exponent
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // `5.` and `.5` pass, a lone `.` or `-` does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be used up, so `1.2.3` stays a string.
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view doesn't promise.
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

// Builds the digits from the last to the first, each put in front: 120 adds 0, then 2, then 1.
// Negating `v` can't overflow, since the values from `int_word` stay far inside the range.
std::string int_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (m > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string t = fmt::format("{}", d);
  // Adds ".0" to a text of digits alone, so that 5.0 isn't shown like the integer 5.
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

// How a value is named in "invalid type" messages.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::sequence: return "sequence";
    case Node::Kind::mapping: return "map";
    case Node::Kind::scalar: break;
  }
  if (n.plain) {
    if (is_null_word(n.value)) return "unit value";
    if (auto b = bool_word(n.value)) return fmt::format("boolean `{}`", *b);
    if (auto i = int_word(n.value); i && !i->too_big) return fmt::format("integer `{}`", int_text(i->value));
    if (auto f = float_word(n.value)) return fmt::format("floating point `{}`", float_text(*f));
  }
  return fmt::format("string \"{}\"", n.value);
}

std::string invalid_type(const Node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

// ---- top-level reading ----

std::string join_key(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Throws on every call. Being noreturn, it lets the readers below end with it in place of a return
// value.
[[noreturn]] void fail(const std::string& path, const Node& n, std::string message) {
  throw ReadError{path, std::move(message), n.mark};
}

// True only when nothing was written. `is_null` is wider and also takes `~` and `null`, and the
// collection readers depend on that difference.
bool is_empty_plain(const Node& n) { return n.kind == Node::Kind::scalar && n.plain && n.value.empty(); }
bool is_null(const Node& n) { return n.kind == Node::Kind::scalar && n.plain && is_null_word(n.value); }

// Takes a scalar as written, whatever it looks like: `name: 123` gives "123", `name: null` gives
// "null", and `name:` gives an empty string. Step fields are stricter, see `typed_string`.
std::string top_text(const std::string& path, const Node& n) {
  if (n.kind != Node::Kind::scalar) fail(path, n, invalid_type(n, "a string"));
  return n.value;
}

// Only a plain null word means no value; a quoted "null" is kept as text.
std::optional<std::string> top_optional_text(const std::string& path, const Node& n) {
  if (is_null(n)) return std::nullopt;
  return top_text(path, n);
}

bool top_bool(const std::string& path, const Node& n) {
  if (n.kind == Node::Kind::scalar && n.plain) {
    if (auto b = bool_word(n.value)) return *b;
  }
  fail(path, n, invalid_type(n, "a boolean"));
}

std::optional<std::uint64_t> top_optional_u64(const std::string& path, const Node& n) {
  if (is_null(n)) return std::nullopt;
  if (n.kind == Node::Kind::scalar && n.plain) {
    if (auto i = int_word(n.value)) {
      // The value is compared as __int128 and cast only afterwards, so nothing wraps. -1 and
      // 18446744073709551616 both fail here and are reported with their exact digits below.
      if (!i->too_big && i->value >= 0 && i->value <= std::numeric_limits<std::uint64_t>::max()) {
        return static_cast<std::uint64_t>(i->value);
      }
      if (!i->too_big) fail(path, n, fmt::format("invalid value: integer `{}`, expected u64", int_text(i->value)));
    }
  }
  // Reached by text, floats, collections and integers marked `too_big`, whose value can't be
  // printed.
  fail(path, n, invalid_type(n, "u64"));
}

// A list or map field: nothing after the key is an empty one; null is not.
bool top_empty_collection(const Node& n) { return is_empty_plain(n); }

EnvMap top_env(const std::string& path, const Node& n) {
  EnvMap out;
  if (top_empty_collection(n)) return out;
  if (n.kind != Node::Kind::mapping) fail(path, n, invalid_type(n, "a map"));
  for (const auto& [k, v] : n.entries) {
    const std::string key = top_text(path, *k);
    // A name given twice isn't refused here, the later value wins. Values are kept as written, so
    // `PORT: 8080` gives "8080".
    out.insert_or_assign(key, top_text(join_key(path, key), *v));
  }
  return out;
}

std::vector<std::string> top_strings(const std::string& path, const Node& n) {
  std::vector<std::string> out;
  if (top_empty_collection(n)) return out;
  if (n.kind != Node::Kind::sequence) fail(path, n, invalid_type(n, "a sequence"));
  for (std::size_t i = 0; i < n.items.size(); ++i) out.push_back(top_text(fmt::format("{}[{}]", path, i), *n.items[i]));
  return out;
}

RunnerKind runner_word(const std::string& path, const Node& n) {
  if (n.kind != Node::Kind::scalar) fail(path, n, invalid_type(n, "a string"));
  for (RunnerKind k : {RunnerKind::generic, RunnerKind::vitest, RunnerKind::cargo, RunnerKind::pytest}) {
    if (n.value == runner_kind_word(k)) return k;
  }
  fail(path, n, fmt::format("unknown variant `{}`, expected one of `generic`, `vitest`, `cargo`, `pytest`", n.value));
}

// Walks a record's keys in order, refusing a key given twice.
template <class OnKey>
void each_field(const std::string& path, const Node& record, std::initializer_list<std::string_view> known,
                OnKey&& on_key) {
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : record.entries) {
    if (k->kind != Node::Kind::scalar) continue;
    for (std::string_view name : known) {
      if (k->value != name) continue;
      for (std::string_view s : seen) {
        // Raised at the second occurrence, after the first was already handed to `on_key`. Path
        // and position are those of the record, not of the key.
        if (s == name) fail(path, record, fmt::format("duplicate field `{}`", name));
      }
      seen.push_back(name);
      on_key(name, *v);
    }
  }
}

HookStep top_hook(const std::string& path, const Node& n) {
  if (n.kind != Node::Kind::mapping) fail(path, n, invalid_type(n, "struct HookStep"));
  HookStep h;
  // Tells a missing key from an empty one: `run:` with nothing after it reads as an empty string
  // and counts as given.
  bool has_run = false;
  each_field(path, n, {"run", "cwd", "env"}, [&](std::string_view key, const Node& v) {
    const std::string p = join_key(path, key);
    if (key == "run") {
      h.run = top_text(p, v);
      has_run = true;
    } else if (key == "cwd") {
      h.cwd = top_optional_text(p, v);
    } else {
      h.env = top_env(p, v);
    }
  });
  if (!has_run) fail(path, n, "missing field `run`");
  return h;
}

std::vector<HookStep> top_hooks(const std::string& path, const Node& n) {
  std::vector<HookStep> out;
  if (top_empty_collection(n)) return out;
  if (n.kind != Node::Kind::sequence) fail(path, n, invalid_type(n, "a sequence"));
  for (std::size_t i = 0; i < n.items.size(); ++i) out.push_back(top_hook(fmt::format("{}[{}]", path, i), *n.items[i]));
  return out;
}

ReporterConfig top_reporter(const std::string& path, const Node& n) {
  ReporterConfig r;
  // `reporter:` with nothing after it gives the defaults; `reporter: ~` is refused as a unit
  // value.
  if (is_empty_plain(n)) return r;
  if (n.kind != Node::Kind::mapping) fail(path, n, invalid_type(n, "struct ReporterConfig"));
  each_field(path, n, {"junit", "json", "output_dir"}, [&](std::string_view key, const Node& v) {
    const std::string p = join_key(path, key);
    if (key == "junit")
      r.junit = top_bool(p, v);
    else if (key == "json")
      r.json = top_bool(p, v);
    else
      r.output_dir = top_optional_text(p, v);
  });
  return r;
}

// ---- step reading: typed values ----

// a mapping's entries are a struct of their own, declared after Typed: a
// std::pair of the incomplete Typed does not compile with clang's checks
struct TypedEntry;
// A scalar whose type has been decided, or a collection of such values. Only the member that
// belongs to `kind` is set. An integer that is `too_big` never gets the kind `integer`, so
// `i.value` is exact there.
struct Typed {
  enum class Kind { null, boolean, integer, floating, string, sequence, mapping } kind = Kind::null;
  bool b = false;
  IntValue i;
  double f = 0;
  std::string s;
  std::vector<Typed> items;
  std::vector<TypedEntry> entries;
};
struct TypedEntry {
  Typed key;
  Typed value;
};

// Copies the node and all below it, so a shared node is copied and counted again at each alias.
// `budget` is the caller's counter, passed down by reference. Running out throws a ReadError, so
// it is reported and not taken for a step of another kind.
Typed type_node(const Node& n, std::size_t& budget) {
  if (budget == 0) throw ReadError{"", "too many nodes after expanding aliases", n.mark};
  --budget;
  Typed t;
  switch (n.kind) {
    case Node::Kind::sequence:
      t.kind = Typed::Kind::sequence;
      for (const auto& item : n.items) t.items.push_back(type_node(*item, budget));
      return t;
    case Node::Kind::mapping:
      t.kind = Typed::Kind::mapping;
      for (const auto& [k, v] : n.entries) t.entries.push_back({type_node(*k, budget), type_node(*v, budget)});
      return t;
    case Node::Kind::scalar: break;
  }
  if (!n.plain) {
    t.kind = Typed::Kind::string;
    t.s = n.value;
  } else if (is_null_word(n.value)) {
    t.kind = Typed::Kind::null;
  } else if (auto b = bool_word(n.value)) {
    t.kind = Typed::Kind::boolean;
    t.b = *b;
  } else if (auto i = int_word(n.value); i && !i->too_big) {
    t.kind = Typed::Kind::integer;
    t.i = *i;
  } else if (auto f = float_word(n.value)) {
    t.kind = Typed::Kind::floating;
    t.f = *f;
  } else if (auto big = int_word(n.value)) {
    // digits beyond every integer width read as a number all the same
    t.kind = Typed::Kind::floating;
    t.f = std::strtod(n.value.c_str(), nullptr);
  } else {
    t.kind = Typed::Kind::string;
    t.s = n.value;
  }
  return t;
}

// A step kind that does not read; the reason is never reported.
struct NotThisKind {};

// No conversion: in a step, `label: 123` or `label: true` isn't a string and makes the step kind
// fail, while `label: "123"` reads.
const std::string& typed_string(const Typed& t) {
  if (t.kind != Typed::Kind::string) throw NotThisKind{};
  return t.s;
}

std::optional<std::string> typed_optional_string(const Typed& t) {
  if (t.kind == Typed::Kind::null) return std::nullopt;
  return typed_string(t);
}

std::optional<std::uint64_t> typed_optional_u64(const Typed& t) {
  if (t.kind == Typed::Kind::null) return std::nullopt;
  // Values between the u64 maximum and the cap of `int_word` still have the kind `integer`, so the
  // upper limit has to be tested here.
  if (t.kind != Typed::Kind::integer || t.i.value < 0 || t.i.value > std::numeric_limits<std::uint64_t>::max()) {
    throw NotThisKind{};
  }
  return static_cast<std::uint64_t>(t.i.value);
}

bool typed_bool(const Typed& t) {
  if (t.kind != Typed::Kind::boolean) throw NotThisKind{};
  return t.b;
}

EnvMap typed_env(const Typed& t) {
  // A bare `env:` is null and not a mapping, so in a step it fails, unlike at the top level; `env:
  // {}` reads as empty. The values must be strings, so a number has to be quoted.
  if (t.kind != Typed::Kind::mapping) throw NotThisKind{};
  EnvMap out;
  for (const auto& [k, v] : t.entries) out.insert_or_assign(typed_string(k), typed_string(v));
  return out;
}

// The record's fields by name, a key given twice refusing the kind.
std::map<std::string, const Typed*> typed_fields(const Typed& t, std::initializer_list<std::string_view> known) {
  if (t.kind != Typed::Kind::mapping) throw NotThisKind{};
  std::map<std::string, const Typed*> out;
  for (const auto& [k, v] : t.entries) {
    if (k.kind != Typed::Kind::string) {
      // a key that names no field is skipped whatever its type
      continue;
    }
    bool wanted = false;
    for (std::string_view name : known) wanted = wanted || k.s == name;
    if (!wanted) continue;
    // The pointers refer into `t`, which must outlive the map. A key with a null value is still
    // entered, so the caller decides whether null is allowed.
    if (!out.emplace(k.s, &v).second) throw NotThisKind{};
  }
  return out;
}

const Typed* field(const std::map<std::string, const Typed*>& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : it->second;
}

const Typed& required(const std::map<std::string, const Typed*>& f, const std::string& name) {
  const Typed* v = field(f, name);
  if (v == nullptr) throw NotThisKind{};
  return *v;
}

// `type` picks which other key is required. Known keys that the type doesn't use are ignored. A
// failure leaves through the step reader as well, so one bad assertion makes the whole run step
// fail.
StepAssertion typed_assertion(const Typed& t) {
  auto f = typed_fields(t, {"type", "code", "text", "pattern", "pct"});
  const std::string& type = typed_string(required(f, "type"));
  StepAssertion a;
  if (type == "exit_code") {
    const Typed& code = required(f, "code");
    // The range is tested before the cast: 3000000000 is an integer but beyond int32, so it is
    // refused and not wrapped.
    if (code.kind != Typed::Kind::integer || code.i.value < std::numeric_limits<std::int32_t>::min() ||
        code.i.value > std::numeric_limits<std::int32_t>::max()) {
      throw NotThisKind{};
    }
    a.kind = StepAssertion::Kind::ExitCode;
    a.code = static_cast<std::int32_t>(code.i.value);
  } else if (type == "output_contains" || type == "output_not_contains") {
    a.kind = type == "output_contains" ? StepAssertion::Kind::OutputContains : StepAssertion::Kind::OutputNotContains;
    a.text = typed_string(required(f, "text"));
  } else if (type == "output_matches") {
    a.kind = StepAssertion::Kind::OutputMatches;
    // The pattern goes into the same `text` member as the contains checks, so `kind` tells how to
    // read it. It isn't compiled or tested here.
    a.text = typed_string(required(f, "pattern"));
  } else if (type == "all_tests_pass") {
    a.kind = StepAssertion::Kind::AllTestsPass;
  } else if (type == "min_pass_rate") {
    const Typed& pct = required(f, "pct");
    a.kind = StepAssertion::Kind::MinPassRate;
    // Both number forms are taken: `80` becomes 80.0 and `99.5` stays as it is.
    if (pct.kind == Typed::Kind::integer)
      a.pct = static_cast<double>(pct.i.value);
    else if (pct.kind == Typed::Kind::floating)
      a.pct = pct.f;
    else
      throw NotThisKind{};
  } else {
    throw NotThisKind{};
  }
  return a;
}

// `label` and `run` are required. Of the others, `cwd`, `timeout_secs` and `runner` may be null,
// while a null `env`, `optional` or `assertions` fails the kind.
RunStep typed_run_step(const Typed& t) {
  auto f = typed_fields(t, {"label", "run", "cwd", "env", "optional", "timeout_secs", "assertions", "runner"});
  RunStep s;
  s.label = typed_string(required(f, "label"));
  s.run = typed_string(required(f, "run"));
  if (const Typed* v = field(f, "cwd")) s.cwd = typed_optional_string(*v);
  if (const Typed* v = field(f, "env")) s.env = typed_env(*v);
  if (const Typed* v = field(f, "optional")) s.optional = typed_bool(*v);
  if (const Typed* v = field(f, "timeout_secs")) s.timeout_secs = typed_optional_u64(*v);
  if (const Typed* v = field(f, "assertions")) {
    if (v->kind != Typed::Kind::sequence) throw NotThisKind{};
    for (const Typed& a : v->items) s.assertions.push_back(typed_assertion(a));
  }
  // A null runner counts as no key at all and leaves `s.runner` untouched.
  if (const Typed* v = field(f, "runner"); v && v->kind != Typed::Kind::null) {
    const std::string& word = typed_string(*v);
    bool found = false;
    for (RunnerKind k : {RunnerKind::generic, RunnerKind::vitest, RunnerKind::cargo, RunnerKind::pytest}) {
      if (word == runner_kind_word(k)) {
        s.runner = k;
        found = true;
      }
    }
    if (!found) throw NotThisKind{};
  }
  return s;
}

RunFlowStep typed_run_flow_step(const Typed& t) {
  auto f = typed_fields(t, {"label", "run_flow", "env", "timeout_secs"});
  RunFlowStep s;
  s.label = typed_string(required(f, "label"));
  s.run_flow = typed_string(required(f, "run_flow"));
  if (const Typed* v = field(f, "env")) s.env = typed_env(*v);
  if (const Typed* v = field(f, "timeout_secs")) s.timeout_secs = typed_optional_u64(*v);
  return s;
}

AiAssertStep typed_ai_step(const Typed& t) {
  auto f = typed_fields(t, {"label", "assert_with_ai", "context"});
  AiAssertStep s;
  s.label = typed_string(required(f, "label"));
  s.assert_with_ai = typed_string(required(f, "assert_with_ai"));
  if (const Typed* v = field(f, "context")) s.context = typed_optional_string(*v);
  return s;
}

// The first kind that reads wins, so the order matters. A step with valid `run` and `run_flow`
// keys becomes a RunStep, and `run_flow` is ignored as a key that kind doesn't know. Each attempt
// starts afresh from the same `t`, so nothing of a failed one remains.
std::optional<FlowStep> typed_step(const Typed& t) {
  try {
    return FlowStep(typed_run_step(t));
  } catch (const NotThisKind&) {
  }
  try {
    return FlowStep(typed_run_flow_step(t));
  } catch (const NotThisKind&) {
  }
  try {
    return FlowStep(typed_ai_step(t));
  } catch (const NotThisKind&) {
  }
  return std::nullopt;
}

std::vector<FlowStep> top_steps(const std::string& path, const Node& n) {
  std::vector<FlowStep> out;
  if (top_empty_collection(n)) return out;
  if (n.kind != Node::Kind::sequence) fail(path, n, invalid_type(n, "a sequence"));
  // One budget for all steps of the list, not one for each.
  std::size_t budget = kMaxTypedNodes;
  for (const auto& item : n.items) {
    auto step = typed_step(type_node(*item, budget));
    // Path and position are those of the whole `steps` list. Why each kind failed is lost by now,
    // so the message is the same for every cause.
    if (!step) fail(path, n, "data did not match any variant of untagged enum FlowStep");
    out.push_back(std::move(*step));
  }
  return out;
}

FlowDefinition read_definition(const NodePtr& root) {
  // a file without a document (empty, or comments only) reads as an empty record
  static const Node empty_record = [] {
    Node n;
    n.kind = Node::Kind::mapping;
    return n;
  }();
  // A lone `---` yields an empty plain scalar as root, hence the second test. Both cases end in
  // "missing field `name`", whereas a root of `~` is refused as a unit value. `n` refers into the
  // tree, which `root` keeps alive.
  const Node& n = (!root || is_empty_plain(*root)) ? empty_record : *root;
  const std::string path;
  if (n.kind != Node::Kind::mapping) fail(path, n, invalid_type(n, "struct FlowDefinition"));
  FlowDefinition d;
  // Set by the key being present, not by its content: `steps:` with nothing after it counts and
  // gives an empty list.
  bool has_name = false;
  bool has_steps = false;
  each_field(path, n,
             {"name", "description", "tags", "runner", "env", "timeout_secs", "on_flow_start", "on_flow_complete",
              "steps", "reporter", "continuous"},
             [&](std::string_view key, const Node& v) {
               const std::string p(key);
               if (key == "name") {
                 d.name = top_text(p, v);
                 has_name = true;
               } else if (key == "description") {
                 d.description = top_optional_text(p, v);
               } else if (key == "tags") {
                 d.tags = top_strings(p, v);
               } else if (key == "runner") {
                 d.runner = runner_word(p, v);
               } else if (key == "env") {
                 d.env = top_env(p, v);
               } else if (key == "timeout_secs") {
                 d.timeout_secs = top_optional_u64(p, v);
               } else if (key == "on_flow_start") {
                 d.on_flow_start = top_hooks(p, v);
               } else if (key == "on_flow_complete") {
                 d.on_flow_complete = top_hooks(p, v);
               } else if (key == "steps") {
                 d.steps = top_steps(p, v);
                 has_steps = true;
               } else if (key == "reporter") {
                 d.reporter = top_reporter(p, v);
               } else {
                 d.continuous = top_bool(p, v);
               }
             });
  // `name` is tested first, so a file that lacks both fields reports only `name`.
  if (!has_name) fail(path, n, "missing field `name`");
  if (!has_steps) fail(path, n, "missing field `steps`");
  return d;
}

}  // namespace

FlowDefinition parse_flow_text(std::string_view yaml) {
  try {
    return read_definition(load_document(yaml));
  } catch (const ReadError& e) {
    throw persistence::error_internal(fmt::format("Failed to parse flow YAML: {}", format_error(e)));
  }
}

FlowDefinition parse_flow_file(const std::filesystem::path& path) {
  std::string text;
  try {
    // bounded, and no waiting on a FIFO someone put in the flows folder
    text = text::read_utf8_file(path);
  } catch (const std::system_error& e) {
    throw persistence::error_internal(fmt::format("Failed to read flow file {}: {}", path.string(), e.what()));
  }
  log::logger("corvanta_core::testflow::flow_parser").debug("Parsing flow file: {}", path.string());
  // Outside the try block: a parse failure keeps its own message, which doesn't name the file, and
  // isn't reported as a read failure.
  return parse_flow_text(text);
}

}  // namespace flow_parser
}  // namespace corvanta::testflow
