// The Dev servers screen: the selected project's dev servers with their
// command, port, address, state and readiness; a server detected and
// started by the daemon, or started with a command (the project's scripts
// offered); stop, restart, a new port, open in the browser; and the ports
// that processes of this machine listen on.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { MachinePortInfo, ScriptEntry, ServerInfo } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { OpenLink, useSelectedProject } from "../builds/project";
import { NoProject } from "../common/NoProject";
import { DEV_SERVER_EVENTS, applyDevServerEvent, readinessKey, type ReadinessMap } from "./readiness";
import "../builds/builds.css";
import "./devservers.css";
import { TableHead } from "../../app/TableHead";
import { clearSent } from "../../app/fields";

export default function DevServersScreen(): ReactNode {
  const project = useSelectedProject();
  return (
    <div className="page devservers-page">
      <header className="screen-head">
        <h2>Dev servers</h2>
        {project && <span className="hint">{project.name}</span>}
      </header>
      {project ? (
        <ProjectServers key={project.id} projectId={project.id} projectPath={project.path} />
      ) : (
        <NoProject frame="card">Pick a project in the sidebar to see its dev servers.</NoProject>
      )}
      <MachinePorts />
    </div>
  );
}

function ProjectServers({ projectId, projectPath }: { projectId: string; projectPath: string }) {
  const [readiness, setReadiness] = useState<ReadinessMap>({});
  // a server that starts, is ready or fails changes the list
  const listing = useDaemonData(
    { kind: "ListProjectServers", data: { project_id: projectId }, answer: "ProjectServerList" },
    {
      reloadOn: DEV_SERVER_EVENTS,
      reloadIf: (e) => e.data.project_id === projectId,
      channels: [{ channel: "Project", id: projectId }],
      reloadOnSignIn: true,
    },
  );
  const servers = useMemo(
    () => (listing.data ? [...listing.data.servers].sort((a, b) => a.name.localeCompare(b.name)) : null),
    [listing.data],
  );
  const list = listing.reload;
  useEffect(
    () =>
      daemon.on(DEV_SERVER_EVENTS, (e, meta) => {
        if (e.data.project_id === projectId) setReadiness((m) => applyDevServerEvent(m, e, meta.replayed));
      }),
    [projectId],
  );

  return (
    <>
      <StartServer projectId={projectId} projectPath={projectPath} onStarted={() => void list()} />
      <section className="card" aria-labelledby="servers-head">
        <div className="card-head">
          <h3 id="servers-head">Servers</h3>
          <button type="button" onClick={() => void list()} disabled={listing.loading}>
            Refresh
          </button>
        </div>
        <ErrorText error={listing.error && `Listing the dev servers: ${listing.error}`} />
        {servers && servers.length === 0 && <p className="hint">No dev server of this project is running.</p>}
        {servers && servers.length > 0 && (
          <ul className="server-list" aria-label="Dev servers">
            {servers.map((s) => (
              <ServerRow key={s.name} server={s} readiness={readiness} onChanged={() => void list()} />
            ))}
          </ul>
        )}
      </section>
    </>
  );
}

function ReadinessText({ server, readiness }: { server: ServerInfo; readiness: ReadinessMap }) {
  if (server.status !== "running") return null;
  const r = readiness[readinessKey(server.project_id, server.url)];
  if (!r) return <span className="hint">not probed</span>;
  if (r.state === "ready") return <span className="badge badge-ok">ready</span>;
  if (r.state === "waiting") return <span className="badge badge-run">waiting for the port</span>;
  return (
    <span className="badge badge-bad" title={r.message}>
      not answering
    </span>
  );
}

function ServerRow({ server, readiness, onChanged }: { server: ServerInfo; readiness: ReadinessMap; onChanged: () => void }) {
  const action = useAction();
  const [note, setNote] = useState<string | null>(null);
  const [port, setPort] = useState("");
  const ids = { project_id: server.project_id, name: server.name };
  const act = (fn: () => Promise<string>) =>
    action.run(async () => {
      setNote(null);
      try {
        setNote(await fn());
      } finally {
        onChanged();
      }
    });
  const statusTone = server.status === "running" ? "ok" : server.status === "error" ? "bad" : "warn";
  return (
    <li className="server-row" aria-label={`Server ${server.name}`}>
      <div className="server-main">
        <div className="row">
          <strong>{server.name}</strong>
          <span className={`badge badge-${statusTone}`}>{server.status}</span>
          <ReadinessText server={server} readiness={readiness} />
        </div>
        <div className="mono server-command">{server.command}</div>
        <div className="row hint">
          <span>port {server.port}</span>
          {server.status === "running" && (
            <OpenLink url={server.url} label={`Open ${server.url} in the browser`}>
              {server.url}
            </OpenLink>
          )}
        </div>
        {server.error && <p className="error">{server.error}</p>}
      </div>
      <div className="server-actions">
        <button
          type="button"
          disabled={action.busy}
          onClick={() =>
            void act(async () => {
              const r = await daemon.requestAs("RestartNamedDevServer", ids, "DevServerStatus");
              return `Restarted at ${r.url ?? "no address"}`;
            })
          }
        >
          Restart
        </button>
        <button
          type="button"
          className="danger"
          disabled={action.busy}
          onClick={() =>
            void act(async () => {
              await daemon.requestAs("StopNamedDevServer", ids, "DevServerStatus");
              return "Stopped";
            })
          }
        >
          Stop
        </button>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            const n = Number(port);
            if (!Number.isInteger(n) || n < 1 || n > 65535) return action.setError("A port is a whole number from 1 to 65535.");
            void act(async () => {
              const r = await daemon.requestAs("ChangeServerPort", { ...ids, new_port: n }, "ServerPortChanged");
              clearSent(setPort, port);
              return `Moved to ${r.new_url}${r.written_to_file ? " (the project's file was changed too)" : ""}`;
            });
          }}
        >
          <label className="visually-hidden" htmlFor={`port-${server.name}`}>
            New port of {server.name}
          </label>
          <input
            id={`port-${server.name}`}
            className="narrow"
            inputMode="numeric"
            placeholder="port"
            value={port}
            onChange={(e) => setPort(e.target.value)}
          />
          <button type="submit" disabled={action.busy}>
            Move
          </button>
        </form>
      </div>
      <ErrorText error={action.error} />
      <DoneText note={note} />
    </li>
  );
}

const NO_SCRIPTS: ScriptEntry[] = [];

function StartServer({ projectId, projectPath, onStarted }: { projectId: string; projectPath: string; onStarted: () => void }) {
  const detect = useAction();
  const custom = useAction();
  const [note, setNote] = useState<string | null>(null);
  const scan = useDaemonData({ kind: "ScanProjectScripts", data: { project_path: projectPath }, answer: "ProjectScripts" });
  const scripts = scan.data?.scripts ?? NO_SCRIPTS;
  const startError = custom.error ?? (scan.error ? `Reading the project's scripts: ${scan.error}` : null);
  const [name, setName] = useState("default");
  const [command, setCommand] = useState("");
  const [port, setPort] = useState("");

  const autoStart = () =>
    detect.run(async () => {
      setNote(null);
      const { servers } = await daemon.requestAs(
        "AutoStartDevServer",
        { project_id: projectId, project_path: projectPath },
        "DevServerAutoStarted",
      );
      setNote(
        servers.length === 0
          ? "No dev server could be detected in this project's folder."
          : `Running: ${servers.map((s) => `${s.name} (${s.command}) at ${s.url}`).join(", ")}`,
      );
      onStarted();
    });

  const startCommand = () =>
    custom.run(async () => {
      setNote(null);
      const p = port.trim() === "" ? null : Number(port);
      if (p !== null && (!Number.isInteger(p) || p < 1 || p > 65535)) throw new Error("A port is a whole number from 1 to 65535.");
      if (!command.trim()) throw new Error("Type the command that runs the server, or pick one of the project's scripts.");
      const r = await daemon.requestAs(
        "StartNamedDevServer",
        { project_id: projectId, name: name.trim() || "default", command: command.trim(), port: p },
        "DevServerStatus",
      );
      setNote(`Started at ${r.url ?? "no address"}`);
      onStarted();
    });

  return (
    <section className="card" aria-labelledby="start-server-head">
      <h3 id="start-server-head">Start a server</h3>
      <div className="row">
        <button type="button" className="primary" onClick={() => void autoStart()} disabled={detect.busy}>
          Detect and start
        </button>
        <span className="hint">The daemon finds the kind of project by its files, starts its dev server and waits for its port.</span>
      </div>
      <ErrorText error={detect.error && `Detect and start: ${detect.error}`} />
      <form
        className="server-start-form"
        onSubmit={(e) => {
          e.preventDefault();
          void startCommand();
        }}
      >
        <label htmlFor="server-name">Name</label>
        <input id="server-name" value={name} onChange={(e) => setName(e.target.value)} />
        <label htmlFor="server-command">Command</label>
        <input
          id="server-command"
          className="mono"
          list="server-scripts"
          placeholder="npm run dev"
          value={command}
          onChange={(e) => setCommand(e.target.value)}
        />
        <datalist id="server-scripts">
          {scripts.map((s) => (
            <option key={`${s.kind} ${s.name}`} value={s.command}>
              {s.kind}: {s.name}
            </option>
          ))}
        </datalist>
        <label htmlFor="server-port">Port</label>
        <input
          id="server-port"
          className="narrow"
          inputMode="numeric"
          placeholder="auto"
          value={port}
          onChange={(e) => setPort(e.target.value)}
        />
        <button type="submit" disabled={custom.busy}>
          Start
        </button>
      </form>
      {scripts.length > 0 && <p className="hint">The project's scripts: {scripts.map((s) => `${s.command} (${s.kind})`).join(", ")}</p>}
      <ErrorText error={startError && `Start: ${startError}`} />
      <DoneText note={note} />
    </section>
  );
}

function MachinePorts() {
  const [ports, setPorts] = useState<MachinePortInfo[] | null>(null);
  const reading = useAction();
  const read = () =>
    reading.run(async () => setPorts((await daemon.requestAs("ListMachineServers", undefined, "MachineServerList")).ports));
  return (
    <details
      className="card server-machine-ports"
      onToggle={(e) => {
        if ((e.currentTarget as HTMLDetailsElement).open && ports === null) void read();
      }}
    >
      <summary>Ports in use on this machine</summary>
      <ErrorText error={reading.error} />
      {ports && ports.length === 0 && <p className="hint">No process listens on a TCP port, or the listing tool is missing.</p>}
      {ports && ports.length > 0 && (
        <table className="ports-table">
          <TableHead columns={["Port", "Process", "Pid", "Address"]} />
          <tbody>
            {ports.map((p) => (
              <tr key={`${p.port} ${p.pid}`}>
                <td>{p.port}</td>
                <td>{p.process_name}</td>
                <td>{p.pid}</td>
                <td className="mono">{p.address}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {ports && (
        <button type="button" onClick={() => void read()} disabled={reading.busy}>
          Refresh
        </button>
      )}
    </details>
  );
}
