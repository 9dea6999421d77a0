// The panels of one bot: its conversation with the canvas it draws, its
// tool calls with the decisions waiting for the user, its logs, its metrics
// and spend, and its secrets (names and use only: a value never comes back).
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import type { BotInfo, PendingToolCall, SecretMetadata } from "../../generated/protocol";
import { callTarget, type BotView } from "./botStream";
import { useDaemonData } from "../common/useDaemonData";
import { TableHead } from "../../app/TableHead";
import { count, enumWords } from "../../app/words";
import { useProjects } from "../../projects/store";
import { CallArgumentsView } from "../common/CallArguments";
import { argumentsLine } from "../common/callArguments";
import { toolAct, toolTitle } from "../common/toolWords";
import { clearSent } from "../../app/fields";

const money = (n: number | null | undefined) => (n === null || n === undefined ? "—" : `$${n.toFixed(n < 0.01 ? 6 : 4)}`);

export function ConversationPanel({
  bot,
  view,
  historyError,
  send,
}: {
  bot: BotInfo;
  view: BotView;
  historyError: string;
  send: (text: string) => Promise<string | null>;
}) {
  const [draft, setDraft] = useState("");
  const [note, setNote] = useState("");
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [view.lines.length, view.partial]);
  const submit = async () => {
    const text = draft.trim();
    if (!text) return;
    setDraft("");
    setNote("");
    const said = await send(text);
    if (said === null) setDraft((d) => (d === "" ? text : d));
    else setNote(said);
  };
  return (
    <div className="bot-conversation">
      <div className="bot-stream">
        <ErrorText error={historyError && `The stored replies did not load: ${historyError}`} />
        <ol className="bot-lines" aria-label={`Conversation with ${bot.name}`}>
          {view.lines.map((l) =>
            l.from === "user" ? (
              <li key={l.key} className={`bot-line user ${l.state}`} aria-label="Your message">
                <span className="bot-text">{l.content}</span>
                {l.state === "failed" && (
                  <span className="error" role="alert">
                    not sent: {l.error}
                  </span>
                )}
              </li>
            ) : (
              <li key={l.key} className={`bot-line bot type-${l.type}`} aria-label="Bot reply">
                <span className="bot-text">{l.content}</span>
                <span className="bot-meta">
                  {new Date(l.at).toLocaleTimeString()}
                  {l.type !== "text_response" ? ` · ${enumWords(l.type)}` : ""}
                  {l.cost != null ? ` · ${money(l.cost)}` : ""}
                </span>
              </li>
            ),
          )}
          {view.partial && (
            <li className="bot-line bot streaming" aria-label="Reply being written" aria-live="polite">
              <span className="bot-text">{view.partial}</span>
            </li>
          )}
        </ol>
        {view.toolCalls.length > 0 && (
          <ul className="bot-calls" aria-label="Tool calls in this run">
            {view.toolCalls.slice(-6).map((c) => (
              <li key={c.callId} className={`bot-call ${c.state}`}>
                <span>{toolTitle(c.tool)}</span>{" "}
                <span className="hint">{c.state === "waiting" ? "waiting for your decision" : c.state}</span>
                {c.reason ? <span className="hint"> — {c.reason}</span> : null}
              </li>
            ))}
          </ul>
        )}
        {view.errors.map((e) => (
          <p key={`${e.code}:${e.message}`} className="error" role="alert">
            {e.code}: {e.message}
          </p>
        ))}
        {view.limitHit && (
          <p className="error" role="alert">
            The {view.limitHit.limit_type} cost limit of {money(view.limitHit.limit_usd)} was reached; the bot stopped.
          </p>
        )}
        <PendingApprovals bot={bot} quiet />
        <div ref={end} />
        <form
          className="bot-send"
          aria-label={`Message to ${bot.name}`}
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <textarea
            aria-label="Message to the bot"
            rows={2}
            value={draft}
            placeholder="Write to the bot — Enter sends"
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void submit();
              }
            }}
          />
          <button type="submit" className="primary" disabled={!draft.trim()}>
            Send
          </button>
        </form>
        <DoneText note={note} />
      </div>
      <aside className="bot-canvas" aria-label="Canvas">
        <h4>Canvas</h4>
        {view.widgets.length === 0 ? (
          <p className="hint">The tiles the bot adds while it runs appear here.</p>
        ) : (
          <ul className="bot-canvas-tiles">
            {view.widgets.map((w) => (
              <li key={w.id} className={`bot-canvas-tile${w.focused ? " focused" : ""}`} aria-current={w.focused ? "true" : undefined}>
                <div className="bot-tile-head">
                  <strong>{w.title || w.type}</strong> <span className="badge">{w.type}</span>
                </div>
                {w.lastCommand && (
                  <p className="hint">
                    ran <code>{w.lastCommand.command}</code> {argumentsLine(w.lastCommand.params ?? undefined)}
                  </p>
                )}
              </li>
            ))}
          </ul>
        )}
      </aside>
    </div>
  );
}

// The bot's calls that wait for the user's decision: each names the bot,
// the tool and what it acts on, with its arguments, and is approved or
// denied (with a reason the bot's model is told) here. The list is read
// again whenever one of the bot's calls starts waiting or ends.
export function PendingApprovals({ bot, quiet = false }: { bot: BotInfo; quiet?: boolean }) {
  const waiting = useDaemonData(
    { kind: "ListPendingApprovals", data: { project_id: bot.project_id }, answer: "PendingApprovals" },
    {
      reloadOn: ["BotToolCallRequested", "BotToolCallCompleted", "BotToolCallDenied", "BotStatusChanged"],
      reloadIf: (e) => e.data.bot_id === bot.id,
      channels: [{ channel: "System" }],
    },
  );
  const pending = useMemo(() => waiting.data?.approvals.filter((a) => a.bot_id === bot.id) ?? null, [waiting.data, bot.id]);
  const loadError = waiting.error;
  const load = waiting.reload;
  const [note, setNote] = useState("");
  const [reasons, setReasons] = useState<Record<string, string>>({});
  const action = useAction();
  const headId = useId();
  const decide = (call: PendingToolCall, approve: boolean) =>
    action.run(async () => {
      setNote("");
      const reason = reasons[call.call_id]?.trim();
      const r = approve
        ? await daemon.requestAs("ApproveBotToolCall", { call_id: call.call_id }, "Ok")
        : await daemon.requestAs("DenyBotToolCall", { call_id: call.call_id, reason: reason || null }, "Ok");
      setNote(r.message);
      await load();
    });
  // the conversation shows the list only while something waits
  if (quiet && !pending?.length && !note && !action.error && !loadError) return null;
  return (
    <section aria-labelledby={headId} className="bot-approvals">
      <div className="card-head">
        <h4 id={headId}>Waiting for your decision</h4>
        <button type="button" onClick={() => void load()}>
          Refresh
        </button>
      </div>
      <ErrorText error={loadError && `The waiting calls could not be listed: ${loadError}`} />
      {pending?.length === 0 && <p className="hint">No tool call of this bot waits for a decision.</p>}
      <ul className="card-list">
        {pending?.map((c) => {
          const target = callTarget(c.args);
          return (
            <li
              key={c.call_id}
              className="card bot-approval"
              data-call={c.call_id}
              aria-label={`${c.bot_name} asks to ${toolAct(c.tool_name, target?.value)}`}
            >
              <div className="card-head">
                <div>
                  <strong>{c.bot_name}</strong> asks: <span className="bot-approval-tool">{toolTitle(c.tool_name)}</span>{" "}
                  <span className="hint">asked {new Date(c.requested_at).toLocaleString()}</span>
                </div>
                <div className="row">
                  <button
                    type="button"
                    className="primary"
                    disabled={action.busy}
                    onClick={() => void decide(c, true)}
                    aria-label={`Approve: ${toolAct(c.tool_name, target?.value)} (${c.call_id})`}
                  >
                    Approve
                  </button>
                  <button
                    type="button"
                    className="danger"
                    disabled={action.busy}
                    onClick={() => void decide(c, false)}
                    aria-label={`Deny: ${toolAct(c.tool_name, target?.value)} (${c.call_id})`}
                  >
                    Deny
                  </button>
                </div>
              </div>
              {target && (
                <p className="bot-approval-target">
                  {target.what}: <code>{target.value}</code>
                </p>
              )}
              <CallArgumentsView input={c.args} />
              <input
                aria-label={`Reason for denying ${c.call_id}`}
                placeholder="Reason for a denial (optional), told to the bot"
                value={reasons[c.call_id] ?? ""}
                onChange={(e) => setReasons((r) => ({ ...r, [c.call_id]: e.target.value }))}
              />
            </li>
          );
        })}
      </ul>
      <ErrorText error={action.error} />
      <DoneText note={note} />
    </section>
  );
}

export function ToolCallsPanel({ bot, view }: { bot: BotInfo; view: BotView }) {
  return (
    <div>
      <PendingApprovals bot={bot} />
      <section aria-labelledby="calls-head">
        <h4 id="calls-head">Calls of this run</h4>
        {view.toolCalls.length === 0 ? (
          <p className="hint">The calls the bot makes while it runs are listed here.</p>
        ) : (
          <table className="bot-table">
            <TableHead columns={["Tool", "State", "Arguments"]} />
            <tbody>
              {view.toolCalls.map((c) => (
                <tr key={c.callId}>
                  <td>{toolTitle(c.tool)}</td>
                  <td>
                    {c.state === "waiting" ? "waiting for your decision" : c.state}
                    {c.reason ? ` (${c.reason})` : ""}
                  </td>
                  <td>
                    <span className="bot-args-inline" title={argumentsLine(c.args, 400)}>
                      {argumentsLine(c.args) || "no arguments"}
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}

const LEVELS = ["", "error", "warn", "info", "debug"] as const;

export function LogsPanel({ bot }: { bot: BotInfo }) {
  const [level, setLevel] = useState<string>("");
  const logs = useDaemonData(
    { kind: "GetBotLogs", data: { bot_id: bot.id, limit: 300, level: level || null }, answer: "BotLogs" },
    { keepPrevious: true },
  );
  const entries = logs.data?.entries;
  const error = logs.error;
  const id = useId();
  const append = logs.setData;
  // a line logged since joins the list read
  useEffect(
    () =>
      daemon.on("BotLog", (d) => {
        if (d.bot_id !== bot.id || (level && d.level.toLowerCase() !== level)) return;
        const line = { bot_id: d.bot_id, level: d.level, message: d.message, timestamp: new Date().toISOString() };
        append((old) => ({ entries: [...(old?.entries ?? []), line].slice(-1000) }));
      }),
    [bot.id, level, append],
  );
  return (
    <div>
      <div className="row">
        <label htmlFor={`${id}-level`}>Level</label>
        <select id={`${id}-level`} value={level} onChange={(e) => setLevel(e.target.value)}>
          {LEVELS.map((l) => (
            <option key={l} value={l}>
              {l || "all"}
            </option>
          ))}
        </select>
      </div>
      <ErrorText error={error && `The logs could not be read: ${error}`} />
      {entries?.length === 0 && <p className="hint">No log lines.</p>}
      {entries && entries.length > 0 && (
        <pre className="bot-logs" aria-label="Logs" tabIndex={0}>
          {entries.map((e) => `${e.timestamp} ${e.level.toUpperCase().padEnd(5)} ${e.message}`).join("\n")}
        </pre>
      )}
    </div>
  );
}

export function MetricsPanel({ bot, view }: { bot: BotInfo; view: BotView }) {
  const [period, setPeriod] = useState("daily");
  // the bot's cost moved: the figures are read again
  const asked = useDaemonData(
    { kind: "GetBotMetrics", data: { bot_id: bot.id, period }, answer: "BotMetrics" },
    { keepPrevious: true, refresh: view.totalCost },
  );
  const metrics = asked.data?.metrics;
  const error = asked.error;
  const id = useId();
  return (
    <div>
      <dl className="bot-figures">
        <div>
          <dt>Total cost</dt>
          <dd>{money(view.totalCost ?? bot.total_cost_usd)}</dd>
        </div>
        <div>
          <dt>This session</dt>
          <dd>{money(view.sessionCost)}</dd>
        </div>
        <div>
          <dt>Tokens used</dt>
          <dd>{bot.total_tokens_used.toLocaleString()}</dd>
        </div>
        <div>
          <dt>Last active</dt>
          <dd>{bot.last_active_at ? new Date(bot.last_active_at).toLocaleString() : "never"}</dd>
        </div>
      </dl>
      <div className="row">
        <label htmlFor={`${id}-period`}>Period</label>
        <select id={`${id}-period`} value={period} onChange={(e) => setPeriod(e.target.value)}>
          <option value="hourly">hourly</option>
          <option value="daily">daily</option>
          <option value="weekly">weekly</option>
          <option value="monthly">monthly</option>
        </select>
      </div>
      <ErrorText error={error && `The metrics could not be read: ${error}`} />
      {metrics?.length === 0 && <p className="hint">Nothing measured for this period yet.</p>}
      {metrics && metrics.length > 0 && (
        <table className="bot-table" aria-label="Metrics">
          <thead>
            <tr>
              {["Start", "Tokens", "Cost", "Tool calls", "Messages", "Content", "Errors"].map((h) => (
                <th key={h} scope="col">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {metrics.map((m) => (
              <tr key={`${m.period}:${m.period_start}`}>
                <td>{m.period_start}</td>
                <td>{m.tokens_used}</td>
                <td>{money(m.cost_usd)}</td>
                <td>{m.tool_calls}</td>
                <td>{m.messages_sent}</td>
                <td>{m.content_generated}</td>
                <td>{m.errors}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

const SCOPES = [
  { id: "bot_only", label: "this bot only" },
  { id: "project", label: "the project's bots" },
  { id: "global", label: "every bot" },
] as const;

// Whose a secret is, by name: this bot's, its project's bots', or every bot's.
function scopeText(s: SecretMetadata["scope"], bot: BotInfo, projectName: string | undefined): string {
  switch (s.scope_kind) {
    case "bot_only":
      return s.bot_id === bot.id ? `${bot.name} only` : "another bot only";
    case "project_bots":
      return s.project_id === bot.project_id && projectName ? `the bots of ${projectName}` : "the bots of its project";
    case "global":
      return "every bot";
  }
}

export function SecretsPanel({ bot }: { bot: BotInfo }) {
  const who = { bot_id: bot.id, project_id: bot.project_id };
  const projectName = useProjects((s) => s.projects.find((p) => p.id === bot.project_id)?.name);
  const stored = useDaemonData({
    key: who,
    ask: () =>
      Promise.all([daemon.requestAs("ListBotSecrets", who, "BotSecretList"), daemon.requestAs("GetBotSecretAudit", who, "BotSecretAudit")]),
  });
  const secrets = stored.data?.[0].secrets;
  const audit = stored.data?.[1].entries;
  const loadError = stored.error;
  const load = stored.reload;
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  const [scope, setScope] = useState<string>("bot_only");
  const [note, setNote] = useState("");
  const action = useAction();
  const id = useId();
  const store = () =>
    action.run(async () => {
      setNote("");
      if (!key.trim()) throw new Error("A secret needs a name.");
      const r = await daemon.requestAs("StoreBotSecret", { ...who, key: key.trim(), value, scope }, "Ok");
      // the value leaves the page with the request
      clearSent(setValue, value);
      clearSent(setKey, key);
      setNote(r.message);
      await load();
    });
  const remove = (s: SecretMetadata) =>
    action.run(async () => {
      setNote("");
      const botId = s.scope.scope_kind === "bot_only" ? s.scope.bot_id : null;
      const r = await daemon.requestAs("DeleteBotSecret", { project_id: bot.project_id, key: s.key, bot_id: botId }, "Ok");
      setNote(r.message);
      await load();
    });
  return (
    <div>
      <form
        className="card"
        aria-label="Set a secret"
        onSubmit={(e) => {
          e.preventDefault();
          void store();
        }}
      >
        <div className="field-grid">
          <label htmlFor={`${id}-key`}>Name</label>
          <input id={`${id}-key`} value={key} onChange={(e) => setKey(e.target.value)} placeholder="GITHUB_TOKEN" autoComplete="off" />
          <label htmlFor={`${id}-value`}>Value</label>
          <input id={`${id}-value`} type="password" value={value} onChange={(e) => setValue(e.target.value)} autoComplete="new-password" />
          <label htmlFor={`${id}-scope`}>For</label>
          <select id={`${id}-scope`} value={scope} onChange={(e) => setScope(e.target.value)}>
            {SCOPES.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
        <button type="submit" className="primary" disabled={action.busy}>
          Set secret
        </button>
      </form>
      <ErrorText error={action.error} />
      <DoneText note={note} />
      <ErrorText error={loadError && `The secrets could not be listed: ${loadError}`} />
      {secrets?.length === 0 && <p className="hint">No secret is set for this bot.</p>}
      {secrets && secrets.length > 0 && (
        <ul className="card-list" aria-label="Secrets">
          {secrets.map((s) => (
            <li key={`${s.key}:${scopeText(s.scope, bot, projectName)}`} className="card bot-secret-row">
              <div>
                <code>{s.key}</code> <span className="hint">{scopeText(s.scope, bot, projectName)}</span>
                <p className="hint">
                  set {new Date(s.created_at).toLocaleString()} · read {count(s.access_count, "time")}
                  {s.accessed_by.length ? ` by ${s.accessed_by.join(", ")}` : ""}
                </p>
              </div>
              <button type="button" className="danger" onClick={() => void remove(s)} aria-label={`Remove the secret ${s.key}`}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      {audit && audit.length > 0 && (
        <>
          <h4>Access log</h4>
          <table className="bot-table" aria-label="Secret access log">
            <TableHead columns={["When", "Secret", "Operation", "Granted"]} />
            <tbody>
              {audit.map((a, i) => (
                <tr key={`${a.timestamp}:${a.key}:${i}`}>
                  <td>{new Date(a.timestamp).toLocaleString()}</td>
                  <td>
                    <code>{a.key}</code>
                  </td>
                  <td>{a.operation}</td>
                  <td>{a.granted ? "yes" : `no${a.reason ? ` (${a.reason})` : ""}`}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}
