// The project a screen works on: the one picked here, else the sidebar's,
// else the first; and the field that picks it.
import { useEffect, useState } from "react";
import { useApp } from "../../app/store";
import type { ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";

export interface ProjectChoice {
  projects: ProjectInfo[];
  project: ProjectInfo | undefined;
  pick: (id: string) => void;
}

export function useProjectChoice(): ProjectChoice {
  const projects = useProjects((s) => s.projects);
  const selected = useApp((s) => s.projectId);
  const [picked, pick] = useState("");
  useEffect(() => {
    void useProjects.getState().loadProjects();
  }, []);
  const project = projects.find((p) => p.id === picked) ?? projects.find((p) => p.id === selected) ?? projects[0];
  return { projects, project, pick };
}

export function ProjectPicker({ id, choice, children }: { id: string; choice: ProjectChoice; children?: React.ReactNode }) {
  return (
    <div className="row project-picker">
      <label htmlFor={id} className="muted">
        Project
      </label>
      <select id={id} value={choice.project?.id ?? ""} onChange={(e) => choice.pick(e.target.value)}>
        {choice.projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      {children}
    </div>
  );
}
