#!/usr/bin/env python3
"""Writes the message records, their readers and writers, and the variant
tables of WsRequest, WsResponse and WsEvent from the schema files, one
header and one source file per message family.

Usage: generate.py <schema-dir> <out-include-dir> <out-src-dir> <out-test-dir>
       generate.py --families <schema-dir>     (prints the family names)
       generate.py --next <schema-dir>         (prints each enum's next free position)
       generate.py --paths-table <schema-dir>
           the Markdown table of every request field that names a file or
           folder, and of the requests only the full token may send
       generate.py --typescript <schema-dir> <out.ts>
           the front end's module of every request, answer and event kind
           with its data record, as the writers write them
       generate.py --records <schema-file> <namespace> <header> <out-header> <out-source>
           the records of any module that reads or writes JSON (files,
           provider bodies, stream lines, JSON columns): record, enum and
           extern lines only, by the same rules and error texts; <header> is
           the name the source includes the header by

Schema lines (one file per message family, named after it; '#' starts a
comment):
  family <name> "<subsystem>"     the subsystem's user-facing name
  request|response <position> <Variant> unit|json|<Record> [full]
      full marks a request that only the full token ("*", the window's
      local token) may send, whatever the family scopes of another token
      (one that writes a model tool's own settings, say, or points the
      daemon at an address it names)
  event <position> <Variant> unit|json|<Record> on <Channel> ... [unsent]
      each channel the event is delivered on; Channel(member) takes the
      channel's id from that text member of the data, Channel(a:b) joins
      two members with ':'; unsent marks a kind that no part of the daemon
      sends (it keeps its place and is read and written like the others):
      the front end's SentEventKind leaves it out, so no screen listens for
      it, and the check of the senders fails when a marked kind gains one
  channels <Channel> ...          the channels whose events the family's requests
                                  are about: a token with the family's scope
                                  may subscribe to them. Every channel but
                                  System (whose events each pass by their own
                                  family) is named by one family.
  record <Name> [struct]          fields follow, indented:
                                  "<name>: <type> [secret] [path <kind>] [omit] [default [<value>]]";
                                  secret marks a field of a scalar type that
                                  holds a credential or a person's details:
                                  no reading error quotes its value, nor a
                                  value given in the record's place;
                                  path marks a text (or list of texts) of a
                                  request that names a file or a folder, and
                                  what it may name: project (a registered
                                  project, by its id or its folder), beneath
                                  (a path beneath a registered project: relative
                                  to the record's project, or absolute) or
                                  machine (any place on the machine, for the
                                  full token only) or remote (a repository's
                                  address on another machine: a folder or a
                                  file:// URL here for the full token only);
                                  name marks a file name in an answer or an
                                  event (never in a request's data). The router
                                  resolves every request's path field before
                                  the handler runs; request_path_fields()
                                  lists them. Every path field, of any kind,
                                  is read and written as a file name: bytes
                                  that are not UTF-8 travel in the one form of
                                  text::file_name_text and come back as the
                                  same bytes;
                                  omit leaves an empty optional field (not the
                                  first) out of the written object instead of
                                  writing null; default lets the field be
                                  missing, which sets <value> (a C++
                                  expression, also the member's initial value)
                                  or else T{}; a present null is still read by
                                  the type (refused for a bool, none for T?).
                                  The array form of a struct record may stop
                                  before a run of defaulted fields at its end.
                                  Written as every other field.
  enum <Name>: <value> <value> ...
  enum <Name> [tag "<field>" [array]] [= <Variant>]
                                  an enum whose variants carry data; lines follow
  extern <Name> <header>          read_value/write_value written by hand
Types: string bool u8 u16 port u32 u64 usize i32 i64 f32 f64 timestamp json,
T? (optional), [T] (array), map<T> (object keyed by text), and record, enum or
extern names. port is a u16 that names a TCP port: 0 is refused as 70000
is. f32 is the nearest 32-bit float, written in its own shortest digits;
timestamp an RFC 3339 date-time with any offset held in UTC
(std::chrono::sys_time<nanoseconds>), written with "Z" and 0, 3, 6 or 9
fraction digits, a string that is none refused with the date parser's words
("premature end of input", ...). A record marked struct is a record of its own
("struct Name", also read from an array of its values); the others are the
data of variants ("struct variant Enum::Variant", objects only).

An enum with data is one C++ struct: `Kind kind` (the variants, in order;
`= <Variant>` picks the initial one, else the first) and one member per
field name, shared by the variants that carry it; no std::variant. Its lines:
  <member>: <type> [= <initial>]  a member declared ahead of the variants (its
                                  place among the members, its initial value)
  <variant>                       a unit variant
  <variant>(<type>) [as <member>] a variant holding one value (externally
                                  tagged only), in the member named after it
  <variant> {<field> [as <member>][: <type> [= <initial>]], ...}
                                  a struct variant; a field is stored in the
                                  member of its name unless `as` names another
A field's type is its member's, or T for a member T? (required, written as
T{} when empty); a member is declared by its first use. The variant's text
is written as given and is its C++ name in CamelCase ("task_progress" is
Kind::TaskProgress); <variant>=<Name> names it otherwise ("claude-max=claude_max").
  Externally tagged (no tag): "Variant" for a unit variant, {"Variant": value}
  or {"Variant": {fields}} for the others; wrong shapes say "enum Name",
  "struct variant Name::Variant" or "unit variant".
  Internally tagged (tag "type"): one object, the tag (anywhere in it) next to
  the variant's fields ("internally tagged enum Name", "missing field `type`",
  "unknown variant `x`, expected one of `a`, `b`"); array also reads
  ["variant", field values in order...] ("struct variant Name::Variant with N
  elements" when short).
read_<snake name>(value, out, err) and write_<snake name>(out, x) read and
write it, to_string(Name::Kind) gives a variant's text. Example:
  enum Change tag "type" array = Custom
    task_progress {progress_pct: u8, message: string}
    renamed {from as old_name: string, to as new_name: string}
    custom {name: string}

In a --records schema, a record may be marked document (a record of a file:
as struct, but an array that is too long is "invalid length N, expected
fewer elements in array"), and a field line may say more:
  <name>|<alias>...: <type> [= <initial>] [omit] [default [<value>]]
an alias is another name of the same field; = gives the member's initial
value (a C++ expression); default lets the field be absent (also at the end
of the array form), which sets <value>, else the initial value, else T{}.
Errors carry the offset where a streaming reader finds them; an extern X is
read by read_x(value, out, json::fields::Failure&) and written by
write_x(out, x), found in the records' namespace.

What a family declares lives in protocol/<family>.h and <family>.cpp; the
shared tables (names, lookups, the family of each kind, channel rules) point
into per-family arrays, so typing a variant rebuilds only its family.
"""
import os
import re
import sys

CHANNELS = ["Session", "Project", "System", "Agents", "Tasks", "Builds", "Changelog", "AgentActivity",
            "Checkpoints", "Debug", "Pty", "Bots", "SidekickActivity", "BotApprovals", "TestFlows", "Comms",
            "CommsChannel"]
CHANNELS_WITHOUT_ID = {"System", "Agents", "Tasks", "Builds", "Changelog", "BotApprovals", "TestFlows"}
# carries events of every family, each admitted by its own family's scope
CHANNELS_OF_EVERY_FAMILY = {"System"}
# what a request's path field may name (FieldExtra.path), in PathKind order
PATH_KINDS = ["project", "beneath", "machine", "remote"]
# a file's name as an answer or an event gives it (never a request's field)
NAME_KIND = "name"
# a module's own records are read_<record>, not read_<record>_data
RECORDS_ONLY = False
GENERATED = "// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit."

ENUMS = [("request", "WsRequest", "Request"), ("response", "WsResponse", "Response"),
         ("event", "WsEvent", "Event")]
SCALARS = {
    "string": ("std::string", "a string"),
    "bool": ("bool", "a boolean"),
    "u8": ("std::uint8_t", "u8"),
    "u16": ("std::uint16_t", "u16"),
    "port": ("std::uint16_t", "a port from 1 to 65535"),
    "u32": ("std::uint32_t", "u32"),
    "u64": ("std::uint64_t", "u64"),
    "usize": ("std::uint64_t", "usize"),
    "i32": ("std::int32_t", "i32"),
    "i64": ("std::int64_t", "i64"),
    "f64": ("double", "f64"),
    "f32": ("float", "f32"),
    "timestamp": ("std::chrono::sys_time<std::chrono::nanoseconds>", None),
    "json": ("json::Value", None),
}
# the leaf reader and writer of a scalar: detail::read_<name>, detail::write_<name>
SCALAR_FN = {"timestamp": "rfc3339"}
CPP_KEYWORDS = {"default", "class", "delete", "new", "private", "public", "template", "operator",
                "namespace", "register", "union", "struct", "enum", "switch", "case", "int",
                "char", "float", "double", "long", "short", "signed", "unsigned", "auto",
                "const", "static", "this", "type", "return", "do", "for", "if", "else",
                "while", "break", "continue", "goto", "try", "catch", "throw", "friend",
                "virtual", "inline", "using", "export", "import", "module", "bool", "true",
                "false", "void", "volatile", "extern", "typedef", "typename", "sizeof",
                "concept", "requires"}


class SchemaError(Exception):
    pass


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


def rec_fn(record):
    """The base of a record's reader and writer names: read_<base>, write_<base>."""
    s = snake(record)
    if RECORDS_ONLY:
        return s
    return s if s.endswith("_data") else s + "_data"


def err_type():
    # a module's records say where they failed (for " at line L column C")
    return "json::fields::Failure" if RECORDS_ONLY else "std::string"


def fail(text, at):
    """The statement that fails a reader with `text` found at offset `at`."""
    if RECORDS_ONLY:
        return f"return detail::fail(err, {text}, {at});"
    return f"{{ err = {text}; return false; }}"


def extra(rec, field):
    return rec.extra.get(field) or FieldExtra()


def member_name(wire):
    n = snake(wire)
    return n + "_" if n in CPP_KEYWORDS else n


class Record:
    def __init__(self, name, standalone, where, family, form="held"):
        self.name, self.standalone, self.where, self.family, self.fields = name, standalone, where, family, []
        # held: a record inside a message; document: a record of a file, whose
        # array form says "fewer elements in array" when too long
        self.form = form
        self.extra = {}  # field -> FieldExtra (records mode)
        # an enum whose variants carry data: its members are the fields,
        # shared by the variants (EnumVariant) that name them
        self.variants = None
        self.tag = None        # the tag's member name when internally tagged
        self.array = False     # internally tagged, also read from [tag, fields...]
        self.initial = None    # the variant a new value holds (C++ name)


class EnumVariant:
    def __init__(self, wire, cpp, shape, fields):
        # shape: unit, newtype or struct; fields: [(wire name, member, type)]
        self.wire, self.cpp, self.shape, self.fields = wire, cpp, shape, fields


class FieldExtra:
    def __init__(self, aliases=(), init=None, default=None, defaulted=False, omit=False, secret=False, path=None):
        self.aliases, self.init, self.default, self.defaulted = list(aliases), init, default, defaulted
        # what a text that names a file or folder may name: project, beneath, machine
        self.path = path
        # an optional field left out of the written object when empty
        self.omit = omit
        # a field whose value no reading error may quote
        self.secret = secret


class Variant:
    def __init__(self, enum, pos, name, data, family, where, channels=None, unsent=False, full=False):
        self.enum, self.pos, self.name, self.data, self.family, self.where = enum, pos, name, data, family, where
        self.full = full  # a request only the full token may send
        self.channels = channels or []  # [(channel, [member, ...])]
        self.unsent = unsent  # an event kind that nothing sends


class Schema:
    def __init__(self):
        self.families = {}   # name -> subsystem, in file order
        self.variants = {e: [] for e, _, _ in ENUMS}
        self.records, self.enums, self.externs = {}, {}, {}
        self.enum_family = {}
        self.channel_family = {}  # channel -> the family whose scope admits it


def parse_channels(words, where):
    out = []
    for w in words:
        m = re.fullmatch(r"(\w+)(?:\(([\w:]+)\))?", w.rstrip(","))
        if not m or m.group(1) not in CHANNELS:
            raise SchemaError(f"{where}: unknown channel '{w}'")
        members = m.group(2).split(":") if m.group(2) else []
        if (m.group(1) in CHANNELS_WITHOUT_ID) != (not members):
            raise SchemaError(f"{where}: channel {m.group(1)} " +
                              ("carries no id" if members else "needs the member that holds its id"))
        out.append((m.group(1), members))
    return out


def declaration(sc, words, line, where, family, record_forms):
    """A record, enum or extern line, shared by both kinds of schema; the
    record it opens (its field lines follow), or None."""
    if words[0] == "record":
        if len(words) not in (2, 3) or (len(words) == 3 and words[2] not in record_forms):
            raise SchemaError(f"{where}: expected 'record <Name> [{'|'.join(record_forms)}]'")
        if words[1] in sc.records:
            raise SchemaError(f"{where}: record {words[1]} declared twice")
        sc.records[words[1]] = Record(words[1], len(words) == 3, where, family,
                                      "document" if words[2:] == ["document"] else "held")
        return sc.records[words[1]]
    if words[0] == "enum" and ":" not in line:
        m = re.fullmatch(r'enum\s+(\w+)(?:\s+tag\s+"(\w+)")?(\s+array)?(?:\s+=\s+(\w+))?\s*', line)
        if not m or (m.group(3) and not m.group(2)):
            raise SchemaError(f"{where}: expected 'enum <Name> [tag \"<field>\" [array]] [= <Variant>]'")
        if m.group(1) in sc.records or m.group(1) in sc.enums:
            raise SchemaError(f"{where}: {m.group(1)} declared twice")
        rec = Record(m.group(1), True, where, family)
        rec.variants, rec.tag, rec.array, rec.initial = [], m.group(2), bool(m.group(3)), m.group(4)
        sc.records[m.group(1)] = rec
        return rec
    if words[0] == "enum":
        m = re.fullmatch(r"enum\s+(\w+)\s*:\s*(.+)", line)
        if not m:
            raise SchemaError(f"{where}: expected 'enum <Name>: <values>'")
        sc.enums[m.group(1)] = m.group(2).split()
        sc.enum_family[m.group(1)] = family
        return None
    if len(words) != 3:
        raise SchemaError(f"{where}: expected 'extern <Name> <header>'")
    sc.externs[words[1]] = words[2]
    return None


def use_member(rec, member, t, init, where):
    """The type of a variant's field stored in `member`, declaring the member
    on its first use: a field is of the member's type, or T where the member
    is T? (then required and written as T{} when empty); a member first used
    as T and later as T? becomes T?."""
    have = dict(rec.fields)
    if member == "kind" or not re.fullmatch(r"[a-z_]\w*", member):
        raise SchemaError(f"{where}: '{member}' cannot name a member")
    if member not in have:
        if t is None:
            raise SchemaError(f"{where}: member {member} needs a type")
        rec.fields.append((member, t))
        rec.extra[member] = FieldExtra(init=init)
        return t
    if init is not None:
        raise SchemaError(f"{where}: member {member} has its initial value where it is declared")
    mt = have[member]
    if t is None or t == mt or mt == t + "?":
        return t or mt
    if t == mt + "?":
        rec.fields = [(f, t if f == member else ft) for f, ft in rec.fields]
        return t
    raise SchemaError(f"{where}: member {member} is {mt}, not {t}")


def enum_line(rec, line, where):
    """A line of an enum with data: a member declared ahead of the variants,
    or a variant."""
    m = re.fullmatch(r"\s+(\w+)\s*:\s*(\S+)(?:\s+=\s+(.+))?", line)
    if m:
        if rec.variants:
            raise SchemaError(f"{where}: members are declared before the variants")
        if m.group(1) in dict(rec.fields):
            raise SchemaError(f"{where}: member {m.group(1)} declared twice")
        use_member(rec, m.group(1), m.group(2), m.group(3), where)
        return
    m = re.fullmatch(r"\s+([\w-]+)(?:=(\w+))?\s*(?:\((\S+?)\)(?:\s+as\s+(\w+))?|\{(.*)\})?\s*", line)
    if not m:
        raise SchemaError(f"{where}: expected '<variant>', '<variant>(<type>)' or '<variant> {{<field>: <type>, ...}}'")
    wire, cpp = m.group(1), m.group(2) or enum_value(m.group(1))
    if not re.fullmatch(r"[A-Za-z_]\w*", cpp) or cpp in CPP_KEYWORDS:
        raise SchemaError(f"{where}: give the variant a C++ name: {wire}=<Name>")
    if any(v.wire == wire or v.cpp == cpp for v in rec.variants):
        raise SchemaError(f"{where}: variant {wire} declared twice")
    fields = []
    if m.group(3):
        if rec.tag:
            raise SchemaError(f"{where}: an internally tagged variant carries fields, not one value")
        member = m.group(4) or snake(cpp)
        fields.append(("", member, use_member(rec, member, m.group(3), None, where)))
        shape = "newtype"
    elif m.group(5) is not None:
        shape = "struct"
        for item in (x for x in m.group(5).split(",") if x.strip()):
            f = re.fullmatch(r"\s*(\w+)(?:\s+as\s+(\w+))?(?:\s*:\s*([^\s=]+)(?:\s*=\s*(.+?))?)?\s*", item)
            if not f:
                raise SchemaError(f"{where}: expected '<field> [as <member>][: <type> [= <initial>]]', not '{item.strip()}'")
            name, member = f.group(1), f.group(2) or f.group(1)
            if name == rec.tag:
                raise SchemaError(f"{where}: field {name} is the tag")
            if any(x[0] == name or x[1] == member for x in fields):
                raise SchemaError(f"{where}: field {name} declared twice")
            fields.append((name, member, use_member(rec, member, f.group(3), f.group(4), where)))
    else:
        shape = "unit"
    rec.variants.append(EnumVariant(wire, cpp, shape, fields))


def check_enums(sc):
    for r in sc.records.values():
        if r.variants is None:
            continue
        if not r.variants:
            raise SchemaError(f"{r.where}: enum {r.name} has no variants")
        if r.initial and not any(v.cpp == r.initial for v in r.variants):
            raise SchemaError(f"{r.where}: enum {r.name} has no variant {r.initial}")


def parse(schema_dir):
    sc = Schema()
    by_pos = {e: {} for e, _, _ in ENUMS}
    for fname in sorted(os.listdir(schema_dir)):
        if not fname.endswith(".schema"):
            continue
        path = os.path.join(schema_dir, fname)
        family = None
        current = None
        for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
            where = f"{path}:{lineno}"
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if raw[0] in " \t":
                if current is None:
                    raise SchemaError(f"{where}: field outside a record")
                if current.variants is not None:
                    enum_line(current, line, where)
                    continue
                m = re.fullmatch(r"\s+(\w+)\s*:\s*(\S+)(\s+secret)?(?:\s+path\s+(\w+))?(\s+omit)?(\s+default(?:\s+(.+))?)?",
                                 line)
                if not m:
                    raise SchemaError(f"{where}: expected '<field>: <type> [secret] [path <kind>] [omit] [default [<value>]]'")
                path_kind = m.group(4)
                if path_kind and path_kind not in PATH_KINDS + [NAME_KIND]:
                    raise SchemaError(f"{where}: a path is one of {', '.join(PATH_KINDS + [NAME_KIND])}, not {path_kind}")
                if path_kind and m.group(2) not in ("string", "string?", "[string]", "[string]?"):
                    raise SchemaError(f"{where}: a path field is a text or a list of texts, not {m.group(2)}")
                if any(f[0] == m.group(1) for f in current.fields):
                    raise SchemaError(f"{where}: field {m.group(1)} declared twice")
                if m.group(3) and m.group(2).rstrip("?") not in SCALARS:
                    # a reader of a record or enum quotes more than the value it met
                    raise SchemaError(f"{where}: a secret field is of a scalar type, not {m.group(2)}")
                current.fields.append((m.group(1), m.group(2)))
                if m.group(3) or path_kind or m.group(5) or m.group(6):
                    # a default is also the member's initial value, so that a
                    # new record holds what a reader gives for a missing field
                    current.extra[m.group(1)] = FieldExtra(init=m.group(7), default=m.group(7),
                                                           defaulted=bool(m.group(6)), omit=bool(m.group(5)),
                                                           secret=bool(m.group(3)), path=path_kind)
                continue
            current = None
            words = line.split()
            if words[0] == "family":
                m = re.fullmatch(r'family\s+(\w+)\s+"([^"]+)"', line.strip())
                if not m:
                    raise SchemaError(f'{where}: expected \'family <name> "<subsystem>"\'')
                if m.group(1) != fname[:-len(".schema")]:
                    raise SchemaError(f"{where}: family {m.group(1)} must be declared in {m.group(1)}.schema")
                if family:
                    raise SchemaError(f"{where}: a second family line")
                family = m.group(1)
                sc.families[family] = m.group(2)
                continue
            if family is None:
                raise SchemaError(f"{where}: the family line comes first")
            if words[0] == "channels":
                for ch in words[1:]:
                    if ch not in CHANNELS or ch in CHANNELS_OF_EVERY_FAMILY:
                        raise SchemaError(f"{where}: '{ch}' is no channel of one family")
                    if ch in sc.channel_family:
                        raise SchemaError(f"{where}: channel {ch} is already the {sc.channel_family[ch]} family's")
                    sc.channel_family[ch] = family
                continue
            if words[0] in by_pos:
                channels, unsent = None, False
                if words[0] == "event":
                    unsent = words[-1] == "unsent"
                    if unsent:
                        words = words[:-1]
                    if len(words) < 6 or words[4] != "on":
                        raise SchemaError(f"{where}: expected 'event <position> <Variant> <data> on <channels> [unsent]'")
                    channels = parse_channels(words[5:], where)
                    words = words[:4]
                full = words[0] == "request" and len(words) == 5 and words[4] == "full"
                if full:
                    words = words[:4]
                if len(words) != 4 or not words[1].isdigit():
                    raise SchemaError(f"{where}: expected '<enum> <position> <Variant> <data>'")
                pos = int(words[1])
                if pos in by_pos[words[0]]:
                    raise SchemaError(f"{where}: {words[0]} position {pos} given twice")
                by_pos[words[0]][pos] = Variant(words[0], pos, words[2], words[3], family, where, channels, unsent,
                                                full)
            elif words[0] in ("record", "enum", "extern"):
                current = declaration(sc, words, line, where, family, ("struct",))
            else:
                raise SchemaError(f"{where}: unknown line '{words[0]}'")
        if family is None:
            raise SchemaError(f"{path}: no family line")
    for e, _, _ in ENUMS:
        got = by_pos[e]
        missing = [i for i in range(len(got)) if i not in got]
        if missing:
            raise SchemaError(f"{e}: positions {missing[:5]} missing")
        seen = set()
        for pos in range(len(got)):
            v = got[pos]
            if v.name in seen:
                raise SchemaError(f"{v.where}: {e} {v.name} declared twice")
            seen.add(v.name)
            if v.data not in ("unit", "json") and (v.data not in sc.records or sc.records[v.data].variants is not None):
                raise SchemaError(f"{v.where}: unknown record {v.data}")
            for ch, members in v.channels:
                for mbr in members:
                    if v.data == "unit":
                        raise SchemaError(f"{v.where}: a unit variant has no member {mbr}")
                    if v.data != "json":
                        types = dict(sc.records[v.data].fields)
                        if types.get(mbr) not in ("string", "string?"):
                            raise SchemaError(f"{v.where}: {v.data} has no text member {mbr}")
            sc.variants[e].append(v)
    unclaimed = [ch for ch in CHANNELS if ch not in CHANNELS_OF_EVERY_FAMILY and ch not in sc.channel_family]
    if unclaimed:
        raise SchemaError(f"{schema_dir}: no family names the channels {', '.join(unclaimed)} (a 'channels' line)")
    for r in sc.records.values():
        for _, t in r.fields:
            check_type(t, sc.records, sc.enums, sc.externs, r.where)
    check_enums(sc)
    check_request_names(sc)
    return sc


def base_types(t):
    t = t.rstrip("?")
    if t.startswith("["):
        return base_types(t[1:-1])
    if t.startswith("map<"):
        return base_types(t[4:-1])
    return [t]


def family_needs(sc, family):
    """The other families whose records or enums this family's records and
    variants use, and the extern headers it includes."""
    deps, headers = set(), set()
    used = set()
    for r in sc.records.values():
        if r.family == family:
            for _, t in r.fields:
                used.update(base_types(t))
    for e, _, _ in ENUMS:
        for v in sc.variants[e]:
            if v.family == family and v.data not in ("unit", "json"):
                used.add(v.data)
    for t in used:
        if t in sc.records and sc.records[t].family != family:
            deps.add(sc.records[t].family)
        elif t in sc.enums and sc.enum_family[t] != family:
            deps.add(sc.enum_family[t])
        elif t in sc.externs:
            headers.add(sc.externs[t])
    return sorted(deps), sorted(headers)


def check_family_cycles(sc):
    state = {}

    def visit(f, path):
        if state.get(f) == 1:
            raise SchemaError("families use each other's records in a cycle: " + " -> ".join(path + [f]))
        if state.get(f) == 2:
            return
        state[f] = 1
        for d in family_needs(sc, f)[0]:
            visit(d, path + [f])
        state[f] = 2

    for f in sc.families:
        visit(f, [])


def check_type(t, records, enums, externs, where):
    if t.endswith("?"):
        return check_type(t[:-1], records, enums, externs, where)
    if t.startswith("[") and t.endswith("]"):
        return check_type(t[1:-1], records, enums, externs, where)
    if t.startswith("map<") and t.endswith(">"):
        return check_type(t[4:-1], records, enums, externs, where)
    if t in SCALARS or t in records or t in enums or t in externs:
        return
    raise SchemaError(f"{where}: unknown type {t}")


def cpp_type(t):
    if t.endswith("?"):
        return f"std::optional<{cpp_type(t[:-1])}>"
    if t.startswith("["):
        return f"std::vector<{cpp_type(t[1:-1])}>"
    if t.startswith("map<"):
        return f"std::map<std::string, {cpp_type(t[4:-1])}>"
    if t in SCALARS:
        return SCALARS[t][0]
    return t


def mangle(t):
    return (t.replace("?", "_opt").replace("[", "vec_").replace("]", "")
            .replace("map<", "map_").replace(">", ""))


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def record_order(records):
    # a record must be defined before the records that hold it
    done, out = set(), []

    def visit(name):
        if name in done:
            return
        done.add(name)
        for _, t in records[name].fields:
            base = t.rstrip("?").strip("[]")
            base = base[4:-1] if base.startswith("map<") else base
            if base in records:
                visit(base)
        out.append(name)

    for name in records:
        visit(name)
    return out


class Emitter:
    def __init__(self, records, enums, externs):
        self.records, self.enums, self.externs = records, enums, externs
        self.done_read, self.done_write = set(), set()
        self.fwd, self.body = [], []

    # value readers: bool rd_X(const json::Value&, T&, std::string& err)
    def reader(self, t, file_name=False):
        # file_name: the texts in t name files (a path field)
        file_name = file_name and not RECORDS_ONLY
        fn = ("rd_name_" if file_name else "rd_") + mangle(t)
        if (t, file_name) in self.done_read:
            return fn
        self.done_read.add((t, file_name))
        sig = f"bool {fn}(const json::Value& v, {cpp_type(t)}& out, {err_type()}& err)"
        self.fwd.append(f"static {sig};")
        b = [f"static {sig} {{"]
        inv = "field_invalid_type" if RECORDS_ONLY else "invalid_type"
        if t.endswith("?"):
            inner = self.reader(t[:-1], file_name)
            b += ["  if (detail::is_null(v)) { out.reset(); return true; }",
                  "  out.emplace();", f"  return {inner}(v, *out, err);"]
        elif t.startswith("["):
            inner = self.reader(t[1:-1], file_name)
            b += ["  if (!detail::is_array(v)) " + fail(f'detail::{inv}(v, "a sequence")', "detail::found_at(v)"),
                  "  out.clear();", "  out.resize(detail::array_size(v));",
                  "  for (std::size_t i = 0; i < out.size(); ++i)",
                  f"    if (!{inner}(detail::element(v, i), out[i], err)) return false;",
                  "  return true;"]
        elif t.startswith("map<"):
            inner = self.reader(t[4:-1])
            b += ["  if (!detail::is_object(v)) " + fail(f'detail::{inv}(v, "a map")', "detail::found_at(v)"),
                  "  out.clear();",
                  "  for (std::size_t i = 0, n = detail::member_count(v); i < n; ++i) {",
                  f"    {cpp_type(t[4:-1])} x{{}};",
                  f"    if (!{inner}(detail::member_value(v, i), x, err)) return false;",
                  "    out.insert_or_assign(std::string(detail::member_key(v, i)), std::move(x));",
                  "  }", "  return true;"]
        elif t == "string" and file_name:
            b.append("  return detail::read_file_name(v, out, err);")
        elif t in SCALARS and RECORDS_ONLY:
            b.append(f"  return detail::read_{SCALAR_FN.get(t, t)}(v, out, err.text) || detail::failed_at(v, err);")
        elif t in SCALARS:
            b.append(f"  return detail::read_{SCALAR_FN.get(t, t)}(v, out, err);")
        elif t in self.enums:
            values = self.enums[t]
            names = ", ".join(cstr(x) for x in values)
            b += [f"  static constexpr std::string_view names[] = {{{names}}};",
                  "  std::size_t i = 0;",
                  ("  if (!detail::read_unit_enum(v, names, i, err.text)) return detail::failed_at(v, err);"
                   if RECORDS_ONLY else "  if (!detail::read_unit_enum(v, names, i, err)) return false;"),
                  f"  out = static_cast<{t}>(i);", "  return true;"]
        elif t in self.externs:
            # a module's extern X is read by its read_x and written by its write_x
            b.append(f"  return read_{snake(t)}(v, out, err);" if RECORDS_ONLY else "  return read_value(v, out, err);")
        elif self.records[t].variants is not None:
            b.append(f"  return read_{snake(t)}(v, out, err);")
        else:
            extra = "" if self.records[t].standalone else f", \"struct {t}\""
            b.append(f"  return read_{rec_fn(t)}(v, out, err{extra});")
        b.append("}")
        self.body.append("\n".join(b))
        return fn

    def writer(self, t, file_name=False):
        file_name = file_name and not RECORDS_ONLY
        fn = ("wr_name_" if file_name else "wr_") + mangle(t)
        if (t, file_name) in self.done_write:
            return fn
        self.done_write.add((t, file_name))
        sig = f"void {fn}(std::string& o, const {cpp_type(t)}& x)"
        self.fwd.append(f"static {sig};")
        b = [f"static {sig} {{"]
        if t.endswith("?"):
            inner = self.writer(t[:-1], file_name)
            b += ["  if (x) " + f"{inner}(o, *x);", "  else o += \"null\";"]
        elif t.startswith("["):
            inner = self.writer(t[1:-1], file_name)
            b += ["  o += '[';", "  for (std::size_t i = 0; i < x.size(); ++i) {",
                  "    if (i) o += ',';", f"    {inner}(o, x[i]);", "  }", "  o += ']';"]
        elif t.startswith("map<"):
            inner = self.writer(t[4:-1])
            b += ["  o += '{';", "  bool first = true;", "  for (const auto& [k, v] : x) {",
                  "    if (!first) o += ',';", "    first = false;",
                  "    detail::write_string(o, k);", "    o += ':';", f"    {inner}(o, v);",
                  "  }", "  o += '}';"]
        elif t == "string" and file_name:
            b.append("  detail::write_file_name(o, x);")
        elif t in SCALARS:
            b.append(f"  detail::write_{SCALAR_FN.get(t, t)}(o, x);")
        elif t in self.enums:
            b.append("  detail::write_string(o, to_string(x));")
        elif t in self.externs:
            b.append(f"  write_{snake(t)}(o, x);" if RECORDS_ONLY else "  write_value(o, x);")
        elif self.records[t].variants is not None:
            b.append(f"  write_{snake(t)}(o, x);")
        else:
            b.append(f"  write_{rec_fn(t)}_object(o, x);")
        b.append("}")
        self.body.append("\n".join(b))
        return fn



def enum_value(v):
    """The C++ name of an enumeration text: "running" -> Running, "from_checkpoint" -> FromCheckpoint."""
    return "".join(p[0].upper() + p[1:] for p in v.split("_") if p)


def family_header(sc, family):
    deps, headers = family_needs(sc, family)
    order = [r for r in record_order(sc.records) if sc.records[r].family == family]
    uses_time = any("timestamp" in base_types(t) for r in order for _, t in sc.records[r].fields)
    o = [GENERATED, f"// The {family} family: {sc.families[family]}.", "#pragma once", ""]
    o += ["#include <chrono>"] if uses_time else []
    o += ["#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
         "#include <string_view>", "#include <vector>", "", '#include "corvanta/json/value.h"',
         '#include "corvanta/protocol/kinds.h"']
    o += [f'#include "corvanta/protocol/{d}.h"' for d in deps]
    o += [f'#include "{h}"' for h in headers]
    o += ["", "namespace corvanta::protocol {", "", "struct PayloadObject;", ""]
    for name, values in sc.enums.items():
        if sc.enum_family[name] != family:
            continue
        o.append(f"enum class {name} : std::uint8_t {{ " + ", ".join(enum_value(v) for v in values) + " };")
        o.append(f"std::string_view to_string({name} v);")
        o.append("")
    for r in order:
        rec = sc.records[r]
        o.append(f"struct {r} {{")
        if rec.variants is not None:
            o.append("  enum class Kind : std::uint8_t { " + ", ".join(v.cpp for v in rec.variants) + " };")
            o.append(f"  Kind kind = Kind::{rec.initial or rec.variants[0].cpp};")
        for fname, t in rec.fields:
            init = "{}" if (t in SCALARS and t not in ("string", "json")) or t in sc.enums else ""
            if rec.variants is not None:
                init = "{}"  # designated initializers name only the kind's members
            if extra(rec, fname).init:
                init = " = " + extra(rec, fname).init
            o.append(f"  {cpp_type(t)} {member_name(fname)}{init};")
        o.append(f"  bool operator==(const {r}&) const = default;")
        o.append("};")
    if order:
        o += ["", "// A reader fills the record from a generic JSON value or puts the error",
              "// text in err; write_*_object appends the record as a JSON object and the",
              "// data writer appends ,\"data\":{...} to the payload object being written."]
    for r in order:
        rec = sc.records[r]
        if rec.variants is not None:
            o.append(f"std::string_view to_string({r}::Kind k);")
            o.append(f"bool read_{snake(r)}(const json::Value& v, {r}& out, {err_type()}& err);")
            o.append(f"void write_{snake(r)}(std::string& o, const {r}& x);")
            continue
        sn = rec_fn(r)
        o.append(f"bool read_{sn}(const json::Value& v, {r}& out, {err_type()}& err"
                 + ("" if rec.standalone else ", std::string_view expecting") + ");")
        o.append(f"void write_{sn}_object(std::string& o, const {r}& x);")
        o.append(f"void write_{sn}(PayloadObject& obj, const {r}& x);")
    spec = []
    for e, _, short in ENUMS:
        for v in sc.variants[e]:
            if v.family == family and v.data != "unit":
                t = "json::Value" if v.data == "json" else v.data
                spec.append(f"template <> struct RecordOf<{short}Kind::{v.name}> {{ using type = {t}; }};")
    if spec:
        o += ["", "// The record of each variant of the family, for record_of<Kind>()."] + spec
    o += ["", "}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def path_fields(sc, rec_name, prefix="", seen=()):
    """The path fields of a record and of the records it holds, by dotted
    name: [(name, kind, whether a list)] in field order."""
    rec = sc.records.get(rec_name)
    if rec is None or rec.variants is not None or rec_name in seen:
        return []
    out = []
    for f, t in rec.fields:
        kind = extra(rec, f).path
        if kind == NAME_KIND:
            # an answer's name; a request that holds one is refused by check_request_names
            continue
        if kind:
            out.append((prefix + f, kind, t.startswith("[")))
            continue
        base = base_types(t)[0]
        if not t.startswith("map<") and base in sc.records:
            out += path_fields(sc, base, prefix + f + ".", seen + (rec_name,))
    return out


def name_fields(sc, rec_name, seen=()):
    """The fields marked `path name` in a record and the records it holds."""
    rec = sc.records.get(rec_name)
    if rec is None or rec.variants is not None or rec_name in seen:
        return []
    out = []
    for f, t in rec.fields:
        if extra(rec, f).path == NAME_KIND:
            out.append(f"{rec_name}.{f}")
            continue
        base = base_types(t)[0]
        if base in sc.records:
            out += name_fields(sc, base, seen + (rec_name,))
    return out


def check_request_names(sc):
    # the router resolves a request's paths by what they may name; a name
    # there would pass it unresolved
    for v in sc.variants["request"]:
        if v.data in ("unit", "json"):
            continue
        for f in name_fields(sc, v.data):
            raise SchemaError(f"{v.where}: {v.name} holds {f}, a `path name`: a request's path says what it may name")


def path_statements(sc, rec_name, expr, prefix, depth=0):
    """C++ statements that append a PathValue for each path text in the
    record `expr` (an lvalue of rec_name) to `out`."""
    rec = sc.records[rec_name]
    pad = "  " * (depth + 1)
    lines = []
    for f, t in rec.fields:
        m = f"{expr}.{member_name(f)}"
        kind = extra(rec, f).path
        name = cstr(prefix + f)
        if kind:
            push = f"out.push_back(PathValue{{{name}, PathKind::{kind}, &v}});"
            if t == "string":
                lines.append(f"{pad}out.push_back(PathValue{{{name}, PathKind::{kind}, &{m}}});")
            elif t == "string?":
                lines.append(f"{pad}if ({m}) out.push_back(PathValue{{{name}, PathKind::{kind}, &*{m}}});")
            elif t == "[string]":
                lines.append(f"{pad}for (auto& v : {m}) {push}")
            else:
                lines.append(f"{pad}if ({m}) for (auto& v : *{m}) {push}")
            continue
        base = base_types(t)[0]
        if t.startswith("map<") or base not in sc.records or not path_fields(sc, base):
            continue
        y = f"r{depth + 1}"
        inner = path_statements(sc, base, y, prefix + f + ".", depth + 1)
        if t == base:
            lines.append(f"{pad}{{\n{pad}  auto& {y} = {m};")
        elif t == base + "?":
            lines.append(f"{pad}if ({m}) {{\n{pad}  auto& {y} = *{m};")
        elif t == f"[{base}]":
            lines.append(f"{pad}for (auto& {y} : {m}) {{")
        elif t == f"[{base}]?":
            lines.append(f"{pad}if ({m}) for (auto& {y} : *{m}) {{")
        else:
            raise SchemaError(f"{rec.where}: a path inside {t} is not reached")
        lines += inner
        lines.append(f"{pad}}}")
    return lines


def kind_ops_fns(sc, data, ops_fns, body):
    """The KindOps entry of a variant carrying `data`."""
    if data == "unit":
        return "unit_kind_ops"
    if data == "json":
        return "json_kind_ops"
    if data in ops_fns:
        return ops_fns[data]
    rec = sc.records[data]
    sn = rec_fn(data)
    extra = "" if rec.standalone else ", expecting"
    texts = []
    for f, t in rec.fields:
        if t == "string":
            texts.append(f"  if (name == {cstr(f)}) return &r->{member_name(f)};")
        elif t == "string?":
            texts.append(f"  if (name == {cstr(f)}) return r->{member_name(f)} ? &*r->{member_name(f)} : nullptr;")
    paths, paths_fn = "nullptr", []
    if path_fields(sc, data):
        paths = f"kind_paths_{sn}"
        paths_fn = [f"static void kind_paths_{sn}(VariantData& d, std::vector<PathValue>& out) {{",
                    f"  auto* r = d.get_if<{data}>();",
                    "  if (r == nullptr) return;",
                    f"  auto& r0 = *r;"] + path_statements(sc, data, "r0", "") + ["}"]
    body.append("\n".join([
        f"static bool kind_read_{sn}(const json::Value& v, VariantData& out, std::string& err, std::string_view expecting) {{",
        ("" if not rec.standalone else "  (void)expecting;\n") +
        f"  return read_{sn}(v, out.emplace<{data}>(), err{extra});",
        "}",
        f"static bool kind_write_{sn}(PayloadObject& obj, const VariantData& d) {{",
        f"  const auto* r = d.get_if<{data}>();",
        "  if (r == nullptr) return false;",
        f"  write_{sn}(obj, *r);",
        "  return true;",
        "}",
        f"static VariantData kind_default_{sn}() {{ return VariantData({data}{{}}); }}",
        f"static const std::string* kind_text_{sn}(const VariantData& d, std::string_view name) {{",
        f"  const auto* r = d.get_if<{data}>();",
        "  if (r == nullptr) return nullptr;" if texts else "  (void)r;",
    ] + texts + ["  (void)name;", "  return nullptr;", "}"] + paths_fn + [
                 f"static constexpr KindOps kind_ops_{sn}{{kind_read_{sn}, kind_write_{sn}, kind_default_{sn}, kind_text_{sn}, {paths}}};"]))
    ops_fns[data] = f"kind_ops_{sn}"
    return ops_fns[data]


def family_source(sc, family):
    em = Emitter(sc.records, sc.enums, sc.externs)
    pub = []
    for name, values in sc.enums.items():
        if sc.enum_family[name] != family:
            continue
        cases = "\n".join(f"    case {name}::{enum_value(v)}: return {cstr(v)};" for v in values)
        pub.append(f"std::string_view to_string({name} v) {{\n  switch (v) {{\n{cases}\n  }}\n  return {{}};\n}}")
    for r in record_order(sc.records):
        rec = sc.records[r]
        if rec.family != family:
            continue
        if rec.variants is not None:
            emit_data_enum(em, rec, pub)
        else:
            emit_record(em, rec)
    ops_fns, ops_body, arrays = {}, [], []
    for e, _, short in ENUMS:
        entries = [kind_ops_fns(sc, v.data, ops_fns, ops_body) for v in sc.variants[e] if v.family == family]
        if entries:
            arrays.append(f"extern const KindOps {family}_{e}_ops[{len(entries)}];")
            arrays.append(f"const KindOps {family}_{e}_ops[{len(entries)}] = {{\n" +
                          ",\n".join(f"    {x}" for x in entries) + "};")
    src = [GENERATED, f'#include "corvanta/protocol/{family}.h"', "",
           '#include "corvanta/protocol/envelope.h"', '#include "protocol/kind_ops.h"',
           '#include "protocol/value_access.h"', "", "namespace corvanta::protocol {", ""]
    src += em.fwd + [""] + pub + [""] + em.body + [""] + ops_body + [""] + arrays
    src += ["", "}  // namespace corvanta::protocol", ""]
    return "\n".join(src)


def emit_field_lookup(em, rec):
    """visit_<record>_field: the index of a member name (or alias), -1 if unknown."""
    if not rec.fields:
        return
    names = [(i, f) for i, (f, _) in enumerate(rec.fields)]
    names += [(i, a) for i, (f, _) in enumerate(rec.fields) for a in extra(rec, f).aliases]
    by_len = {}
    for i, f in names:
        by_len.setdefault(len(f), []).append((i, f))
    look = [f"static int visit_{rec_fn(rec.name)}_field(std::string_view k) {{", "  switch (k.size()) {"]
    for ln in sorted(by_len):
        look.append(f"    case {ln}:")
        for i, f in by_len[ln]:
            look.append(f"      if (k == {cstr(f)}) return {i};")
        look.append("      break;")
    look += ["  }", "  return -1;", "}"]
    em.body.append("\n".join(look))


def holds_secret(rec):
    return any(extra(rec, f).secret for f, _ in rec.fields)


def read_field(em, rec, f, t, value):
    """The statement that reads field f from `value`, returning false when it
    fails; a secret's error is left without the value."""
    text = "err.text" if RECORDS_ONLY else "err"
    fails = f"detail::hide_value({value}, {text})" if extra(rec, f).secret else "false"
    reader = em.reader(t, bool(extra(rec, f).path))
    return f"if (!{reader}({value}, out.{member_name(f)}, err)) return {fails};"


def member_loop(em, rec, duplicate):
    """The walk over an object's members: each known field read once (a second
    time fails with the statement duplicate(field)), unknown names skipped."""
    rd = [f"  bool seen[{len(rec.fields)}] = {{}};",
          "  for (std::size_t m = 0, count = detail::member_count(v); m < count; ++m) {",
          "    const json::Value& x = detail::member_value(v, m);",
          f"    switch (visit_{rec_fn(rec.name)}_field(detail::member_key(v, m))) {{"]
    for i, (f, t) in enumerate(rec.fields):
        rd += [f"      case {i}:", f"        if (seen[{i}]) " + duplicate(f), f"        seen[{i}] = true;",
               "        " + read_field(em, rec, f, t, "x"), "        break;"]
    return rd + ["      default:", "        break;", "    }", "  }"]


def emit_object_writer(em, rec):
    """write_<record>_object: the fields in declared order, under their first names."""
    wr = [f"void write_{rec_fn(rec.name)}_object(std::string& o, const {rec.name}& x) {{"]
    if not rec.fields:
        wr.append("  (void)x;")
    text = "{"
    for i, (f, t) in enumerate(rec.fields):
        if extra(rec, f).omit:
            if not t.endswith("?") or i == 0:
                raise SchemaError(f"{rec.where}: {rec.name}.{f}: only an optional field after the first may be omitted")
            wr.append(f"  if (x.{member_name(f)}) {{")
            key = ',"' + f + '":'
            wr.append(f"    o += {cstr(key)};")
            wr.append(f"    {em.writer(t[:-1], bool(extra(rec, f).path))}(o, *x.{member_name(f)});")
            wr.append("  }")
            continue
        text += ("," if i else "") + '"' + f + '":'
        wr.append(f"  o += {cstr(text)};")
        text = ""
        wr.append(f"  {em.writer(t, bool(extra(rec, f).path))}(o, x.{member_name(f)});")
    wr.append(f"  o += {cstr(text + '}')};")
    wr.append("}")
    em.body.append("\n".join(wr))


def emit_located_record(em, rec):
    """A module's record: errors carry the offset where a streaming reader
    stands on finding them; fields may be defaulted or have aliases, and a
    document record's array form may leave defaulted fields out at its end."""
    r, sn, n = rec.name, rec_fn(rec.name), len(rec.fields)
    emit_field_lookup(em, rec)

    def default_of(f):
        x = extra(rec, f)
        return x.default or x.init or "{}"

    rd = [f"bool read_{sn}(const json::Value& v, {r}& out, json::fields::Failure& err"
          + ("" if rec.standalone else ", std::string_view expecting") + ") {"]
    if rec.standalone:
        rd.append(f"  constexpr std::string_view expecting = {cstr('struct ' + r)};")
        rd.append("  if (detail::is_array(v)) {")
        rd.append("    const std::size_t n = detail::array_size(v);")
        short = cstr(f"struct {r} with {n} element" + ("" if n == 1 else "s"))
        for i, (f, t) in enumerate(rec.fields):
            x = extra(rec, f)
            if x.defaulted:
                rd.append(f"    if (n <= {i}) out.{member_name(f)} = {default_of(f)};")
                rd.append(f"    else " + read_field(em, rec, f, t, f"detail::element(v, {i})"))
            else:
                rd.append(f"    if (n <= {i}) " + fail(f"detail::invalid_length({i}, {short})", "v.end()"))
                rd.append("    " + read_field(em, rec, f, t, f"detail::element(v, {i})"))
        longer = '"fewer elements in array"' if rec.form == "document" else \
            cstr(f"{n} element" + ("" if n == 1 else "s") + " in sequence")
        rd.append(f"    if (n > {n}) " + fail(f"detail::invalid_length(n, {longer})", "v.end()"))
        rd.append("    return true;")
        rd.append("  }")
    rd.append("  if (!detail::is_object(v)) " + fail("detail::field_invalid_type(v, expecting)", "detail::found_at(v)"))
    if n:
        rd += member_loop(em, rec, lambda f: fail(f"detail::duplicate_field({cstr(f)})", "detail::member_key_end(v, m)"))
        for i, (f, t) in enumerate(rec.fields):
            if extra(rec, f).defaulted:
                rd.append(f"  if (!seen[{i}]) out.{member_name(f)} = {default_of(f)};")
            elif t.endswith("?"):
                rd.append(f"  if (!seen[{i}]) out.{member_name(f)}.reset();")
            else:
                rd.append(f"  if (!seen[{i}]) " + fail(f"detail::missing_field({cstr(f)})", "v.end()"))
    else:
        rd += ["  (void)out;"]
    rd += ["  return true;", "}"]
    em.body.append("\n".join(rd))
    emit_object_writer(em, rec)


def emit_data_enum(em, rec, pub):
    """An enum whose variants carry data: read_<enum> and write_<enum>, over
    tables of its tags and of its variants' fields (each a slot: its wire
    name, whether it may be absent, how it is read into its member)."""
    r, sn, vs = rec.name, snake(rec.name), rec.variants
    inv = "field_invalid_type" if RECORDS_ONLY else "invalid_type"
    cases = "\n".join(f"    case {r}::Kind::{v.cpp}: return {cstr(v.wire)};" for v in vs)
    pub.append(f"std::string_view to_string({r}::Kind k) {{\n  switch (k) {{\n{cases}\n  }}\n  return {{}};\n}}")
    member_types = dict(rec.fields)
    slots = [(v, f) for v in vs for f in v.fields]
    first, n = [], 0
    for v in vs:
        first.append(n)
        n += len(v.fields)
    first.append(n)
    widest = max(len(v.fields) for v in vs)
    b = [f"static constexpr std::string_view {sn}_tags[{len(vs)}] = {{" + ", ".join(cstr(v.wire) for v in vs) + "};"]
    b.append(f"static bool {sn}_find(std::string_view name, std::size_t& kind) {{")
    b.append(f"  for (kind = 0; kind < {len(vs)}; ++kind)")
    b.append(f"    if ({sn}_tags[kind] == name) return true;")
    b += ["  return false;", "}"]
    by_name = slots and (rec.tag or any(v.shape == "struct" for v in vs))
    if by_name:
        b.append(f"static constexpr std::string_view {sn}_names[{len(slots)}] = {{" +
                 ", ".join(cstr(f[0]) for _, f in slots) + "};")
        b.append(f"static constexpr bool {sn}_optional[{len(slots)}] = {{" +
                 ", ".join("true" if f[2].endswith("?") else "false" for _, f in slots) + "};")
    if slots:
        b.append(f"static constexpr std::uint8_t {sn}_first[{len(vs) + 1}] = {{" + ", ".join(map(str, first)) + "};")
        # one slot read into its member
        rd = [f"static bool {sn}_field(std::size_t slot, const json::Value& v, {r}& out, {err_type()}& err) {{",
              "  switch (slot) {"]
        for i, (_, (_, member, t)) in enumerate(slots):
            m = member_name(member)
            if member_types[member] == t + "?":
                rd.append(f"    case {i}: out.{m}.emplace(); return {em.reader(t)}(v, *out.{m}, err);")
            else:
                rd.append(f"    case {i}: return {em.reader(t)}(v, out.{m}, err);")
        rd += ["  }", "  (void)v;", "  (void)out;", "  (void)err;", "  return true;", "}"]
        b.append("\n".join(rd))
    if by_name:
        # a variant's fields from an object: each once, the others skipped
        b.append("\n".join([
            f"static bool {sn}_members(const json::Value& v, std::size_t kind, {r}& out, {err_type()}& err) {{",
            f"  const std::size_t first = {sn}_first[kind], count = {sn}_first[kind + 1] - first;",
            f"  bool seen[{widest}] = {{}};",
            "  for (std::size_t m = 0, n = detail::member_count(v); m < n; ++m) {",
            "    const std::string_view key = detail::member_key(v, m);",
            "    std::size_t f = 0;",
            f"    while (f < count && {sn}_names[first + f] != key) ++f;",
            "    if (f == count) continue;",
            "    if (seen[f]) " + fail("detail::duplicate_field(key)", "detail::member_key_end(v, m)"),
            "    seen[f] = true;",
            f"    if (!{sn}_field(first + f, detail::member_value(v, m), out, err)) return false;",
            "  }",
            "  for (std::size_t f = 0; f < count; ++f)",
            f"    if (!seen[f] && !{sn}_optional[first + f]) " +
            fail(f"detail::missing_field({sn}_names[first + f])", "v.end()"),
            "  return true;", "}"]))
    rd = [f"bool read_{sn}(const json::Value& v, {r}& out, {err_type()}& err) {{", f"  out = {r}{{}};",
          "  std::size_t kind = 0;"]
    if rec.tag:
        tag = cstr(rec.tag)
        b.append("\n".join([
            f"static bool {sn}_tag(const json::Value& v, std::size_t& kind, {err_type()}& err) {{",
            "  if (!detail::is_string(v)) " + fail(f'detail::{inv}(v, "variant identifier")', "detail::found_at(v)"),
            f"  if ({sn}_find(detail::string_of(v), kind)) return true;",
            "  " + fail(f"detail::unknown_variant(detail::string_of(v), {sn}_tags)", "detail::found_at(v)"),
            "}"]))
        if rec.array:
            lengths = []
            for v in vs:
                k = len(v.fields)
                lengths.append(cstr(f"struct variant {r}::{v.cpp} with {k} element" + ("" if k == 1 else "s")))
            b.append(f"static constexpr std::string_view {sn}_lengths[{len(vs)}] = {{\n    " +
                     ",\n    ".join(lengths) + "};")
            rd += ["  if (detail::is_array(v)) {",
                   "    const std::size_t n = detail::array_size(v);",
                   "    if (n == 0) " + fail(f"detail::missing_field({tag})", "v.end()"),
                   f"    if (!{sn}_tag(detail::element(v, 0), kind, err)) return false;",
                   f"    out.kind = static_cast<{r}::Kind>(kind);"]
            if slots:
                rd += [f"    const std::size_t first = {sn}_first[kind], count = {sn}_first[kind + 1] - first;",
                       "    if (n - 1 < count) " + fail(f"detail::invalid_length(n - 1, {sn}_lengths[kind])", "v.end()"),
                       "    for (std::size_t f = 0; f < count; ++f)",
                       f"      if (!{sn}_field(first + f, detail::element(v, f + 1), out, err)) return false;"]
            rd += ["    return true;", "  }"]
        rd += ["  if (!detail::is_object(v)) " +
               fail(f"detail::{inv}(v, {cstr('internally tagged enum ' + r)})", "detail::found_at(v)"),
               "  // the tag may stand anywhere in the object: found first",
               "  const json::Value* tag = nullptr;",
               "  for (std::size_t m = 0, n = detail::member_count(v); m < n; ++m) {",
               f"    if (detail::member_key(v, m) != {tag}) continue;",
               "    if (tag != nullptr) " + fail(f"detail::duplicate_field({tag})", "detail::member_key_end(v, m)"),
               "    tag = &detail::member_value(v, m);",
               "  }",
               "  if (tag == nullptr) " + fail(f"detail::missing_field({tag})", "v.end()"),
               f"  if (!{sn}_tag(*tag, kind, err)) return false;",
               f"  out.kind = static_cast<{r}::Kind>(kind);",
               f"  return {sn}_members(v, kind, out, err);" if slots else "  return true;"]
    else:
        shapes = {"unit": 0, "newtype": 1, "struct": 2}
        b.append(f"static constexpr std::uint8_t {sn}_shapes[{len(vs)}] = {{" +
                 ", ".join(str(shapes[v.shape]) for v in vs) + "};")
        if any(v.shape == "struct" for v in vs):
            b.append(f"static constexpr std::string_view {sn}_expecting[{len(vs)}] = {{\n    " +
                     ",\n    ".join(cstr(f"struct variant {r}::{v.cpp}") for v in vs) + "};")
        rd += ["  // \"Variant\", or {\"Variant\": its data}",
               "  static const json::Value none;",
               "  const json::Value* data = nullptr;",
               "  std::string_view name;",
               "  if (detail::is_string(v)) {",
               "    name = detail::string_of(v);",
               "  } else if (detail::is_object(v) && detail::member_count(v) == 1) {",
               "    name = detail::member_key(v, 0);",
               "    data = &detail::member_value(v, 0);",
               "  } else {",
               "    " + fail(f"detail::invalid_type(v, {cstr('enum ' + r)})", "detail::found_at(v)"),
               "  }",
               f"  if (!{sn}_find(name, kind)) " + fail(f"detail::unknown_variant(name, {sn}_tags)", "detail::found_at(v)"),
               f"  out.kind = static_cast<{r}::Kind>(kind);",
               f"  switch ({sn}_shapes[kind]) {{",
               "    case 0:",
               "      if (data != nullptr && !detail::is_null(*data)) " +
               fail('detail::invalid_type(*data, "unit variant")', "detail::found_at(*data)"),
               "      return true;"]
        if any(v.shape == "newtype" for v in vs):
            # a bare name for a variant with a value reads as if the value were null
            located = " || detail::failed_at(v, err)" if RECORDS_ONLY else ""
            rd += ["    case 1:",
                   f"      if (data == nullptr) return {sn}_field({sn}_first[kind], none, out, err){located};",
                   f"      return {sn}_field({sn}_first[kind], *data, out, err);"]
        if any(v.shape == "struct" for v in vs):
            rd += ["    default:",
                   "      if (data == nullptr || !detail::is_object(*data))",
                   "        " + fail(f"detail::invalid_type(data != nullptr ? *data : none, {sn}_expecting[kind])",
                                     "detail::found_at(data != nullptr ? *data : v)"),
                   f"      return {sn}_members(*data, kind, out, err);"]
        rd += ["  }", "  (void)none;", "  return true;"]
    rd.append("}")
    b.append("\n".join(rd))
    # the writer: each variant's text around its fields' values
    wr = [f"void write_{sn}(std::string& o, const {r}& x) {{", "  switch (x.kind) {"]
    for v in vs:
        wr.append(f"    case {r}::Kind::{v.cpp}:")
        if rec.tag:
            text = "{" + f'"{rec.tag}":' + f'"{v.wire}"'
            close = "}"
        elif v.shape == "unit":
            text, close = f'"{v.wire}"', ""
        elif v.shape == "newtype":
            text, close = "{" + f'"{v.wire}":', "}"
        else:
            text, close = "{" + f'"{v.wire}":' + "{", "}}"
        for i, (wire, member, t) in enumerate(v.fields):
            if v.shape != "newtype":
                text += ("," if rec.tag or i else "") + f'"{wire}":'
            wr.append(f"      o += {cstr(text)};")
            text = ""
            m = member_name(member)
            value = f"x.{m} ? *x.{m} : {cpp_type(t)}{{}}" if member_types[member] == t + "?" else f"x.{m}"
            wr.append(f"      {em.writer(t)}(o, {value});")
        wr.append(f"      o += {cstr(text + close)};")
        wr.append("      return;")
    wr += ["  }", "}"]
    b.append("\n".join(wr))
    em.body.append("\n".join(b))


def emit_record(em, rec):
    r, sn, n = rec.name, rec_fn(rec.name), len(rec.fields)
    emit_field_lookup(em, rec)

    def default_of(f):
        return extra(rec, f).default or "{}"

    # the array form may stop before a run of defaulted fields at its end
    needed = n
    while needed and extra(rec, rec.fields[needed - 1][0]).defaulted:
        needed -= 1
    sig = (f"bool read_{sn}(const json::Value& v, {r}& out, std::string& err"
           + ("" if rec.standalone else ", std::string_view expecting") + ")")
    rd = [sig + " {"]
    if rec.standalone:
        rd.append(f"  constexpr std::string_view expecting = {cstr('struct ' + r)};")
        rd.append("  if (detail::is_array(v)) {")
        rd.append("    const std::size_t n = detail::array_size(v);")
        # a record whose every field may be left out needs no shortest length
        if needed > 0:
            rd.append(f"    if (n < {needed}) {{ err = detail::invalid_length(n, {cstr(f'struct {r} with {n} elements')}); return false; }}")
        for i, (f, t) in enumerate(rec.fields):
            element = f"detail::element(v, {i})"
            if i >= needed:
                rd.append(f"    if (n <= {i}) out.{member_name(f)} = {default_of(f)};")
                rd.append("    else " + read_field(em, rec, f, t, element))
            else:
                rd.append("    " + read_field(em, rec, f, t, element))
        rd.append(f"    if (n > {n}) {{ err = detail::invalid_length(n, \"{n} elements in sequence\"); return false; }}")
        rd.append("    return true;")
        rd.append("  }")
    # a secret may come in the record's place: then it is not quoted either
    fails = "detail::hide_value(v, err)" if holds_secret(rec) else "false"
    rd.append(f"  if (!detail::is_object(v)) {{ err = detail::invalid_type(v, expecting); return {fails}; }}")
    if n:
        rd += member_loop(em, rec, lambda f: fail(f"detail::duplicate_field({cstr(f)})", "detail::member_key_end(v, m)"))
        for i, (f, t) in enumerate(rec.fields):
            if extra(rec, f).defaulted:
                rd.append(f"  if (!seen[{i}]) out.{member_name(f)} = {default_of(f)};")
            elif t.endswith("?"):
                rd.append(f"  if (!seen[{i}]) out.{member_name(f)}.reset();")
            else:
                rd.append(f"  if (!seen[{i}]) {{ err = detail::missing_field({cstr(f)}); return false; }}")
    else:
        rd += ["  (void)out;", "  (void)err;"]
    rd += ["  return true;", "}"]
    em.body.append("\n".join(rd))
    emit_object_writer(em, rec)
    em.body.append(f"void write_{sn}(PayloadObject& obj, const {r}& x) {{\n"
                   f"  obj.out += \",\\\"data\\\":\";\n  write_{sn}_object(obj.out, x);\n"
                   f"  obj.first = false;\n}}")


def kinds_header(sc):
    o = [GENERATED, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
         "namespace corvanta::protocol {", ""]
    for e, enum_name, short in ENUMS:
        lst = sc.variants[e]
        o.append(f"// The variants of {enum_name}, in declared order.")
        o.append(f"enum class {short}Kind : std::uint16_t {{")
        o += [f"  {v.name} = {i}," for i, v in enumerate(lst)]
        o.append("};")
        o.append(f"inline constexpr std::size_t {e}_kind_count = {len(lst)};")
        o.append("")
    o.append("// The message families, one per schema file, each with its subsystem.")
    o.append("enum class Family : std::uint8_t {")
    o += [f"  {f}," for f in sc.families]
    o.append("};")
    o.append(f"inline constexpr std::size_t family_count = {len(sc.families)};")
    o += ["", "// The record that a kind carries (json::Value while its family keeps it as",
          "// generic JSON); each family's header declares its kinds'.",
          "template <auto Kind>", "struct RecordOf;", "",
          "}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def tables_source(sc):
    fams = list(sc.families)
    o = [GENERATED, '#include "corvanta/protocol/families.h"', '#include "corvanta/protocol/variants.h"', "",
         "#include <cstring>", "", '#include "corvanta/protocol/paths.h"', '#include "protocol/kind_ops.h"', "",
         "namespace corvanta::protocol {", ""]
    for e, _, _ in ENUMS:
        for f in fams:
            n = sum(1 for v in sc.variants[e] if v.family == f)
            if n:
                o.append(f"extern const KindOps {f}_{e}_ops[{n}];")
    o.append("")
    o.append(f"static constexpr std::string_view family_names_[{len(fams)}] = {{" +
             ", ".join(cstr(f) for f in fams) + "};")
    o.append(f"static constexpr std::string_view family_subsystems_[{len(fams)}] = {{\n" +
             ",\n".join(f"    {cstr(sc.families[f])}" for f in fams) + "};")
    o.append("std::span<const std::string_view> family_names() { return family_names_; }")
    o.append("std::string_view family_name(Family f) { return family_names_[static_cast<std::size_t>(f)]; }")
    o.append("std::string_view family_subsystem(Family f) { return family_subsystems_[static_cast<std::size_t>(f)]; }")
    o.append("")
    for e, enum_name, short in ENUMS:
        lst = sc.variants[e]
        n = len(lst)
        o.append(f"static constexpr std::string_view {e}_names[{n}] = {{\n" +
                 ",\n".join(f"    {cstr(v.name)}" for v in lst) + "};")
        o.append(f"static constexpr std::string_view {e}_expecting[{n}] = {{\n" +
                 ",\n".join(f"    {cstr(('unit variant ' if v.data == 'unit' else 'struct variant ') + enum_name + '::' + v.name)}"
                            for v in lst) + "};")
        units = ", ".join("true" if v.data == "unit" else "false" for v in lst)
        o.append(f"static constexpr bool {e}_units[{n}] = {{{units}}};")
        o.append(f"static constexpr Family {e}_families[{n}] = {{\n" +
                 ",\n".join(f"    Family::{v.family}" for v in lst) + "};")
        idx, entries = {}, []
        for v in lst:
            i = idx.get(v.family, 0)
            idx[v.family] = i + 1
            entries.append(f"    &{v.family}_{e}_ops[{i}]")
        o.append(f"static const KindOps* const {e}_ops[{n}] = {{\n" + ",\n".join(entries) + "};")
        o.append(f"std::span<const std::string_view> {e}_variant_names() {{ return {e}_names; }}")
        o.append(f"std::string_view {e}_variant_name({short}Kind k) {{ return {e}_names[static_cast<std::size_t>(k)]; }}")
        o.append(f"bool is_unit_{e}({short}Kind k) {{ return {e}_units[static_cast<std::size_t>(k)]; }}")
        o.append(f"Family {e}_family({short}Kind k) {{ return {e}_families[static_cast<std::size_t>(k)]; }}")
        o.append(f"const KindOps& kind_ops({short}Kind k) {{ return *{e}_ops[static_cast<std::size_t>(k)]; }}")
        o.append(f"std::string_view kind_expecting({short}Kind k) {{ return {e}_expecting[static_cast<std::size_t>(k)]; }}")
        by_len = {}
        for i, v in enumerate(lst):
            by_len.setdefault(len(v.name), []).append(v.name)
        o.append(f"std::optional<{short}Kind> find_{e}_kind(std::string_view name) {{")
        o.append("  const char* p = name.data();")
        o.append("  switch (name.size()) {")
        for ln in sorted(by_len):
            o.append(f"    case {ln}:")
            for nm in by_len[ln]:
                o.append(f"      if (std::memcmp(p, {cstr(nm)}, {ln}) == 0) return {short}Kind::{nm};")
            o.append("      break;")
        o += ["  }", "  return std::nullopt;", "}", ""]
    # the path fields of each request kind, a slice of one flat list
    entries, slices = [], []
    for v in sc.variants["request"]:
        start = len(entries)
        if v.data not in ("unit", "json"):
            entries += [f"    {{{cstr(f)}, PathKind::{k}, {'true' if lst else 'false'}}}"
                        for f, k, lst in path_fields(sc, v.data)]
        slices.append(f"{{{start}, {len(entries) - start}}}")
    o.append(f"static constexpr PathField path_fields_[{max(len(entries), 1)}] = {{\n" +
             (",\n".join(entries) if entries else '    {"", PathKind::project, false}') + "};")
    o.append(f"static constexpr std::uint16_t path_slices[{len(slices)}][2] = {{\n    " +
             ",\n    ".join(slices) + "};")
    o.append("std::span<const PathField> request_path_fields(RequestKind k) {")
    o.append("  const auto* s = path_slices[static_cast<std::size_t>(k)];")
    o.append("  return std::span<const PathField>(path_fields_).subspan(s[0], s[1]);")
    o.append("}")
    full = [v.name for v in sc.variants["request"] if v.full]
    o.append("bool request_needs_full_token(RequestKind k) {")
    o.append("  switch (k) {")
    o += [f"    case RequestKind::{n}:" for n in full]
    o += ["      return true;"] if full else []
    o += ["    default: return false;", "  }", "}", ""]
    # channel rules: a flat list, each event kind a slice of it
    rules, slices = [], []
    for v in sc.variants["event"]:
        start = len(rules)
        for ch, members in v.channels:
            ms = ", ".join(cstr(m) for m in members)
            rules.append(f"    {{SubscriptionChannel::Kind::{ch}, {len(members)}, {{{ms}}}}}")
        slices.append(f"{{{start}, {len(rules) - start}}}")
    o.append(f"static constexpr EventChannelRule channel_rules[{len(rules)}] = {{\n" + ",\n".join(rules) + "};")
    o.append("struct RuleSlice { std::uint16_t start, count; };")
    o.append(f"static constexpr RuleSlice event_rule_slices[{len(slices)}] = {{\n    " +
             ",\n    ".join(slices) + "};")
    o.append("std::span<const EventChannelRule> event_channel_rules(EventKind k) {")
    o.append("  const RuleSlice s = event_rule_slices[static_cast<std::size_t>(k)];")
    o.append("  return std::span<const EventChannelRule>(channel_rules).subspan(s.start, s.count);")
    o.append("}")
    o.append("std::optional<Family> channel_family(SubscriptionChannel::Kind c) {")
    o.append("  switch (c) {")
    for ch in CHANNELS:
        owner = f"Family::{sc.channel_family[ch]}" if ch in sc.channel_family else "std::nullopt"
        o.append(f"    case SubscriptionChannel::Kind::{ch}: return {owner};")
    o += ["  }", "  return std::nullopt;", "}"]
    o += ["", "}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def records_header(sc):
    o = [GENERATED, "// Every family's records: for tests and tools that handle all of them. Code",
         "// that serves one family includes that family's header only.", "#pragma once", ""]
    o += [f'#include "corvanta/protocol/{f}.h"' for f in sc.families]
    return "\n".join(o) + "\n"


def sample_expr(t, sc, variant=0, file_name=False):
    """A C++ expression for a value of type t with every field set; the
    texts of a path field (file_name) a name that is not UTF-8."""
    if t.endswith("?"):
        inner = sample_expr(t[:-1], sc, variant, file_name)
        return f"{cpp_type(t)}{{{inner}}}" if variant == 0 else f"{cpp_type(t)}{{}}"
    if t.startswith("["):
        a = sample_expr(t[1:-1], sc, variant, file_name)
        b = sample_expr(t[1:-1], sc, 1 - variant, file_name)
        return f"{cpp_type(t)}{{{a}, {b}}}" if variant == 0 else f"{cpp_type(t)}{{}}"
    if t == "string" and file_name:
        return ['std::string("d\\xe9j\\xc3\\xa0/\\xff \\x80.txt")', 'std::string("plain.txt")'][variant]
    if t.startswith("map<"):
        a = sample_expr(t[4:-1], sc, variant)
        return f"{cpp_type(t)}{{{{\"k\\t\\\"1\", {a}}}, {{\"a\", {a}}}}}"
    samples = {
        "string": ['std::string("tab\\t quote\\" back\\\\ \\x01 /\\xc3\\xa9")', 'std::string()'],
        "bool": ["true", "false"], "u8": ["std::uint8_t{255}", "std::uint8_t{0}"],
        "u16": ["std::uint16_t{65535}", "std::uint16_t{0}"],
        "port": ["std::uint16_t{65535}", "std::uint16_t{1}"],
        "u32": ["std::uint32_t{4294967295u}", "std::uint32_t{0}"],
        "u64": ["std::uint64_t{18446744073709551615ull}", "std::uint64_t{0}"],
        "usize": ["std::uint64_t{18446744073709551615ull}", "std::uint64_t{0}"],
        "i32": ["std::int32_t{-2147483647 - 1}", "std::int32_t{2147483647}"],
        "i64": ["std::int64_t{-9223372036854775807ll - 1}", "std::int64_t{9223372036854775807ll}"],
        "f64": ["0.1", "-2.5e300"],
        "f32": ["0.1f", "-3.4028235e38f"],
        "timestamp": ["std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1700000000123456789))",
                      "std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(-1))"],
        "json": ["sample_json()", "json::Value()"],
    }
    if t in samples:
        return samples[t][variant]
    if t in sc.enums:
        v = sc.enums[t][-1 if variant == 0 else 0]
        return f"{t}::{enum_value(v)}"
    if t in sc.externs:
        return f"sample_{snake(t)}({variant})"
    rec = sc.records[t]
    if rec.variants is not None:
        # the last variant with data, then the first variant
        with_data = [v for v in rec.variants if v.fields] or rec.variants
        v = with_data[-1] if variant == 0 else rec.variants[0]
        sets = "".join(f" x.{member_name(m)} = {sample_expr(ft, sc, variant)};" for _, m, ft in v.fields)
        return f"[] {{ {t} x; x.kind = {t}::Kind::{v.cpp};{sets} return x; }}()"
    parts = [sample_expr(ft, sc, variant, bool(extra(rec, f).path)) for f, ft in rec.fields]
    return f"{t}{{{', '.join(parts)}}}"


def family_test(sc, family):
    o = [GENERATED, f"// Every variant of the {family} family written and read back, with every",
         "// record filled (optional fields set, then left empty).",
         "#include <gtest/gtest.h>", "", '#include "corvanta/protocol/envelope.h"',
         f'#include "corvanta/protocol/{family}.h"', '#include "corvanta/protocol/variants.h"',
         '#include "corvanta/text/utf8.h"']
    o += [f'#include "{h}"' for h in sorted(set(sc.externs.values()))]
    # The test's own code (thousands of records built in one function) is
    # compiled lightly (GCC's per-function optimisation): at -O3 it took a
    # third of the file's compile time. What it calls, the message layer and
    # the templates of the headers above, keeps the build's own optimisation.
    o += ["", "#if defined(__GNUC__) && !defined(__clang__)", "#pragma GCC push_options",
          "#pragma GCC optimize(\"O1\")", "#endif"]
    o += ["", "namespace corvanta::protocol {", "json::Value sample_json();"]
    for x in sc.externs:
        o.append(f"{x} sample_{snake(x)}(int variant);")
    o += ["namespace {", "", "template <class V>",
          # named for the family: a test program may compile several families' files as one unit
          f"void round_trip_{family}(std::string_view name, V sent_payload, std::uint64_t seq, int variant) {{",
          "  WsMessage sent{\"id-\" + std::string(name), std::move(sent_payload), std::nullopt};",
          "  if (variant == 1) sent.seq = seq;",
          "  const auto text = write_ws_message(sent);",
          "  ASSERT_TRUE(text.ok()) << name;",
          "  // a frame is text: file names that are not UTF-8 travel in their form",
          "  EXPECT_TRUE(text::is_valid_utf8(text.value())) << name;",
          "  const auto back = read_ws_message(text.value());",
          "  ASSERT_TRUE(back.ok()) << name << \": \" << back.error().to_string() << \"\\n\" << text.value();",
          "  EXPECT_EQ(back.value(), sent) << text.value();", "}", "", "}  // namespace", "",
          f"TEST(GeneratedRoundTrip, {''.join(w.capitalize() for w in family.split('_'))}) {{",
          "  for (int variant = 0; variant < 2; ++variant) {"]
    for e, enum_name, short in ENUMS:
        for v in sc.variants[e]:
            if v.family != family:
                continue
            if v.data == "unit":
                expr = "VariantData()"
            elif v.data == "json":
                expr = "VariantData(sample_json())"
            else:
                expr = (f"variant == 0 ? VariantData({sample_expr(v.data, sc, 0)}) : "
                        f"VariantData({sample_expr(v.data, sc, 1)})")
            o.append(f"    round_trip_{family}({cstr(v.name)}, Ws{short}{{{{{short}Kind::{v.name}, {expr}}}}}, {v.pos}, variant);")
    o += ["  }", "}", "", "}  // namespace corvanta::protocol", "",
          "#if defined(__GNUC__) && !defined(__clang__)", "#pragma GCC pop_options", "#endif", ""]
    return "\n".join(o)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def parse_records(path):
    """A schema of records only, for a module outside the message layer."""
    sc = Schema()
    family = "records"
    sc.families[family] = ""
    current = None
    for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
        where = f"{path}:{lineno}"
        # a comment starts at a '#' after a space, so that "#00E699" is a value
        line = re.sub(r"(^|\s)#.*", "", raw.rstrip("\n")).rstrip()
        if not line.strip():
            continue
        if raw[0] in " \t":
            if current is None:
                raise SchemaError(f"{where}: field outside a record")
            if current.variants is not None:
                enum_line(current, line, where)
                continue
            m = re.fullmatch(r"\s+(\w+(?:\|\w+)*)\s*:\s*(\S+)(?:\s+=\s+(.+?))?(\s+secret)?(\s+omit)?"
                             r"(\s+default(?:\s+(.+))?)?", line)
            if not m:
                raise SchemaError(f"{where}: expected '<field>[|<alias>...]: <type> [= <initial>] [secret] [omit] "
                                  "[default [<value>]]'")
            if m.group(4) and m.group(2) not in SCALARS:
                raise SchemaError(f"{where}: a secret field is of a scalar type, not {m.group(2)}")
            names = m.group(1).split("|")
            if any(f[0] in names or any(a in names for a in current.extra[f[0]].aliases) for f in current.fields):
                raise SchemaError(f"{where}: field {names[0]} declared twice")
            current.fields.append((names[0], m.group(2)))
            current.extra[names[0]] = FieldExtra(names[1:], m.group(3), m.group(7), bool(m.group(6)), bool(m.group(5)),
                                                 bool(m.group(4)))
            continue
        current = None
        words = line.split()
        if words[0] in ("record", "enum", "extern"):
            current = declaration(sc, words, line, where, family, ("struct", "document"))
        else:
            raise SchemaError(f"{where}: only record, enum and extern lines here, not '{words[0]}'")
    for r in sc.records.values():
        for _, t in r.fields:
            check_type(t, sc.records, sc.enums, sc.externs, r.where)
    check_enums(sc)
    return sc


def records_module(sc, namespace, header):
    """Header and source of a records-only schema in `namespace`."""
    hdr = family_header(sc, "records").split("\n")
    hdr = [x for x in hdr if x not in ('#include "corvanta/protocol/kinds.h"', "struct PayloadObject;")
           and "PayloadObject&" not in x]
    hdr = ['#include "corvanta/json/fields.h"' if x == '#include "corvanta/json/value.h"' else x for x in hdr]
    text = "\n".join(hdr)
    text = text.replace("// The records family: .\n", "")
    text = text.replace("namespace corvanta::protocol {", f"namespace {namespace} {{")
    text = text.replace("}  // namespace corvanta::protocol", f"}}  // namespace {namespace}")
    text = text.replace('// text in err; write_*_object appends the record as a JSON object and the\n'
                        '// data writer appends ,"data":{...} to the payload object being written.',
                        "// text and offset in err; write_*_object appends the record as a JSON object.")
    em = Emitter(sc.records, sc.enums, sc.externs)
    pub = []
    for name, values in sc.enums.items():
        cases = "\n".join(f"    case {name}::{enum_value(v)}: return {cstr(v)};" for v in values)
        pub.append(f"std::string_view to_string({name} v) {{\n  switch (v) {{\n{cases}\n  }}\n  return {{}};\n}}")
    for r in record_order(sc.records):
        if sc.records[r].variants is not None:
            emit_data_enum(em, sc.records[r], pub)
        else:
            emit_located_record(em, sc.records[r])
    body = em.body
    src = [GENERATED, f'#include "{header}"', "", '#include "corvanta/json/fields.h"', "",
           f"namespace {namespace} {{", "namespace detail = corvanta::json::fields;", ""]
    src += em.fwd + [""] + pub + [""] + body + ["", f"}}  // namespace {namespace}", ""]
    return text, "\n".join(src)


# The TypeScript module of the front end: every request, answer and event
# kind with its data record as the C++ writers write it, and the input form
# of the records that requests carry (what the readers take: optional and
# defaulted fields may be left out).
TS_SCALARS = {"string": "string", "bool": "boolean", "u8": "number", "u16": "number", "port": "number",
              "u32": "number", "u64": "number", "usize": "number", "i32": "number", "i64": "number",
              "f32": "number", "f64": "number", "timestamp": "string", "json": "JsonValue"}
# a scalar added to the schema without its TypeScript form stops the
# generator here, not the front end's compiler at a name it never heard of
if set(TS_SCALARS) != set(SCALARS):
    raise SystemExit(f"generate.py: TS_SCALARS and SCALARS differ in {sorted(set(SCALARS) ^ set(TS_SCALARS))}")
# The externs' wire forms, as their hand-written readers and writers take them.
TS_EXTERNS = {
    "SubscriptionChannel": "{ channel: " + " | ".join(f'"{c}"' for c in CHANNELS if c in CHANNELS_WITHOUT_ID)
                           + "; id?: null } | { channel: "
                           + " | ".join(f'"{c}"' for c in CHANNELS if c not in CHANNELS_WITHOUT_ID) + "; id: string }",
    "RecoveryAction": '{ kind: "reAuthenticate" | "retry" | "compactHistory" | "resend"; [field: string]: JsonValue }',
    "ChatDateTime": "string",
    "AutonomyMode": '"Supervised" | "SemiAuto" | "FullAuto"',
}


def ts_type(t, sc):
    if t.endswith("?"):
        return f"{ts_type(t[:-1], sc)} | null"
    if t.startswith("["):
        inner = ts_type(t[1:-1], sc)
        return f"({inner})[]" if "|" in inner else f"{inner}[]"
    if t.startswith("map<"):
        return f"{{ [key: string]: {ts_type(t[4:-1], sc)} }}"
    if t in TS_SCALARS:
        return TS_SCALARS[t]
    if t in sc.externs:
        # an extern without a known form is its writer's own JSON
        return TS_EXTERNS.get(t, "JsonValue")
    return t


def ts_key(name):
    return name if re.fullmatch(r"[A-Za-z_$][\w$]*", name) else cstr(name)


def ts_fields(sc, rec, fields, loose):
    """The members of an object type; loose: the reader's form, in which an
    optional or defaulted field may be missing."""
    out = []
    for f, t in fields:
        x = extra(rec, f)
        # what a path field may name travels with its type, and its texts
        # are file names in the form that keeps bytes that are not UTF-8
        note = f"/** names {PATH_KIND_TEXT[x.path]} */ " if x.path else ""

        def typ(t):
            return ts_type(t, sc).replace("string", "FileName") if x.path else ts_type(t, sc)
        if loose and (t.endswith("?") or x.defaulted):
            out.append(note + f"{ts_key(f)}?: {typ(t)}")
        elif t.endswith("?") and x.omit:
            out.append(note + f"{ts_key(f)}?: {typ(t[:-1])}")
        else:
            out.append(note + f"{ts_key(f)}: {typ(t)}")
    return out


def ts_data_enum(sc, rec):
    members = dict(rec.fields)
    forms = []
    for v in rec.variants:
        fields = [(wire, members[m] if t is None else t) for wire, m, t in v.fields]
        if rec.tag:
            body = [f'{ts_key(rec.tag)}: {cstr(v.wire)}'] + [f"{ts_key(w)}: {ts_type(t, sc)}" for w, t in fields]
            forms.append("{ " + "; ".join(body) + " }")
        elif v.shape == "unit":
            forms.append(cstr(v.wire))
        elif v.shape == "newtype":
            forms.append(f"{{ {ts_key(v.wire)}: {ts_type(fields[0][1], sc)} }}")
        else:
            inner = "; ".join(f"{ts_key(w)}: {ts_type(t, sc)}" for w, t in fields)
            forms.append(f"{{ {ts_key(v.wire)}: {{ {inner} }} }}")
    return f"export type {rec.name} =\n  | " + "\n  | ".join(forms) + ";"


def typescript_module(sc):
    o = [GENERATED, "// The WebSocket API's messages for the front end.", "",
         "export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };",
         "// A file name: valid UTF-8 as it is; any other byte as U+0000 and two",
         "// lower-case hexadecimal digits. Shown through showFileName, sent back as given.",
         "export type FileName = string;", ""]
    for name, values in sc.enums.items():
        o.append(f"export type {name} = " + " | ".join(cstr(v) for v in values) + ";")
    o.append("")
    request_data = {v.data for v in sc.variants["request"] if v.data not in ("unit", "json")}
    inputs = set()
    for name in sorted(sc.records):
        rec = sc.records[name]
        if rec.variants is not None:
            o.append(ts_data_enum(sc, rec))
            continue
        fields = ts_fields(sc, rec, rec.fields, False)
        o.append(f"export interface {name} {{" + ("".join(f"\n  {f};" for f in fields) + "\n" if fields else "") + "}")
        loose = ts_fields(sc, rec, rec.fields, True)
        if name in request_data and loose != fields:
            inputs.add(name)
            o.append(f"export interface {name}Input {{" + "".join(f"\n  {f};" for f in loose) + "\n}")
    o.append("")

    def data_type(v, enum):
        if v.data == "unit":
            return "undefined"
        if v.data == "json":
            return "JsonValue"
        return v.data + ("Input" if enum == "request" and v.data in inputs else "")

    for e, _, short in ENUMS:
        o.append(f"export interface {short}s {{")
        o += [f"  {v.name}: {data_type(v, e)};" for v in sc.variants[e]]
        o.append("}")
        o.append(f"export type {short}Kind = keyof {short}s;")
    unsent = [cstr(v.name) for v in sc.variants["event"] if v.unsent]
    o += ["",
          "// A received answer or event: its kind and its data.",
          "export type Response = { [K in ResponseKind]: { kind: K; data: Responses[K] } }[ResponseKind];",
          "export type Event = { [K in EventKind]: { kind: K; data: Events[K] } }[EventKind];",
          "export type SubscriptionChannel = ChannelsData[\"channels\"][number];",
          "export const EVENT_KINDS: readonly EventKind[] = [" +
          ", ".join(cstr(v.name) for v in sc.variants["event"]) + "];",
          "",
          "// The event kinds that no part of the daemon sends (marked unsent in the",
          "// schema): they read and write like the others, but a listener for one",
          "// would wait for ever, so the client's on() takes a SentEventKind only.",
          "export type UnsentEventKind =" + ("".join(f"\n  | {k}" for k in unsent) or " never") + ";",
          "export type SentEventKind = Exclude<EventKind, UnsentEventKind>;",
          "export const UNSENT_EVENT_KINDS: readonly UnsentEventKind[] = [" + ", ".join(unsent) + "];", ""]
    return "\n".join(o)


PATH_KIND_TEXT = {
    "project": "a registered project (its id or its folder)",
    "beneath": "a path beneath a registered project",
    "machine": "any place on the machine",
    "remote": "a repository on another machine (https, ssh or git address)",
    "name": "a file or a folder, by the name the daemon found",
}


def paths_table(sc):
    """docs/security.md's table of the path fields and full-token requests."""
    o = ["| Request | Field | Names | Scope needed |", "|---|---|---|---|"]
    for v in sc.variants["request"]:
        fields = path_fields(sc, v.data) if v.data not in ("unit", "json") else []
        for f, k, _ in fields:
            need = ("`*`" if k == "machine" else
                    f"`{v.family}`; `*` for a repository on this machine" if k == "remote" else
                    f"`{v.family}`; `*` for a place outside the registered projects")
            o.append(f"| `{v.name}` | `{f}` | {PATH_KIND_TEXT[k]} | {need} |")
        if v.full:
            o.append(f"| `{v.name}` | (the request) | what only the window may change: a tool's, a provider's or a "
                     f"project's trust settings, or an address the daemon is to reach | `*` |")
    return "\n".join(o) + "\n"


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--records":
        path, namespace, header, out_header, out_source = sys.argv[2:7]
        global RECORDS_ONLY
        RECORDS_ONLY = True
        try:
            sc = parse_records(path)
        except SchemaError as e:
            sys.stderr.write(f"schema error: {e}\n")
            return 1
        h, c = records_module(sc, namespace, header)
        write_if_changed(out_header, h)
        write_if_changed(out_source, c)
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "--typescript":
        try:
            sc = parse(sys.argv[2])
        except SchemaError as e:
            sys.stderr.write(f"schema error: {e}\n")
            return 1
        os.makedirs(os.path.dirname(os.path.abspath(sys.argv[3])), exist_ok=True)
        write_if_changed(sys.argv[3], typescript_module(sc))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--paths-table":
        try:
            sc = parse(sys.argv[2])
        except SchemaError as e:
            sys.stderr.write(f"schema error: {e}\n")
            return 1
        sys.stdout.write(paths_table(sc))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--next":
        # positions run 0, 1, 2... per enum across every schema file: a new
        # request, response or event takes the next of its own enum
        try:
            sc = parse(sys.argv[2])
        except SchemaError as e:
            sys.stderr.write(f"schema error: {e}\n")
            return 1
        for e, _, _ in ENUMS:
            print(f"{e} {len(sc.variants[e])}")
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--families":
        names = sorted(f[:-len(".schema")] for f in os.listdir(sys.argv[2]) if f.endswith(".schema"))
        print(";".join(names))
        return 0
    schema_dir, inc_dir, src_dir, test_dir = sys.argv[1:5]
    try:
        sc = parse(schema_dir)
        check_family_cycles(sc)
    except SchemaError as e:
        sys.stderr.write(f"schema error: {e}\n")
        return 1
    inc = os.path.join(inc_dir, "corvanta/protocol")
    write_if_changed(os.path.join(inc, "kinds.h"), kinds_header(sc))
    write_if_changed(os.path.join(inc, "records.h"), records_header(sc))
    write_if_changed(os.path.join(src_dir, "tables.cpp"), tables_source(sc))
    for f in sc.families:
        write_if_changed(os.path.join(inc, f + ".h"), family_header(sc, f))
        write_if_changed(os.path.join(src_dir, f + ".cpp"), family_source(sc, f))
        write_if_changed(os.path.join(test_dir, f"generated_{f}_test.cpp"), family_test(sc, f))
    return 0


if __name__ == "__main__":
    sys.exit(main())
