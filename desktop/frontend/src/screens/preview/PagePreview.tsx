// The page preview: a page (a dev server's, say) shown in a frame through
// the daemon's proxy, which reports the page's console lines to this
// window; the check of an address; and the slot where a browser sign-in
// leaves its result. Everything the page or the daemon says is shown as text.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { localDaemon } from "../../daemon";
import { consoleLine, MAX_CONSOLE_LINES } from "./console";
import "./preview.css";

// kept across screen switches
let kept = { url: "", shown: "", lines: [] as string[] };

export default function PagePreviewScreen(): ReactNode {
  // read again at each sign-in: the daemon the window started, and its token
  useApp((s) => s.connection.state);
  const daemon = localDaemon();
  const [url, setUrl] = useState(kept.url);
  const [shown, setShown] = useState(kept.shown);
  const [lines, setLines] = useState<string[]>(kept.lines);
  const [check, setCheck] = useState<string | null>(null);
  const [slot, setSlot] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const checking = useAction();
  const signIn = useAction();

  // the daemon's health server listens on the WebSocket's port + 1; frames
  // load from localhost, which the window's frame sources allow
  const port = daemon ? Number(daemon.address.replace(/\/$/, "").split(":").pop()) + 1 : 0;
  const health = `http://127.0.0.1:${port}`;

  useEffect(() => {
    kept = { url, shown, lines };
  }, [url, shown, lines]);
  useEffect(() => {
    const onMessage = (m: MessageEvent) => {
      // only the shown page's own lines, never another window's
      if (!frame.current || m.source !== frame.current.contentWindow) return;
      const line = consoleLine(m.data);
      if (line !== null) setLines((ls) => [...ls, line].slice(-MAX_CONSOLE_LINES));
    };
    window.addEventListener("message", onMessage);
    return () => {
      window.removeEventListener("message", onMessage);
    };
  }, []);

  const answer = async (path: string, init?: RequestInit) => {
    if (!port) throw new Error("not signed in to the daemon yet");
    let r: Response;
    try {
      r = await fetch(`${health}${path}`, init);
    } catch (e) {
      // the health server answers only the window's own origins
      throw new Error(`The daemon at ${health} could not be asked: ${e instanceof Error ? e.message : String(e)}`);
    }
    const body = await r.text();
    if (!r.ok) throw new Error(`${r.status}: ${body}`);
    return body;
  };
  const bearer = { headers: { Authorization: `Bearer ${daemon?.token ?? ""}` } };
  const runCheck = () => checking.run(async () => setCheck(await answer(`/preview/check?url=${encodeURIComponent(url)}`)));
  const show = () => {
    checking.setError(null);
    if (!port) {
      checking.setError("not signed in to the daemon yet");
      return;
    }
    setLines([]);
    setShown(`http://localhost:${port}/preview/proxy?url=${encodeURIComponent(url.trim())}`);
  };
  const readSlot = () => signIn.run(async () => setSlot((await answer("/oauth-status", bearer)) || "(empty)"));
  const clearSlot = () =>
    signIn.run(async () => {
      await answer("/oauth-clear", bearer);
      setSlot("(cleared)");
    });

  return (
    <section className="page page-preview">
      <h2>Page preview</h2>
      <form
        className="card"
        onSubmit={(e) => {
          e.preventDefault();
          show();
        }}
      >
        <div className="row">
          <label htmlFor="preview-url">Address</label>
          <input
            id="preview-url"
            className="grow"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            placeholder="http://localhost:3000"
            spellCheck={false}
          />
          <button type="button" id="preview-check-button" onClick={() => void runCheck()} disabled={checking.busy || !url.trim()}>
            Check
          </button>
          <button type="submit" id="preview-show" className="primary" disabled={!url.trim()}>
            Show
          </button>
        </div>
        <ErrorText error={checking.error} />
        {check !== null && (
          <pre className="preview-text" id="preview-check" aria-label="Check result">
            {check}
          </pre>
        )}
      </form>
      {shown && <iframe ref={frame} id="preview-frame" className="preview-frame" title="Page preview" src={shown} />}
      <div className="card">
        <h3 id="preview-console-title">Console</h3>
        <pre className="preview-text" id="preview-console" aria-labelledby="preview-console-title" tabIndex={0}>
          {lines.join("\n")}
        </pre>
        {lines.length === 0 && <p className="hint">The shown page's console lines appear here.</p>}
      </div>
      <div className="card">
        <h3>Sign-in result</h3>
        <div className="row">
          <button type="button" onClick={() => void readSlot()} disabled={signIn.busy}>
            Read
          </button>
          <button type="button" onClick={() => void clearSlot()} disabled={signIn.busy}>
            Clear
          </button>
        </div>
        <ErrorText error={signIn.error} />
        {slot !== null && (
          <pre className="preview-text" id="preview-sign-in" aria-label="Sign-in result">
            {slot}
          </pre>
        )}
      </div>
    </section>
  );
}
