// @vitest-environment jsdom
// A list reads empty only once the daemon has answered it: while the
// window's request is out, a screen says nothing of what the list holds (a
// window that reopened read "No project yet." in its sidebar until its
// projects came). Each case is drawn against a stand-in of the daemon that
// holds its requests: nothing said while they are out, the empty words
// once they are answered with empty lists.
import { act, createElement, type FunctionComponent } from "react";
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import { StandIn, drawEachTest, readSoFar, signInTo } from "../daemon/standIn";
import { useProjects } from "../projects/store";
import AgentsScreen from "../screens/agents/Agents";
import CostsScreen from "../screens/costs/Costs";
import TestFlowsScreen from "../screens/testflows/TestFlows";
import type { ProjectInfo } from "../generated/protocol";
import { McpPanel } from "../screens/settings/Mcp";
import { Sidebar } from "./Sidebar";
import { useApp } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const standIn = new StandIn();
let signOut: () => Promise<void>;
const area = drawEachTest(standIn);

beforeAll(async () => {
  signOut = await signInTo(standIn);
});
afterAll(() => signOut());
beforeEach(() => useApp.getState().selectProject(null));

const hints = () => [...area.box.querySelectorAll(".hint")].map((p) => p.textContent);

test.each<{ list: string; screen: FunctionComponent; ask?: () => void; answers: Record<string, [string, object]>; empty: string[] }>([
  {
    list: "the sidebar's projects",
    screen: Sidebar,
    ask: () => void useProjects.getState().loadProjects(),
    answers: { ListProjects: ["ProjectList", { projects: [] }] },
    empty: ["No project yet."],
  },
  {
    // the session list asks for its project's sessions as it is drawn
    list: "the sidebar's sessions",
    screen: Sidebar,
    ask: () => useApp.getState().selectProject("p-sidebar"),
    answers: { ListSessions: ["SessionList", { sessions: [] }] },
    empty: ["No session yet: start one with +."],
  },
  {
    list: "the agents and their ended runs",
    screen: AgentsScreen,
    answers: { ListAgents: ["AgentList", { agents: [] }], ListAgentRuns: ["AgentRunList", { runs: [] }] },
    empty: ["No agent is running.", "No run has ended yet."],
  },
  {
    // the screen reads the budgets as it opens; their tab is opened at once
    list: "the budgets",
    screen: CostsScreen,
    ask: () => [...area.box.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === "Budgets")?.click(),
    answers: { GetBudgetStatus: ["BudgetStatusResult", { statuses: [] }] },
    empty: ["No budget is set."],
  },
  {
    list: "a project's test-flow runs",
    screen: TestFlowsScreen,
    ask: () => {
      useProjects.setState({ projects: [{ id: "p-flows", name: "flows", path: "/tmp/flows" } as ProjectInfo] });
      useApp.getState().selectProject("p-flows");
    },
    answers: { ListFlowRuns: ["FlowRunList", { runs: [] }] },
    empty: ["No runs of this project yet."],
  },
  {
    list: "the MCP servers",
    screen: McpPanel,
    answers: { GetMcpServers: ["McpServerList", { servers: [] }] },
    empty: ["No MCP server yet."],
  },
])("$list read empty only once the daemon answered so", async ({ screen, ask, answers, empty }) => {
  await act(async () => area.root.render(createElement(screen)));
  if (ask) await act(async () => ask());
  const asked = await Promise.all(Object.keys(answers).map((kind) => standIn.waitFrame((f) => f.kind === kind)));
  await act(() => readSoFar());
  for (const words of empty) expect(hints()).not.toContain(words);
  await act(async () => {
    for (const a of asked) standIn.answer(a, ...answers[a.kind]!);
    await readSoFar();
  });
  for (const words of empty) expect(hints()).toContain(words);
});
