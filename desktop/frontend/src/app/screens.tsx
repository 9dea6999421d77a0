// The screens of the window. Adding a screen is one line here: its id
// (the target of the program's "navigate" event and of the palette), its
// heading, its component, and for a developer's screen the group that
// lists it in the sidebar under its id. A screen with heavy parts is loaded when first shown:
//   { id: "chat", title: "Chat", component: lazy(() => import("../screens/chat/Chat")) },
// (lazy from "react"; the module's default export is the component).
import { lazy, type ComponentType } from "react";
import { localDaemon } from "../daemon";
import { ConnectionScreen } from "../screens/Connection";
import { ProjectsScreen } from "../screens/projects/Projects";
import { SettingsScreen } from "../screens/settings/Settings";
import { EventLogScreen } from "../screens/EventLog";
import { LegacyScreen } from "../screens/LegacyScreen";
import { el } from "../screens/legacy/el.js";
import { speechScreen, toolsScreen } from "../screens/legacy/tools.js";
import { billingScreen, organisationScreen } from "../screens/legacy/organisation.js";
import { designerScreen } from "../screens/legacy/designer.js";
import { previewScreen } from "../screens/legacy/preview.js";
import { consoleScreen } from "../screens/legacy/console.js";

// The sidebar's groups of screens, in its order. A screen with no group is
// reached from the frame itself (projects, chat, settings).
export const GROUPS = [
  { id: "work", title: "Work" },
  { id: "assist", title: "Agents & tools" },
  { id: "account", title: "Account" },
  { id: "developer", title: "Developer" },
] as const;

export type GroupId = (typeof GROUPS)[number]["id"];

export interface Screen {
  id: string;
  title: string;
  component: ComponentType;
  group?: GroupId;
}

// A screen of the DOM-building kind, wrapped as a component.
const dom = (build: () => Node): ComponentType => () => <LegacyScreen build={build} />;

export const SCREENS = [
  { id: "projects", title: "Projects", component: ProjectsScreen },
  { id: "chat", title: "Chat", component: lazy(() => import("../screens/chat/Chat")) },
  { id: "settings", title: "Settings", component: SettingsScreen },
  { id: "reviewer", title: "Code reviewer", component: lazy(() => import("../screens/reviewer/Reviewer")), group: "work" },
  { id: "connection", title: "Connection", component: ConnectionScreen, group: "developer" },
  { id: "events", title: "Event log", component: EventLogScreen, group: "developer" },
  { id: "speech", title: "Speech", component: dom(() => speechScreen(el)), group: "developer" },
  { id: "tools", title: "Tools", component: dom(() => toolsScreen(el)), group: "developer" },
  { id: "organisation", title: "Organisation", component: dom(() => organisationScreen(el)), group: "developer" },
  { id: "billing", title: "Billing", component: dom(() => billingScreen(el)), group: "developer" },
  { id: "designer", title: "Designer", component: dom(() => designerScreen()), group: "developer" },
  { id: "preview", title: "Preview", component: dom(() => previewScreen(el, localDaemon)), group: "developer" },
  { id: "console", title: "Command console", component: dom(() => consoleScreen(el)), group: "developer" },
] as const satisfies readonly Screen[];

export type ScreenId = (typeof SCREENS)[number]["id"];

export function isScreen(id: unknown): id is ScreenId {
  return SCREENS.some((s) => s.id === id);
}
