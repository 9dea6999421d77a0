#!/usr/bin/env python3
"""The suite's style checks (scripts/format --check) catch what they are for.

A temporary checkout gets this tree's style files, the front end's installed
packages (a link to its node_modules) and one file of each kind in the style;
the checks pass on it. Then each case plants one file and runs the check it
names: an unformatted file or a hook fault must fail it and be named, a raw
string that only looks unformatted must pass. The clean tree is checked with
a cache of findings, and a fault written into a file the cache holds as clean
must still fail. A missing tool must fail with a message that says so.

  format_test.py ROOT   (ROOT: the source tree)
"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
FORMAT = os.path.join(ROOT, "scripts", "format")
FRONTEND = os.path.join("desktop", "frontend")
STYLE_FILES = [
    ".clang-format",
    os.path.join(FRONTEND, ".prettierrc.json"),
    os.path.join(FRONTEND, ".prettierignore"),
    os.path.join(FRONTEND, "eslint.config.js"),
    os.path.join(FRONTEND, "package.json"),
]

FORMATTED_CPP = """\
#include <string>

namespace corvanta {

std::string greeting(const std::string& name) {
  if (name.empty()) return "hello";
  return "hello " + name;
}

}  // namespace corvanta
"""

FORMATTED_TSX = """\
import { useEffect, useState } from "react";

export function Clock({ every }: { every: number }) {
  const [ticks, setTicks] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTicks((n) => n + 1), every);
    return () => clearInterval(timer);
  }, [every]);
  return <span>{ticks}</span>;
}
"""

# (name, file planted, its text, the check, should it fail, what the output must say)
CASES = [
    (
        "a C++ file laid out by hand",
        "core/src/planted.cpp",
        "int  add(int a,int b){return a+b;}\n",
        "cpp",
        True,
        "core/src/planted.cpp:1: not in the style of .clang-format",
    ),
    (
        "a C++ header past the column limit",
        "core/include/planted.h",
        "inline void f() { call(first_argument_value, second_argument_value, third_argument_value, fourth_argument_value, "
        "fifth_value); }\n",
        "cpp",
        True,
        "core/include/planted.h:1:",
    ),
    (
        "a raw string whose text only looks unformatted",
        "core/src/raw.cpp",
        'const char* kBody = R"({  "a" :1,\n   "b":[ 2 ,3 ]})";\nconst char* kSql = R"sql(SELECT  *\n  FROM t)sql";\n',
        "cpp",
        False,
        "0 not formatted",
    ),
    (
        "a TypeScript file with single quotes and no semicolons",
        f"{FRONTEND}/src/planted.ts",
        "export const answer = 'forty-two'\n",
        "web",
        True,
        f"{FRONTEND}/src/planted.ts: not in the style of .prettierrc.json",
    ),
    (
        "a generated file, which Prettier leaves alone",
        f"{FRONTEND}/src/generated/planted.ts",
        "export const answer = 'forty-two'\n",
        "web",
        False,
        "0 not formatted",
    ),
    (
        "an effect that reads a value it does not list",
        f"{FRONTEND}/src/screens/Planted.tsx",
        FORMATTED_TSX.replace("  }, [every]);", "  }, []);"),
        "lint",
        True,
        "react-hooks/exhaustive-deps",
    ),
    (
        "a hook called under a condition",
        f"{FRONTEND}/src/screens/Conditional.tsx",
        'import { useState } from "react";\n\nexport function Maybe({ on }: { on: boolean }) {\n'
        '  if (!on) return null;\n  const [n] = useState(0);\n  return <span>{n}</span>;\n}\n',
        "lint",
        True,
        "react-hooks/rules-of-hooks",
    ),
    (
        "an unused variable",
        f"{FRONTEND}/src/unused.ts",
        "export function f() {\n  const unused = 1;\n  return 2;\n}\n",
        "lint",
        True,
        "@typescript-eslint/no-unused-vars",
    ),
]


def git(tree, *args):
    subprocess.run(["git", "-C", tree, *args], check=True, capture_output=True)


def write(tree, name, text):
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def check(tree, part, env=None, cache=None):
    done = subprocess.run(
        [sys.executable, FORMAT, "--check", "--root", tree, *(["--cache", cache] if cache else []), part],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
    )
    return done.returncode, done.stdout + done.stderr


def clean_tree(base, with_packages=True):
    tree = tempfile.mkdtemp(dir=base)
    for name in STYLE_FILES:
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, name), os.path.join(tree, name))
    if with_packages:
        os.symlink(os.path.join(ROOT, FRONTEND, "node_modules"), os.path.join(tree, FRONTEND, "node_modules"))
    write(tree, "core/src/greeting.cpp", FORMATTED_CPP)
    write(tree, f"{FRONTEND}/src/Clock.tsx", FORMATTED_TSX)
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    return tree


def main():
    failures = []
    with tempfile.TemporaryDirectory() as base:
        tree = clean_tree(base)
        cache = os.path.join(base, "cache")
        for part in ("cpp", "web", "lint"):
            code, said = check(tree, part, cache=cache)
            if code != 0:
                failures.append(f"the clean tree fails --check {part}:\n{said}")

        # the cache knows Clock.tsx as clean: a fault written into it is found
        clock = f"{FRONTEND}/src/Clock.tsx"
        for part, text, expected in [
            ("web", FORMATTED_TSX.replace('"react"', "'react'"), f"{clock}: not in the style of .prettierrc.json"),
            ("lint", FORMATTED_TSX.replace("  }, [every]);", "  }, []);"), "react-hooks/exhaustive-deps"),
        ]:
            write(tree, clock, text)
            code, said = check(tree, part, cache=cache)
            if code == 0 or expected not in said:
                failures.append(f"a fault in a file the cache holds as clean: --check {part} exited {code}, expected a "
                                f"failure saying {expected!r}:\n{said}")
            write(tree, clock, FORMATTED_TSX)

        for name, planted, text, part, should_fail, expected in CASES:
            write(tree, planted, text)
            git(tree, "add", "-A")
            code, said = check(tree, part)
            if (code != 0) != should_fail or expected not in said:
                failures.append(f"{name}: --check {part} exited {code}, expected {'a failure' if should_fail else 0} "
                                f"saying {expected!r}:\n{said}")
            os.remove(os.path.join(tree, planted))
            git(tree, "add", "-A")

        # a missing tool is an error that says what is missing, never a pass
        bare = clean_tree(base, with_packages=False)
        missing = [
            ("cpp", {"CLANG_FORMAT": os.path.join(base, "no-clang-format")}, "clang-format 14 is not installed"),
            ("web", {}, "prettier is not installed"),
            ("lint", {}, "eslint is not installed"),
        ]
        for part, env, expected in missing:
            code, said = check(bare, part, env)
            if code == 0 or expected not in said:
                failures.append(f"without its tool, --check {part} exited {code}, expected a failure saying "
                                f"{expected!r}:\n{said}")

    for f in failures:
        print(f"FAILED: {f}")
    print(f"{len(CASES) + 8 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
