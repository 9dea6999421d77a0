#!/usr/bin/python3
# docs/settings.md is what scripts/settings-table prints, and the code's list
# (core/src/config/environment_list.cpp) names every environment variable the
# sources read and no name they do not.
#   usage: settings_list_check.py SOURCE_DIR
import pathlib, re, subprocess, sys

root = pathlib.Path(sys.argv[1]).resolve()
failures = []

# (a) the committed table is the script's output
made = subprocess.run([sys.executable, str(root / "scripts" / "settings-table")], capture_output=True, text=True)
if made.returncode != 0:
    failures.append(f"scripts/settings-table failed: {made.stderr.strip()}")
elif made.stdout != (root / "docs" / "settings.md").read_text(encoding="utf-8"):
    failures.append("docs/settings.md differs from what scripts/settings-table prints: run scripts/settings-table > docs/settings.md")

# (b) every name the code reads is listed, and every listed name is read.
# A name is read when it is
#  - a "CORVANTA_..." literal anywhere (the project's own variables; one
#    ending in "_" is a family, listed as CORVANTA_..._<WHAT>),
#  - an upper-case literal handed first to a function whose name says env or
#    setting (std::getenv, text::utf8_env, env_or, url_setting, ...),
#  - a provider table's address or key name (..._BASE_URL, ..._API_KEY,
#    ..._KEY_PAGE_URL, ..._WEBSITE_URL).
# Names passed through to a child unread (process::Environment::pass, the
# model tools' key lists) are the child's, not settings of Corvanta.
SOURCES = ["core/src", "core/include", "daemon/src", "desktop/src", "tts/src", "tts/include", "reviewer/src", "reviewer/include"]
READS = [
    re.compile(r'"(CORVANTA_[A-Z0-9_]+)"'),
    re.compile(r'\b\w*(?:env|Env|setting|Setting)\w*\s*\(\s*"([A-Z][A-Z0-9_]*)"'),
    re.compile(r'"([A-Z][A-Z0-9]*_(?:BASE_URL|API_KEY|KEY_PAGE_URL|WEBSITE_URL))"'),
]
LIST = root / "core" / "src" / "config" / "environment_list.cpp"
read = {}
for folder in SOURCES:
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in (".cpp", ".h") or path == LIST:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for rx in READS:
            for m in rx.finditer(text):
                read.setdefault(m.group(1), path.relative_to(root).as_posix())

list_text = LIST.read_text(encoding="utf-8")
block = list_text[list_text.index("kEnvironment = {"):list_text.index("};", list_text.index("kEnvironment = {"))]
listed = re.findall(r'SettingEntry\{"([^"]+)"', block)


def covers(entry, name):
    if "<" in entry:  # a family: CORVANTA_STT_MODEL_SHA256_<SIZE>
        return name == entry[: entry.index("<")] or name.startswith(entry[: entry.index("<")])
    return entry == name


for name, where in sorted(read.items()):
    if not any(covers(entry, name) for entry in listed):
        failures.append(f"{name} is read in {where} but missing from {LIST.relative_to(root)}")
for entry in listed:
    if not any(covers(entry, name) for name in read):
        failures.append(f"{entry} is listed in {LIST.relative_to(root)} but no source reads it")
if listed != sorted(listed) or len(set(listed)) != len(listed):
    failures.append(f"the environment list is not in name order without repeats")

# (c) every tunable a client may write has an entry, and only those
keys = (root / "core" / "include" / "corvanta" / "database" / "settings_keys.h").read_text(encoding="utf-8")
tunables = re.findall(r'"([a-z0-9_]+)"', keys[keys.index("kTunableSettingKeys = {"):keys.index("};", keys.index("kTunableSettingKeys = {"))])
tblock = list_text[list_text.index("kTunables = {"):list_text.index("};", list_text.index("kTunables = {"))]
if sorted(tunables) != re.findall(r'SettingEntry\{"([^"]+)"', tblock):
    failures.append("the tunable list differs from kTunableSettingKeys (in name order)")

for f in failures:
    print("FAIL:", f)
print(f"{len(read)} names read, {len(listed)} listed, {len(tunables)} tunables")
sys.exit(1 if failures else 0)
