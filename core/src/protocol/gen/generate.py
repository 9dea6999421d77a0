#!/usr/bin/env python3
"""Writes the message records, their readers and writers, and the variant
tables of WsRequest, WsResponse and WsEvent from the schema files.

Usage: generate.py <schema-dir> <out-include-dir> <out-src-dir> <out-test-dir>

Schema lines (one file per message family; '#' starts a comment):
  family <name>
  request|response|event <position> <Variant> unit|json|<Record>
  record <Name> [struct]          fields follow, indented: "<name>: <type>"
  enum <Name>: <value> <value> ...
  extern <Name> <header>          read_value/write_value written by hand
Types: string bool u8 u16 u32 u64 usize i32 i64 f64 json, T? (optional),
[T] (array), map<T> (object keyed by text), and record, enum or extern names.
A record marked struct is a record of its own ("struct Name", also read from
an array of its values); the others are the data of variants ("struct
variant Enum::Variant", objects only).
"""
import os
import re
import sys

ENUMS = [("request", "WsRequest", "Request"), ("response", "WsResponse", "Response"),
         ("event", "WsEvent", "Event")]
SCALARS = {
    "string": ("std::string", "a string"),
    "bool": ("bool", "a boolean"),
    "u8": ("std::uint8_t", "u8"),
    "u16": ("std::uint16_t", "u16"),
    "u32": ("std::uint32_t", "u32"),
    "u64": ("std::uint64_t", "u64"),
    "usize": ("std::uint64_t", "usize"),
    "i32": ("std::int32_t", "i32"),
    "i64": ("std::int64_t", "i64"),
    "f64": ("double", "f64"),
    "json": ("json::Value", None),
}
CPP_KEYWORDS = {"default", "class", "delete", "new", "private", "public", "template", "operator",
                "namespace", "register", "union", "struct", "enum", "switch", "case", "int",
                "char", "float", "double", "long", "short", "signed", "unsigned", "auto",
                "const", "static", "this", "type", "return", "do", "for", "if", "else",
                "while", "break", "continue", "goto", "try", "catch", "throw", "friend",
                "virtual", "inline", "using", "export", "import", "module", "bool", "true",
                "false", "void", "volatile", "extern", "typedef", "typename", "sizeof"}


class SchemaError(Exception):
    pass


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


def rec_fn(record):
    """The base of a record's reader and writer names: read_<base>, write_<base>."""
    s = snake(record)
    return s if s.endswith("_data") else s + "_data"


def member_name(wire):
    n = snake(wire)
    return n + "_" if n in CPP_KEYWORDS else n


class Record:
    def __init__(self, name, standalone, where):
        self.name, self.standalone, self.where, self.fields = name, standalone, where, []


def parse(schema_dir):
    variants = {e: {} for e, _, _ in ENUMS}
    records, enums, externs = {}, {}, {}
    for fname in sorted(os.listdir(schema_dir)):
        if not fname.endswith(".schema"):
            continue
        path = os.path.join(schema_dir, fname)
        current = None
        for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
            where = f"{path}:{lineno}"
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if raw[0] in " \t":
                if current is None:
                    raise SchemaError(f"{where}: field outside a record")
                m = re.fullmatch(r"\s+(\w+)\s*:\s*(\S+)", line)
                if not m:
                    raise SchemaError(f"{where}: expected '<field>: <type>'")
                if any(f[0] == m.group(1) for f in current.fields):
                    raise SchemaError(f"{where}: field {m.group(1)} declared twice")
                current.fields.append((m.group(1), m.group(2)))
                continue
            current = None
            words = line.split()
            if words[0] == "family":
                continue
            if words[0] in variants:
                if len(words) != 4 or not words[1].isdigit():
                    raise SchemaError(f"{where}: expected '<enum> <position> <Variant> <data>'")
                pos = int(words[1])
                if pos in variants[words[0]]:
                    raise SchemaError(f"{where}: {words[0]} position {pos} given twice")
                variants[words[0]][pos] = (words[2], words[3], where)
            elif words[0] == "record":
                if len(words) not in (2, 3) or (len(words) == 3 and words[2] != "struct"):
                    raise SchemaError(f"{where}: expected 'record <Name> [struct]'")
                if words[1] in records:
                    raise SchemaError(f"{where}: record {words[1]} declared twice")
                current = records[words[1]] = Record(words[1], len(words) == 3, where)
            elif words[0] == "enum":
                m = re.fullmatch(r"enum\s+(\w+)\s*:\s*(.+)", line)
                if not m:
                    raise SchemaError(f"{where}: expected 'enum <Name>: <values>'")
                enums[m.group(1)] = m.group(2).split()
            elif words[0] == "extern":
                if len(words) != 3:
                    raise SchemaError(f"{where}: expected 'extern <Name> <header>'")
                externs[words[1]] = words[2]
            else:
                raise SchemaError(f"{where}: unknown line '{words[0]}'")
    lists = {}
    for e, _, _ in ENUMS:
        got = variants[e]
        missing = [i for i in range(len(got)) if i not in got]
        if missing:
            raise SchemaError(f"{e}: positions {missing[:5]} missing")
        seen = {}
        for pos in range(len(got)):
            name, data, where = got[pos]
            if name in seen:
                raise SchemaError(f"{where}: {e} {name} declared twice")
            seen[name] = pos
            if data not in ("unit", "json") and data not in records:
                raise SchemaError(f"{where}: unknown record {data}")
        lists[e] = [got[i][:2] for i in range(len(got))]
    for r in records.values():
        for fname, t in r.fields:
            check_type(t, records, enums, externs, r.where)
    return lists, records, enums, externs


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


def gen_records_header(records, enums, externs, order):
    o = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
         "#pragma once", "", "#include <cstdint>", "#include <map>", "#include <optional>",
         "#include <string>", "#include <string_view>", "#include <vector>", "",
         '#include "corvanta/json/value.h"']
    for h in sorted(set(externs.values())):
        o.append(f'#include "{h}"')
    o += ["", "namespace corvanta::protocol {", ""]
    for name, values in enums.items():
        o.append(f"enum class {name} : std::uint8_t {{ " +
                 ", ".join(f"{v[0].upper() + v[1:]}" for v in values) + " };")
        o.append(f"std::string_view to_string({name} v);")
        o.append("")
    for r in order:
        rec = records[r]
        o.append(f"struct {r} {{")
        for fname, t in rec.fields:
            init = "{}" if t in SCALARS and t not in ("string", "json") else ""
            o.append(f"  {cpp_type(t)} {member_name(fname)}{init};")
        o.append(f"  bool operator==(const {r}&) const = default;")
        o.append("};")
    o += ["", "}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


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
    def reader(self, t):
        fn = "rd_" + mangle(t)
        if t in self.done_read:
            return fn
        self.done_read.add(t)
        sig = f"bool {fn}(const json::Value& v, {cpp_type(t)}& out, std::string& err)"
        self.fwd.append(f"static {sig};")
        b = [f"static {sig} {{"]
        if t.endswith("?"):
            inner = self.reader(t[:-1])
            b += ["  if (detail::is_null(v)) { out.reset(); return true; }",
                  "  out.emplace();", f"  return {inner}(v, *out, err);"]
        elif t.startswith("["):
            inner = self.reader(t[1:-1])
            b += ["  if (!detail::is_array(v)) { err = detail::invalid_type(v, \"a sequence\"); return false; }",
                  "  out.clear();", "  out.resize(detail::array_size(v));",
                  "  for (std::size_t i = 0; i < out.size(); ++i)",
                  f"    if (!{inner}(detail::element(v, i), out[i], err)) return false;",
                  "  return true;"]
        elif t.startswith("map<"):
            inner = self.reader(t[4:-1])
            b += ["  if (!detail::is_object(v)) { err = detail::invalid_type(v, \"a map\"); return false; }",
                  "  out.clear();",
                  "  for (std::size_t i = 0, n = detail::member_count(v); i < n; ++i) {",
                  f"    {cpp_type(t[4:-1])} x{{}};",
                  f"    if (!{inner}(detail::member_value(v, i), x, err)) return false;",
                  "    out.insert_or_assign(std::string(detail::member_key(v, i)), std::move(x));",
                  "  }", "  return true;"]
        elif t in SCALARS:
            b.append(f"  return detail::read_{t}(v, out, err);")
        elif t in self.enums:
            values = self.enums[t]
            names = ", ".join(cstr(x) for x in values)
            b += [f"  static constexpr std::string_view names[] = {{{names}}};",
                  "  std::size_t i = 0;",
                  "  if (!detail::read_unit_enum(v, names, i, err)) return false;",
                  f"  out = static_cast<{t}>(i);", "  return true;"]
        elif t in self.externs:
            b.append("  return read_value(v, out, err);")
        else:
            extra = "" if self.records[t].standalone else f", \"struct {t}\""
            b.append(f"  return read_{rec_fn(t)}(v, out, err{extra});")
        b.append("}")
        self.body.append("\n".join(b))
        return fn

    def writer(self, t):
        fn = "wr_" + mangle(t)
        if t in self.done_write:
            return fn
        self.done_write.add(t)
        sig = f"void {fn}(std::string& o, const {cpp_type(t)}& x)"
        self.fwd.append(f"static {sig};")
        b = [f"static {sig} {{"]
        if t.endswith("?"):
            inner = self.writer(t[:-1])
            b += ["  if (x) " + f"{inner}(o, *x);", "  else o += \"null\";"]
        elif t.startswith("["):
            inner = self.writer(t[1:-1])
            b += ["  o += '[';", "  for (std::size_t i = 0; i < x.size(); ++i) {",
                  "    if (i) o += ',';", f"    {inner}(o, x[i]);", "  }", "  o += ']';"]
        elif t.startswith("map<"):
            inner = self.writer(t[4:-1])
            b += ["  o += '{';", "  bool first = true;", "  for (const auto& [k, v] : x) {",
                  "    if (!first) o += ',';", "    first = false;",
                  "    detail::write_string(o, k);", "    o += ':';", f"    {inner}(o, v);",
                  "  }", "  o += '}';"]
        elif t in SCALARS:
            b.append(f"  detail::write_{t}(o, x);")
        elif t in self.enums:
            b.append("  detail::write_string(o, to_string(x));")
        elif t in self.externs:
            b.append("  write_value(o, x);")
        else:
            b.append(f"  write_{rec_fn(t)}_object(o, x);")
        b.append("}")
        self.body.append("\n".join(b))
        return fn


def gen_records_source(records, enums, externs, order):
    em = Emitter(records, enums, externs)
    pub = []
    for name, values in enums.items():
        cases = "\n".join(f"    case {name}::{v[0].upper() + v[1:]}: return {cstr(v)};" for v in values)
        pub.append(f"std::string_view to_string({name} v) {{\n  switch (v) {{\n{cases}\n  }}\n  return {{}};\n}}")
    for r in order:
        rec = records[r]
        sn = rec_fn(r)
        n = len(rec.fields)
        # member-name lookup: branch on length, then compare bytes
        by_len = {}
        for i, (f, _) in enumerate(rec.fields):
            by_len.setdefault(len(f), []).append((i, f))
        look = [f"static int visit_{sn}_field(std::string_view k) {{", "  switch (k.size()) {"]
        for ln in sorted(by_len):
            look.append(f"    case {ln}:")
            for i, f in by_len[ln]:
                look.append(f"      if (k == {cstr(f)}) return {i};")
            look.append("      break;")
        look += ["  }", "  return -1;", "}"]
        if n:
            em.body.append("\n".join(look))
        field_list = ", ".join(cstr(f) for f, _ in rec.fields) or ""
        rd = []
        sig = (f"bool read_{sn}(const json::Value& v, {r}& out, std::string& err"
               + ("" if rec.standalone else ", std::string_view expecting") + ")")
        pub_decl = sig + ";"
        rd.append(sig + " {")
        if rec.standalone:
            rd.append(f"  constexpr std::string_view expecting = {cstr('struct ' + r)};")
            rd.append("  if (detail::is_array(v)) {")
            rd.append("    const std::size_t n = detail::array_size(v);")
            rd.append(f"    if (n < {n}) {{ err = detail::invalid_length(n, {cstr(f'struct {r} with {n} elements')}); return false; }}")
            for i, (f, t) in enumerate(rec.fields):
                rd.append(f"    if (!{em.reader(t)}(detail::element(v, {i}), out.{member_name(f)}, err)) return false;")
            rd.append(f"    if (n > {n}) {{ err = detail::invalid_length(n, \"{n} elements in sequence\"); return false; }}")
            rd.append("    return true;")
            rd.append("  }")
        rd.append("  if (!detail::is_object(v)) { err = detail::invalid_type(v, expecting); return false; }")
        if n:
            rd.append(f"  bool seen[{n}] = {{}};")
            rd.append("  for (std::size_t m = 0, count = detail::member_count(v); m < count; ++m) {")
            rd.append(f"    const json::Value& x = detail::member_value(v, m);")
            rd.append(f"    switch (visit_{sn}_field(detail::member_key(v, m))) {{")
            for i, (f, t) in enumerate(rec.fields):
                rd.append(f"      case {i}:")
                rd.append(f"        if (seen[{i}]) {{ err = detail::duplicate_field({cstr(f)}); return false; }}")
                rd.append(f"        seen[{i}] = true;")
                rd.append(f"        if (!{em.reader(t)}(x, out.{member_name(f)}, err)) return false;")
                rd.append("        break;")
            rd.append("      default:")
            rd.append("        break;")
            rd.append("    }")
            rd.append("  }")
            for i, (f, t) in enumerate(rec.fields):
                if t.endswith("?"):
                    rd.append(f"  if (!seen[{i}]) out.{member_name(f)}.reset();")
                else:
                    rd.append(f"  if (!seen[{i}]) {{ err = detail::missing_field({cstr(f)}); return false; }}")
        else:
            rd.append("  (void)out;")
            rd.append("  (void)err;")
        rd.append("  return true;")
        rd.append("}")
        em.body.append("\n".join(rd))
        wr = [f"void write_{sn}_object(std::string& o, const {r}& x) {{"]
        if not rec.fields:
            wr.append("  (void)x;")
        text = "{"
        for i, (f, t) in enumerate(rec.fields):
            text += ("," if i else "") + '"' + f + '":'
            wr.append(f"  o += {cstr(text)};")
            text = ""
            wr.append(f"  {em.writer(t)}(o, x.{member_name(f)});")
        wr.append(f"  o += {cstr(text + '}')};")
        wr.append("}")
        em.body.append("\n".join(wr))
        em.body.append(f"void write_{sn}(PayloadObject& obj, const {r}& x) {{\n"
                       f"  obj.out += \",\\\"data\\\":\";\n  write_{sn}_object(obj.out, x);\n"
                       f"  obj.first = false;\n}}")
        pub.append(None)
    decls = []
    for r in order:
        sn = rec_fn(records[r].name)
        rec = records[r]
        decls.append(f"bool read_{sn}(const json::Value& v, {r}& out, std::string& err"
                     + ("" if rec.standalone else ", std::string_view expecting") + ");")
        decls.append(f"void write_{sn}_object(std::string& o, const {r}& x);")
        decls.append(f"void write_{sn}(PayloadObject& obj, const {r}& x);")
    src = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
           '#include "corvanta/protocol/record_io.h"', "",
           '#include "protocol/value_access.h"', "",
           "namespace corvanta::protocol {", ""]
    src += em.fwd + [""]
    src += [p for p in pub if p] + [""]
    src += em.body
    src += ["", "}  // namespace corvanta::protocol", ""]
    hdr = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
           "// Readers and writers of the message records. A reader fills the record",
           "// from a generic JSON value or puts the error text in err; a data writer",
           "// appends ,\"data\":{...} to the payload object being written.",
           "#pragma once", "", '#include "corvanta/protocol/envelope.h"', "",
           "namespace corvanta::protocol {", ""] + decls + ["", "}  // namespace corvanta::protocol", ""]
    return "\n".join(hdr), "\n".join(src)


def gen_kinds_header(lists, records):
    o = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
         "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "#include <string_view>", "",
         "namespace corvanta::protocol {", ""]
    for e, enum_name, short in ENUMS:
        lst = lists[e]
        o.append(f"// The variants of {enum_name}, in declared order.")
        o.append(f"enum class {short}Kind : std::uint16_t {{")
        for i, (name, _) in enumerate(lst):
            o.append(f"  {name} = {i},")
        o.append("};")
        o.append(f"inline constexpr std::size_t {e}_kind_count = {len(lst)};")
        o.append("")
    o += ["}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def data_alternatives(lists, e):
    seen = []
    for _, data in lists[e]:
        if data not in ("unit", "json") and data not in seen:
            seen.append(data)
    return seen


def gen_data_header(lists, records):
    o = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
         "#pragma once", "", "#include <variant>", "", '#include "corvanta/protocol/records.h"', "",
         "namespace corvanta::protocol {", ""]
    for e, enum_name, short in ENUMS:
        alts = ["std::monostate", "json::Value"] + data_alternatives(lists, e)
        o.append(f"// The data of a {enum_name}: nothing (unit variant), a generic JSON value")
        o.append("// (a family whose records are not declared yet) or the variant's record.")
        o.append(f"using {short}Data = std::variant<" + ", ".join(alts) + ">;")
        o.append("")
    o += ["}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def gen_tables_source(lists, records):
    o = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
         '#include "corvanta/protocol/variants.h"', '#include "corvanta/protocol/record_io.h"', "",
         "#include <cstring>", "", '#include "protocol/value_access.h"', "",
         "namespace corvanta::protocol {", ""]
    for e, enum_name, short in ENUMS:
        lst = lists[e]
        names = ",\n".join(f"    {cstr(n)}" for n, _ in lst)
        o.append(f"static constexpr std::string_view {e}_names[{len(lst)}] = {{\n{names}}};")
        units = ", ".join("true" if d == "unit" else "false" for _, d in lst)
        o.append(f"static constexpr bool {e}_units[{len(lst)}] = {{{units}}};")
        o.append(f"std::span<const std::string_view> {e}_variant_names() {{ return {e}_names; }}")
        o.append(f"std::string_view {e}_variant_name({short}Kind k) {{ return {e}_names[static_cast<std::size_t>(k)]; }}")
        o.append(f"bool is_unit_{e}({short}Kind k) {{ return {e}_units[static_cast<std::size_t>(k)]; }}")
        # name lookup: branch on length, then compare the bytes
        by_len = {}
        for i, (n, _) in enumerate(lst):
            by_len.setdefault(len(n), []).append((i, n))
        o.append(f"std::optional<{short}Kind> find_{e}_kind(std::string_view name) {{")
        o.append("  const char* p = name.data();")
        o.append("  switch (name.size()) {")
        for ln in sorted(by_len):
            o.append(f"    case {ln}:")
            for i, n in by_len[ln]:
                o.append(f"      if (std::memcmp(p, {cstr(n)}, {ln}) == 0) return {short}Kind::{n};")
            o.append("      break;")
        o.append("  }")
        o.append("  return std::nullopt;")
        o.append("}")
        # content dispatch: the unit check or the variant's data reader
        o.append(f"bool read_{e}_content({short}Kind kind, const json::Value& v, {short}Data& out, std::string& err) {{")
        o.append("  switch (kind) {")
        for i, (n, d) in enumerate(lst):
            o.append(f"    case {short}Kind::{n}:")
            if d == "unit":
                o.append(f"      if (!detail::is_null(v)) {{ err = detail::invalid_type(v, \"unit variant {enum_name}::{n}\"); return false; }}")
                o.append("      out.emplace<std::monostate>();")
                o.append("      return true;")
            elif d == "json":
                o.append(f"      if (!detail::is_object(v)) {{ err = detail::invalid_type(v, \"struct variant {enum_name}::{n}\"); return false; }}")
                o.append("      out.emplace<json::Value>(v);")
                o.append("      return true;")
            else:
                std = records[d].standalone
                extra = "" if std else f", \"struct variant {enum_name}::{n}\""
                o.append(f"      return read_{rec_fn(d)}(v, out.emplace<{d}>(), err{extra});")
        o.append("  }")
        o.append("  err = \"variant index out of range\";")
        o.append("  return false;")
        o.append("}")
        # enum writer: "data" unless a unit variant
        o.append(f"bool write_{e}_data(PayloadObject& obj, {short}Kind kind, const {short}Data& data) {{")
        o.append("  switch (kind) {")
        for i, (n, d) in enumerate(lst):
            o.append(f"    case {short}Kind::{n}:")
            if d == "unit":
                o.append("      return true;")
            elif d == "json":
                o.append("      if (const auto* j = std::get_if<json::Value>(&data)) { write_json_data(obj, *j); return true; }")
                o.append("      return false;")
            else:
                o.append(f"      if (const auto* r = std::get_if<{d}>(&data)) {{ write_{rec_fn(d)}(obj, *r); return true; }}")
                o.append("      return false;")
        o.append("  }")
        o.append("  return false;")
        o.append("}")
        # the record type that each variant carries, for the generated tests and for checks
        kinds = ",\n".join(f"    {('0' if d == 'unit' else '1' if d == 'json' else str(2 + data_alternatives(lists, e).index(d)))}"
                           for n, d in lst)
        o.append(f"static constexpr std::uint16_t {e}_data_index[{len(lst)}] = {{\n{kinds}}};")
        o.append(f"std::size_t {e}_data_alternative({short}Kind k) {{ return {e}_data_index[static_cast<std::size_t>(k)]; }}")
        o.append("")
    o += ["}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def sample_expr(t, records, enums, externs, variant=0, depth=0):
    """A C++ expression for a value of type t with every field set."""
    if t.endswith("?"):
        inner = sample_expr(t[:-1], records, enums, externs, variant, depth)
        return f"{cpp_type(t)}{{{inner}}}" if variant == 0 else f"{cpp_type(t)}{{}}"
    if t.startswith("["):
        a = sample_expr(t[1:-1], records, enums, externs, variant, depth + 1)
        b = sample_expr(t[1:-1], records, enums, externs, 1 - variant, depth + 1)
        return f"{cpp_type(t)}{{{a}, {b}}}" if variant == 0 else f"{cpp_type(t)}{{}}"
    if t.startswith("map<"):
        a = sample_expr(t[4:-1], records, enums, externs, variant, depth + 1)
        return f"{cpp_type(t)}{{{{\"k\\t\\\"1\", {a}}}, {{\"a\", {a}}}}}"
    samples = {
        "string": ['std::string("tab\\t quote\\" back\\\\ \\x01 /\\xc3\\xa9")', 'std::string()'],
        "bool": ["true", "false"], "u8": ["std::uint8_t{255}", "std::uint8_t{0}"],
        "u16": ["std::uint16_t{65535}", "std::uint16_t{0}"],
        "u32": ["std::uint32_t{4294967295u}", "std::uint32_t{0}"],
        "u64": ["std::uint64_t{18446744073709551615ull}", "std::uint64_t{0}"],
        "usize": ["std::uint64_t{18446744073709551615ull}", "std::uint64_t{0}"],
        "i32": ["std::int32_t{-2147483647 - 1}", "std::int32_t{2147483647}"],
        "i64": ["std::int64_t{-9223372036854775807ll - 1}", "std::int64_t{9223372036854775807ll}"],
        "f64": ["0.1", "-2.5e300"],
        "json": ["sample_json()", "json::Value()"],
    }
    if t in samples:
        return samples[t][variant]
    if t in enums:
        v = enums[t][-1 if variant == 0 else 0]
        return f"{t}::{v[0].upper() + v[1:]}"
    if t in externs:
        return f"sample_{snake(t)}({variant})"
    rec = records[t]
    parts = [sample_expr(ft, records, enums, externs, variant, depth + 1) for _, ft in rec.fields]
    return f"{t}{{{', '.join(parts)}}}"


def gen_test(lists, records, enums, externs):
    o = ["// Generated by core/src/protocol/gen/generate.py from the schema files; do not edit.",
         "// Every variant of the three enums written and read back, with every record",
         "// filled (optional fields set, then left empty).",
         '#include <gtest/gtest.h>', "",
         '#include "corvanta/protocol/envelope.h"', '#include "corvanta/protocol/variants.h"', "",
         "namespace corvanta::protocol {",
         "json::Value sample_json();"]
    for x in externs:
        o.append(f"{x} sample_{snake(x)}(int variant);")
    o += ["namespace {", ""]
    for e, enum_name, short in ENUMS:
        o.append(f"{short}Data sample_{e}_data({short}Kind kind, int variant) {{")
        o.append("  switch (kind) {")
        for n, d in lists[e]:
            if d == "unit":
                expr = "std::monostate{}"
            elif d == "json":
                expr = "json::Value(sample_json())"
            else:
                expr = ("variant == 0 ? " + sample_expr(d, records, enums, externs, 0) + " : "
                        + sample_expr(d, records, enums, externs, 1))
            o.append(f"    case {short}Kind::{n}: return {short}Data{{{expr}}};")
        o.append("  }")
        o.append("  return {};")
        o.append("}")
        o.append("")
    o.append("}  // namespace")
    o.append("")
    for e, enum_name, short in ENUMS:
        o.append(f"TEST(GeneratedRoundTrip, Every{short}Variant) {{")
        o.append(f"  for (std::size_t i = 0; i < {e}_kind_count; ++i) {{")
        o.append("    for (int variant = 0; variant < 2; ++variant) {")
        o.append(f"      const auto kind = static_cast<{short}Kind>(i);")
        o.append(f"      WsMessage sent{{\"id-\" + std::to_string(i), Ws{short}{{{{kind, sample_{e}_data(kind, variant)}}}}, std::nullopt}};")
        o.append("      if (variant == 1) sent.seq = i;")
        o.append("      const auto text = write_ws_message(sent);")
        o.append(f"      ASSERT_TRUE(text.ok()) << {e}_variant_name(kind);")
        o.append("      const auto back = read_ws_message(text.value());")
        o.append(f"      ASSERT_TRUE(back.ok()) << {e}_variant_name(kind) << \": \" << back.error().to_string() << \"\\n\" << text.value();")
        o.append(f"      EXPECT_EQ(back.value(), sent) << text.value();")
        o.append("    }")
        o.append("  }")
        o.append("}")
        o.append("")
    o += ["}  // namespace corvanta::protocol", ""]
    return "\n".join(o)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    schema_dir, inc_dir, src_dir, test_dir = sys.argv[1:5]
    try:
        lists, records, enums, externs = parse(schema_dir)
    except SchemaError as e:
        sys.stderr.write(f"schema error: {e}\n")
        return 1
    order = record_order(records)
    hdr, src = gen_records_source(records, enums, externs, order)
    write_if_changed(os.path.join(inc_dir, "corvanta/protocol/records.h"),
                     gen_records_header(records, enums, externs, order))
    write_if_changed(os.path.join(inc_dir, "corvanta/protocol/record_io.h"), hdr)
    write_if_changed(os.path.join(inc_dir, "corvanta/protocol/kinds.h"), gen_kinds_header(lists, records))
    write_if_changed(os.path.join(inc_dir, "corvanta/protocol/data.h"), gen_data_header(lists, records))
    write_if_changed(os.path.join(src_dir, "records.cpp"), src)
    write_if_changed(os.path.join(src_dir, "tables.cpp"), gen_tables_source(lists, records))
    write_if_changed(os.path.join(test_dir, "generated_roundtrip_test.cpp"),
                     gen_test(lists, records, enums, externs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
