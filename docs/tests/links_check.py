#!/usr/bin/python3
# Every link of README.md, ARCHITECTURE.md and docs/*.md that leads into the
# source tree leads to a file or folder that is there, and a link to a part
# of a page (page.md#part) to a heading of that page, named as the hosting
# sites name headings (lower case, spaces as "-", punctuation dropped).
# Pictures count as links.
#   usage: links_check.py SOURCE_DIR
import pathlib, re, sys

root = pathlib.Path(sys.argv[1]).resolve()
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


def main():
    pages = [root / "README.md", root / "ARCHITECTURE.md"] + sorted((root / "docs").glob("*.md"))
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
