// A tool as the window names it: the title of its card, what a call of it
// does on its target, the checkpoint taken before it; a tool the window has
// no words for reads as its name with spaces, never with underscores.
import { expect, test } from "vitest";
import { decision } from "../chat/Entries";
import { restoreWords } from "../chat/Restore";
import { checkpointWords, restoreNoticeWords, toolAct, toolTitle } from "./toolWords";

test.each([
  // name, target, title, what the call does
  ["write_file", "hello.txt", "Write file", "write hello.txt"],
  ["edit_file", "src/app.ts", "Edit file", "edit src/app.ts"],
  ["execute_command", "npm test", "Run command", "run npm test"],
  ["read_file", undefined, "Read file", "read file"],
  ["task_create", "Ship it", "Create task", "create the task Ship it"],
  ["spawn_agent", undefined, "Start agent", "start agent"],
  ["git_status", undefined, "Git status", "git status"],
  ["git_commit", "the fix", "Commit", "commit the fix"],
  ["deploy_preview", "web", "Deploy preview", "deploy preview web"],
  ["agent_code_reviewer", "the diff", "Agent code reviewer", "hand to the agent code reviewer the diff"],
  ["mcp__github__create_issue", undefined, "Create issue (github)", "create issue (github)"],
  ["lsp", undefined, "Lsp", "lsp"],
])("%s on %s: %s, %s", (name, target, title, act) => {
  expect(toolTitle(name)).toBe(title);
  expect(toolAct(name, target)).toBe(act);
  expect(title + act).not.toContain("_");
});

test.each([
  ["approved", undefined, "write_file", "hello.txt", "Approved: write hello.txt"],
  ["approved", "looks right", "execute_command", "npm test", "Approved: run npm test (looks right)"],
  ["denied", "not now", "write_file", "NOTES.md", "Denied, so not run: write NOTES.md (not now)"],
  ["expired", undefined, "write_file", "NOTES.md", "Not answered before the turn ended, so not run: write NOTES.md"],
  ["approved", undefined, "task_create", undefined, "Approved: create task"],
] as const)("a card %s (%s) of %s %s reads %j", (status, answer, actionType, target, words) => {
  expect(decision({ status, answer, actionType, target })).toBe(words);
});

test.each([
  ["Before write_file NOTES.md", "Before write NOTES.md"],
  ["Before execute_command rm -rf build", "Before run rm -rf build"],
  ["Before edit_file", "Before edit file"],
  ["Files changed by hand", "Files changed by hand"],
])("the checkpoint %j reads %j", (description, words) => {
  expect(checkpointWords(description)).toBe(words);
});

test("a restore names the call it undoes by its title", () => {
  expect(restoreWords(["NOTES.md"], "write_file").question).toBe("Restore NOTES.md as it was before the “Write file” call?");
  expect(restoreWords(["new.md"], "write_file", ["new.md"]).warning).toBe(
    "The “Write file” call created it: restoring this checkpoint deletes it.",
  );
});

test.each([
  ["Restored NOTES.md from before write_file", "Restored NOTES.md from before the “Write file” call"],
  [
    "Restored a.md, b.md from before edit_file, and deleted c.md, which edit_file created",
    "Restored a.md, b.md from before the “Edit file” call, and deleted c.md, which that call created",
  ],
  [
    "Restored the project from before write_file: deleted hello.txt, which write_file created",
    "Restored the project from before the “Write file” call: deleted hello.txt, which that call created",
  ],
  // a file named like the words: the call is the last name before the end
  ["Restored from before x.md from before write_file", "Restored from before x.md from before the “Write file” call"],
  // no call named, or not a restore: as it is
  ["Restored the checkpoint's files", "Restored the checkpoint's files"],
  [
    "Restored the project from before the call: deleted a.txt, which the call created",
    "Restored the project from before the call: deleted a.txt, which the call created",
  ],
  ["Error: write_file failed", "Error: write_file failed"],
  // a long list of names, read in one pass
  [
    `Restored the project from before write_file: deleted ${"a, which b, ".repeat(5000)}z.txt, which write_file created`,
    `Restored the project from before the “Write file” call: deleted ${"a, which b, ".repeat(5000)}z.txt, which that call created`,
  ],
])("the restore kept as %j reads %j", (kept, words) => {
  expect(restoreNoticeWords(kept)).toBe(words);
});
