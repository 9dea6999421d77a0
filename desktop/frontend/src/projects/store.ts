// The projects and the selected project's sessions as the daemon answers
// them, shared by the sidebar, the Projects screen and the palette. Every
// change goes to the daemon first; the lists are what it answers after.
import { create } from "zustand";
import { daemon } from "../daemon";
import type { Event, JsonValue, ProjectInfo, SessionInfo } from "../generated/protocol";
import { errorText } from "../app/errors";
import { applySessionEvent, orderProjects, readLabels, withLabel, type SessionLabel, type SessionLabels } from "./derive";

interface ProjectsState {
  projects: ProjectInfo[];
  projectsLoaded: boolean;
  projectsError: string | null;
  // the sessions of `sessionsOf` (a project id)
  sessions: SessionInfo[];
  sessionsOf: string | null;
  sessionsError: string | null;
  labels: SessionLabels;
  labelsError: string | null;
  loadProjects: () => Promise<void>;
  loadSessions: (projectId: string | null) => Promise<void>;
  loadLabels: () => Promise<void>;
  // changes one session's label in the "global" configuration section
  setLabel: (sessionId: string, patch: SessionLabel) => Promise<void>;
  applyEvent: (event: Event) => void;
}

export const useProjects = create<ProjectsState>((set, get) => ({
  projects: [],
  projectsLoaded: false,
  projectsError: null,
  sessions: [],
  sessionsOf: null,
  sessionsError: null,
  labels: {},
  labelsError: null,
  loadProjects: async () => {
    try {
      const { projects } = await daemon.requestAs("ListProjects", {}, "ProjectList");
      set({ projects: orderProjects(projects), projectsLoaded: true, projectsError: null });
    } catch (e) {
      set({ projectsError: `Projects could not be listed: ${errorText(e)}` });
    }
  },
  loadSessions: async (projectId) => {
    if (!projectId) {
      set({ sessions: [], sessionsOf: null, sessionsError: null });
      return;
    }
    if (get().sessionsOf !== projectId) set({ sessions: [], sessionsOf: projectId, sessionsError: null });
    try {
      const { sessions } = await daemon.requestAs("ListSessions", { project_id: projectId }, "SessionList");
      // an answer for a project no longer selected is dropped
      if (get().sessionsOf === projectId) set({ sessions, sessionsError: null });
    } catch (e) {
      if (get().sessionsOf === projectId) set({ sessionsError: `Sessions could not be listed: ${errorText(e)}` });
    }
  },
  loadLabels: async () => {
    try {
      const { config } = await daemon.requestAs("GetConfig", undefined, "Config");
      set({ labels: readLabels(config.global), labelsError: null });
    } catch (e) {
      set({ labelsError: `Session labels could not be read: ${errorText(e)}` });
    }
  },
  setLabel: async (sessionId, patch) => {
    // read the section afresh: its other members belong to other screens
    const { config } = await daemon.requestAs("GetConfig", undefined, "Config");
    const global: JsonValue = withLabel(config.global, sessionId, patch);
    await daemon.requestAs("UpdateConfig", { updates: { global } }, "Ok");
    set({ labels: readLabels(global) });
  },
  applyEvent: (event) => {
    const { sessions } = get();
    const next = applySessionEvent(sessions, event);
    if (next !== sessions) set({ sessions: next });
  },
}));
