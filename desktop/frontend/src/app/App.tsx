// The window's frame: the title bar with the palette's button, the sidebar
// (projects, sessions, screens), the screen shown, and the status line.
import { Component, Suspense, lazy, useCallback, useDeferredValue, useEffect, useRef, useState, type ReactNode } from "react";
import { listen } from "../bridge";
import { daemon } from "../daemon";
import { mayReach, screenShown, useAccount } from "../account/kidFrame";
import { useProjects } from "../projects/store";
import { TrustQuestion } from "../projects/TrustQuestion";
import { checkSetup } from "../settings/setup";
import { focusScreenControls, useLandmarkKeys } from "./landmarks";
import { useTooltips } from "./tooltips";
import { FIRST_PAGE, readHistoryEarly } from "../screens/chat/early";
import { SCREENS, isScreen, loadRememberedScreen, prefetchFrameScreens, screenCodeLoaded } from "./screens";
import { Sidebar } from "./Sidebar";
import { afterStart, endStart, reachedStep } from "./startTimeline";
import { StatusLine } from "./StatusLine";
import { useApp } from "./store";

// The palette, apart from the frame's bundle: asked for once the start is
// over, and at the latest when it is first opened.
const loadPalette = () => import("./Palette").then((m) => ({ default: m.Palette }));
const Palette = lazy(loadPalette);

// Connects the window's client and the program's events to the stores,
// once, before the frame's first render: the daemon is found and signed in
// to while the frame is drawn, not after it.
export function connectWindow(): void {
  const { setConnection, log, show } = useApp.getState();
  let firstSignIn = true;
  const projects = useProjects.getState();
  // A window reopening on a conversation: the screen's code and the
  // conversation's last messages are read while it signs in and reads the
  // account, not one after the other.
  const opening = useApp.getState();
  loadRememberedScreen(opening.screen);
  let firstConnection = true;
  daemon.onState((state, detail) => {
    setConnection({ state, detail, address: daemon.address });
    // the account and the conversation the window reopens on are asked for
    // as the connection opens, so that they go out right behind its sign-in
    if (state === "signing-in") {
      const reopening = firstConnection && opening.screen === "chat" ? opening.sessionId : null;
      if (reopening) readHistoryEarly(reopening, FIRST_PAGE);
      firstConnection = false;
      void useAccount.getState().load();
      return;
    }
    if (state !== "signed-in") return;
    reachedStep("signed-in");
    // a start that reopens no conversation has nothing to wait for
    if (!firstSignIn || opening.screen !== "chat" || !opening.sessionId) endStart();
    // after every sign-in: what may have changed while away; at the first,
    // once the screen it reopens on is drawn (the sidebar's lists and the
    // providers' check are not what draws it)
    const first = firstSignIn;
    afterStart(() => {
      void projects.loadProjects();
      const open = useApp.getState().projectId;
      if (open) void projects.loadSessions(open);
      if (first) {
        void checkSetup();
        prefetchFrameScreens();
        void loadPalette().catch(() => undefined);
      }
    });
    firstSignIn = false;
  });
  daemon.onAny((event, meta) => {
    log(meta.replayed ? `event ${event.kind} (replayed ${meta.seq})` : `event ${event.kind}`, event.data);
    useProjects.getState().applyEvent(event);
  });
  // titles the daemon generates arrive on the System channel
  daemon.subscribe([{ channel: "System" }]);
  listen<string>("navigate", (target) => {
    if (isScreen(target) && mayReach(useAccount.getState().type, target)) show(target);
  });
  listen("deep-link", (urls) => log("deep-link", urls));
  daemon.start();
}

function usePaletteKey(open: () => void) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      // a key a control took for itself (a terminal's Ctrl+Shift+K, sent to its shell) is not the palette's
      if (e.defaultPrevented) return;
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        open();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [open]);
}

// A screen that throws while rendering shows what went wrong in its place;
// the frame and every other screen go on working.
// `failed` draws the error in the place of what failed otherwise.
class ScreenBoundary extends Component<{ children: ReactNode; failed?: (error: string) => ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    if (this.props.failed) return this.props.failed(this.state.error);
    return (
      <p className="error" role="alert" data-screen-error="">
        This screen failed: {this.state.error}
      </p>
    );
  }
}

// The palette in the place of one that failed (its code did not load): what
// went wrong, and a way back to the window, never a blank window.
function PaletteFailed({ error, close }: { error: string; close: () => void }) {
  return (
    <div className="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="palette palette-failed" role="alertdialog" aria-label="Jump to" onKeyDown={(e) => e.key === "Escape" && close()}>
        <p className="error">Jump to… failed: {error}</p>
        <button type="button" autoFocus onClick={close}>
          Close
        </button>
      </div>
    </div>
  );
}

export function App() {
  const [palette, setPalette] = useState(false);
  usePaletteKey(useCallback(() => setPalette(true), []));
  useLandmarkKeys();
  useTooltips();
  const screen = useApp((s) => s.screen);
  const account = useAccount((s) => s.type);
  const accountError = useAccount((s) => s.error);
  // only what the account may reach is ever drawn, however it was asked for
  const shownId = screenShown(account, screen, SCREENS[0].id);
  const current = SCREENS.find((s) => s.id === shownId);
  // A screen loaded with its code, shown for the first time, is drawn a
  // step behind the choice: the loading line first, then the screen, in a
  // render that waits for its code rather than showing a fallback (React
  // holds a screen back for 300 ms after one). A screen drawn before has its
  // code, one in the frame's own bundle always had it, and one whose code
  // came before it was asked for (the screen the window reopens on) has it:
  // drawn at once.
  const drawnBefore = useRef(new Set<string>());
  const drawnId = useDeferredValue(shownId, null);
  const ready = shownId !== null && (drawnId === shownId || drawnBefore.current.has(shownId) || screenCodeLoaded(shownId));
  const Current = ready ? current?.component : undefined;
  useEffect(() => {
    if (ready && shownId !== null) drawnBefore.current.add(shownId);
  }, [ready, shownId]);
  const show = useApp((s) => s.show);
  useEffect(() => {
    if (shownId !== null && shownId !== screen && isScreen(shownId)) show(shownId);
  }, [shownId, screen, show]);
  return (
    <div className="frame">
      <a
        className="skip-link"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          focusScreenControls();
        }}
        aria-keyshortcuts="F6"
      >
        Skip to the screen's controls (F6)
      </a>
      <header className="title-bar">
        <h1>
          <span className="logo" aria-hidden="true" />
          Corvanta
        </h1>
        <button className="palette-button" onClick={() => setPalette(true)} aria-keyshortcuts="Control+K">
          <span>Jump to…</span>
          <kbd>Ctrl K</kbd>
        </button>
      </header>
      <Sidebar />
      <main id="main" tabIndex={-1} className="screen" aria-label={current?.title ?? "Signing in"}>
        {current ? (
          <Suspense fallback={<p className="status">loading {current.title}…</p>}>
            {Current ? (
              <ScreenBoundary key={current.id}>
                <Current />
              </ScreenBoundary>
            ) : (
              <p className="status">loading {current.title}…</p>
            )}
          </Suspense>
        ) : (
          <p className="status">{accountError ?? "Signing in…"}</p>
        )}
      </main>
      <StatusLine />
      {palette && (
        <ScreenBoundary failed={(error) => <PaletteFailed error={error} close={() => setPalette(false)} />}>
          <Suspense fallback={null}>
            <Palette close={() => setPalette(false)} />
          </Suspense>
        </ScreenBoundary>
      )}
      <TrustQuestion />
    </div>
  );
}
