// The command-line tools found on this computer: the desktop's check of
// each tool it knows, and of any one name typed in.
import { useState } from "react";
import { invoke } from "../../bridge";
import { ErrorText, errorText, useAction } from "../../app/errors";
import { CLI_TOOLS } from "./devtools";

type Found = { tool: string; installed: boolean } | { tool: string; error: string };

export function CliToolsPanel() {
  const [found, setFound] = useState<Found[] | null>(null);
  const [name, setName] = useState("");
  const [one, setOne] = useState<{ tool: string; installed: boolean } | null>(null);
  const checking = useAction();
  const single = useAction();

  const checkAll = () =>
    checking.run(async () => {
      setFound(null);
      setFound(
        await Promise.all(
          CLI_TOOLS.map((tool) =>
            invoke<boolean>("check_cli_installed", { command: tool }).then(
              (installed): Found => ({ tool, installed }),
              (e): Found => ({ tool, error: errorText(e) }),
            ),
          ),
        ),
      );
    });
  const checkOne = (e: React.FormEvent) => {
    e.preventDefault();
    const tool = name;
    void single.run(async () => {
      setOne(null);
      setOne({ tool: tool.trim(), installed: await invoke<boolean>("check_cli_installed", { command: tool }) });
    });
  };

  const installed = found?.filter((f) => "installed" in f && f.installed).length ?? 0;
  return (
    <section className="dev-card" aria-labelledby="cli-head">
      <div className="section-head">
        <h3 id="cli-head">Installed tools</h3>
        <button type="button" id="tools-check" disabled={checking.busy} onClick={() => void checkAll()}>
          {checking.busy ? "Checking…" : "Check tools"}
        </button>
      </div>
      <p className="hint">The model tools and developer programs the desktop knows, looked up on the PATH.</p>
      <ErrorText error={checking.error} />
      {found && (
        <>
          <p className="hint" role="status">
            {installed} of {found.length} found
          </p>
          <ul className="dev-tools" id="tools-list" aria-label="Tools">
            {found.map((f) => (
              <li
                key={f.tool}
                data-tool={f.tool}
                data-installed={"installed" in f ? String(f.installed) : "error"}
                className={"installed" in f && f.installed ? "found" : ""}
              >
                <span className="mono">{f.tool}</span>
                <span className={"error" in f ? "bad-text" : "muted"}>
                  {"error" in f ? f.error : f.installed ? "installed" : "not found"}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
      <form className="row dev-controls" onSubmit={checkOne}>
        <label htmlFor="tools-one" className="muted">
          Check one tool
        </label>
        <input id="tools-one" value={name} onChange={(e) => setName(e.target.value)} placeholder="git" autoComplete="off" />
        <button type="submit" disabled={single.busy}>
          Check
        </button>
        {one && (
          <span id="tools-one-answer" className={one.installed ? "ok-text" : "muted"}>
            {one.tool}: {one.installed ? "installed" : "not found"}
          </span>
        )}
      </form>
      <p className="hint">Only the tools the desktop knows are looked up; any other name answers not found.</p>
      <ErrorText error={single.error} id="tools-one-error" />
    </section>
  );
}
