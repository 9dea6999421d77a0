// Failures in plain words: what a person reads of a provider's refusal,
// where it is mended, and the raw text kept for the folded detail.
import { describe, expect, test } from "vitest";
import { errorWords, toolFailureWords } from "./errors";

describe("errorWords", () => {
  const refused =
    'Model completion failed: Anthropic API error (401 Unauthorized): {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}';
  test.each([
    [refused, undefined, "Key refused", "settings", true],
    ["Model completion failed: error sending request: Couldn't connect to server", undefined, "Provider unreachable", "settings", true],
    ["The reply was cut off when the daemon stopped", undefined, "Cut off", undefined, false],
    ["Generation cancelled by user", "cancelled", "Stopped", undefined, true],
    ["Provider 'Anthropic API' is temporarily unavailable. Retry after 30s.", "providerDown", "Provider unavailable", undefined, true],
    ["Provider 'Anthropic API' is temporarily unavailable. Retry after 30s.", "network", "Provider unavailable", undefined, true],
    // the daemon's catch-all category does not make an error a network one
    [
      "Claude CLI not found. Please install: npm install -g @anthropic-ai/claude-code",
      "network",
      "Claude CLI not installed",
      "settings",
      true,
    ],
    [
      'Model completion failed: Anthropic API error (500 Internal Server Error): {"type":"error","error":{"type":"api_error","message":"Internal server error"}}',
      "network",
      "Provider trouble",
      undefined,
      true,
    ],
    ["Anthropic API error (503 Service Unavailable): upstream", "providerDown", "Provider trouble", undefined, true],
    ["Model completion failed: error sending request: Connection refused", "network", "Provider unreachable", "settings", true],
    ["The project folder is gone", "network", "Error", undefined, false],
    // the daemon's own category for a tool that is not installed
    ["Gemini CLI not found (install: npm install -g @google/gemini-cli)", "cliMissing", "Tool not installed", "settings", true],
    ['Something odd: {"raw":1}', undefined, "Error", undefined, true],
  ])("%s", (message, category, title, fix, folded) => {
    const w = errorWords(message, category);
    expect(w.title).toBe(title);
    expect(w.fix?.screen).toBe(fix);
    expect(w.detail !== undefined).toBe(folded);
    // the words shown never carry the raw JSON
    expect(w.text).not.toMatch(/[{}]/);
    if (folded) expect(w.detail).toBe(message);
  });
});

describe("toolFailureWords", () => {
  test.each([
    [
      "Path traversal blocked: parent directory does not exist: /home/u/demo/newdir",
      "newdir/plan.md",
      "the folder newdir does not exist, so nothing was written",
    ],
    [
      "Path traversal blocked: parent directory does not exist: /home/u/demo/a/b",
      "a/b/c.txt",
      "the folder a/b does not exist, so nothing was written",
    ],
    [
      "PATH_TRAVERSAL_BLOCKED: Path '../x' resolves to '/home/u/x' which is outside the project directory '/home/u/demo'",
      "../x",
      "../x is outside the project's folder, so the call was not run",
    ],
    ["String 'Friday' not found in file", "NOTES.md", "the text to replace was not found in the file, so nothing was changed"],
    [
      "write_file was not run: notes.txt changed after the user was asked to approve this call, so it was not written and what is there now is kept. Read the file again.",
      "notes.txt",
      "notes.txt changed after you were asked, so it was not written over: what is there now is kept",
    ],
    [
      "write_file was not run: docs/new.md was made after the user was asked to approve this call, so it was not written and what is there now is kept.",
      "docs/new.md",
      "docs/new.md was made after you were asked, so it was not written over: what is there now is kept",
    ],
  ])("%s", (raw, target, text) => {
    const w = toolFailureWords(raw, target);
    expect(w.text).toBe(text);
    // the error as it came stays for Details
    expect(w.detail).toBe(raw);
  });
});
