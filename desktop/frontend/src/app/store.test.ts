// The selection a reopened window starts with: what the page's storage
// kept, or nothing when that is unreadable.
import { expect, test } from "vitest";
import { rememberedSelection } from "./store";

test.each([
  ['{"projectId":"p1","sessionId":"s1"}', { projectId: "p1", sessionId: "s1" }],
  ['{"projectId":"p1","sessionId":null}', { projectId: "p1", sessionId: null }],
  ['{"projectId":"","sessionId":"s1"}', { projectId: null, sessionId: null }],
  ['{"projectId":7}', { projectId: null, sessionId: null }],
  ["not json", { projectId: null, sessionId: null }],
  [null, { projectId: null, sessionId: null }],
])("%s", (text, selection) => {
  expect(rememberedSelection(text)).toEqual(selection);
});
