// The bots of the selected project: the list with each bot's state, a new
// bot, and one bot's page with its lifecycle (start, pause, resume, stop,
// restart, delete), its conversation streamed as it runs, its tool calls,
// logs, metrics and secrets, and the changes to its definition.
import { useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import type { BotInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { BotForm } from "./BotForm";
import { ConversationPanel, LogsPanel, MetricsPanel, SecretsPanel, ToolCallsPanel } from "./BotPanels";
import { valueText } from "./botStream";
import { useBotView } from "./useBotView";
import "./bots.css";
import { TabBar, TabPanel } from "../../app/Tabs";
import { NoProject } from "../common/NoProject";
import { useDaemonData } from "../common/useDaemonData";

const TABS = [
  { id: "conversation", label: "Conversation" },
  { id: "tools", label: "Tool calls" },
  { id: "logs", label: "Logs" },
  { id: "metrics", label: "Metrics and cost" },
  { id: "secrets", label: "Secrets" },
  { id: "edit", label: "Edit" },
] as const;
type Tab = (typeof TABS)[number]["id"];

function statusClass(status: string): string {
  if (status === "running" || status === "starting") return "badge-ok";
  if (status === "failed" || status === "cost_limit_hit") return "badge-bad";
  if (status === "paused") return "badge-warn";
  return "";
}

export default function BotsScreen() {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  if (!projectId) {
    return <NoProject screen="Bots">Pick a project in the sidebar: bots belong to a project.</NoProject>;
  }
  return <ProjectBots key={projectId} projectId={projectId} projectName={project?.name ?? projectId} />;
}

function ProjectBots({ projectId, projectName }: { projectId: string; projectName: string }) {
  // a bot's state changed (here, elsewhere, by its own run): the list reads it again
  const list = useDaemonData(
    { kind: "ListBots", data: { project_id: projectId }, answer: "BotList" },
    { reloadOn: ["BotStatusChanged", "BotCostUpdate"], channels: [{ channel: "System" }] },
  );
  const bots = list.data?.bots ?? null;
  const listError = list.error;
  const load = list.reload;
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [note, setNote] = useState("");

  const bot = bots?.find((b) => b.id === selected) ?? null;
  return (
    <section className="page bots-page">
      <div className="card-head">
        <h2>Bots of {projectName}</h2>
        <button
          type="button"
          className="primary"
          onClick={() => {
            setCreating(true);
            setSelected(null);
          }}
        >
          New bot
        </button>
      </div>
      <ErrorText error={listError && `The bots could not be listed: ${listError}`} />
      <DoneText note={note} />
      <div className="bots-layout">
        <nav aria-label="Bots" className="bot-list">
          {bots?.length === 0 && <p className="hint">No bot in this project yet.</p>}
          <ul className="side-list">
            {bots?.map((b) => {
              const status = valueText(b.status);
              return (
                <li key={b.id}>
                  <button
                    type="button"
                    className="side-row bot-row"
                    aria-current={b.id === selected ? "true" : undefined}
                    onClick={() => {
                      setSelected(b.id);
                      setCreating(false);
                    }}
                  >
                    <span className="row-text">{b.name}</span>
                    <span className={`badge ${statusClass(status)}`}>{status}</span>
                    <span className="row-meta">
                      {valueText(b.role)} · ${b.total_cost_usd.toFixed(4)}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <div className="bot-main">
          {creating && (
            <BotForm
              projectId={projectId}
              onCancel={() => setCreating(false)}
              onDone={(id, said) => {
                setCreating(false);
                setNote(said);
                setSelected(id);
                void load();
              }}
            />
          )}
          {!creating && bot && (
            <BotPage key={bot.id} bot={bot} reload={load} onDeleted={(said) => (setSelected(null), setNote(said), void load())} />
          )}
          {!creating && !bot && bots && bots.length > 0 && <p className="hint">Pick a bot to see its conversation and state.</p>}
        </div>
      </div>
    </section>
  );
}

function BotPage({ bot, reload, onDeleted }: { bot: BotInfo; reload: () => Promise<void>; onDeleted: (note: string) => void }) {
  const [tab, setTab] = useState<Tab>("conversation");
  const { view, historyError, send } = useBotView(bot.id);
  const action = useAction();
  const [note, setNote] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const status = view.status ?? valueText(bot.status);
  const running = status === "running" || status === "starting";
  const panels = `${bot.name} panels`;

  const lifecycle = (kind: "StartBot" | "PauseBot" | "ResumeBot" | "StopBot" | "RestartBot") =>
    action.run(async () => {
      setNote("");
      const r = await daemon.requestAs(kind, { bot_id: bot.id }, "Ok");
      // the daemon names the bot by its id: the user knows it by its name
      setNote(r.message.split(bot.id).join(bot.name));
      await reload();
    });

  return (
    <article className="bot-page" aria-label={bot.name}>
      <header className="card-head">
        <div>
          <h3>
            {bot.name} <span className={`badge ${statusClass(status)}`}>{status}</span>
          </h3>
          <p className="hint">
            {valueText(bot.engine)} engine · {valueText(bot.role)} · cage {valueText(bot.cage_level)} · network{" "}
            {valueText(bot.network_mode)} · files {valueText(bot.fs_mode)}
            {bot.has_secrets ? " · has secrets" : ""}
          </p>
        </div>
        <div className="row">
          {!running && status !== "paused" && (
            <button type="button" className="primary" disabled={action.busy} onClick={() => void lifecycle("StartBot")}>
              Start
            </button>
          )}
          {running && (
            <button type="button" disabled={action.busy} onClick={() => void lifecycle("PauseBot")}>
              Pause
            </button>
          )}
          {status === "paused" && (
            <button type="button" className="primary" disabled={action.busy} onClick={() => void lifecycle("ResumeBot")}>
              Resume
            </button>
          )}
          {(running || status === "paused") && (
            <>
              <button type="button" disabled={action.busy} onClick={() => void lifecycle("StopBot")}>
                Stop
              </button>
              <button type="button" disabled={action.busy} onClick={() => void lifecycle("RestartBot")}>
                Restart
              </button>
            </>
          )}
          {confirmDelete ? (
            <>
              <button
                type="button"
                className="danger"
                onClick={() =>
                  void action.run(async () => {
                    const r = await daemon.requestAs("DeleteBot", { bot_id: bot.id }, "Ok");
                    onDeleted(r.message.split(bot.id).join(bot.name));
                  })
                }
              >
                Delete for good
              </button>
              <button type="button" onClick={() => setConfirmDelete(false)}>
                Keep it
              </button>
            </>
          ) : (
            <button type="button" className="danger" onClick={() => setConfirmDelete(true)}>
              Delete…
            </button>
          )}
        </div>
      </header>
      <ErrorText error={action.error} />
      <DoneText note={note} />
      <TabBar
        label={panels}
        idPrefix="bot"
        tabs={TABS.map((t) => ({
          id: t.id,
          label:
            t.id === "tools" && view.toolCalls.some((c) => c.state === "waiting")
              ? `${t.label} (waiting for you)`
              : t.id === "tools" && view.toolCalls.some((c) => c.state === "running")
                ? `${t.label} •`
                : t.label,
        }))}
        selected={tab}
        onSelect={setTab}
      />
      <TabPanel label={panels} idPrefix="bot" selected={tab}>
        {tab === "conversation" && <ConversationPanel bot={bot} view={view} historyError={historyError} send={send} />}
        {tab === "tools" && <ToolCallsPanel bot={bot} view={view} />}
        {tab === "logs" && <LogsPanel bot={bot} />}
        {tab === "metrics" && <MetricsPanel bot={bot} view={view} />}
        {tab === "secrets" && <SecretsPanel bot={bot} />}
        {tab === "edit" && (
          <BotForm
            projectId={bot.project_id}
            bot={bot}
            onCancel={() => setTab("conversation")}
            onDone={(_, said) => {
              setNote(said);
              setTab("conversation");
              void reload();
            }}
          />
        )}
      </TabPanel>
    </article>
  );
}
