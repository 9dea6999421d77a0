// The Projects screen: add a folder (the desktop's folder dialog, or its
// path typed), and rename, colour, open or remove the projects, most
// recently opened first.
import { useState } from "react";
import { daemon } from "../../daemon";
import type { ProjectInfo } from "../../generated/protocol";
import { ErrorText, useAction } from "../../app/errors";
import { openProject } from "../../app/Sidebar";
import { useApp } from "../../app/store";
import { useProjects } from "../../projects/store";
import { TrustSetting } from "../../projects/TrustQuestion";
import { PathChooser, typedPath } from "../common/PathChooser";
import { clearSent } from "../../app/fields";

export const COLOURS = [
  { name: "Violet", hex: "#7c5cff" },
  { name: "Blue", hex: "#3b82f6" },
  { name: "Cyan", hex: "#22b8cf" },
  { name: "Green", hex: "#3ecf8e" },
  { name: "Lime", hex: "#a3d43a" },
  { name: "Amber", hex: "#f5a524" },
  { name: "Red", hex: "#f05252" },
  { name: "Pink", hex: "#e46fd0" },
] as const;

// The last part of a folder's path, the name a new project gets.
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function AddProject() {
  const projects = useProjects((s) => s.projects);
  const [path, setPath] = useState("");
  const add = useAction();
  const create = (folder: string) =>
    add.run(async () => {
      const trimmed = typedPath(folder, "folder");
      const color = COLOURS[projects.length % COLOURS.length]!.hex;
      const { id } = await daemon.requestAs("CreateProject", { name: folderName(trimmed), path: trimmed, color }, "ProjectCreated");
      clearSent(setPath, folder);
      await useProjects.getState().loadProjects();
      useApp.getState().selectProject(id);
    });
  return (
    <section className="card" aria-labelledby="add-project">
      <h3 id="add-project">Add a project</h3>
      <p className="hint">A project is a folder on this computer; its sessions work inside it.</p>
      <PathChooser
        kind="folder"
        title="Choose a project folder"
        path={path}
        onPathChange={setPath}
        onPath={create}
        field={{ id: "project-path", label: "Folder path", placeholder: "/home/you/code/my-app" }}
        submit={{ label: "Add", busy: add.busy }}
        primary
      />
      <ErrorText error={add.error} id="add-project-error" />
    </section>
  );
}

function ProjectRow({ project }: { project: ProjectInfo }) {
  const selected = useApp((s) => s.projectId === project.id);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(project.name);
  const [colours, setColours] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [gitSettings, setGitSettings] = useState(false);
  const action = useAction();
  const reload = () => useProjects.getState().loadProjects();
  const update = (change: { name?: string; color?: string }) =>
    action.run(async () => {
      await daemon.requestAs("UpdateProject", { id: project.id, ...change }, "Ok");
      await reload();
      return true;
    });
  const rename = async () => {
    if (!name.trim()) {
      action.setError("A project needs a name.");
      return;
    }
    if (await update({ name: name.trim() })) setRenaming(false);
  };
  const remove = () =>
    action.run(async () => {
      await daemon.requestAs("DeleteProject", { id: project.id }, "Ok");
      if (useApp.getState().projectId === project.id) useApp.getState().selectProject(null);
      await reload();
    });
  return (
    <li className={`project-card${selected ? " selected" : ""}`} data-project={project.id}>
      <button
        className="swatch-button"
        aria-label={`Colour of ${project.name}`}
        aria-expanded={colours}
        onClick={() => setColours(!colours)}
      >
        <span className="swatch big" style={{ background: project.color_hex ?? "transparent" }} aria-hidden="true" />
      </button>
      <div className="project-main">
        {renaming ? (
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              void rename();
            }}
          >
            <input
              autoFocus
              aria-label={`New name for ${project.name}`}
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => e.key === "Escape" && setRenaming(false)}
            />
            <button type="submit" className="primary">
              Save
            </button>
            <button type="button" onClick={() => setRenaming(false)}>
              Cancel
            </button>
          </form>
        ) : (
          <span className="project-name">{project.name}</span>
        )}
        <span className="project-path">{project.path}</span>
        <span className="project-meta">opened {new Date(Date.parse(project.updated_at)).toLocaleString()}</span>
        {colours && (
          <div className="colours" role="group" aria-label={`Colours for ${project.name}`}>
            {COLOURS.map((c) => (
              <button
                key={c.hex}
                className="swatch-button"
                aria-label={c.name}
                aria-pressed={project.color_hex === c.hex}
                onClick={() => void update({ color: c.hex }).then((ok) => ok && setColours(false))}
              >
                <span className="swatch big" style={{ background: c.hex }} aria-hidden="true" />
              </button>
            ))}
          </div>
        )}
        {gitSettings && <TrustSetting path={project.path} name={project.name} />}
        <ErrorText error={action.error} />
      </div>
      <div className="project-actions">
        {removing ? (
          <>
            <span className="hint">Remove from the list? The folder stays.</span>
            <button className="danger" onClick={() => void remove()}>
              Remove
            </button>
            <button onClick={() => setRemoving(false)}>Keep</button>
          </>
        ) : (
          <>
            <button onClick={() => void action.run(() => openProject(project.id))}>Open</button>
            <button
              onClick={() => {
                setName(project.name);
                setRenaming(true);
              }}
              aria-label={`Rename ${project.name}`}
            >
              Rename
            </button>
            <button onClick={() => setGitSettings(!gitSettings)} aria-expanded={gitSettings} aria-label={`Git settings of ${project.name}`}>
              Git settings
            </button>
            <button onClick={() => setRemoving(true)} aria-label={`Remove ${project.name}`}>
              Remove…
            </button>
          </>
        )}
      </div>
    </li>
  );
}

export function ProjectsScreen() {
  const projects = useProjects((s) => s.projects);
  const loaded = useProjects((s) => s.projectsLoaded);
  const error = useProjects((s) => s.projectsError);
  return (
    <section className="page">
      <h2>Projects</h2>
      <AddProject />
      <ErrorText error={error} />
      {loaded && !projects.length && <p className="hint">No project yet: add a folder above.</p>}
      <ul className="project-list" aria-label="All projects">
        {projects.map((p) => (
          <ProjectRow key={p.id} project={p} />
        ))}
      </ul>
    </section>
  );
}
