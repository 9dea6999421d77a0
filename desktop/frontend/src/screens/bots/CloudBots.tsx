// Bots run in the cloud: a sandbox started for a repository, its state and
// output as its relay reports them, input sent to it, pause, resume, stop,
// and the month's spend. The daemon keeps no list of sandboxes: this screen
// knows the ones started or looked up here and those whose events arrive.
import { useEffect, useId, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import type { BotInfo, JsonValue } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { useApp } from "../../app/store";
import "./bots.css";
import { count, enumWords } from "../../app/words";
import { clearSent } from "../../app/fields";

interface Sandbox {
  id: string;
  // the bot and the repository it was started with, when started here
  botName?: string;
  repo?: string;
  status: string;
  region?: string;
  cost?: number;
  output: string;
  error?: string;
}

const NO_BOTS: BotInfo[] = [];

// Output kept per sandbox; older text is cut at the front.
const OUTPUT_CHARS = 200_000;

const field = (data: JsonValue, key: string): string | null => {
  if (data && typeof data === "object" && !Array.isArray(data) && typeof data[key] === "string") return data[key] as string;
  return null;
};

export default function CloudBotsScreen() {
  const [boxes, setBoxes] = useState<Sandbox[]>([]);
  const cloud = useDaemonData({ kind: "GetCloudUsage", data: {}, answer: "CloudUsageResult" });
  const usage = cloud.data;
  const usageError = cloud.error;
  const projectId = useApp((s) => s.projectId);
  const listed = useDaemonData(projectId ? { kind: "ListBots", data: { project_id: projectId }, answer: "BotList" } : null);
  const bots = listed.data?.bots ?? NO_BOTS;
  const [chosenBot, setBotId] = useState("");
  const botId = chosenBot || bots[0]?.id || "";
  const [repo, setRepo] = useState("");
  const [branch, setBranch] = useState("");
  const [lookup, setLookup] = useState("");
  const [note, setNote] = useState("");
  const start = useAction();
  const id = useId();

  const upsert = (sid: string, change: (b: Sandbox) => Sandbox) =>
    setBoxes((all) => {
      const at = all.findIndex((b) => b.id === sid);
      if (at < 0) return [...all, change({ id: sid, status: "unknown", output: "" })];
      const next = [...all];
      next[at] = change(next[at]!);
      return next;
    });

  useEffect(() => {
    const leave = daemon.subscribe([{ channel: "System" }]);
    const offs = [
      daemon.on("CloudBotOutput", (d) => upsert(d.bot_id, (b) => ({ ...b, output: (b.output + d.delta).slice(-OUTPUT_CHARS) }))),
      daemon.on("CloudBotCostUpdate", (d) => upsert(d.bot_id, (b) => ({ ...b, cost: d.cost_usd }))),
      daemon.on("CloudBotStopped", (d) => upsert(d.bot_id, (b) => ({ ...b, status: `stopped (${d.reason})` }))),
      daemon.on("CloudBotError", (d) => upsert(d.bot_id, (b) => ({ ...b, error: d.error }))),
    ];
    return () => {
      offs.forEach((off) => off());
      leave();
    };
  }, []);

  const startBox = () =>
    start.run(async () => {
      setNote("");
      if (!botId.trim() || !repo.trim()) throw new Error("A cloud bot needs one of the project's bots and a repository address.");
      const botName = bots.find((b) => b.id === botId)?.name ?? botId;
      const r = await daemon.requestAs(
        "CloudBotStart",
        {
          bot_id: botId.trim(),
          bot_config: { mode: "sidekick", local_bot_id: botId.trim() },
          repo_url: repo.trim(),
          branch: branch.trim() || null,
        },
        "Data",
      );
      const sid = field(r.data, "sandboxId") ?? botId.trim();
      upsert(sid, (b) => ({ ...b, botName, repo: repo.trim(), status: field(r.data, "status") ?? b.status }));
      setNote(`${botName} started in the cloud`);
    });

  const look = () =>
    start.run(async () => {
      setNote("");
      const s = await daemon.requestAs("GetCloudBotStatus", { bot_id: lookup.trim() }, "CloudBotStatusResult");
      upsert(s.bot_id, (b) => ({ ...b, status: s.status, region: s.region }));
    });

  return (
    <section className="page">
      <h2>Cloud bots</h2>
      <div className="card">
        <h3>Spend</h3>
        <ErrorText error={usageError && `The cloud spend could not be read: ${usageError}`} />
        {usage && (
          <p>
            This month ${usage.current_month_usd.toFixed(2)}
            {usage.monthly_limit_usd !== null ? ` of $${usage.monthly_limit_usd.toFixed(2)}` : ""} · in all ${usage.lifetime_usd.toFixed(2)}{" "}
            · {count(usage.sessions.length, "session")}
          </p>
        )}
      </div>
      <form
        className="card"
        aria-label="Start a cloud bot"
        onSubmit={(e) => {
          e.preventDefault();
          void startBox();
        }}
      >
        <h3>Start a cloud bot</h3>
        <div className="field-grid">
          <label htmlFor={`${id}-bot`}>Bot</label>
          <select id={`${id}-bot`} value={botId} onChange={(e) => setBotId(e.target.value)} disabled={bots.length === 0}>
            {bots.length === 0 && <option value="">{projectId ? "this project has no bot" : "pick a project in the sidebar"}</option>}
            {bots.map((b) => (
              <option key={b.id} value={b.id}>
                {b.name}
              </option>
            ))}
          </select>
          <label htmlFor={`${id}-repo`}>Repository</label>
          <input id={`${id}-repo`} value={repo} onChange={(e) => setRepo(e.target.value)} placeholder="https://github.com/you/project" />
          <label htmlFor={`${id}-branch`}>Branch</label>
          <input id={`${id}-branch`} value={branch} onChange={(e) => setBranch(e.target.value)} placeholder="main" />
        </div>
        <button type="submit" className="primary" disabled={start.busy}>
          Start in the cloud
        </button>
      </form>
      <form
        className="row"
        aria-label="Look up a sandbox"
        onSubmit={(e) => {
          e.preventDefault();
          void look();
        }}
      >
        <input aria-label="Sandbox id" value={lookup} onChange={(e) => setLookup(e.target.value)} placeholder="sandbox id" />
        <button type="submit" disabled={!lookup.trim() || start.busy}>
          Look up
        </button>
      </form>
      <ErrorText error={start.error} />
      <DoneText note={note} />
      {boxes.length === 0 && <p className="hint">No cloud bot started or reported in this window yet.</p>}
      <ul className="card-list">
        {boxes.map((b) => (
          <SandboxCard key={b.id} box={b} />
        ))}
      </ul>
    </section>
  );
}

function SandboxCard({ box }: { box: Sandbox }) {
  const action = useAction();
  const [input, setInput] = useState("");
  const [note, setNote] = useState("");
  const act = (kind: "CloudBotPause" | "CloudBotResume" | "CloudBotStop") =>
    action.run(async () => {
      setNote("");
      const r = await daemon.requestAs(kind, { bot_id: box.id }, "Data");
      setNote(`${kind.replace("CloudBot", "")}: ${field(r.data, "status") ?? "done"}`);
    });
  const send = () =>
    action.run(async () => {
      setNote("");
      const r = await daemon.requestAs("CloudBotInput", { bot_id: box.id, message: input }, "Ok");
      clearSent(setInput, input);
      setNote(r.message);
    });
  return (
    <li className="card" aria-label={box.botName ? `${box.botName} in the cloud` : `Sandbox ${box.id}`}>
      <div className="card-head">
        <div>
          <strong>{box.botName ? `${box.botName}${box.repo ? ` on ${box.repo}` : ""}` : "A sandbox"}</strong>{" "}
          <span className="badge">{enumWords(box.status)}</span>
          <p className="hint">
            sandbox id, to look it up again: <code>{box.id}</code>
          </p>
          <p className="hint">
            {box.region ?? ""}
            {box.cost !== undefined ? ` · $${box.cost.toFixed(4)}` : ""}
          </p>
        </div>
        <div className="row">
          <button type="button" disabled={action.busy} onClick={() => void act("CloudBotPause")}>
            Pause
          </button>
          <button type="button" disabled={action.busy} onClick={() => void act("CloudBotResume")}>
            Resume
          </button>
          <button type="button" className="danger" disabled={action.busy} onClick={() => void act("CloudBotStop")}>
            Stop
          </button>
        </div>
      </div>
      {box.error && (
        <p className="error" role="alert">
          {box.error}
        </p>
      )}
      {box.output && (
        <pre className="bot-cloud-output" aria-label={`Output of ${box.botName ?? "the sandbox"}`} tabIndex={0}>
          {box.output}
        </pre>
      )}
      <form
        className="bot-send"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <textarea aria-label={`Input for ${box.id}`} rows={1} value={input} onChange={(e) => setInput(e.target.value)} />
        <button type="submit" disabled={!input.trim() || action.busy}>
          Send
        </button>
      </form>
      <ErrorText error={action.error} />
      <DoneText note={note} />
    </li>
  );
}
