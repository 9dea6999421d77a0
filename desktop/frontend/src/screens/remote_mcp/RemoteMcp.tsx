// Remote MCP servers: connect one by its address and transport (with an
// OAuth sign-in when it asks for one), see its tools and state, disconnect.
import { useState } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { RemoteMcpInfo } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import { TableHead } from "../../app/TableHead";
import { count } from "../../app/words";
import { clearSent } from "../../app/fields";

function ServerRow({ s, reload }: { s: RemoteMcpInfo; reload: () => Promise<void> }) {
  const action = useAction();
  const [authUrl, setAuthUrl] = useState<string | null>(null);
  const authorize = () =>
    action.run(async () => {
      const r = await daemon.requestAs("AuthorizeMcpOAuth", { server_id: s.id, service: s.service ?? s.name }, "McpOAuthUrl");
      setAuthUrl(r.auth_url);
    });
  const disconnect = () =>
    action.run(async () => {
      await daemon.requestAs("DisconnectRemoteMcp", { server_id: s.id }, "RemoteMcpDisconnected");
      await reload();
    });
  return (
    <tr data-server={s.id}>
      <th scope="row">{s.name}</th>
      <td className="mono">{s.url}</td>
      <td>{s.transport}</td>
      <td>
        <span className={`badge ${s.status === "connected" ? "badge-ok" : s.last_error ? "badge-bad" : "badge-off"}`}>{s.status}</span>
        {s.last_error && <div className="hint">{s.last_error}</div>}
      </td>
      <td>{s.tool_count}</td>
      <td className="row">
        {s.auth_type === "oauth" && !s.authenticated && (
          <button type="button" onClick={() => void authorize()} disabled={action.busy}>
            Sign in
          </button>
        )}
        <button type="button" onClick={() => void disconnect()} disabled={action.busy} aria-label={`Disconnect ${s.name}`}>
          Disconnect
        </button>
        {authUrl && (
          <a href={authUrl} target="_blank" rel="noreferrer noopener">
            Open the sign-in page
          </a>
        )}
        <ErrorText error={action.error} />
      </td>
    </tr>
  );
}

export default function RemoteMcpScreen() {
  const list = useDaemonData({ kind: "ListRemoteMcpServers", data: undefined, answer: "RemoteMcpServers" });
  const servers = list.data?.servers ?? null;
  const error = list.error ? `The remote servers could not be listed: ${list.error}` : null;
  const reload = list.reload;
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [transport, setTransport] = useState("streamable_http");
  const [auth, setAuth] = useState("none");
  const [note, setNote] = useState<string | null>(null);
  const connect = useAction();
  const add = () =>
    connect.run(async () => {
      setNote(null);
      if (!name.trim() || !url.trim()) throw new Error("Give the server a name and its address.");
      const r = await daemon.requestAs(
        "ConnectRemoteMcp",
        { name: name.trim(), url: url.trim(), transport, auth_type: auth === "none" ? null : auth },
        "RemoteMcpConnected",
      );
      setNote(`${r.name} connected with ${count(r.tool_count, "tool")}.`);
      clearSent(setName, name);
      clearSent(setUrl, url);
      await reload();
    });
  return (
    <section className="page remote-mcp">
      <h2>Remote MCP servers</h2>
      <form
        className="card"
        aria-labelledby="connect-head"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <h3 id="connect-head">Connect a server</h3>
        <div className="field-grid">
          <label htmlFor="rmcp-name">Name</label>
          <input id="rmcp-name" value={name} onChange={(e) => setName(e.target.value)} />
          <label htmlFor="rmcp-url">Address</label>
          <input
            id="rmcp-url"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            placeholder="https://mcp.example.com/mcp"
            spellCheck={false}
          />
          <label htmlFor="rmcp-transport">Transport</label>
          <select id="rmcp-transport" value={transport} onChange={(e) => setTransport(e.target.value)}>
            <option value="streamable_http">Streamable HTTP</option>
            <option value="sse">Server-sent events</option>
          </select>
          <label htmlFor="rmcp-auth">Sign-in</label>
          <select id="rmcp-auth" value={auth} onChange={(e) => setAuth(e.target.value)}>
            <option value="none">None</option>
            <option value="oauth">OAuth</option>
            <option value="bearer">Bearer token</option>
          </select>
        </div>
        <div className="row card-foot">
          <button type="submit" className="primary" disabled={connect.busy}>
            Connect
          </button>
          <DoneText note={note} />
        </div>
        <ErrorText error={connect.error} />
      </form>
      <ErrorText error={error} />
      {servers && servers.length === 0 && <p className="hint">No remote server connected.</p>}
      {servers && servers.length > 0 && (
        <table className="data-table card">
          <TableHead columns={["Name", "Address", "Transport", "State", "Tools"]} hidden="Actions" />
          <tbody>
            {servers.map((s) => (
              <ServerRow key={s.id} s={s} reload={reload} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
