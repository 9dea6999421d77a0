// The workspace search: one box over the daemon's search (HybridSearch:
// file contents of every project, symbols, and the full text of tasks,
// plans, chats and the changelog), the hits grouped by kind with their
// context lines. A file or symbol hit opens the file at its line in the
// read-only view beside the list; a chat hit opens its session.
import { useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import { FileView } from "../../editor";
import type { HybridSearchResultsData } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { FILTERS, groupResults, type FileLocation, type FilterId, type ResultHit } from "./results";
import "./search.css";
import { count } from "../../app/words";

const MAX_RESULTS = 60;

export default function SearchScreen(): ReactNode {
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<FilterId>("all");
  const [answer, setAnswer] = useState<HybridSearchResultsData | null>(null);
  const [open, setOpen] = useState<FileLocation | null>(null);
  // the query whose search failed: its results are unknown, not empty
  const [failed, setFailed] = useState("");
  const search = useAction();
  const latest = useRef(0);
  const projects = useProjects((s) => s.projects);
  const selectSession = useApp((s) => s.selectSession);

  const run = (text: string, f: FilterId) => {
    const n = ++latest.current;
    if (!text.trim()) {
      setAnswer(null);
      return;
    }
    const categories = FILTERS.find((x) => x.id === f)?.categories ?? null;
    void search.run(async () => {
      let r: HybridSearchResultsData;
      try {
        r = await daemon.requestAs(
          "HybridSearch",
          { query: text, categories: categories ? [...categories] : null, project_id: null, max_results: MAX_RESULTS },
          "HybridSearchResults",
        );
      } catch (e) {
        // an older query's failure says nothing of the current one
        if (n !== latest.current) return;
        // the hits of the query before are no answer to this one
        setAnswer(null);
        setFailed(text);
        throw e;
      }
      // an answer to an older query is dropped
      if (n === latest.current) setAnswer(r);
    });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    run(query, filter);
  };
  // typing searches after a pause
  useEffect(() => {
    const t = setTimeout(() => run(query, filter), 300);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the pause restarts when the words or the filter change, not when a render makes a new run
  }, [query, filter]);

  const groups = useMemo(() => groupResults(answer?.results ?? []), [answer]);
  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? id;
  const choose = (r: ResultHit) => {
    if (r.location) setOpen(r.location);
    else if (r.hit.category === "chat" && r.hit.entity_id) selectSession(r.hit.entity_id);
  };

  return (
    <div className="search-screen">
      <form className="search-box" role="search" onSubmit={submit}>
        <label htmlFor="workspace-search" className="visually-hidden">
          Search the workspace
        </label>
        <input
          id="workspace-search"
          type="search"
          placeholder="Search files, symbols, tasks, plans and chats"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          autoFocus
        />
        <button type="submit" className="primary" disabled={search.busy}>
          Search
        </button>
      </form>
      <div className="search-filters" role="radiogroup" aria-label="Kinds of results">
        {FILTERS.map((f) => (
          <button key={f.id} type="button" role="radio" aria-checked={filter === f.id} onClick={() => setFilter(f.id)}>
            {f.label}
          </button>
        ))}
        <SymbolIndex />
      </div>
      <div className="search-body">
        <section className="search-results" aria-label="Results">
          {search.error && (
            <div className="error search-failed" role="alert">
              <span>
                <strong>Could not search for “{failed}”.</strong> This is not the same as finding nothing.
              </span>
              <span className="search-failed-detail">{search.error}</span>
            </div>
          )}
          {answer && (
            <p className="muted small" role="status">
              {count(answer.total_count, "result")}
              {answer.total_count > answer.results.length ? `, the best ${answer.results.length} shown` : ""} in {answer.latency_ms} ms
            </p>
          )}
          {answer && answer.results.length === 0 && <p className="muted">Nothing found for “{answer.query}”.</p>}
          {groups.map((g) => (
            <section key={g.category} className="search-group" aria-labelledby={`search-group-${g.category}`}>
              <h3 id={`search-group-${g.category}`}>
                {g.title} <span className="muted">{g.hits.length}</span>
              </h3>
              <ul>
                {g.hits.map((r) => {
                  const opens = r.location !== null || (r.hit.category === "chat" && r.hit.entity_id !== null);
                  const current =
                    r.location !== null &&
                    open !== null &&
                    r.location.path === open.path &&
                    r.location.line === open.line &&
                    r.location.projectId === open.projectId;
                  const body = (
                    <>
                      <span className="search-title">
                        {r.hit.title}
                        {r.location && <span className="muted">:{r.location.line}</span>}
                        {r.location && projects.length > 1 && <span className="search-project">{projectName(r.location.projectId)}</span>}
                      </span>
                      {r.context.length > 0 && <pre className="search-context">{r.context.join("\n")}</pre>}
                    </>
                  );
                  return (
                    <li key={r.hit.id}>
                      {opens ? (
                        <button type="button" className="search-hit" aria-current={current || undefined} onClick={() => choose(r)}>
                          {body}
                        </button>
                      ) : (
                        <div className="search-hit">{body}</div>
                      )}
                    </li>
                  );
                })}
              </ul>
            </section>
          ))}
        </section>
        <section className="search-file" aria-label="Opened file">
          {open ? (
            <FileView key={`${open.projectId}:${open.path}`} projectId={open.projectId} path={open.path} line={open.line} />
          ) : (
            <p className="muted">Open a file or symbol result to read it here at its line.</p>
          )}
        </section>
      </div>
    </div>
  );
}

// Symbols are found once the project's repository is indexed.
function SymbolIndex() {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  const index = useAction();
  const [note, setNote] = useState<string | null>(null);
  if (!project) return null;
  const run = () =>
    index.run(async () => {
      setNote(null);
      const r = await daemon.requestAs("IndexRepository", { project_id: project.id, path: project.path }, "RepoIndexed");
      setNote(`${count(r.total_symbols, "symbol")} in ${count(r.total_files, "file")} of ${project.name}`);
    });
  return (
    <span className="search-index">
      <button type="button" onClick={() => void run()} disabled={index.busy}>
        {index.busy ? "Indexing…" : `Index symbols of ${project.name}`}
      </button>
      <DoneText note={note} />
      <ErrorText error={index.error && `Indexing: ${index.error}`} />
    </span>
  );
}
