#!/usr/bin/python3
# Every link of README.md, ARCHITECTURE.md and docs/*.md that leads into the
# source tree leads to a file or folder that is there, and a link to a part
# of a page (page.md#part) to a heading of that page, named as the hosting
# sites name headings (lower case, spaces as "-", punctuation dropped).
# Pictures count as links. With --paths, every path of the tree that the
# pages name in code (`daemon/src/ws_server/outbox.h`, a module's folder,
# a source named without its extension) is there.
#   usage: links_check.py SOURCE_DIR [--paths]
import pathlib, re, sys

root = pathlib.Path(sys.argv[1]).resolve()
# the tree's top folders: a code span that starts with one of them and a
# slash names a path (placeholders and patterns aside)
TOP = ("core", "daemon", "desktop", "docs", "scripts", "bench", "fuzz", "testkit", "reviewer", "tts", "cmake", ".ci")
CODE = re.compile(r"`([^`\s]+)`")
SOURCE_SUFFIXES = ("", ".cpp", ".h", ".schema", ".ts", ".tsx", ".py", ".mjs", ".cmake")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.S | re.M)


def anchors(page):
    """The names of the headings of a markdown page."""
    names = set()
    for line in FENCE.sub("", page.read_text(encoding="utf-8")).splitlines():
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        text = re.sub(r"`|\*|_(?=\W|$)|(?<=\W)_", "", m.group(1).lower())
        names.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return names


def named_paths(pages):
    """The failures of the paths that the pages name in code spans."""
    failures, checked = [], 0
    for page in pages:
        for span in CODE.findall(FENCE.sub("", page.read_text(encoding="utf-8"))):
            path = re.sub(r":\d+(-\d+)?$", "", span.rstrip(".,;:)"))
            if "/" not in path or path.split("/")[0] not in TOP or re.search(r"[<>*{}$|]|\.\.\.", path):
                continue
            checked += 1
            if not any((root / (path.rstrip("/") + suffix)).exists() for suffix in SOURCE_SUFFIXES):
                failures.append(f"{page.relative_to(root).as_posix()}: `{span}` names {path}, which is not there")
    return failures, checked


def main():
    pages = [root / "README.md", root / "ARCHITECTURE.md"] + sorted((root / "docs").glob("*.md"))
    if sys.argv[2:] == ["--paths"]:
        failures, checked = named_paths(pages)
        for f in failures:
            print("FAIL:", f)
        print(f"{checked} paths in {len(pages)} pages")
        return 1 if failures else 0
    failures, checked = [], 0
    for page in pages:
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:, ...
                continue
            checked += 1
            path, _, part = target.partition("#")
            where = (page.parent / path).resolve() if path else page
            name = page.relative_to(root).as_posix()
            if not where.exists():
                failures.append(f"{name}: the link ({target}) leads to {path}, which is not there")
            elif part and where.suffix == ".md" and part not in anchors(where):
                failures.append(f"{name}: the link ({target}) names no heading of {where.relative_to(root).as_posix()}")
    for f in failures:
        print("FAIL:", f)
    print(f"{checked} links in {len(pages)} pages")
    return 1 if failures else 0


sys.exit(main())
