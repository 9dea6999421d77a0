// The bar above the conversation: the session's title, the provider and
// model of the next turn, the project's autonomy mode (which tool calls
// wait for approval), the context's fill with compaction, and the
// checkpoints with restore. Every figure is what the daemon answered; a
// failed request shows its text beside the control that asked.
import { count } from "../../app/words";
import { useEffect, useId, useLayoutEffect, useRef, useState, type ComponentProps, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import { sessionTitle } from "../../projects/derive";
import type { AutonomyModeResultData, CheckpointInfo, ModelEntry, ProviderInfo, SessionInfo } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { useProviderChoice } from "../../settings/providerChoice";
import { modelName, providerName } from "../../settings/providers";
import { toolBefore } from "../common/toolWords";
import { checkpointWords } from "../common/toolWords";
import { RestoreButton, restoreWords, useDismiss } from "./Restore";

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));
const NO_MODELS: ModelEntry[] = [];

// The provider a session's turns run on: the one it chose while the daemon
// still lists it, else the active one (the first listed without one).
export function providerOfSession(chosen: string | null | undefined, providers: readonly ProviderInfo[]): ProviderInfo | undefined {
  return providers.find((p) => chosen && p.id === chosen) ?? providers.find((p) => p.active) ?? providers[0];
}

// The active provider first, then the others in the daemon's order.
export function activeFirst(providers: readonly ProviderInfo[]): ProviderInfo[] {
  return [...providers.filter((p) => p.active), ...providers.filter((p) => !p.active)];
}

// A select as wide as its chosen option, not its longest (which is how a
// select sizes itself): measured on a copy holding only that option, with
// the bar's styles, again once the fonts are in.
function useFittedToChosen(select: RefObject<HTMLSelectElement | null>, chosen: string) {
  useLayoutEffect(() => {
    const fit = () => {
      const s = select.current;
      if (!s?.parentElement) return;
      const probe = document.createElement("select");
      probe.append(new Option(chosen));
      probe.style.position = "fixed";
      probe.style.visibility = "hidden";
      probe.style.width = "auto";
      probe.style.maxWidth = "none";
      s.parentElement.append(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      s.style.width = width > 0 ? `${Math.ceil(width)}px` : "";
    };
    fit();
    let live = true;
    void document.fonts?.ready.then(() => live && fit());
    return () => {
      live = false;
    };
  }, [select, chosen]);
}

// A select fitted to its chosen option.
function FittedSelect({ chosenText, ...props }: ComponentProps<"select"> & { chosenText: string }) {
  const ref = useRef<HTMLSelectElement>(null);
  useFittedToChosen(ref, chosenText);
  return <select ref={ref} {...props} />;
}

function ModelPicker({ session }: { session: SessionInfo }) {
  // read again when the session's choice changes
  const providerList = useDaemonData(
    { kind: "GetProviders", data: undefined, answer: "ProviderList" },
    { refresh: `${session.provider_id ?? ""}/${session.model ?? ""}` },
  );
  const providers = providerList.data?.providers ?? null;
  const [providerId, setProviderId] = useState("");
  const modelList = useDaemonData(providerId ? { kind: "FetchModels", data: { provider_id: providerId }, answer: "ModelList" } : null);
  const models = modelList.data?.models ?? NO_MODELS;
  // a model the session chose with its provider; "" is the provider's own
  const [chosen, setChosen] = useState(session.provider_id ? (session.model ?? "") : "");
  const [choice, setSaid] = useState<{ ok: boolean; text: string } | null>(null);
  const said =
    choice ??
    (providerList.error
      ? { ok: false, text: `Providers: ${providerList.error}` }
      : modelList.error
        ? { ok: false, text: `Models: ${modelList.error}` }
        : null);

  const sessionProvider = session.provider_id;
  useEffect(() => {
    if (!providers) return;
    setProviderId(providerOfSession(sessionProvider, providers)?.id ?? "");
  }, [providers, sessionProvider]);
  // a choice made for the session elsewhere in the window (the chat's
  // offer of a provider that can answer) shows here too
  const madeElsewhere = useProviderChoice((s) => s.chosen[session.id]);
  useEffect(() => {
    if (!madeElsewhere) return;
    setProviderId(madeElsewhere.providerId);
    setChosen(madeElsewhere.model);
  }, [madeElsewhere]);

  // the daemon keeps both for the session's next turns
  const choose = async (provider: ProviderInfo, model: string) => {
    setSaid(null);
    try {
      await daemon.request("OverrideModel", { session_id: session.id, model, provider_id: provider.id });
      setProviderId(provider.id);
      setChosen(model);
      // remembered: a new session whose default cannot answer takes it
      useProviderChoice.getState().choose(session.id, { providerId: provider.id, model });
      setSaid({ ok: true, text: `next turn: ${providerName(provider)} · ${model ? modelName(model, provider, models) : "its own model"}` });
    } catch (e) {
      setSaid({ ok: false, text: `Model: ${text(e)}` });
    }
  };

  const provider = providers?.find((p) => p.id === providerId);
  // the provider's own model first, then its kind's list
  const options = [...new Set([...(provider?.models ?? []).filter(Boolean), ...models.map((m) => m.id)])];
  if (chosen && !options.includes(chosen)) options.unshift(chosen);
  const nameOf = (id: string) => modelName(id, provider, models);
  const providerText = (p: ProviderInfo) => `${providerName(p)}${p.enabled ? "" : " (off)"}`;
  // without a model of its own the session takes the provider's first, shown by its name
  const own = provider?.models[0] ?? "";
  const shown = chosen || own;
  const modelText = shown ? nameOf(shown) : "the provider's model";
  return (
    <div className="chat-model-picker">
      <label>
        <span className="visually-hidden">Provider of the next turn</span>
        <FittedSelect
          chosenText={provider ? providerText(provider) : !providers ? "loading providers…" : "no provider set up"}
          title={provider ? `${provider.provider_type} (${provider.id})${provider.active ? ", chosen for new turns" : ""}` : undefined}
          value={providerId}
          onChange={(ev) => {
            const next = providers?.find((p) => p.id === ev.target.value);
            if (next) void choose(next, next.models[0] ?? "");
          }}
          disabled={!providers?.length}
        >
          {!providers && <option value="">loading providers…</option>}
          {providers?.length === 0 && <option value="">no provider set up</option>}
          {providers &&
            activeFirst(providers).map((p) => (
              <option key={p.id} value={p.id}>
                {providerText(p)}
              </option>
            ))}
        </FittedSelect>
      </label>
      <label>
        <span className="visually-hidden">Model of the next turn</span>
        <FittedSelect
          chosenText={modelText}
          title={shown ? `${modelText} (${shown}), ${chosen ? "chosen for this session" : "the provider's model"}` : undefined}
          value={shown}
          onChange={(ev) => {
            if (provider) void choose(provider, ev.target.value);
          }}
          disabled={options.length === 0 || !provider}
        >
          {!shown && <option value="">{modelText}</option>}
          {options.map((id) => (
            <option key={id} value={id} title={id}>
              {nameOf(id)}
            </option>
          ))}
        </FittedSelect>
      </label>
      {said && (
        <span className={`chat-bar-note ${said.ok ? "" : "bad"}`} role={said.ok ? "status" : "alert"}>
          {said.text}
        </span>
      )}
    </div>
  );
}

type AutonomyMode = AutonomyModeResultData["mode"];
const AUTONOMY: { mode: AutonomyMode; label: string }[] = [
  { mode: "Supervised", label: "Ask before every change" },
  { mode: "SemiAuto", label: "Ask before commands and edits" },
  { mode: "FullAuto", label: "Never ask" },
];

// The project's autonomy mode: set for the project, it holds for the next tool call.
function AutonomyPicker({ projectId }: { projectId: string }) {
  const current = useDaemonData({ kind: "GetAutonomyMode", data: { project_id: projectId }, answer: "AutonomyModeResult" });
  const mode = current.data?.mode ?? null;
  const [busy, setBusy] = useState(false);
  const [choice, setSaid] = useState<{ ok: boolean; text: string } | null>(null);
  const said = choice ?? (current.error ? { ok: false, text: `Approvals: ${current.error}` } : null);
  const choose = async (next: AutonomyMode) => {
    setSaid(null);
    setBusy(true);
    try {
      const r = await daemon.requestAs("SetAutonomyMode", { project_id: projectId, mode: next }, "AutonomyModeResult");
      current.setData(() => r);
    } catch (e) {
      setSaid({ ok: false, text: `Approvals: ${text(e)}` });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="chat-autonomy-picker">
      <label>
        <span className="visually-hidden">Approvals of tool calls</span>
        <FittedSelect
          chosenText={AUTONOMY.find((a) => a.mode === mode)?.label ?? "loading…"}
          title={AUTONOMY.find((a) => a.mode === mode)?.label}
          value={mode ?? ""}
          disabled={!mode || busy}
          onChange={(ev) => void choose(ev.target.value as AutonomyMode)}
        >
          {!mode && <option value="">loading…</option>}
          {AUTONOMY.map((a) => (
            <option key={a.mode} value={a.mode}>
              {a.label}
            </option>
          ))}
        </FittedSelect>
      </label>
      {said && (
        <span className={`chat-bar-note ${said.ok ? "" : "bad"}`} role="alert">
          {said.text}
        </span>
      )}
    </div>
  );
}

function ContextMeter({ sessionId, refresh }: { sessionId: string; refresh: number }) {
  const context = useDaemonData({ kind: "GetContextStatus", data: { session_id: sessionId }, answer: "ContextStatusResult" }, { refresh });
  const status = context.data?.status ?? null;
  const load = context.reload;
  const [done, setSaid] = useState<{ ok: boolean; text: string } | null>(null);
  const said = done ?? (context.error ? { ok: false, text: `Context: ${context.error}` } : null);
  const [busy, setBusy] = useState(false);
  const compact = async () => {
    setBusy(true);
    setSaid(null);
    try {
      const r = await daemon.requestAs("TriggerCompaction", { session_id: sessionId }, "Ok");
      setSaid({ ok: true, text: r.message });
      void load();
    } catch (e) {
      setSaid({ ok: false, text: `Compaction: ${text(e)}` });
    } finally {
      setBusy(false);
    }
  };
  const pct = status ? Math.min(100, status.percentage) : 0;
  const k = (n: number) => (n >= 1000 ? `${(n / 1000).toFixed(n >= 10000 ? 0 : 1)}k` : String(n));
  return (
    <div className="chat-context-meter">
      {status && (
        <span
          className="chat-meter"
          role="meter"
          aria-label="Context used"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(pct)}
          title={`${status.tokens_used} of ${count(status.token_limit, "token")}, ${count(status.messages_total, "message")}`}
        >
          <span className={`chat-meter-fill ${pct > 80 ? "hot" : ""}`} style={{ width: `${pct}%` }} />
        </span>
      )}
      {status && (
        <span className="chat-bar-figure">
          {k(status.tokens_used)} / {k(status.token_limit)} tokens
        </span>
      )}
      <button type="button" onClick={() => void compact()} disabled={busy}>
        Compact
      </button>
      {said && (
        <span className={`chat-bar-note ${said.ok ? "" : "bad"}`} role={said.ok ? "status" : "alert"}>
          {said.text}
        </span>
      )}
    </div>
  );
}

function Checkpoints({ sessionId, restore }: { sessionId: string; restore: (c: CheckpointInfo) => Promise<unknown> }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(open, box, () => setOpen(false));
  // read each time the list opens
  const checkpoints = useDaemonData(open ? { kind: "ListCheckpoints", data: { session_id: sessionId }, answer: "CheckpointList" } : null);
  const list = checkpoints.data?.checkpoints ?? null;
  const error = checkpoints.error;
  return (
    <div className="chat-checkpoints" ref={box}>
      <button type="button" aria-expanded={open} aria-controls="checkpoint-list" onClick={() => setOpen(!open)}>
        Checkpoints
      </button>
      {open && (
        <div id="checkpoint-list" className="chat-popover" role="dialog" aria-label="Checkpoints">
          {error && (
            <p className="chat-row-status bad" role="alert">
              {error}
            </p>
          )}
          {!list && !error && <p className="muted">loading…</p>}
          {list?.length === 0 && <p className="muted">No checkpoints in this session yet.</p>}
          <button type="button" onClick={() => useApp.getState().show("changelog")}>
            All checkpoints, with their diffs…
          </button>
          <ul>
            {list?.map((c) => (
              <li key={c.id}>
                <div>
                  <strong>{checkpointWords(c.description) || "A checkpoint"}</strong>
                  <div className="muted">
                    {new Date(c.timestamp).toLocaleString()} · {count(c.files_changed.length, "file")}
                  </div>
                </div>
                <RestoreButton
                  words={restoreWords(c.files_changed, toolBefore(c.description), c.files_created ?? [])}
                  restore={() => restore(c)}
                />
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function SessionBar({
  session,
  refresh,
  restore,
}: {
  session: SessionInfo;
  refresh: number;
  // puts a checkpoint's files back (it asked first); throws the refusal
  restore: (c: CheckpointInfo) => Promise<unknown>;
}) {
  const title = sessionTitle(session);
  const heading = useRef<HTMLHeadingElement>(null);
  const narrow = useNarrowBar(heading);
  const approvals = <AutonomyPicker projectId={session.project_id} />;
  // the bar's element is the screen's, which keeps its place before these come
  return (
    <>
      <h2 ref={heading} className="chat-session-title" title={title}>
        {title}
      </h2>
      <ModelPicker session={session} />
      {!narrow && approvals}
      <More label={narrow ? "Approvals, context and checkpoints" : "Context and checkpoints"}>
        <ContextMeter sessionId={session.id} refresh={refresh} />
        <Checkpoints sessionId={session.id} restore={restore} />
        {narrow && approvals}
      </More>
    </>
  );
}

// Below this width of the bar the approvals fold behind its ⋯ with the
// context and the checkpoints, so that the title keeps its room (at 900x600
// it was cut to two letters).
const FOLD_APPROVALS_BELOW = 760;

// Whether the bar (the element holding `inside`) is narrower than that,
// measured before the browser paints and again at each change of its width.
function useNarrowBar(inside: RefObject<HTMLElement | null>): boolean {
  const [narrow, setNarrow] = useState(false);
  useLayoutEffect(() => {
    const bar = inside.current?.parentElement;
    if (!bar) return;
    const measure = () => setNarrow(bar.getBoundingClientRect().width < FOLD_APPROVALS_BELOW);
    measure();
    // drawn in the frame whose layout changed the width, not one later
    const watch = new ResizeObserver(() => flushSync(measure));
    watch.observe(bar);
    return () => watch.disconnect();
  }, [inside]);
  return narrow;
}

// The context and the checkpoints (and, in a narrow bar, the approvals):
// beside the pickers where the bar has room, else behind one button that
// opens them below it (Escape or a click elsewhere folds them again).
function More({ label, children }: { label: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(open, box, () => setOpen(false));
  const id = useId();
  return (
    <div className={`chat-bar-right${open ? " open" : ""}`} ref={box}>
      <button
        type="button"
        className="chat-bar-more"
        aria-expanded={open}
        aria-controls={id}
        aria-label={label}
        title={label}
        onClick={() => setOpen(!open)}
      >
        <span aria-hidden="true">⋯</span>
      </button>
      <div id={id} className="chat-bar-more-panel">
        {children}
      </div>
    </div>
  );
}
