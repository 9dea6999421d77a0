import { expect, test } from "vitest";
import { MAX_LINE_CHARS, consoleLine } from "./console";

test.each([
  ["a log line", { type: "cv_console", level: "log", message: 'hello {"a":1}' }, '[log] hello {"a":1}'],
  ["an error", { type: "cv_console", level: "error", message: "Uncaught: x" }, "[error] Uncaught: x"],
  ["another kind of message", { type: "other", level: "log", message: "x" }, null],
  ["a level that is no console level", { type: "cv_console", level: "<b>", message: "x" }, null],
  ["a string", "cv_console", null],
  ["nothing", null, null],
])("consoleLine: %s", (_, data, expected) => {
  expect(consoleLine(data)).toBe(expected);
});

test("a long line is cut with a mark", () => {
  const line = consoleLine({ type: "cv_console", level: "warn", message: "x".repeat(MAX_LINE_CHARS + 10) })!;
  expect(line.startsWith(`[warn] ${"x".repeat(MAX_LINE_CHARS)}… (cut, ${MAX_LINE_CHARS + 10} characters)`)).toBe(true);
});
