// Whether an approval card names the task a call hands over is told by
// the daemon (from the call's row), live and in the history alike, never
// guessed from the tool's name.
import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../../generated/protocol";
import { applyEvent, emptyChat, fromHistory, type ChatEvent, type Entry } from "./conversation";

const S = "s-1";

const handsOver = (entries: readonly Entry[]) =>
  entries.flatMap((e) => (e.type === "approval" ? [`${e.actionType} ${e.handsOver === true}`] : []));

const asked = (action: string, told: boolean | undefined): ChatEvent =>
  ({
    kind: "ApprovalRequired",
    data: {
      session_id: S,
      action_id: `act-${action}`,
      action_type: action,
      description: `Run ${action}`,
      details: '{"task_id":"t-9"}',
      target: "t-9",
      ...(told === undefined ? {} : { hands_over: told }),
    },
  }) as ChatEvent;

describe("a hand-over as the daemon tells it", () => {
  test("a live card hands over only when the event says so, whatever the tool is called", () => {
    const cases: [string, boolean | undefined, boolean][] = [
      ["spawn_agent", true, true],
      ["bootstrap_agent_team", true, true],
      ["agent_reviewer", undefined, false],
      ["write_file", undefined, false],
    ];
    for (const [action, told, shown] of cases) {
      const s = applyEvent(emptyChat(S), asked(action, told));
      expect(handsOver(s.entries)).toEqual([`${action} ${shown}`]);
    }
  });
  test("a stored call's card hands over as its record says", () => {
    const message = (name: string, told?: boolean): ChatMessage =>
      ({
        id: `${S}-2`,
        session_id: S,
        role: "assistant",
        content: "",
        tool_calls: [
          {
            id: "t1",
            name,
            arguments: { task_id: "t-9" },
            result: "done",
            status: "completed",
            approval: "approved",
            ...(told === undefined ? {} : { hands_over: told }),
          },
        ],
        created_at: "2025-01-01T00:00:00Z",
        cost_usd: null,
        is_partial: false,
      }) as ChatMessage;
    expect(handsOver(fromHistory(S, [message("agent_reviewer", true)]).entries)).toEqual(["agent_reviewer true"]);
    expect(handsOver(fromHistory(S, [message("spawn_agent")]).entries)).toEqual(["spawn_agent false"]);
  });
});
