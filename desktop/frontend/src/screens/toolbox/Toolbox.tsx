// The toolbox: the tools agents may use (built in and added), each switched
// on or off with its detail on demand; the drafts agents proposed, approved
// into tools or rejected; and the catalogue of toolbox plugins.
import { useState } from "react";
import { enumWords } from "../../app/words";
import { useApp } from "../../app/store";
import { useProjects } from "../../projects/store";
import { readOverview, whyNotFor } from "./fit";
import { inWords } from "../agents/names";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import type { JsonValue, ToolEntryProto, ToolboxExecutorProto } from "../../generated/protocol";
import "./toolbox.css";
import { Tabs } from "../../app/Tabs";
import { TableHead } from "../../app/TableHead";

function executorText(e: ToolboxExecutorProto): string {
  return e.type === "bash" ? `bash: ${e.command}` : `MCP ${e.server_id} → ${e.tool_name}`;
}

const TABS = [
  { id: "tools", label: "Tools", panel: Tools },
  { id: "drafts", label: "Drafts", panel: Drafts },
  { id: "plugins", label: "Plugins", panel: Plugins },
];

export default function ToolboxScreen() {
  return (
    <section className="page toolbox-page">
      <h2>Toolbox</h2>
      <Tabs label="Toolbox" tabs={TABS} />
    </section>
  );
}

function Tools() {
  const { data, error, reload: load } = useDaemonData({ kind: "ToolboxListTools", data: undefined, answer: "ToolboxToolList" });
  const tools = data?.tools;
  const [detail, setDetail] = useState<ToolEntryProto | null>(null);
  const action = useAction();
  const projectId = useApp((s) => s.projectId);
  const projectName = useProjects((s) => s.projects.find((p) => p.id === projectId)?.name);
  // the selected project's languages, for the tools that serve only some
  // (and what each tool runs, which the list leaves out)
  const project = useDaemonData(
    projectId && tools
      ? {
          key: [projectId, tools],
          ask: async () => {
            const [overview, ...details] = await Promise.all([
              daemon.requestAs("GetProjectOverview", { project_id: projectId }, "ProjectOverviewResult"),
              ...tools.map((t) => daemon.requestAs("ToolboxGetTool", { tool_id: t.id }, "ToolboxToolDetail")),
            ]);
            const languages = readOverview(overview.overview);
            return new Map(details.map((d) => [d.tool.id, whyNotFor(d.tool.executor, languages)]));
          },
        }
      : null,
    { keepPrevious: true },
  );
  const why = (t: { id: string }) => project.data?.get(t.id) ?? null;
  const fitting = tools?.filter((t) => !why(t));
  const others = tools?.filter((t) => why(t)) ?? [];
  return (
    <div>
      <ErrorText error={error && `The tools could not be listed: ${error}`} />
      <ErrorText error={project.error && `The project's languages could not be read, so every tool is listed: ${project.error}`} />
      {!projectId && <p className="hint">Select a project to see the tools for its languages only.</p>}
      <ErrorText error={action.error} />
      {detail && (
        <div className="card" aria-label={`Detail of ${detail.name}`}>
          <div className="card-head">
            <h3>{detail.name}</h3>
            <button type="button" onClick={() => setDetail(null)}>
              Close
            </button>
          </div>
          <p>{detail.description}</p>
          <p className="hint">
            {detail.category} · {enumWords(detail.scope)} ·{" "}
            {detail.built_in ? "built in" : `added ${new Date(detail.created_at).toLocaleString()}`} · runs {executorText(detail.executor)}
          </p>
        </div>
      )}
      {tools?.length === 0 && <p className="hint">The toolbox is empty.</p>}
      {fitting && fitting.length > 0 && (
        <table className="tool-table" aria-label="Tools">
          <TableHead columns={["Tool", "Category", "What it does", "On"]} />
          <tbody>
            {fitting.map((t) => (
              <tr key={t.id}>
                <td>
                  <button
                    type="button"
                    className="tool-link-button"
                    onClick={() =>
                      void action.run(async () =>
                        setDetail((await daemon.requestAs("ToolboxGetTool", { tool_id: t.id }, "ToolboxToolDetail")).tool),
                      )
                    }
                  >
                    {t.name}
                  </button>
                  <div className="hint">
                    {t.built_in ? "built in" : "added"} · {enumWords(t.scope)}
                  </div>
                </td>
                <td>{t.category}</td>
                <td>{t.description}</td>
                <td>
                  <input
                    type="checkbox"
                    aria-label={`${t.name} enabled`}
                    checked={t.enabled}
                    disabled={action.busy}
                    onChange={(e) =>
                      void action.run(async () => {
                        await daemon.requestAs("ToolboxSetEnabled", { tool_id: t.id, enabled: e.target.checked }, "ToolboxSetEnabledOk");
                        await load();
                      })
                    }
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {others.length > 0 && (
        <section className="card not-for-project" aria-labelledby="not-for-project-head">
          <h3 id="not-for-project-head">Not for {projectName ?? "this project"}</h3>
          <ul className="plain-list">
            {others.map((t) => (
              <li key={t.id}>
                <strong>{t.name}</strong> <span className="hint">{why(t)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Drafts() {
  const { data, error, reload: load } = useDaemonData({ kind: "ToolboxListDrafts", data: undefined, answer: "ToolboxDraftList" });
  const drafts = data?.drafts;
  const [note, setNote] = useState("");
  const action = useAction();
  const sessions = useProjects((s) => s.sessions);
  const sessionTitles = new Map(sessions.map((x) => [x.id, x.title ?? ""]));
  return (
    <div>
      <ErrorText error={error && `The drafts could not be listed: ${error}`} />
      <ErrorText error={action.error} />
      <DoneText note={note} />
      {drafts?.length === 0 && <p className="hint">No agent has proposed a tool.</p>}
      <ul className="card-list" aria-label="Drafts">
        {drafts?.map((d) => (
          <li key={d.id} className="card">
            <div className="card-head">
              <div>
                <h3>{d.name}</h3>
                <p className="hint">
                  {d.category} · proposed by {inWords(d.created_by, new Map(), "an agent")} in{" "}
                  {sessionTitles.get(d.session_id) ? `“${sessionTitles.get(d.session_id)}”` : "a chat session"} ·{" "}
                  {new Date(d.created_at).toLocaleString()}
                </p>
              </div>
              <div className="row">
                <button
                  type="button"
                  className="primary"
                  disabled={action.busy}
                  aria-label={`Approve the draft ${d.name}`}
                  onClick={() =>
                    void action.run(async () => {
                      await daemon.requestAs("ToolboxApproveDraft", { draft_id: d.id }, "ToolboxDraftApproved");
                      setNote(`Approved: ${d.name} is a tool now`);
                      await load();
                    })
                  }
                >
                  Approve
                </button>
                <button
                  type="button"
                  className="danger"
                  disabled={action.busy}
                  aria-label={`Reject the draft ${d.name}`}
                  onClick={() =>
                    void action.run(async () => {
                      await daemon.requestAs("ToolboxRejectDraft", { draft_id: d.id }, "ToolboxDraftRejected");
                      setNote(`Rejected ${d.name}`);
                      await load();
                    })
                  }
                >
                  Reject
                </button>
              </div>
            </div>
            <p>{d.description}</p>
            <code className="command">{executorText(d.executor)}</code>
          </li>
        ))}
      </ul>
    </div>
  );
}

// A catalogue entry's members as the daemon writes them; null for another shape (said so, its JSON under Details).
function entry(
  v: JsonValue,
): { id: string; name: string; description: string; enabled: boolean; builtIn: boolean; category: string } | null {
  if (!v || typeof v !== "object" || Array.isArray(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    name: typeof v.name === "string" ? v.name : v.id,
    description: typeof v.description === "string" ? v.description : "",
    enabled: v.enabled === true,
    builtIn: v.built_in === true,
    category: typeof v.category === "string" ? v.category : "",
  };
}

function Plugins() {
  const [query, setQuery] = useState("");
  // the plugins shown stay until those of the next search are read
  const {
    data,
    error,
    reload: load,
  } = useDaemonData(
    query.trim()
      ? { kind: "SearchToolbox", data: { query: query.trim() }, answer: "ToolboxCatalog" }
      : { kind: "GetToolboxCatalog", data: undefined, answer: "ToolboxCatalog" },
    { keepPrevious: true },
  );
  const plugins = data?.plugins;
  const [note, setNote] = useState("");
  const action = useAction();
  // runs one request and says what the daemon answered
  const act = (fn: () => Promise<string>) =>
    action.run(async () => {
      setNote(await fn());
      await load();
    });
  return (
    <div>
      <input
        type="search"
        aria-label="Search the toolbox"
        placeholder="Search the toolbox"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <ErrorText error={error && `The catalogue could not be read: ${error}`} />
      <ErrorText error={action.error} />
      <DoneText note={note} />
      {plugins?.length === 0 && <p className="hint">Nothing in the catalogue{query ? " matches" : ""}.</p>}
      <ul className="tool-catalog" aria-label="Toolbox plugins">
        {plugins?.map((p, i) => {
          const e = entry(p);
          if (!e)
            return (
              <li key={i} className="card">
                <p>An entry of the catalogue in a form this window cannot read.</p>
                <details>
                  <summary>Details</summary>
                  <pre>{JSON.stringify(p, null, 2)}</pre>
                </details>
              </li>
            );
          return (
            <li key={e.id} className="card">
              <h3>{e.name}</h3>
              <p className="hint">
                {e.category} · {e.builtIn ? "built in" : "added"} · {e.enabled ? "on" : "off"}
              </p>
              <p>{e.description}</p>
              <div className="row">
                {!e.builtIn && (
                  <label className="switch">
                    <input
                      type="checkbox"
                      checked={e.enabled}
                      onChange={(ev) =>
                        void act(async () => {
                          const r = await daemon.requestAs(
                            "ToggleToolboxPlugin",
                            { plugin_id: e.id, enabled: ev.target.checked },
                            "ToolboxSetEnabledOk",
                          );
                          return `${e.name} ${r.enabled ? "on" : "off"}`;
                        })
                      }
                    />
                    Enabled
                  </label>
                )}
                <button
                  type="button"
                  onClick={() =>
                    void act(
                      async () =>
                        (await daemon.requestAs("InstallToolboxPlugin", { plugin_id: e.id, config: {}, scope: "global" }, "Ok")).message,
                    )
                  }
                >
                  Install
                </button>
                <button
                  type="button"
                  className="danger"
                  onClick={() =>
                    void act(async () => (await daemon.requestAs("UninstallToolboxPlugin", { plugin_id: e.id }, "Ok")).message)
                  }
                >
                  Uninstall
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
