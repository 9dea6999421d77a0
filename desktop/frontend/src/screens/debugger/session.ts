// The debugger screen's one session at a time, kept while the window runs:
// started with the daemon's StartDebugger on the project's Debug channel,
// its state derived by debugState.ts from the events, the questions whose
// answers come as events sent one at a time, and the breakpoints of each
// file (set before a start too: the program then starts stopped, gets them,
// and goes on).
import { create } from "zustand";
import { daemon } from "../../daemon";
import type { DebugAdapterInfo } from "../../generated/protocol";
import {
  DEBUG_EVENTS,
  absolutePath,
  applyDebugEvent,
  ask,
  giveUp,
  newSession,
  projectRelative,
  type Ask,
  type DebugEvent,
  type DebugState,
  type Question,
} from "./debugState";

// How long an answer event may take before the question is given up.
export const ANSWER_MS = 15_000;

export interface StartOptions {
  projectId: string;
  projectPath: string;
  adapter: string;
  // relative to the project's folder
  program: string;
  args: string[];
  stopOnEntry: boolean;
}

interface DebuggerStore {
  adapters: DebugAdapterInfo[] | null;
  adaptersError: string | null;
  session: DebugState | null;
  projectPath: string;
  // the daemon removed the session at the user's word
  stoppedByUser: boolean;
  // the failed request of the last command, shown by the controls
  error: string | null;
  // per project: relative file path -> breakpoint lines
  breakpoints: Record<string, Record<string, number[]>>;
  // per project: the file shown
  file: Record<string, string>;
  frameId: number | null;
  loadAdapters: (projectId: string) => Promise<void>;
  start: (o: StartOptions) => Promise<void>;
  command: (kind: "DapContinue" | "DapNext" | "DapStepIn" | "DapStepOut" | "DapPause") => Promise<void>;
  stop: () => Promise<void>;
  toggleBreakpoint: (projectId: string, file: string, line: number) => Promise<void>;
  showFile: (projectId: string, file: string) => void;
  selectFrame: (frameId: number) => void;
  expand: (reference: number) => void;
  evaluate: (expression: string) => void;
}

let current: Controller | null = null;

export const useDebugger = create<DebuggerStore>((set, get) => ({
  adapters: null,
  adaptersError: null,
  session: null,
  projectPath: "",
  stoppedByUser: false,
  error: null,
  breakpoints: {},
  file: {},
  frameId: null,
  loadAdapters: async (projectId) => {
    try {
      const { adapters } = await daemon.requestAs("GetDebugAdapters", { project_id: projectId }, "DebugAdapters");
      set({ adapters, adaptersError: null });
    } catch (e) {
      set({ adaptersError: `The debug adapters could not be listed: ${text(e)}` });
    }
  },
  start: async (o) => {
    current?.dispose();
    const sessionId = newSessionId();
    const lines = get().breakpoints[o.projectId] ?? {};
    const hasBreakpoints = Object.values(lines).some((l) => l.length > 0);
    const controller = new Controller(o.projectId, sessionId, o.projectPath, hasBreakpoints && !o.stopOnEntry);
    current = controller;
    set({ session: newSession(o.projectId, sessionId), projectPath: o.projectPath, stoppedByUser: false, error: null, frameId: null });
    try {
      await daemon.requestAs(
        "StartDebugger",
        {
          project_id: o.projectId,
          session_id: sessionId,
          adapter_type: o.adapter,
          program: absolutePath(o.projectPath, o.program),
          args: o.args,
          cwd: o.projectPath,
          // breakpoints go to the adapter once it runs: until then the program waits at its entry
          stop_on_entry: o.stopOnEntry || hasBreakpoints,
        },
        "DebugStarted",
      );
    } catch (e) {
      if (current === controller) {
        controller.dispose();
        current = null;
        set({ session: null, error: `The debugger did not start: ${text(e)}` });
      }
    }
  },
  command: async (kind) => {
    const s = get().session;
    if (!s) return;
    set({ error: null });
    try {
      await daemon.requestAs(kind, { project_id: s.projectId, session_id: s.sessionId }, "Ok");
    } catch (e) {
      set({ error: `${COMMAND_TEXT[kind]} failed: ${text(e)}` });
    }
  },
  stop: async () => {
    const s = get().session;
    if (!s) return;
    set({ error: null });
    try {
      await daemon.requestAs("StopDebugger", { project_id: s.projectId, session_id: s.sessionId }, "DebugStopped");
      set({ stoppedByUser: true });
    } catch (e) {
      set({ error: `Stop failed: ${text(e)}` });
    }
  },
  toggleBreakpoint: async (projectId, file, line) => {
    const of = get().breakpoints[projectId] ?? {};
    const before = of[file] ?? [];
    const lines = before.includes(line) ? before.filter((l) => l !== line) : [...before, line].sort((a, b) => a - b);
    set((st) => ({ breakpoints: { ...st.breakpoints, [projectId]: { ...of, [file]: lines } }, error: null }));
    const s = get().session;
    if (!s || s.projectId !== projectId || s.phase === "exited" || get().stoppedByUser) return;
    try {
      await sendBreakpoints(s, get().projectPath, file, lines);
    } catch (e) {
      // what the adapter has is the old set: so is what the gutter shows
      set((st) => ({
        breakpoints: { ...st.breakpoints, [projectId]: { ...(st.breakpoints[projectId] ?? {}), [file]: before } },
        error: `Breakpoints of ${file} not set: ${text(e)}`,
      }));
    }
  },
  showFile: (projectId, file) => set((st) => ({ file: { ...st.file, [projectId]: file } })),
  selectFrame: (frameId) => {
    set({ frameId });
    current?.ask({ kind: "variables", reference: frameId });
  },
  expand: (reference) => current?.ask({ kind: "variables", reference }),
  evaluate: (expression) => current?.ask({ kind: "evaluate", expression, frameId: get().frameId }),
}));

const COMMAND_TEXT = {
  DapContinue: "Continue",
  DapNext: "Step over",
  DapStepIn: "Step in",
  DapStepOut: "Step out",
  DapPause: "Pause",
} as const;

function sendBreakpoints(s: DebugState, projectPath: string, file: string, lines: number[]) {
  return daemon.requestAs(
    "SetDebugBreakpoints",
    { project_id: s.projectId, session_id: s.sessionId, source_path: absolutePath(projectPath, file), lines, conditions: [] },
    "Ok",
  );
}

// Follows one session's events and sends what they call for.
class Controller {
  private readonly stops: (() => void)[];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sent: Question | null = null;

  constructor(
    readonly projectId: string,
    readonly sessionId: string,
    private readonly projectPath: string,
    // started stopped only to receive the breakpoints: go on at the first stop
    private continueAtEntry: boolean,
  ) {
    this.stops = [
      daemon.subscribe([{ channel: "Debug", id: `${projectId}:${sessionId}` }]),
      ...DEBUG_EVENTS.map((kind) => daemon.on(kind, (data) => this.apply({ kind, data } as DebugEvent))),
    ];
  }

  dispose(): void {
    for (const stop of this.stops) stop();
    if (this.timer) clearTimeout(this.timer);
  }

  ask(q: Ask): void {
    this.change((s) => ask(s, q));
  }

  private apply(event: DebugEvent): void {
    const before = useDebugger.getState().session;
    this.change((s) => applyDebugEvent(s, event));
    const after = useDebugger.getState().session;
    if (!before || !after || before === after) return;
    if (after.stop && after.stop !== before.stop) void this.stopped(after);
    if (after.frames.length && after.frames !== before.frames) {
      // the innermost frame is shown first, with its locals
      const top = after.frames[0]!;
      useDebugger.getState().selectFrame(top.id);
      if (top.source_path) {
        const rel = projectRelative(this.projectPath, top.source_path);
        if (rel) useDebugger.getState().showFile(this.projectId, rel);
      }
    }
  }

  private async stopped(s: DebugState): Promise<void> {
    if (this.continueAtEntry) {
      this.continueAtEntry = false;
      const of = useDebugger.getState().breakpoints[this.projectId] ?? {};
      try {
        for (const [file, lines] of Object.entries(of)) if (lines.length) await sendBreakpoints(s, this.projectPath, file, lines);
        await daemon.requestAs("DapContinue", { project_id: s.projectId, session_id: s.sessionId }, "Ok");
      } catch (e) {
        useDebugger.setState({ error: `The breakpoints were not set: ${text(e)}` });
      }
      return;
    }
    try {
      await daemon.requestAs("GetDebugCallStack", { project_id: s.projectId, session_id: s.sessionId }, "Ok");
    } catch (e) {
      useDebugger.setState({ error: `The call stack was not asked for: ${text(e)}` });
    }
  }

  // One state change; a new question in flight is sent, with its time limit.
  private change(fn: (s: DebugState) => DebugState): void {
    const s = useDebugger.getState().session;
    if (!s || s.sessionId !== this.sessionId || current !== this) return;
    const next = fn(s);
    if (next === s) return;
    useDebugger.setState({ session: next });
    if (next.inFlight && next.inFlight !== this.sent) this.send(next, next.inFlight);
  }

  private send(s: DebugState, q: Question): void {
    this.sent = q;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(
      () => this.change((st) => giveUp(st, q.serial, `no answer from the debug adapter within ${ANSWER_MS / 1000} s`)),
      ANSWER_MS,
    );
    const ids = { project_id: s.projectId, session_id: s.sessionId };
    const request =
      q.kind === "variables"
        ? daemon.requestAs("GetDebugVariables", { ...ids, frame_id: q.reference }, "Ok")
        : daemon.requestAs("DapEvaluate", { ...ids, expression: q.expression, frame_id: q.frameId }, "Ok");
    request.catch((e) => this.change((st) => giveUp(st, q.serial, text(e))));
  }
}

function newSessionId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `debug-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

function text(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
