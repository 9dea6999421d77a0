// The style sheets stay apart: every colour is a token of the tokens sheet,
// every shared class is defined once in the utilities sheet, and every other
// class belongs to one sheet, whose rules all start from a class of its own,
// so no sheet restyles what another screen draws.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { checkSheets, type Sheet } from "./sheets";

const src = join(__dirname, "..");

function sheetsUnder(dir: string): Sheet[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sheetsUnder(path);
    return e.name.endsWith(".css") ? [{ path: relative(src, path), text: readFileSync(path, "utf8") }] : [];
  });
}

const tokens = "styles/tokens.css";
const utilities = "styles/utilities.css";
const frame = "app/style.css";
// each screen's prefixes: a class of its sheet that starts a rule carries one
const prefixes: Record<string, string[]> = {
  "screens/agents/agents.css": ["agents", "mission-"],
  "screens/assist/assist.css": ["assist-"],
  "screens/bots/bots.css": ["bot"],
  "screens/bridges/bridges.css": ["bridges"],
  "screens/builds/builds.css": ["build"],
  "screens/changelog/changelog.css": ["changelog"],
  "screens/chat/chat.css": ["chat"],
  "screens/comms/comms.css": ["comms"],
  "screens/costs/costs.css": ["costs"],
  "screens/cron/cron.css": ["cron"],
  "screens/debugger/debugger.css": ["debug"],
  "screens/deploy/deploy.css": ["deploy"],
  "screens/designer/designer.css": ["design"],
  "screens/devservers/devservers.css": ["server-"],
  "screens/devtools/devtools.css": ["devtools"],
  "screens/git/git.css": ["git-"],
  "screens/learning/learning.css": ["learning-"],
  "screens/organisation/organisation.css": ["organisation"],
  "screens/plans/plans.css": ["plan"],
  "screens/preview/preview.css": ["page-preview"],
  "screens/prompts/prompts.css": ["prompt", "plugin-", "folder-"],
  "screens/reviewer/reviewer.css": ["reviewer"],
  "screens/search/search.css": ["search-"],
  "screens/settings/settings.css": ["settings-"],
  "screens/speech/speech.css": ["speech-"],
  "screens/tasks/tasks.css": ["task"],
  "screens/terminals/terminals.css": ["term"],
  "screens/testflows/testflows.css": ["flow-"],
  "screens/toolbox/toolbox.css": ["tool", "slash-"],
  "screens/vault/vault.css": ["vault"],
};
const roles = { tokens, utilities, frame, prefixes };
const base: Sheet[] = [
  { path: tokens, text: ":root { --fg: #e8e8e8; --bad-text: #ff8a8a; }" },
  { path: utilities, text: ".muted { color: var(--muted); }\n.row { display: flex; }" },
  { path: frame, text: "button { color: var(--fg); }\n.sidebar .muted { padding: 0; }" },
  { path: "screens/git/git.css", text: ".git-file .muted { color: var(--fg); }\n.git-file.row { gap: 2px; }" },
];

describe("the style sheets", () => {
  it("of the window keep every rule", () => {
    expect(checkSheets(sheetsUnder(src), roles)).toEqual([]);
  });

  it("pass a sound set", () => {
    expect(checkSheets(base, { ...roles, prefixes: { "screens/git/git.css": ["git-"] } })).toEqual([]);
  });

  it.each([
    [
      "a raw colour outside the tokens",
      "screens/git/git.css",
      ".git-row { color: #fff; }",
      "screens/git/git.css: raw colour #fff in .git-row (name a token of styles/tokens.css)",
    ],
    [
      "a colour function outside the tokens",
      "screens/git/git.css",
      ".git-row { box-shadow: 0 0 2px rgba(0, 0, 0, 0.5); }",
      "screens/git/git.css: raw colour rgba( in .git-row (name a token of styles/tokens.css)",
    ],
    [
      "a shared class defined again",
      "screens/chat/chat.css",
      ".muted { color: var(--fg); }",
      "screens/chat/chat.css: .muted starts a rule but belongs to styles/utilities.css",
    ],
    [
      "a shared class restyled everywhere from a screen",
      "screens/chat/chat.css",
      ".row.chat-bar { gap: 1px; }",
      "screens/chat/chat.css: .row starts a rule but belongs to styles/utilities.css",
    ],
    [
      "a screen's class defined by another screen",
      "screens/search/search.css",
      ".search-box .git-file { margin: 0; }",
      ".git-file is defined in screens/git/git.css and screens/search/search.css",
    ],
    [
      "a rule that names no class",
      "screens/search/search.css",
      "input { margin: 0; }",
      "screens/search/search.css: input names no class of its own",
    ],
    [
      "a screen's class without the screen's prefix",
      "screens/git/git.css",
      ".diff-row { display: flex; }",
      "screens/git/git.css: .diff-row does not carry the prefix git-",
    ],
    ["a sheet with no prefix", "screens/vault/vault.css", ".vault-row { margin: 0; }", "screens/vault/vault.css has no prefix of its own"],
  ])("fail on %s", (_what, path, text, problem) => {
    const planted = base.some((s) => s.path === path)
      ? base.map((s) => (s.path === path ? { path, text: `${s.text}\n${text}` } : s))
      : [...base, { path, text }];
    expect(
      checkSheets(planted, {
        ...roles,
        prefixes: { "screens/git/git.css": ["git-"], "screens/search/search.css": ["search-"], "screens/chat/chat.css": ["chat-"] },
      }),
    ).toContain(problem);
  });

  it("fail on two screens whose prefixes overlap", () => {
    const overlapping = { ...roles, prefixes: { "screens/git/git.css": ["git-"], "screens/gitlab/gitlab.css": ["git"] } };
    expect(checkSheets(base, overlapping)).toContain("screens/git/git.css and screens/gitlab/gitlab.css share the prefix git");
  });

  it("fail on a tokens sheet that holds more than tokens", () => {
    const planted = base.map((s) => (s.path === tokens ? { path: tokens, text: ".muted { color: #999; }" } : s));
    expect(checkSheets(planted, roles)).toContain("styles/tokens.css: .muted holds more than colour tokens");
  });
});
