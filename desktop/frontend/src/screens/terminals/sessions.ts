// The open terminals of the window, per project. They outlive the screen:
// going to another screen and back finds each shell as it was, its output
// written meanwhile. Each terminal is one xterm.js instance with its own
// element, moved into whichever pane shows it, and one TerminalStream.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { create } from "zustand";
import { focusBeside } from "../../app/landmarks";
import { withPageStyleNonce } from "../../app/styleNonce";
import { terminalKeyOf } from "./keys";
import { terminalStream, type TerminalStream } from "./stream";
import { terminalLinks } from "./web_links";

export type TabState = "starting" | "running" | "exited" | "failed";

export interface TerminalTab {
  id: string;
  projectId: string;
  title: string;
  shell: string;
  cwd: string;
  state: TabState;
  // what the daemon refused last (start, input, resize), shown with the terminal
  problem: string | null;
}

interface TerminalsState {
  tabs: TerminalTab[];
  // the tab shown per project
  active: Record<string, string>;
  // per project: the tabs side by side instead of one at a time
  grid: Record<string, boolean>;
  shell: string;
  open: (projectId: string, cwd: string) => string;
  close: (id: string) => Promise<void>;
  select: (projectId: string, id: string) => void;
  setGrid: (projectId: string, grid: boolean) => void;
  setShell: (shell: string) => void;
  update: (id: string, change: Partial<TerminalTab>) => void;
}

// The shell of a new terminal until the user names another; the daemon finds it on its PATH.
export const DEFAULT_SHELL = "bash";

const views = new Map<string, TerminalView>();
const numbers = new Map<string, number>();

export const useTerminals = create<TerminalsState>((set, get) => ({
  tabs: [],
  active: {},
  grid: {},
  shell: DEFAULT_SHELL,
  open: (projectId, cwd) => {
    const id = newTerminalId();
    const n = (numbers.get(projectId) ?? 0) + 1;
    numbers.set(projectId, n);
    const tab: TerminalTab = {
      id,
      projectId,
      title: `Terminal ${n}`,
      shell: get().shell.trim() || DEFAULT_SHELL,
      cwd,
      state: "starting",
      problem: null,
    };
    views.set(id, new TerminalView(tab));
    set((s) => ({ tabs: [...s.tabs, tab], active: { ...s.active, [projectId]: id } }));
    return id;
  },
  close: async (id) => {
    const tab = get().tabs.find((t) => t.id === id);
    if (!tab) return;
    const view = views.get(id);
    try {
      await view?.close();
    } catch (e) {
      // the tab stays, with why it could not be closed
      get().update(id, { problem: `Close failed: ${e instanceof Error ? e.message : String(e)}` });
      return;
    }
    views.delete(id);
    set((s) => {
      const tabs = s.tabs.filter((t) => t.id !== id);
      const active = { ...s.active };
      if (active[tab.projectId] === id) {
        const left = tabs.filter((t) => t.projectId === tab.projectId);
        if (left.length) active[tab.projectId] = left[left.length - 1]!.id;
        else delete active[tab.projectId];
      }
      return { tabs, active };
    });
  },
  select: (projectId, id) => set((s) => ({ active: { ...s.active, [projectId]: id } })),
  setGrid: (projectId, grid) => set((s) => ({ grid: { ...s.grid, [projectId]: grid } })),
  setShell: (shell) => set({ shell }),
  update: (id, change) => set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...change } : t)) })),
}));

export function terminalView(id: string): TerminalView | undefined {
  return views.get(id);
}

// A terminal id no other terminal of this daemon has had: the last events of
// a closed terminal carry its id.
function newTerminalId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return `term-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

const THEME = {
  background: "#101010",
  foreground: "#e8e8e8",
  cursor: "#b9a8ff",
  cursorAccent: "#101010",
  selectionBackground: "#4a3c8c",
  scrollbarSliderBackground: "#ffffff1a",
  scrollbarSliderHoverBackground: "#ffffff33",
  scrollbarSliderActiveBackground: "#ffffff40",
};

export class TerminalView {
  readonly element: HTMLDivElement;
  readonly terminal: Terminal;
  private readonly fit = new FitAddon();
  private readonly link: TerminalStream;
  private opened = false;
  private observer: ResizeObserver | null = null;
  private frame: number | null = null;

  constructor(private readonly tab: TerminalTab) {
    this.element = document.createElement("div");
    this.element.className = "term-surface";
    const update = (change: Partial<TerminalTab>) => useTerminals.getState().update(tab.id, change);
    this.terminal = new Terminal({
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
      fontSize: 13,
      scrollback: 5000,
      cursorBlink: true,
      theme: THEME,
      linkHandler: terminalLinks((text) => update({ problem: text })),
    });
    this.terminal.loadAddon(this.fit);
    this.link = terminalStream(tab.id, {
      // acknowledged once parsed: a program printing faster than the
      // terminal parses waits for it
      write: (bytes, parsed) => this.terminal.write(bytes, parsed),
      exited: () => {
        // nothing reads the keyboard any more
        this.terminal.options.disableStdin = true;
        this.terminal.options.cursorBlink = false;
        update({ state: "exited" });
      },
      problem: (text) => update({ problem: text }),
    });
    this.terminal.attachCustomKeyEventHandler((e) => this.windowKeys(e));
    this.terminal.onData((data) => this.link.type(data));
    this.terminal.onBinary((data) => this.link.typeBinary(data));
    this.terminal.onResize(({ cols, rows }) => this.link.resize(cols, rows));
  }

  // Shows the terminal in `parent`; the first time, starts its shell at the size that fits.
  attach(parent: HTMLElement): void {
    parent.appendChild(this.element);
    if (!this.opened) {
      this.opened = true;
      // its rows' font, colours and cell sizes are <style> elements made here
      withPageStyleNonce(document, () => this.terminal.open(this.element));
      // reached by the keyboard after the window changed size while it was
      // out of sight, it is fitted and drawn again rather than left blank
      this.terminal.textarea?.addEventListener("focus", () => {
        this.fitNow();
        this.terminal.refresh(0, this.terminal.rows - 1);
      });
      this.fitNow();
      const { cols, rows } = this.terminal;
      const update = (change: Partial<TerminalTab>) => useTerminals.getState().update(this.tab.id, change);
      this.link
        .open(this.tab.shell, this.tab.cwd, cols, rows)
        .then(() => {
          // where its output is read, for whoever looks at the page
          this.element.dataset.stream = this.link.where;
          const now = useTerminals.getState().tabs.find((t) => t.id === this.tab.id);
          if (now?.state === "starting") update({ state: "running" });
        })
        .catch((e) => update({ state: "failed", problem: e instanceof Error ? e.message : String(e) }));
    } else {
      this.fitNow();
    }
    this.observer = new ResizeObserver(() => {
      if (this.frame === null)
        this.frame = requestAnimationFrame(() => {
          this.frame = null;
          this.fitNow();
        });
    });
    this.observer.observe(parent);
  }

  detach(): void {
    this.observer?.disconnect();
    this.observer = null;
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    this.element.remove();
  }

  focus(): void {
    this.terminal.focus();
  }

  // False for a key the window keeps: xterm then neither sends it nor stops
  // it, and it reaches the window's own keys (F6, Ctrl+K).
  private windowKeys(e: KeyboardEvent): boolean {
    const to = terminalKeyOf(e);
    if (to === "shell") return true;
    if (e.type !== "keydown") return false;
    if (to === "shell-ctrl-k") {
      e.preventDefault();
      if (!this.terminal.options.disableStdin) this.link.type("\x0b");
    } else if (to !== "window") {
      e.preventDefault();
      focusBeside(this.element.parentElement ?? this.element, to === "previous");
    }
    return false;
  }

  async close(): Promise<void> {
    await this.link.close();
    this.detach();
    this.terminal.dispose();
  }

  private fitNow(): void {
    // a hidden pane has no size to fit
    if (this.element.clientWidth > 0 && this.element.clientHeight > 0) this.fit.fit();
  }
}
