// Filling a prompt's variables before it goes into the chat box: the names
// asked for, the text filled, what is still missing, the search, and the
// draft the insert makes.
import { expect, test } from "vitest";
import { fillTemplate, missingValues, searchPrompts, variablesOf } from "./fill";
import { insertInto } from "./pendingInsert";

test("the names come from the template's list, then from the text, each once", () => {
  expect(variablesOf("Review {{ file }} for {{focus}} in {{file}}", ["focus"])).toEqual(["focus", "file"]);
  expect(variablesOf("no placeholders", [])).toEqual([]);
  // empty braces and spaces only name nothing
  expect(variablesOf("{{}} {{  }} {{a b}}", [" "])).toEqual(["a b"]);
});

test("every place of a name is filled, unknown ones stay, values are not filled again", () => {
  const text = "Review {{ file }} for {{focus}}; then {{file}} again. {{other}}";
  expect(fillTemplate(text, { file: "main.cpp", focus: "{{file}} leaks" })).toBe(
    "Review main.cpp for {{file}} leaks; then main.cpp again. {{other}}",
  );
  // a "$&" in a value is text, not a replacement pattern
  expect(fillTemplate("cost {{x}}", { x: "$& 5" })).toBe("cost $& 5");
});

test("a name with no value or only spaces is missing", () => {
  expect(missingValues(["a", "b", "c"], { a: "1", b: "  " })).toEqual(["b", "c"]);
});

test("the search needs every word, in the name, text or category, case folded", () => {
  const all = [
    { name: "Code review", content: "Review {{file}}", category: "dev" },
    { name: "Release notes", content: "Write notes for {{version}}", category: null },
  ];
  expect(searchPrompts(all, "REVIEW dev").map((p) => p.name)).toEqual(["Code review"]);
  expect(searchPrompts(all, "notes version").map((p) => p.name)).toEqual(["Release notes"]);
  expect(searchPrompts(all, "  ")).toHaveLength(2);
  expect(searchPrompts(all, "review missing")).toEqual([]);
});

test("an insert becomes the draft, or a new line after what is written", () => {
  expect(insertInto("", "Review a.cpp")).toBe("Review a.cpp");
  expect(insertInto("Hello  \n", "Review a.cpp")).toBe("Hello\nReview a.cpp");
});
