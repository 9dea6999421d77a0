#!/usr/bin/python3
# Every event kind of the schemas is sent by some part of the daemon (or of a
# library it runs) unless its line is marked unsent, and no marked kind is
# sent: a kind that gains a sender loses its mark, and the window's listener
# type (SentEventKind) follows.
#   usage: event_senders_check.py SOURCE_DIR [--list]
#   --list prints each kind with its sending sites, or "unsent"
#
# A sending site is a mention of EventKind::<Name> in the C++ sources of the
# programs (tests, the test kit, benchmarks and fuzz targets left out), in
# code rather than a comment or a text, that does not only look at an event
# already made: record_of<EventKind::X>, case EventKind::X, == and != read.
# Events are made from their kind's name only: a source that turns a text or
# a number into a kind (find_event_kind, a cast to EventKind) would send kinds
# this check cannot see, so it fails on one too.
import os, pathlib, re, sys

root = pathlib.Path(sys.argv[1]).resolve()
sys.path.insert(0, str(root / "core" / "src" / "protocol" / "gen"))
import generate  # noqa: E402

SOURCES = ["core/src", "core/include", "daemon/src", "desktop/src", "tts/src", "tts/include", "reviewer/src",
           "reviewer/include"]
# the message layer itself reads and writes every kind
PROTOCOL = (root / "core" / "src" / "protocol", root / "core" / "include" / "corvanta" / "protocol")
MENTION = re.compile(r"\bEventKind::(\w+)")
READ_BEFORE = re.compile(r"(?:record_of<|\bcase\s|[=!]=)\s*(?:(?:corvanta::)?protocol::)?$")
READ_AFTER = re.compile(r"^\s*[=!]=")
MADE_FROM_VALUE = re.compile(r"\bfind_event_kind\s*\(|static_cast<\s*(?:(?:corvanta::)?protocol::)?EventKind\s*>")
CODE_ONLY = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(m):
    # keeps the line numbers: a comment or a text becomes as many newlines
    return "\n" * m.group(0).count("\n")


def senders():
    sites, failures = {}, []
    for folder in SOURCES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or "tests" in path.relative_to(root).parts:
                continue
            code = CODE_ONLY.sub(blank, path.read_text(encoding="utf-8", errors="replace"))
            rel = path.relative_to(root).as_posix()
            if not any(p in path.parents for p in PROTOCOL) and MADE_FROM_VALUE.search(code):
                failures.append(f"{rel} makes an event kind from a text or a number: send it by its EventKind name")
            for m in MENTION.finditer(code):
                if READ_BEFORE.search(code, max(0, m.start() - 80), m.start()) or READ_AFTER.match(code, m.end()):
                    continue
                sites.setdefault(m.group(1), []).append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}")
    return sites, failures


def main():
    try:
        os.chdir(root)
        sc = generate.parse("core/src/protocol/schema")
    except generate.SchemaError as e:
        print(f"FAIL: schema error: {e}")
        return 1
    sites, failures = senders()
    events = sc.variants["event"]
    names = {v.name for v in events}
    for v in events:
        where = sites.get(v.name, [])
        if "--list" in sys.argv[2:]:
            print(f"{v.name}: {'unsent' if v.unsent else ', '.join(where)}")
        if v.unsent and where:
            failures.append(f"{v.name} is sent ({', '.join(where)}) but marked unsent at {v.where}: drop the mark")
        elif not v.unsent and not where:
            failures.append(f"{v.name} has no sender: send it, or mark its line unsent ({v.where})")
    failures += [f"EventKind::{n} ({', '.join(w)}) is no event kind of the schemas" for n, w in sorted(sites.items())
                 if n not in names]
    for f in failures:
        print("FAIL:", f)
    unsent = sum(v.unsent for v in events)
    print(f"{len(events)} event kinds: {len(events) - unsent} sent, {unsent} marked unsent")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
