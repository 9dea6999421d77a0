// The screens of the window. Adding a screen is one line here: its id
// (the target of the program's "navigate" event and of the palette), its
// heading, its component, and for a developer's screen the group that
// lists it in the sidebar under its id. A screen with heavy parts is loaded when first shown:
//   { id: "chat", title: "Chat", component: lazy(chatNow) },
// (lazy from "react"; the module's default export is the component).
import { lazy, type ComponentType } from "react";
import { ConnectionScreen } from "../screens/Connection";
import { EventLogScreen } from "../screens/EventLog";
import { chatCodeLoaded, chatNow, loadChatCode } from "./chatCode";
import { screenCode, type ScreenCode } from "./screenCode";

// The frame's own screens that a later start's first frame does not draw:
// apart from its bundle, and asked for once the start is over, so that
// switching to one draws it at once (prefetchFrameScreens).
const PROJECTS = screenCode(() => import("../screens/projects/Projects").then((m) => m.ProjectsScreen));
const SETTINGS = screenCode(() => import("../screens/settings/Settings").then((m) => m.SettingsScreen));
const PREFETCHED: Readonly<Record<string, ScreenCode>> = { projects: PROJECTS, settings: SETTINGS };

// The sidebar's groups of screens, in its order. A screen with no group is
// reached from the frame itself (projects, chat, settings).
export const GROUPS = [
  { id: "work", title: "Work" },
  { id: "assist", title: "Agents & tools" },
  { id: "account", title: "Account" },
  { id: "kids", title: "Learning" },
  { id: "developer", title: "Developer" },
] as const;

export type GroupId = (typeof GROUPS)[number]["id"];

export interface Screen {
  id: string;
  title: string;
  component: ComponentType;
  group?: GroupId;
}

export const SCREENS = [
  { id: "projects", title: "Projects", component: PROJECTS.component },
  { id: "chat", title: "Chat", component: lazy(chatNow) },
  { id: "settings", title: "Settings", component: SETTINGS.component },
  { id: "tasks", title: "Tasks", component: lazy(() => import("../screens/tasks/Tasks")), group: "work" },
  { id: "agents", title: "Agents & mission control", component: lazy(() => import("../screens/agents/Agents")), group: "work" },
  { id: "git", title: "Git", component: lazy(() => import("../screens/git/Git")), group: "work" },
  { id: "search", title: "Search", component: lazy(() => import("../screens/search/Search")), group: "work" },
  { id: "terminals", title: "Terminals", component: lazy(() => import("../screens/terminals/Terminals")), group: "work" },
  { id: "builds", title: "Builds", component: lazy(() => import("../screens/builds/Builds")), group: "work" },
  { id: "devservers", title: "Dev servers", component: lazy(() => import("../screens/devservers/DevServers")), group: "work" },
  { id: "testflows", title: "Test flows", component: lazy(() => import("../screens/testflows/TestFlows")), group: "work" },
  { id: "deploy", title: "Deploy", component: lazy(() => import("../screens/deploy/Deploy")), group: "work" },
  { id: "debugger", title: "Debugger", component: lazy(() => import("../screens/debugger/Debugger")), group: "work" },
  { id: "plans", title: "Plans", component: lazy(() => import("../screens/plans/Plans")), group: "work" },
  { id: "changelog", title: "Changelog & checkpoints", component: lazy(() => import("../screens/changelog/Changelog")), group: "work" },
  { id: "reviewer", title: "Code reviewer", component: lazy(() => import("../screens/reviewer/Reviewer")), group: "work" },
  { id: "designer", title: "Designer", component: lazy(() => import("../screens/designer/Designer")), group: "work" },
  { id: "preview", title: "Page preview", component: lazy(() => import("../screens/preview/PagePreview")), group: "work" },
  { id: "bots", title: "Bots", component: lazy(() => import("../screens/bots/Bots")), group: "assist" },
  { id: "cloud-bots", title: "Cloud bots", component: lazy(() => import("../screens/bots/CloudBots")), group: "assist" },
  { id: "prompts", title: "Prompt library", component: lazy(() => import("../screens/prompts/Prompts")), group: "assist" },
  { id: "plugins", title: "Plugins", component: lazy(() => import("../screens/prompts/Plugins")), group: "assist" },
  { id: "cowork", title: "Cowork", component: lazy(() => import("../screens/prompts/Cowork")), group: "assist" },
  { id: "toolbox", title: "Toolbox", component: lazy(() => import("../screens/toolbox/Toolbox")), group: "assist" },
  { id: "mcp-catalog", title: "MCP catalogue", component: lazy(() => import("../screens/toolbox/McpCatalog")), group: "assist" },
  { id: "hooks", title: "Hooks and event log", component: lazy(() => import("../screens/toolbox/Hooks")), group: "assist" },
  { id: "comms", title: "Comms", component: lazy(() => import("../screens/comms/Comms")), group: "assist" },
  { id: "sync", title: "Sync", component: lazy(() => import("../screens/sync/Sync")), group: "assist" },
  { id: "bridges", title: "Bridges", component: lazy(() => import("../screens/bridges/Bridges")), group: "assist" },
  { id: "cron", title: "Cron jobs", component: lazy(() => import("../screens/cron/Cron")), group: "assist" },
  { id: "presence", title: "Presence", component: lazy(() => import("../screens/presence/Presence")), group: "assist" },
  { id: "meetings", title: "Meetings", component: lazy(() => import("../screens/meetings/Meetings")), group: "assist" },
  { id: "remote-mcp", title: "Remote MCP", component: lazy(() => import("../screens/remote_mcp/RemoteMcp")), group: "assist" },
  { id: "vault", title: "Vault & security", component: lazy(() => import("../screens/vault/Vault")), group: "account" },
  { id: "costs", title: "Costs", component: lazy(() => import("../screens/costs/Costs")), group: "account" },
  { id: "organisation", title: "Organisation", component: lazy(() => import("../screens/organisation/Organisation")), group: "account" },
  { id: "billing", title: "Billing", component: lazy(() => import("../screens/organisation/Billing")), group: "account" },
  { id: "quick-chat", title: "Quick question", component: lazy(() => import("../screens/assist/QuickChat")), group: "assist" },
  { id: "compare", title: "Compare models", component: lazy(() => import("../screens/assist/Compare")), group: "assist" },
  { id: "screenshot", title: "Screenshot analysis", component: lazy(() => import("../screens/assist/Screenshot")), group: "assist" },
  { id: "account-profile", title: "Account profile", component: lazy(() => import("../screens/learning/Account")), group: "account" },
  { id: "parental", title: "Parental controls", component: lazy(() => import("../screens/learning/Parental")), group: "account" },
  { id: "class", title: "Class overview", component: lazy(() => import("../screens/learning/ClassOverview")), group: "account" },
  { id: "quiz", title: "Quizzes", component: lazy(() => import("../screens/learning/Quiz")), group: "kids" },
  { id: "explain", title: "Explanations", component: lazy(() => import("../screens/learning/Explain")), group: "kids" },
  { id: "learning-path", title: "Learning path", component: lazy(() => import("../screens/learning/LearningPath")), group: "kids" },
  { id: "achievements", title: "Achievements", component: lazy(() => import("../screens/learning/Achievements")), group: "kids" },
  { id: "connection", title: "Connection", component: ConnectionScreen, group: "developer" },
  { id: "events", title: "Event log", component: EventLogScreen, group: "developer" },
  { id: "speech", title: "Speech", component: lazy(() => import("../screens/speech/Speech")), group: "developer" },
  { id: "tools", title: "Tools", component: lazy(() => import("../screens/devtools/Tools")), group: "developer" },
  { id: "console", title: "Command console", component: lazy(() => import("../screens/devtools/Console")), group: "developer" },
] as const satisfies readonly Screen[];

export type ScreenId = (typeof SCREENS)[number]["id"];

export function isScreen(id: unknown): id is ScreenId {
  return SCREENS.some((s) => s.id === id);
}

// Starts loading the code of the screen the window opens on, when it is one
// loaded with its code.
export function loadRememberedScreen(id: string): void {
  if (id === "chat") void loadChatCode().catch(() => undefined);
  else void PREFETCHED[id]?.load().catch(() => undefined);
}

// The frame's own screens apart from its bundle, asked for once the start
// is over (a failed read is tried again when the screen is shown).
export function prefetchFrameScreens(): void {
  for (const code of Object.values(PREFETCHED)) void code.load().catch(() => undefined);
}

// Whether the code of the screen with this id is here, so that it draws
// without waiting (a screen of the frame's own bundle always is).
export function screenCodeLoaded(id: string): boolean {
  if (id === "chat") return chatCodeLoaded();
  const prefetched = PREFETCHED[id];
  if (prefetched) return prefetched.loaded();
  return !!SCREENS.find((s) => s.id === id && typeof s.component === "function");
}
