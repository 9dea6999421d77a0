// The MCP servers the daemon's agents may start: add one (its command, one
// argument per line, its environment as NAME=value lines), check that it
// starts, remove it. Environment values are never shown, only the names.
import { useState } from "react";
import { daemon } from "../../daemon";
import type { McpServerInfo } from "../../generated/protocol";
import { ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import { clearSent } from "../../app/fields";

const NO_SERVERS: McpServerInfo[] = [];

// NAME=value lines as a map; a line without "=" is refused with its number.
export function parseEnv(text: string): { env: Record<string, string> } | { error: string } {
  const env: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!.trim();
    if (!line) continue;
    const at = line.indexOf("=");
    if (at <= 0) return { error: `Line ${i + 1} of the environment is not NAME=value.` };
    env[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return { env };
}

function ServerRow({ server, reload }: { server: McpServerInfo; reload: () => Promise<unknown> }) {
  const [check, setCheck] = useState<{ valid: boolean; errors: string[] } | null>(null);
  const action = useAction();
  const names = Object.keys(server.env);
  return (
    <li className="card mcp-server" data-server={server.id}>
      <div className="card-head">
        <div>
          <h3>{server.name || server.id}</h3>
        </div>
        <div className="row">
          <button
            disabled={action.busy}
            onClick={() =>
              void action.run(async () => {
                setCheck(null);
                setCheck(await daemon.requestAs("McpValidateConfig", { listing_id: server.id, config: {} }, "McpConfigValidation"));
              })
            }
          >
            Check
          </button>
          <button
            className="danger"
            disabled={action.busy}
            aria-label={`Remove ${server.name}`}
            onClick={() =>
              void action.run(async () => {
                await daemon.requestAs("McpUninstallServer", { instance_id: server.id }, "Ok");
                await reload();
              })
            }
          >
            Remove
          </button>
        </div>
      </div>
      <code className="command">{[server.command, ...server.args].join(" ")}</code>
      {names.length > 0 && <p className="hint">environment: {names.join(", ")}</p>}
      {check && (
        <p className={check.valid ? "ok-text" : "error"} role="status">
          {check.valid ? "Starts correctly." : `Does not start: ${check.errors.join("; ")}`}
        </p>
      )}
      <ErrorText error={action.error} />
    </li>
  );
}

export function McpPanel() {
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const [command, setCommand] = useState("npx");
  const [args, setArgs] = useState("");
  const [envText, setEnvText] = useState("");
  const load = useDaemonData({ kind: "GetMcpServers", data: undefined, answer: "McpServerList" });
  const servers = load.data?.servers ?? NO_SERVERS;
  const reload = load.reload;
  const add = useAction();
  const submit = () =>
    add.run(async () => {
      const serverId = id.trim();
      if (!serverId) throw new Error("Give the server an id.");
      if (servers.some((s) => s.id === serverId)) throw new Error(`A server with the id ${serverId} exists already.`);
      if (!command.trim()) throw new Error("Give the command that starts the server.");
      const parsed = parseEnv(envText);
      if ("error" in parsed) throw new Error(parsed.error);
      const argList = args
        .split("\n")
        .map((a) => a.trim())
        .filter(Boolean);
      // a new entry takes only its name and command; the rest is a second update
      await daemon.requestAs(
        "UpdateMcpServer",
        { server_id: serverId, config: { name: name.trim() || serverId, command: command.trim() } },
        "Ok",
      );
      if (argList.length || Object.keys(parsed.env).length)
        await daemon.requestAs("UpdateMcpServer", { server_id: serverId, config: { args: argList, env: parsed.env } }, "Ok");
      clearSent(setId, id);
      clearSent(setName, name);
      clearSent(setArgs, args);
      clearSent(setEnvText, envText);
      await reload();
    });
  return (
    <div>
      <ErrorText error={load.error} />
      <ul className="card-list" aria-label="MCP servers">
        {servers.map((s) => (
          <ServerRow key={s.id} server={s} reload={reload} />
        ))}
      </ul>
      {load.data && !servers.length && !load.error && <p className="hint">No MCP server yet.</p>}
      <form
        className="card mcp-add"
        aria-labelledby="mcp-add-title"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h3 id="mcp-add-title">Add a server</h3>
        <div className="field-grid">
          <label htmlFor="mcp-id">Id</label>
          <input id="mcp-id" value={id} onChange={(e) => setId(e.target.value)} placeholder="files" />
          <label htmlFor="mcp-name">Name</label>
          <input id="mcp-name" value={name} onChange={(e) => setName(e.target.value)} placeholder="Files" />
          <label htmlFor="mcp-command">Command</label>
          <input id="mcp-command" value={command} onChange={(e) => setCommand(e.target.value)} />
          <label htmlFor="mcp-args">Arguments, one per line</label>
          <textarea
            id="mcp-args"
            rows={3}
            value={args}
            onChange={(e) => setArgs(e.target.value)}
            placeholder="-y&#10;some-mcp-server"
          />
          <label htmlFor="mcp-env">Environment, NAME=value per line</label>
          <textarea id="mcp-env" rows={2} value={envText} onChange={(e) => setEnvText(e.target.value)} spellCheck={false} />
        </div>
        <button type="submit" className="primary" disabled={add.busy}>
          Add server
        </button>
        <ErrorText error={add.error} />
      </form>
    </div>
  );
}
