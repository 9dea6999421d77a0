// The project database console: one read-only SQL statement against a
// project's database (or the user-wide one), its rows as a table, virtualised
// when long, or the database's refusal.
import { useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { invoke } from "../../bridge";
import { ErrorText, useAction } from "../../app/errors";
import { useProjectChoice } from "../common/ProjectPicker";
import { cellText, submitOnCtrlEnter, type SqlResult } from "./devtools";
import { count } from "../../app/words";

const ROW_HEIGHT = 29;

function ResultTable({ result }: { result: SqlResult }) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: result.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });
  const items = rows.getVirtualItems();
  const before = items[0]?.start ?? 0;
  const after = rows.getTotalSize() - (items.at(-1)?.end ?? 0);
  const width = result.columns.length || 1;
  return (
    <div className="sql-scroller" ref={scroller} tabIndex={0} role="region" aria-label="Query result">
      <table className="data-table sql-table" id="sql-table" aria-rowcount={result.rows.length + 1}>
        <thead>
          <tr aria-rowindex={1}>
            {result.columns.map((c, i) => (
              <th key={i} scope="col" className="mono">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 && (
            <tr aria-hidden="true" className="sql-spacer" style={{ height: before }}>
              <td colSpan={width} />
            </tr>
          )}
          {items.map((v) => (
            <tr key={v.key} aria-rowindex={v.index + 2} style={{ height: ROW_HEIGHT }}>
              {result.rows[v.index]!.map((cell, i) => {
                const c = cellText(cell);
                return (
                  <td key={i} className={c.isNull ? "mono muted sql-null" : "mono"} title={c.text}>
                    {c.text}
                  </td>
                );
              })}
            </tr>
          ))}
          {after > 0 && (
            <tr aria-hidden="true" className="sql-spacer" style={{ height: after }}>
              <td colSpan={width} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

export function SqlConsolePanel() {
  const choice = useProjectChoice();
  const [path, setPath] = useState<string | null>(null);
  const [query, setQuery] = useState("SELECT name, type FROM sqlite_master ORDER BY name");
  const [result, setResult] = useState<SqlResult | null>(null);
  const running = useAction();
  const projectPath = path ?? choice.project?.path ?? "";

  const run = (e: React.FormEvent) => {
    e.preventDefault();
    void running.run(async () => {
      setResult(null);
      setResult(await invoke<SqlResult>("run_sql_query", { projectPath, query }));
    });
  };
  return (
    <section className="dev-card" aria-labelledby="sql-head">
      <h3 id="sql-head">Project database</h3>
      <p className="hint">
        One statement, run read-only on the project's <span className="mono">.corvanta/corvanta.db</span>, or on the user-wide database when
        the project has none.
      </p>
      <form onSubmit={run} className="sql-form">
        <div className="row dev-controls">
          <label htmlFor="sql-project" className="muted">
            Project folder
          </label>
          <input
            id="sql-project"
            className="grow mono"
            value={projectPath}
            placeholder="/path/to/project"
            onChange={(e) => setPath(e.target.value)}
            list="sql-projects"
            autoComplete="off"
          />
          <datalist id="sql-projects">
            {choice.projects.map((p) => (
              <option key={p.id} value={p.path}>
                {p.name}
              </option>
            ))}
          </datalist>
        </div>
        <label htmlFor="sql-query" className="muted">
          SQL statement
        </label>
        <textarea
          id="sql-query"
          className="mono"
          rows={4}
          spellCheck={false}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={submitOnCtrlEnter}
        />
        <div className="row dev-controls">
          <button type="submit" id="sql-run" disabled={running.busy}>
            {running.busy ? "Running…" : "Run read-only query"}
          </button>
          <span className="hint">Ctrl+Enter runs it too.</span>
          {result && (
            <span id="sql-answer" role="status" className="muted">
              {result.row_count === 1 ? "1 row" : `${result.row_count} rows`}
              {result.columns.length ? `, ${count(result.columns.length, "column")}` : ""}
            </span>
          )}
        </div>
      </form>
      <ErrorText error={running.error} id="sql-error" />
      {result && result.columns.length > 0 && <ResultTable result={result} />}
    </section>
  );
}
