// @vitest-environment jsdom
// A terminal's web link: opened through the desktop's browser command once
// the user said yes to its address; refused by the user, or not a web
// address, it opens nothing; a failure to open is shown.
import { afterEach, expect, test } from "vitest";
import { terminalLinks } from "./web_links";

afterEach(() => {
  delete window.__corvanta;
});

test("a confirmed web link opens in the browser, and only then", async () => {
  const asked: [string, unknown][] = [];
  window.__corvanta = {
    invoke: async (cmd, args) => {
      asked.push([cmd, args]);
      if ((args as { path: string }).path.includes("broken")) throw "no browser is set for https addresses";
      return null;
    },
    listen: () => () => {},
  };
  const questions: string[] = [];
  const problems: string[] = [];
  const cases: [string, boolean][] = [
    ["https://example.com/docs?a=1", true],
    ["HTTP://127.0.0.1:3000/", true],
    ["https://example.com/declined", false],
    ["file:///etc/passwd", true],
    ["mailto:someone@example.com", true],
    ["https://broken.example/", true],
  ];
  for (const [uri, yes] of cases) {
    const links = terminalLinks(
      (p) => problems.push(p),
      (q) => (questions.push(q), yes),
    );
    links.activate(new MouseEvent("click"), uri, { start: { x: 1, y: 1 }, end: { x: 2, y: 1 } });
  }
  await new Promise((r) => setTimeout(r, 0));
  expect(asked).toEqual([
    ["plugin:shell|open", { path: "https://example.com/docs?a=1" }],
    ["plugin:shell|open", { path: "HTTP://127.0.0.1:3000/" }],
    ["plugin:shell|open", { path: "https://broken.example/" }],
  ]);
  // the user is asked about each web address, by its text
  expect(questions.map((q) => q.split("\n")[0])).toEqual([
    "Do you want to navigate to https://example.com/docs?a=1?",
    "Do you want to navigate to HTTP://127.0.0.1:3000/?",
    "Do you want to navigate to https://example.com/declined?",
    "Do you want to navigate to https://broken.example/?",
  ]);
  expect(problems).toEqual(["Cannot open https://broken.example/: no browser is set for https addresses"]);
});
