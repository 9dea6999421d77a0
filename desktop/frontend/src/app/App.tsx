// The window's frame: the title bar, the navigation of the screens, the
// screen shown, and the status line with the daemon's connection.
import { Suspense, useEffect } from "react";
import { listen } from "../bridge";
import { daemon } from "../daemon";
import { SCREENS, isScreen } from "./screens";
import { useApp } from "./store";

// Connects the window's client and the program's events to the store, once.
function useWiring() {
  const setConnection = useApp((s) => s.setConnection);
  const log = useApp((s) => s.log);
  const show = useApp((s) => s.show);
  useEffect(() => {
    const stops = [
      daemon.onState((state, detail) => setConnection({ state, detail, address: daemon.address })),
      daemon.onAny((event, meta) => log(meta.replayed ? `event ${event.kind} (replayed ${meta.seq})` : `event ${event.kind}`, event.data)),
      listen<string>("navigate", (target) => {
        if (isScreen(target)) show(target);
      }),
      listen("deep-link", (urls) => log("deep-link", urls)),
    ];
    daemon.start();
    return () => stops.forEach((stop) => stop());
  }, [setConnection, log, show]);
}

function StatusLine() {
  const { state, detail } = useApp((s) => s.connection);
  return (
    <footer className="status-line" role="status" aria-live="polite">
      <span className={`dot dot-${state}`} aria-hidden="true" />
      <span>daemon: {state}</span>
      <span className="status-detail">{detail}</span>
    </footer>
  );
}

export function App() {
  useWiring();
  const screen = useApp((s) => s.screen);
  const show = useApp((s) => s.show);
  const current = SCREENS.find((s) => s.id === screen) ?? SCREENS[0];
  const Current = current.component;
  return (
    <div className="frame">
      <header className="title-bar">
        <h1>Corvanta</h1>
      </header>
      <nav className="sidebar" aria-label="Screens">
        {SCREENS.map((s) => (
          <button key={s.id} aria-current={s.id === screen ? "page" : undefined} onClick={() => show(s.id)}>
            {s.id}
          </button>
        ))}
      </nav>
      <main className="screen" aria-label={current.title}>
        <Suspense fallback={<p className="status">loading {current.title}…</p>}>
          <Current />
        </Suspense>
      </main>
      <StatusLine />
    </div>
  );
}
