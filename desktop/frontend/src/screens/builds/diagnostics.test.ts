// The diagnostics read from a build's lines: each tool's form, with its
// place, severity and code, and the lines that only look like one.
import { describe, expect, test } from "vitest";
import { countDiagnostics, parseDiagnostics, projectRelative } from "./diagnostics";

const brief = (lines: string[]) =>
  parseDiagnostics(lines).map(
    (d) => `${d.at} ${d.severity} ${d.file ?? "-"}:${d.line ?? "-"}:${d.column ?? "-"} ${d.code ?? "-"} ${d.message}`,
  );

describe("the forms of the tools", () => {
  test.each([
    ["gcc", "src/main.c:12:5: error: expected ';' before 'return'", "0 error src/main.c:12:5 - expected ';' before 'return'"],
    [
      "clang warning",
      "lib/a.cpp:3:10: warning: unused variable 'x' [-Wunused-variable]",
      "0 warning lib/a.cpp:3:10 - unused variable 'x' [-Wunused-variable]",
    ],
    ["fatal error", "x.c:1:10: fatal error: nope.h: No such file or directory", "0 error x.c:1:10 - nope.h: No such file or directory"],
    ["go, no severity", "./main.go:5:2: undefined: foo", "0 error ./main.go:5:2 - undefined: foo"],
    ["no column", "build.sh:7: error: missing tool", "0 error build.sh:7:- - missing tool"],
    ["tsc", "src/app.ts(12,5): error TS2304: Cannot find name 'foo'.", "0 error src/app.ts:12:5 TS2304 Cannot find name 'foo'."],
    [
      "tsc warning",
      "src/b.tsx(1,1): warning TS6133: 'x' is declared but never read.",
      "0 warning src/b.tsx:1:1 TS6133 'x' is declared but never read.",
    ],
    ["flake8 code", "app/views.py:10:1: E302 expected 2 blank lines", "0 error app/views.py:10:1 - E302 expected 2 blank lines"],
    ["colours", "\x1b[1m\x1b[31msrc/x.c:2:3: error:\x1b[0m bad", "0 error src/x.c:2:3 - bad"],
  ])("%s", (_name, line, expected) => {
    expect(brief([line])).toEqual([expected]);
  });

  test("rustc: the place comes on the line after the heading", () => {
    const lines = [
      "   Compiling demo v0.1.0 (/tmp/demo)",
      "error[E0425]: cannot find value `y` in this scope",
      " --> src/main.rs:2:20",
      "  |",
      '2 |     println!("{}", y);',
      "warning: unused variable: `x`",
      " --> src/lib.rs:4:9",
      'warning: `demo` (bin "demo") generated 1 warning',
      'error: could not compile `demo` (bin "demo") due to 1 previous error',
    ];
    expect(brief(lines)).toEqual([
      "1 error src/main.rs:2:20 E0425 cannot find value `y` in this scope",
      "5 warning src/lib.rs:4:9 - unused variable: `x`",
      '8 error -:-:- - could not compile `demo` (bin "demo") due to 1 previous error',
    ]);
  });

  test("a Python traceback points at its last frame, with the message after it", () => {
    const lines = [
      "Traceback (most recent call last):",
      '  File "/w/run.py", line 9, in <module>',
      "    main()",
      '  File "/w/app.py", line 3, in main',
      "    print(x)",
      "          ^",
      "NameError: name 'x' is not defined",
      "done",
    ];
    expect(brief(lines)).toEqual(["3 error /w/app.py:3:- - NameError: name 'x' is not defined"]);
  });

  test("lines that only look like a place are none", () => {
    expect(
      brief([
        "12:30:45: starting",
        "see http://localhost:3000: ready",
        "Compiling 3 files",
        "error: linker `cc` not found",
        "note: 2 tests passed",
      ]),
    ).toEqual(["3 error -:-:- - linker `cc` not found"]);
  });
});

test("the counts of errors and warnings", () => {
  const list = parseDiagnostics(["a.c:1:1: error: x", "a.c:2:1: warning: y", "a.c:3:1: note: z", "b.c:1:1: error: w"]);
  expect(countDiagnostics(list)).toEqual({ errors: 2, warnings: 1 });
});

test.each([
  ["./main.go", "/w/p", "main.go"],
  ["src/a.rs", "/w/p", "src/a.rs"],
  ["/w/p/app.py", "/w/p/", "app.py"],
  ["/w/pq/app.py", "/w/p", "/w/pq/app.py"],
  ["/usr/lib/python3/x.py", "/w/p", "/usr/lib/python3/x.py"],
])("the file %s of the project %s is %s", (file, root, expected) => {
  expect(projectRelative(file, root)).toBe(expected);
});
