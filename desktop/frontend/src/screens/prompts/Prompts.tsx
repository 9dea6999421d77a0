// The prompt library: templates searched by their words, written and
// changed, and used: the template's variables are filled first, then the
// filled text goes into the chat box of the selected session.
import { useId, useMemo, useState } from "react";
import { daemon } from "../../daemon";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import { useApp } from "../../app/store";
import type { PromptTemplate } from "../../generated/protocol";
import { fillTemplate, missingValues, searchPrompts, variablesOf } from "./fill";
import { usePendingInsert } from "./pendingInsert";
import { FormFooter } from "../common/FormFooter";
import "./prompts.css";

export default function PromptsScreen() {
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<PromptTemplate | "new" | null>(null);
  const [using, setUsing] = useState<PromptTemplate | null>(null);
  const [note, setNote] = useState("");
  const projectId = useApp((s) => s.projectId);
  const {
    data,
    error: loadError,
    reload: load,
  } = useDaemonData({ kind: "ListPrompts", data: { project_id: projectId }, answer: "PromptList" });
  const prompts = data?.prompts;

  const shown = useMemo(() => searchPrompts(prompts ?? [], query), [prompts, query]);
  return (
    <section className="page prompts-page">
      <div className="card-head">
        <h2>Prompt library</h2>
        <button type="button" className="primary" onClick={() => (setEditing("new"), setUsing(null))}>
          New prompt
        </button>
      </div>
      <input
        type="search"
        className="prompt-search"
        aria-label="Search prompts"
        placeholder="Search by name, text or category"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <ErrorText error={loadError && `The prompts could not be listed: ${loadError}`} />
      <DoneText note={note} />
      {editing && (
        <PromptForm
          prompt={editing === "new" ? null : editing}
          onCancel={() => setEditing(null)}
          onDone={(said) => {
            setEditing(null);
            setNote(said);
            void load();
          }}
        />
      )}
      {using && <UsePrompt key={using.id} prompt={using} onCancel={() => setUsing(null)} />}
      {prompts?.length === 0 && <p className="hint">No prompt yet: write one with "New prompt".</p>}
      {prompts && prompts.length > 0 && shown.length === 0 && <p className="hint">No prompt matches.</p>}
      <ul className="card-list" aria-label="Prompts">
        {shown.map((p) => (
          <li key={p.id} className="card prompt-card">
            <div className="card-head">
              <div>
                <h3>{p.name || "(no name)"}</h3>
                <span className="hint">
                  {p.category ? `${p.category} · ` : ""}
                  {variablesOf(p.content, p.variables).length} variables
                </span>
              </div>
              <div className="row">
                <button type="button" className="primary" onClick={() => (setUsing(p), setEditing(null))} aria-label={`Use ${p.name}`}>
                  Use
                </button>
                <button type="button" onClick={() => (setEditing(p), setUsing(null))} aria-label={`Edit ${p.name}`}>
                  Edit
                </button>
                <DeletePrompt prompt={p} onDone={(said) => (setNote(said), void load())} />
              </div>
            </div>
            <pre className="prompt-text">{p.content}</pre>
          </li>
        ))}
      </ul>
    </section>
  );
}

function DeletePrompt({ prompt, onDone }: { prompt: PromptTemplate; onDone: (note: string) => void }) {
  const action = useAction();
  return (
    <>
      <button
        type="button"
        className="danger"
        aria-label={`Delete ${prompt.name}`}
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            await daemon.requestAs("DeletePrompt", { prompt_id: prompt.id }, "PromptDeleted");
            onDone(`Deleted ${prompt.name}`);
          })
        }
      >
        Delete
      </button>
      <ErrorText error={action.error} />
    </>
  );
}

function PromptForm({ prompt, onDone, onCancel }: { prompt: PromptTemplate | null; onDone: (note: string) => void; onCancel: () => void }) {
  const [name, setName] = useState(prompt?.name ?? "");
  const [content, setContent] = useState(prompt?.content ?? "");
  const [category, setCategory] = useState(prompt?.category ?? "");
  const action = useAction();
  const id = useId();
  const variables = variablesOf(content, []);
  const save = () =>
    action.run(async () => {
      if (prompt) {
        await daemon.requestAs(
          "UpdatePrompt",
          { prompt_id: prompt.id, name, content, variables, category: category.trim() || null },
          "PromptUpdated",
        );
        onDone(`Saved ${name}`);
      } else {
        await daemon.requestAs("CreatePrompt", { name, content, variables, category: category.trim() || null }, "PromptCreated");
        onDone(`Created ${name}`);
      }
    });
  return (
    <form
      className="card"
      aria-label={prompt ? `Edit ${prompt.name}` : "New prompt"}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <div className="field-grid">
        <label htmlFor={`${id}-name`}>Name</label>
        <input id={`${id}-name`} value={name} onChange={(e) => setName(e.target.value)} />
        <label htmlFor={`${id}-category`}>Category</label>
        <input id={`${id}-category`} value={category} onChange={(e) => setCategory(e.target.value)} placeholder="none" />
        <label htmlFor={`${id}-content`}>Text</label>
        <textarea
          id={`${id}-content`}
          rows={6}
          value={content}
          onChange={(e) => setContent(e.target.value)}
          placeholder="Review {{file}} for {{focus}}"
        />
      </div>
      <p className="hint">Variables: {variables.length ? variables.join(", ") : "none — write {{name}} where a value goes"}</p>
      <FormFooter submit={prompt ? "Save" : "Create"} busy={action.busy} error={action.error} onCancel={onCancel} />
    </form>
  );
}

function UsePrompt({ prompt, onCancel }: { prompt: PromptTemplate; onCancel: () => void }) {
  const names = variablesOf(prompt.content, prompt.variables);
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  const sessionId = useApp((s) => s.sessionId);
  const show = useApp((s) => s.show);
  const id = useId();
  const filled = fillTemplate(prompt.content, values);
  const insert = () => {
    const missing = missingValues(names, values);
    if (missing.length) {
      setError(`Fill in ${missing.join(", ")} first.`);
      return;
    }
    usePendingInsert.getState().put(filled);
    show("chat");
  };
  return (
    <form
      className="card prompt-use"
      aria-label={`Use ${prompt.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        insert();
      }}
    >
      <h3>Use {prompt.name}</h3>
      {names.length > 0 && (
        <div className="field-grid">
          {names.map((n) => (
            <FieldRow
              key={n}
              id={`${id}-${n}`}
              label={n}
              value={values[n] ?? ""}
              onChange={(v) => (setValues((old) => ({ ...old, [n]: v })), setError(""))}
            />
          ))}
        </div>
      )}
      <p className="hint">What goes into the chat box:</p>
      <pre className="prompt-text" aria-label="Filled prompt">
        {filled}
      </pre>
      {!sessionId && <p className="hint">No session is open: the text waits in the chat box of the next one you open.</p>}
      <FormFooter submit="Insert into the chat box" error={error} onCancel={onCancel} />
    </form>
  );
}

function FieldRow({ id, label, value, onChange }: { id: string; label: string; value: string; onChange: (v: string) => void }) {
  return (
    <>
      <label htmlFor={id}>{label}</label>
      <input id={id} value={value} onChange={(e) => onChange(e.target.value)} />
    </>
  );
}
