#!/usr/bin/python3
# docs/security.md's table of the request fields that name a file or a
# folder is what the message generator prints from the schemas.
#   usage: paths_table_check.py SOURCE_DIR
import pathlib, subprocess, sys

root = pathlib.Path(sys.argv[1]).resolve()
made = subprocess.run([sys.executable, str(root / "core/src/protocol/gen/generate.py"), "--paths-table",
                       str(root / "core/src/protocol/schema")], capture_output=True, text=True)
if made.returncode != 0:
    sys.exit(f"the generator failed: {made.stderr.strip()}")
text = (root / "docs" / "security.md").read_text(encoding="utf-8")
begin, end = "<!-- paths table: begin -->\n", "<!-- paths table: end -->"
if begin not in text or end not in text:
    sys.exit("docs/security.md has no paths table between its markers")
shown = text[text.index(begin) + len(begin):text.index(end)]
if shown != made.stdout:
    sys.exit("docs/security.md's paths table differs from what "
             "`core/src/protocol/gen/generate.py --paths-table core/src/protocol/schema` prints: paste its output")
print(f"paths table: {made.stdout.count(chr(10)) - 2} rows, as the schemas say")
