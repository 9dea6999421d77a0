// Pop-out windows: a page of an allowed host in a window of its own, and
// its close by label.
import { useState } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";

export function PopoutsPanel() {
  const [label, setLabel] = useState("");
  const [title, setTitle] = useState("");
  const [url, setUrl] = useState("");
  const [width, setWidth] = useState("1000");
  const [height, setHeight] = useState("700");
  const [note, setNote] = useState<string | null>(null);
  const windows = useAction();
  const size = (name: string, text: string) => {
    const n = Number(text);
    if (!text.trim() || !Number.isFinite(n) || n <= 0) throw new Error(`The ${name} must be a number of pixels.`);
    return n;
  };
  const open = (e: React.FormEvent) => {
    e.preventDefault();
    void windows.run(async () => {
      setNote(null);
      const args = { label, title: title || label, url, width: size("width", width), height: size("height", height) };
      await invoke("open_popout_window", args);
      setNote(`${label} is open`);
    });
  };
  const close = () =>
    windows.run(async () => {
      setNote(null);
      await invoke("close_popout_window", { label });
      setNote(`${label} is closed`);
    });
  return (
    <section className="dev-card" aria-labelledby="popout-head">
      <h3 id="popout-head">Pop-out windows</h3>
      <p className="hint">An https page of an allowed host, in its own window under a label of your choice.</p>
      <form className="row dev-controls dev-form" onSubmit={open}>
        <label className="dev-field">
          <span className="muted">Label</span>
          <input id="popout-label" value={label} onChange={(e) => setLabel(e.target.value)} autoComplete="off" />
        </label>
        <label className="dev-field">
          <span className="muted">Title</span>
          <input id="popout-title" value={title} placeholder={label} onChange={(e) => setTitle(e.target.value)} autoComplete="off" />
        </label>
        <label className="dev-field dev-wide">
          <span className="muted">Address</span>
          <input
            id="popout-url"
            inputMode="url"
            className="mono"
            value={url}
            placeholder="https://…"
            onChange={(e) => setUrl(e.target.value)}
          />
        </label>
        <label className="dev-field dev-narrow">
          <span className="muted">Width</span>
          <input id="popout-width" inputMode="numeric" value={width} onChange={(e) => setWidth(e.target.value)} />
        </label>
        <label className="dev-field dev-narrow">
          <span className="muted">Height</span>
          <input id="popout-height" inputMode="numeric" value={height} onChange={(e) => setHeight(e.target.value)} />
        </label>
        <button type="submit" id="popout-open" disabled={windows.busy}>
          Open
        </button>
        <button type="button" id="popout-close" disabled={windows.busy} onClick={() => void close()}>
          Close
        </button>
        <DoneText note={note} />
      </form>
      <ErrorText error={windows.error} id="popout-error" />
    </section>
  );
}
