// The screens of the window, in the order of the navigation. Adding a
// screen is one line here: its id (also the navigation's label and the
// target of the program's "navigate" event), its heading, and its
// component. A screen with heavy parts is loaded when first shown:
//   { id: "chat", title: "Chat", component: lazy(() => import("../screens/chat/Chat")) },
// (lazy from "react"; the module's default export is the component).
import { lazy, type ComponentType } from "react";
import { localDaemon } from "../daemon";
import { ConnectionScreen } from "../screens/Connection";
import { EventLogScreen } from "../screens/EventLog";
import { LegacyScreen } from "../screens/LegacyScreen";
import { el } from "../screens/legacy/el.js";
import { speechScreen, toolsScreen } from "../screens/legacy/tools.js";
import { billingScreen, organisationScreen } from "../screens/legacy/organisation.js";
import { reviewerScreen } from "../screens/legacy/reviewer.js";
import { jobsScreen } from "../screens/legacy/reviewer_jobs.js";
import { customRulesScreen } from "../screens/legacy/reviewer_rules.js";
import { designerScreen } from "../screens/legacy/designer.js";
import { previewScreen } from "../screens/legacy/preview.js";
import { consoleScreen } from "../screens/legacy/console.js";

export interface Screen {
  id: string;
  title: string;
  component: ComponentType;
}

// A screen of the DOM-building kind, wrapped as a component.
const dom = (build: () => Node): ComponentType => () => <LegacyScreen build={build} />;

export const SCREENS = [
  { id: "connection", title: "Connection", component: ConnectionScreen },
  { id: "events", title: "Event log", component: EventLogScreen },
  { id: "chat", title: "Chat", component: lazy(() => import("../screens/chat/Chat")) },
  { id: "speech", title: "Speech", component: dom(() => speechScreen(el)) },
  { id: "tools", title: "Tools", component: dom(() => toolsScreen(el)) },
  { id: "organisation", title: "Organisation", component: dom(() => organisationScreen(el)) },
  { id: "billing", title: "Billing", component: dom(() => billingScreen(el)) },
  { id: "reviewer", title: "Reviewer", component: dom(() => reviewerScreen(el)) },
  { id: "jobs", title: "Jobs", component: dom(() => jobsScreen(el)) },
  { id: "rules", title: "Custom rules", component: dom(() => customRulesScreen(el)) },
  { id: "designer", title: "Designer", component: dom(() => designerScreen()) },
  { id: "preview", title: "Preview", component: dom(() => previewScreen(el, localDaemon)) },
  { id: "console", title: "Command console", component: dom(() => consoleScreen(el)) },
] as const satisfies readonly Screen[];

export type ScreenId = (typeof SCREENS)[number]["id"];

export function isScreen(id: unknown): id is ScreenId {
  return SCREENS.some((s) => s.id === id);
}
