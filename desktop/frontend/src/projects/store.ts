// The projects and the selected project's sessions as the daemon answers
// them, shared by the sidebar, the Projects screen and the palette. Every
// change goes to the daemon first; the lists are what it answers after.
import { create } from "zustand";
import { daemon, newestRead } from "../daemon";
import type { Event, ProjectInfo, SessionInfo } from "../generated/protocol";
import { errorText } from "../app/errors";
import { useApp } from "../app/store";
import { applySessionEvent, orderProjects } from "./derive";
import { useSetup } from "../settings/setup";
import { providerForNewSession, useProviderChoice } from "../settings/providerChoice";

interface ProjectsState {
  projects: ProjectInfo[];
  projectsLoaded: boolean;
  projectsError: string | null;
  // the sessions of `sessionsOf` (a project id), once the daemon has
  // answered for that project (`sessionsLoaded`)
  sessions: SessionInfo[];
  sessionsOf: string | null;
  sessionsLoaded: boolean;
  sessionsError: string | null;
  loadProjects: () => Promise<void>;
  loadSessions: (projectId: string | null) => Promise<void>;
  // starts a session of the project with the daemon's defaults; its id
  createSession: (projectId: string) => Promise<string>;
  applyEvent: (event: Event) => void;
}

// A new session runs on the provider that answers new turns; when that one
// cannot answer (its tool missing, its key unset) it takes the provider the
// user picked last, if that one can. Without one, or when the daemon does
// not take it, the chat says the session's provider cannot answer.
async function startOnAnsweringProvider(sessionId: string): Promise<void> {
  if (!(await useSetup.getState().load())) return;
  const { providers, cliInstalled } = useSetup.getState();
  const next = providerForNewSession(providers, cliInstalled, useProviderChoice.getState().last);
  if (!next) return;
  const model = next.models[0] ?? "";
  try {
    await daemon.requestAs("OverrideModel", { session_id: sessionId, model, provider_id: next.id }, "ModelOverrideResult");
    useProviderChoice.getState().choose(sessionId, { providerId: next.id, model });
  } catch {
    // the session stays on the default, and the chat says it cannot answer
  }
}

// the newest asking of each list, so that a slower older answer is dropped
const sessionsAsked = newestRead();
const projectsAsked = newestRead();

export const useProjects = create<ProjectsState>((set, get) => ({
  projects: [],
  projectsLoaded: false,
  projectsError: null,
  sessions: [],
  sessionsOf: null,
  sessionsLoaded: false,
  sessionsError: null,
  loadProjects: async () => {
    const asking = projectsAsked();
    try {
      const { projects } = await daemon.requestAs("ListProjects", {}, "ProjectList");
      if (!asking()) return;
      set({ projects: orderProjects(projects), projectsLoaded: true, projectsError: null });
      // a remembered project that is gone is no selection
      const selected = useApp.getState().projectId;
      if (selected && !projects.some((p) => p.id === selected)) {
        useApp.getState().selectProject(null);
        if (useApp.getState().screen === "chat") useApp.getState().show("projects");
      }
    } catch (e) {
      if (asking()) set({ projectsError: `Projects could not be listed: ${errorText(e)}` });
    }
  },
  loadSessions: async (projectId) => {
    if (!projectId) {
      set({ sessions: [], sessionsOf: null, sessionsLoaded: false, sessionsError: null });
      return;
    }
    if (get().sessionsOf !== projectId) set({ sessions: [], sessionsOf: projectId, sessionsLoaded: false, sessionsError: null });
    // answers may come back in another order than asked: only the newest
    // asking's answer is shown (an older one lacks the session just made)
    const asking = sessionsAsked();
    const current = () => asking() && get().sessionsOf === projectId;
    try {
      const { sessions } = await daemon.requestAs("ListSessions", { project_id: projectId }, "SessionList");
      if (current()) set({ sessions, sessionsLoaded: true, sessionsError: null });
    } catch (e) {
      if (current()) set({ sessionsError: `Sessions could not be listed: ${errorText(e)}` });
    }
  },
  createSession: async (projectId) => {
    const { session_id } = await daemon.requestAs(
      "CreateSession",
      {
        project_id: projectId,
        config: { model: null, temperature: null, max_tokens: null, system_prompt: null, reasoning_effort: null, ephemeral: null },
      },
      "SessionCreated",
    );
    await startOnAnsweringProvider(session_id);
    await get().loadSessions(projectId);
    return session_id;
  },
  applyEvent: (event) => {
    // a project registered, renamed or removed by any client: the list as
    // the daemon lists it now (a selection that went goes with it)
    if (event.kind === "ProjectListChanged") {
      void get().loadProjects();
      return;
    }
    const { sessions, sessionsOf } = get();
    // a session made anywhere joins the list of its project as the daemon lists it
    if (event.kind === "SessionCreated") {
      if (event.data.project_id === sessionsOf) void get().loadSessions(sessionsOf);
      return;
    }
    // a session deleted anywhere is no longer the one the chat shows
    if (event.kind === "SessionStateChanged" && event.data.new_state === "deleted" && useApp.getState().sessionId === event.data.session_id)
      useApp.getState().selectSession(null);
    const next = applySessionEvent(sessions, event);
    if (next === sessions) return;
    set({ sessions: next });
    // a finished turn changed the session's count of messages: read it again
    if (event.kind === "ChatMessageComplete") void get().loadSessions(sessionsOf);
  },
}));
