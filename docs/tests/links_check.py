#!/usr/bin/python3
# Every link of README.md, ARCHITECTURE.md and docs/*.md that leads into the
# source tree leads to a file or folder that is there, and a link to a part
# of a page (page.md#part) to a heading of that page, named as the hosting
# sites name headings (lower case, spaces as "-", punctuation dropped).
# Pictures count as links. With --paths, every path of the tree that the
# pages name in code is there: one from a top folder
# (`daemon/src/ws_server/outbox.h`, a module's folder, a source named without
# its extension), and one written from inside a library or module
# (`handlers/chat/rails.cpp`, `ws_server/outbox.cpp`, `corvanta/http/async.h`,
# `src/daemon/`), which must end a path of the tree; and a path the pages
# call git-ignored is one git ignores.
#   usage: links_check.py SOURCE_DIR [--paths]
import os, pathlib, re, subprocess, sys

root = pathlib.Path(sys.argv[1]).resolve()
# the tree's top folders: a code span that starts with one of them and a
# slash names a path (placeholders and patterns aside)
TOP = ("core", "daemon", "desktop", "docs", "scripts", "bench", "fuzz", "testkit", "reviewer", "tts", "cmake", ".ci")
CODE = re.compile(r"`([^`\s]+)`")
SOURCE_SUFFIXES = ("", ".cpp", ".h", ".schema", ".ts", ".tsx", ".py", ".mjs", ".cmake")
# a path written from inside a library or module: relative, plain names
# only, of two parts or more or a folder's name with its slash (`claude/`)
RELATIVE = re.compile(r"^[A-Za-z0-9_][\w.-]*((/[\w.-]+)+/?|/)$")
# folders beneath the top folders that hold no source of the tree (the
# front end's packages and its built pages)
NOT_SOURCE = {"node_modules", "dist"}
# code spans that look like relative paths but name no file of the tree
ELSEWHERE = {
    "protocol/kinds.h": "generated into the build tree",
    "search_index/index.db": "a file of the data folder",
    "search_index/writer.lock": "a file of the data folder",
    "designs/": "a folder of the data folder",
    "share/applications": "a folder of the installation prefix",
    "share/icons/hicolor/32x32/apps": "a folder of the installation prefix",
    "x-scheme-handler/corvanta": "a MIME type",
}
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


def tree_tails():
    """Every path of the tree beneath the top folders, as each of its tails
    ("handlers/chat/rails.cpp", "chat/rails.cpp", "rails.cpp")."""
    tails = set()
    for top in TOP:
        for where, dirs, files in os.walk(root / top):
            dirs[:] = [d for d in dirs if d not in NOT_SOURCE]
            for name in dirs + files:
                parts = (pathlib.Path(where) / name).relative_to(root).parts
                tails.update("/".join(parts[i:]) for i in range(len(parts)))
    return tails


def named_paths(pages):
    """The failures of the paths that the pages name in code spans."""
    failures, checked, tails = [], 0, None
    for page in pages:
        for span in CODE.findall(FENCE.sub("", page.read_text(encoding="utf-8"))):
            path = re.sub(r":\d+(-\d+)?$", "", span.rstrip(".,;:)"))
            if "/" not in path or re.search(r"[<>*{}$|]|\.\.\.", path):
                continue
            name = path.rstrip("/")
            if path.split("/")[0] in TOP:
                there = any((root / (name + suffix)).exists() for suffix in SOURCE_SUFFIXES)
            elif RELATIVE.match(path) and path.split("/")[0] != "build" and path not in ELSEWHERE:
                tails = tree_tails() if tails is None else tails
                there = any(name + suffix in tails for suffix in SOURCE_SUFFIXES)
            else:
                continue
            checked += 1
            if not there:
                failures.append(f"{page.relative_to(root).as_posix()}: `{span}` names {path}, which is not there")
    return failures, checked


def ignored_claims(pages):
    """The failures of the pages' claims that a path is git-ignored ("the
    git-ignored `x/`"): the path must be one git ignores in this checkout.
    Skipped outside a git checkout."""
    if subprocess.run(["git", "-C", str(root), "rev-parse"], capture_output=True).returncode != 0:
        return [], 0
    failures, checked, paths = [], 0, None
    for page in pages:
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for span in re.findall(r"git-ignored\s+`([^`\s]+)`", text):
            name = span.rstrip("/")
            if name.split("/")[0] in TOP:
                found = [name]
            else:
                paths = all_paths() if paths is None else paths
                found = sorted(t for t in paths if t == name or t.endswith("/" + name))
            checked += 1
            kept = [f for f in found if subprocess.run(["git", "-C", str(root), "check-ignore", "-q", f]).returncode != 0]
            if not found or kept:
                failures.append(f"{page.relative_to(root).as_posix()}: `{span}` is called git-ignored, "
                                f"but git keeps {', '.join(kept) or span}")
    return failures, checked


def all_paths():
    """Every path of the tree beneath the top folders, from the root."""
    out = set()
    for top in TOP:
        for where, dirs, files in os.walk(root / top):
            dirs[:] = [d for d in dirs if d not in NOT_SOURCE]
            for name in dirs + files:
                out.add((pathlib.Path(where) / name).relative_to(root).as_posix())
    return out


def main():
    pages = [root / "README.md", root / "ARCHITECTURE.md"] + sorted((root / "docs").glob("*.md"))
    if sys.argv[2:] == ["--paths"]:
        failures, checked = named_paths(pages)
        ignored_failures, _ = ignored_claims(pages)
        failures += ignored_failures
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
