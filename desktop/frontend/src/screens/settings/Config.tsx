// The daemon's API address, said with what it changes, and the sections of
// settings the daemon keeps for its windows: only those that hold something
// are listed (this window reads none), each a JSON value edited as text.
import { useEffect, useRef, useState } from "react";
import { daemon } from "../../daemon";
import type { JsonValue } from "../../generated/protocol";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";

// The sections GetConfig reads back, in its order.
export const SECTIONS = [
  "global",
  "appearance",
  "autopilot",
  "storage",
  "notifications",
  "security",
  "webhooks",
  "agents",
  "speech",
  "cost_limits",
  "edu",
  "project",
  "advanced",
  "connections",
  "integrations",
  "build_settings",
  "concurrency",
  "model_strategy",
] as const;

// A section's name in words: "cost_limits" → "Cost limits".
const sectionName = (s: string) => {
  const words = s.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
};

// A section's value as the editor shows it.
const show = (v: JsonValue | undefined) => (v === undefined ? "" : JSON.stringify(v, null, 2));

// What a section holds, in the list beside the editor.
export function sectionSummary(v: JsonValue | undefined): string {
  if (v === undefined) return "nothing stored";
  if (v && typeof v === "object" && !Array.isArray(v)) {
    const n = Object.keys(v).length;
    return n === 0 ? "no keys" : n === 1 ? "1 key" : `${n} keys`;
  }
  return Array.isArray(v) ? "a list" : "one value";
}

// The keys a stored section holds with their values, each value on one
// line as JSON; null when the section is no object.
export function sectionKeys(v: JsonValue | undefined): { key: string; value: string }[] | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  return Object.entries(v).map(([key, value]) => ({ key, value: JSON.stringify(value) }));
}

// Whether the address the daemon holds is the one typed, as the URL
// standard writes it (a bare host gains its "/").
export function sameAddress(typed: string, held: string): boolean {
  try {
    return new URL(typed).href === held;
  } catch {
    return false;
  }
}

// The value typed for a section, or the reason it is no JSON.

export function parseSection(text: string): { value: JsonValue } | { error: string } {
  try {
    return { value: JSON.parse(text) as JsonValue };
  } catch (e) {
    return { error: `Not valid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
}

// The sections that hold something, in GetConfig's order: the others the
// window neither reads nor writes, so they are not listed.
export function storedSections(config: { [key: string]: JsonValue } | null): string[] {
  return config ? SECTIONS.filter((s) => config[s] !== undefined) : [];
}

export function ConfigPanel() {
  const load = useDaemonData({ kind: "GetConfig", data: undefined, answer: "Config" });
  const config = load.data?.config ?? null;
  const reload = load.reload;
  const stored = storedSections(config);
  const [section, setSection] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [apiUrl, setApiUrl] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const save = useAction();
  // the address field follows what the daemon holds; the first stored
  // section is opened once, when the settings first arrive
  const first = useRef(true);
  useEffect(() => {
    if (!config) return;
    setApiUrl(typeof config.api_url === "string" ? config.api_url : "");
    const opened = SECTIONS.find((s) => config[s] !== undefined);
    if (first.current && opened) {
      setSection(opened);
      setText(show(config[opened]));
    }
    first.current = false;
  }, [config]);
  const pick = (s: string) => {
    setSection(s);
    setNote(null);
    save.setError(null);
    setText(show(config?.[s]));
  };
  const store = (updates: { [key: string]: JsonValue }, done: string) =>
    save.run(async () => {
      setNote(null);
      await daemon.requestAs("UpdateConfig", { updates }, "Ok");
      await reload();
      setNote(done);
    });
  // the daemon answers Ok whether or not it took the address: what it
  // holds afterwards says which
  const saveAddress = () =>
    save.run(async () => {
      setNote(null);
      const typed = apiUrl.trim();
      await daemon.requestAs("UpdateConfig", { updates: { api_url: typed } }, "Ok");
      const { config: now } = await daemon.requestAs("GetConfig", undefined, "Config");
      await reload();
      const held = typeof now.api_url === "string" ? now.api_url : "";
      if (!sameAddress(typed, held)) throw new Error(`The daemon kept ${held || "no address"}: “${typed}” is not a whole web address.`);
      setNote("API address saved.");
    });
  const saveSection = () => {
    if (!section) return;
    const parsed = parseSection(text);
    if ("error" in parsed) save.setError(parsed.error);
    else void store({ [section]: parsed.value }, `${sectionName(section)} saved.`);
  };
  return (
    <div className="config">
      <ErrorText error={load.error} />
      <div className="card config-setting">
        <div className="row">
          <label htmlFor="config-api-url">
            <strong>API address</strong>
          </label>
          <input
            id="config-api-url"
            className="grow"
            value={apiUrl}
            aria-describedby="config-api-url-hint"
            onChange={(e) => setApiUrl(e.target.value)}
          />
          <button onClick={() => void saveAddress()}>Save</button>
        </div>
        <p className="hint" id="config-api-url-hint">
          The address of Corvanta's web service, kept in <code>~/.corvanta/config.json</code>. It travels with your settings when the daemon
          makes a cloud sync; models, chats and projects never use it. An address that is not a whole web address (with{" "}
          <code>https://</code>) is not taken.
        </p>
      </div>
      <section className="card" aria-labelledby="config-sections-head">
        <h3 id="config-sections-head">Settings of other Corvanta apps</h3>
        <p className="hint">
          Groups of settings that another Corvanta app or an earlier version of this one saved in <code>~/.corvanta/config.json</code>.
          Nothing here changes how this window or your models work: the window's own settings are on the other tabs and on each screen. Only
          the groups that hold something are listed.
        </p>
        {config && stored.length === 0 && <p className="hint">No other app saved settings here.</p>}
        {stored.length > 0 && section && (
          <div className="config-body">
            <ul className="config-sections" aria-label="Sections">
              {stored.map((s) => (
                <li key={s}>
                  <button aria-current={s === section ? "true" : undefined} onClick={() => pick(s)}>
                    <span>{sectionName(s)}</span>
                    <span className="hint">{sectionSummary(config?.[s])}</span>
                  </button>
                </li>
              ))}
            </ul>
            <div className="config-editor">
              {config && <SectionKeys name={section} value={config[section]} />}
              <label htmlFor="config-text">
                Section <code>{section}</code> as JSON
              </label>
              <textarea id="config-text" spellCheck={false} rows={12} value={text} onChange={(e) => setText(e.target.value)} />
              <div className="row">
                <button className="primary" onClick={saveSection} disabled={save.busy}>
                  Save section
                </button>
              </div>
            </div>
          </div>
        )}
        <DoneText note={note} />
        <ErrorText error={save.error} />
      </section>
    </div>
  );
}

// The keys the section holds and their values, as the daemon answered them.
// The daemon keeps each section for the window without reading it, so the
// keys are the ones stored, none made up here.
function SectionKeys({ name, value }: { name: string; value: JsonValue | undefined }) {
  const keys = sectionKeys(value);
  if (value === undefined) return null;
  if (!keys)
    return (
      <p className="hint">
        {sectionName(name)} holds {sectionSummary(value)}, not keys: it is shown below as JSON.
      </p>
    );
  if (keys.length === 0) return <p className="hint">{sectionName(name)} is stored with no keys.</p>;
  return (
    <table className="config-keys" aria-label={`Keys of ${sectionName(name)}`}>
      <thead>
        <tr>
          <th scope="col">Key</th>
          <th scope="col">Value</th>
        </tr>
      </thead>
      <tbody>
        {keys.map((k) => (
          <tr key={k.key}>
            <td>
              <code>{k.key}</code>
            </td>
            <td>
              <code>{k.value}</code>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
