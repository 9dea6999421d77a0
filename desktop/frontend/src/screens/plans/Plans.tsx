// The plans screen: the selected project's plans and their versions, a plan
// read as markdown or edited (name, status, text), saved in place or as its
// next version, deleted; and new projects cloned from blueprints with their
// progress. Every change goes to the daemon and the list is read again.
import { useCallback, useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { PlanInfo, ProjectInfo } from "../../generated/protocol";
import { Markdown } from "../../markdown/Markdown";
import { useProjects } from "../../projects/store";
import { useClones } from "./clones";
import { PLAN_STATUSES, PLAN_TYPES, STATUS_TEXT, planFamilies, type PlanFamily } from "./plans";
import "./plans.css";

export default function PlansScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  return (
    <div className="plans-screen">
      {project ? (
        <ProjectPlans key={project.id} project={project} />
      ) : (
        <>
          <h2>Plans</h2>
          <p className="hint">Pick a project in the sidebar to see its plans.</p>
        </>
      )}
      <Blueprints />
    </div>
  );
}

function ProjectPlans({ project }: { project: ProjectInfo }) {
  const [plans, setPlans] = useState<PlanInfo[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // the family shown and its version shown (a plan id)
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const load = useCallback(async () => {
    try {
      const { plans } = await daemon.requestAs("ListPlans", { project_id: project.id }, "PlanList");
      setPlans(plans);
      setListError(null);
    } catch (e) {
      setListError(`Plans could not be listed: ${errorText(e)}`);
    }
  }, [project.id]);

  // read again after every sign-in: plans may have changed meanwhile
  useEffect(() => {
    void load();
    return daemon.onState((s) => {
      if (s === "signed-in") void load();
    });
  }, [load]);

  const families = useMemo(() => planFamilies(plans ?? []), [plans]);
  const family = families.find((f) => f.versions.some((v) => v.id === selected)) ?? (creating ? undefined : families[0]);
  const shown = family?.versions.find((v) => v.id === selected) ?? family?.versions[0];

  const afterChange = async (id: string | null) => {
    await load();
    setSelected(id);
  };

  return (
    <section className="plans" aria-labelledby="plans-heading">
      <div className="plans-head">
        <h2 id="plans-heading">Plans of {project.name}</h2>
        <button type="button" className="primary" onClick={() => setCreating(true)} disabled={creating}>
          New plan
        </button>
      </div>
      <ErrorText error={listError} />
      <div className="plans-body">
        <nav aria-label="Plans of the project" className="plan-list">
          {plans && families.length === 0 && <p className="hint">No plan yet in this project.</p>}
          {plans === null && !listError && <p className="hint">loading the plans…</p>}
          <ul>
            {families.map((f) => (
              <li key={f.key}>
                <FamilyRow
                  family={f}
                  current={!creating && f === family}
                  onPick={() => {
                    setCreating(false);
                    setSelected(f.versions[0]!.id);
                  }}
                />
              </li>
            ))}
          </ul>
        </nav>
        <div className="plan-detail">
          {creating ? (
            <NewPlan
              project={project}
              onCancel={() => setCreating(false)}
              onCreated={async (id) => {
                setCreating(false);
                await afterChange(id);
              }}
            />
          ) : shown && family ? (
            <PlanView key={shown.id} plan={shown} family={family} onPickVersion={setSelected} onChanged={afterChange} />
          ) : null}
        </div>
      </div>
    </section>
  );
}

function FamilyRow({ family, current, onPick }: { family: PlanFamily; current: boolean; onPick: () => void }) {
  const newest = family.versions[0]!;
  const count = family.versions.length;
  return (
    <button type="button" className="plan-row" aria-current={current ? "true" : undefined} onClick={onPick}>
      <span className="plan-row-name">{newest.name}</span>
      <span className="plan-row-meta">
        {newest.plan_type} · {STATUS_TEXT[newest.status] ?? newest.status} · {count === 1 ? `v${newest.version}` : `${count} versions`}
      </span>
    </button>
  );
}

function PlanView({
  plan,
  family,
  onPickVersion,
  onChanged,
}: {
  plan: PlanInfo;
  family: PlanFamily;
  onPickVersion: (id: string) => void;
  onChanged: (id: string | null) => Promise<void>;
}) {
  const [editing, setEditing] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [name, setName] = useState(plan.name);
  const [status, setStatus] = useState(plan.status);
  const [content, setContent] = useState(plan.content);
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();

  const save = () =>
    action.run(async () => {
      const r = await daemon.requestAs("UpdatePlan", { plan_id: plan.id, name, content, status }, "Ok");
      setEditing(false);
      setNote(r.message);
      await onChanged(plan.id);
    });
  const saveAsVersion = () =>
    action.run(async () => {
      const { plan_id } = await daemon.requestAs(
        "CreatePlan",
        { project_id: plan.project_id, name, plan_type: plan.plan_type, content },
        "PlanCreated",
      );
      await onChanged(plan_id);
    });
  const remove = () =>
    action.run(async () => {
      await daemon.requestAs("DeletePlan", { plan_id: plan.id }, "Ok");
      await onChanged(null);
    });

  return (
    <article className="plan-card" aria-labelledby="plan-title">
      <header className="plan-card-head">
        <div>
          <h3 id="plan-title">{plan.name}</h3>
          <p className="hint">
            {plan.plan_type} · {STATUS_TEXT[plan.status] ?? plan.status} · updated {new Date(plan.updated_at).toLocaleString()} ·{" "}
            <code>{plan.id}</code>
          </p>
        </div>
        {!editing && (
          <div className="plan-actions">
            <button type="button" onClick={() => setEditing(true)}>
              Edit
            </button>
            <button type="button" className="danger" onClick={() => setConfirmDelete(true)}>
              Delete
            </button>
          </div>
        )}
      </header>
      <div className="plan-versions" role="group" aria-label="Versions">
        {family.versions.map((v) => (
          <button key={v.id} type="button" aria-pressed={v.id === plan.id} onClick={() => onPickVersion(v.id)}>
            v{v.version}
          </button>
        ))}
      </div>
      {confirmDelete && (
        <div className="plan-confirm" role="alertdialog" aria-labelledby="confirm-text">
          <span id="confirm-text">
            Delete “{plan.name}” (v{plan.version})? It goes to the project's trash folder.
          </span>
          <button type="button" className="danger" onClick={() => void remove()} disabled={action.busy}>
            Delete the plan
          </button>
          <button type="button" onClick={() => setConfirmDelete(false)}>
            Keep it
          </button>
        </div>
      )}
      {editing ? (
        <form
          className="plan-edit"
          onSubmit={(e: FormEvent) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="field-grid">
            <label htmlFor="plan-name">Name</label>
            <input id="plan-name" value={name} onChange={(e) => setName(e.target.value)} />
            <label htmlFor="plan-status">Status</label>
            <select id="plan-status" value={status} onChange={(e) => setStatus(e.target.value)}>
              {!PLAN_STATUSES.includes(status as (typeof PLAN_STATUSES)[number]) && <option value={status}>{status}</option>}
              {PLAN_STATUSES.map((s) => (
                <option key={s} value={s}>
                  {STATUS_TEXT[s]}
                </option>
              ))}
            </select>
          </div>
          <label htmlFor="plan-content" className="label">
            Plan (markdown)
          </label>
          <textarea id="plan-content" value={content} onChange={(e) => setContent(e.target.value)} rows={18} spellCheck />
          <div className="row">
            <button type="submit" className="primary" disabled={action.busy}>
              Save
            </button>
            <button type="button" onClick={() => void saveAsVersion()} disabled={action.busy}>
              Save as new version
            </button>
            <button
              type="button"
              onClick={() => {
                setEditing(false);
                setName(plan.name);
                setStatus(plan.status);
                setContent(plan.content);
              }}
            >
              Cancel
            </button>
          </div>
        </form>
      ) : plan.content.trim() ? (
        <Markdown text={plan.content} className="markdown plan-text" />
      ) : (
        <p className="hint">This plan has no text yet.</p>
      )}
      <DoneText note={note} />
      <ErrorText error={action.error} />
    </article>
  );
}

function NewPlan({
  project,
  onCancel,
  onCreated,
}: {
  project: ProjectInfo;
  onCancel: () => void;
  onCreated: (id: string) => Promise<void>;
}) {
  const [name, setName] = useState("");
  const [type, setType] = useState<string>("feature");
  const [content, setContent] = useState("");
  const action = useAction();
  const create = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const { plan_id } = await daemon.requestAs("CreatePlan", { project_id: project.id, name, plan_type: type, content }, "PlanCreated");
      await onCreated(plan_id);
    });
  };
  return (
    <form className="plan-card plan-edit" onSubmit={create} aria-labelledby="new-plan-title">
      <h3 id="new-plan-title">New plan</h3>
      <div className="field-grid">
        <label htmlFor="new-plan-name">Name</label>
        <input id="new-plan-name" value={name} onChange={(e) => setName(e.target.value)} required />
        <label htmlFor="new-plan-type">Type</label>
        <select id="new-plan-type" value={type} onChange={(e) => setType(e.target.value)}>
          {PLAN_TYPES.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
      </div>
      <label htmlFor="new-plan-content" className="label">
        Plan (markdown)
      </label>
      <textarea id="new-plan-content" value={content} onChange={(e) => setContent(e.target.value)} rows={12} />
      <div className="row">
        <button type="submit" className="primary" disabled={action.busy}>
          Create plan
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
      <ErrorText error={action.error} />
    </form>
  );
}

// --- blueprints --------------------------------------------------------------

function Blueprints() {
  const clones = useClones((s) => s.clones);
  const { start, forget } = useClones.getState();
  const [repoUrl, setRepoUrl] = useState("");
  const [destination, setDestination] = useState("");
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(() =>
      start({
        repo_url: repoUrl.trim(),
        destination: destination.trim(),
        project_name: name.trim(),
        custom_prompt: prompt.trim() ? prompt : null,
      }),
    );
  };
  return (
    <section className="blueprints" aria-labelledby="blueprints-heading">
      <h2 id="blueprints-heading">New project from a blueprint</h2>
      <p className="hint">
        A template repository is cloned into a new folder, given a fresh history and its dependencies, and added as a project.
      </p>
      <form className="card" onSubmit={submit}>
        <div className="field-grid">
          <label htmlFor="bp-url">Repository</label>
          <input
            id="bp-url"
            value={repoUrl}
            onChange={(e) => setRepoUrl(e.target.value)}
            placeholder="https://… or a local path"
            required
            spellCheck={false}
          />
          <label htmlFor="bp-dest">Destination folder</label>
          <input id="bp-dest" value={destination} onChange={(e) => setDestination(e.target.value)} required spellCheck={false} />
          <label htmlFor="bp-name">Project name</label>
          <input id="bp-name" value={name} onChange={(e) => setName(e.target.value)} required spellCheck={false} />
          <label htmlFor="bp-prompt">Customisation (optional)</label>
          <textarea id="bp-prompt" value={prompt} onChange={(e) => setPrompt(e.target.value)} rows={2} />
        </div>
        <button type="submit" className="primary" disabled={action.busy}>
          Clone blueprint
        </button>
        <ErrorText error={action.error && `Clone refused: ${action.error}`} />
      </form>
      {clones.length > 0 && (
        <ul className="clone-list" aria-label="Blueprint clones">
          {clones.map((c) => (
            <li key={c.cloneId} className={`clone ${c.outcome?.kind ?? "running"}`} aria-label={`Clone ${c.cloneId}`}>
              <div className="clone-head">
                <strong>{c.cloneId}</strong>
                <span className="hint">{c.repoUrl}</span>
                {c.outcome && (
                  <button type="button" onClick={() => forget(c.cloneId)} aria-label={`Dismiss ${c.cloneId}`}>
                    Dismiss
                  </button>
                )}
              </div>
              <progress max={100} value={c.percent ?? 0} aria-label={`${c.cloneId} progress`} />
              <p className={c.outcome?.kind === "failed" ? "error" : "clone-stage"} role="status">
                {c.outcome?.kind === "done" ? c.message : c.outcome?.kind === "failed" ? c.outcome.error : `${c.stage}: ${c.message}`}
              </p>
              {c.outcome?.kind === "done" && c.outcome.projectId && <OpenProject id={c.outcome.projectId} name={c.cloneId} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The cloned project, once the registry lists it.
function OpenProject({ id, name }: { id: string; name: string }) {
  const selectProject = useApp((s) => s.selectProject);
  const listed = useProjects((s) => s.projects.some((p) => p.id === id));
  if (!listed) return null;
  return (
    <button type="button" onClick={() => selectProject(id)}>
      Open {name}
    </button>
  );
}
