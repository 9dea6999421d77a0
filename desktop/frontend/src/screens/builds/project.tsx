// What the work screens of a project share: the selected project and an
// address opened in the user's browser.
import { useState, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { errorText } from "../../app/errors";
import { useApp } from "../../app/store";
import type { ProjectInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";

export function useSelectedProject(): ProjectInfo | undefined {
  const projectId = useApp((s) => s.projectId);
  return useProjects((s) => s.projects.find((p) => p.id === projectId));
}

// Errors of the bridge that mean "no desktop program here": the page runs
// in a plain browser, where the link itself opens the address.
const NO_DESKTOP = /not running inside corvanta-desktop|is not available on/;

// A link to a web address. In the desktop window it goes through the
// program's shell open command (the user's browser); in a plain browser it
// is an ordinary link to a new tab.
export function OpenLink({ url, children, label }: { url: string; children: ReactNode; label?: string }): ReactNode {
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <a
        href={url}
        target="_blank"
        rel="noopener noreferrer"
        aria-label={label}
        onClick={(e) => {
          if (!window.__corvanta) return;
          e.preventDefault();
          setError(null);
          invoke("plugin:shell|open", { path: url }).catch((err: unknown) => {
            const text = errorText(err);
            if (!NO_DESKTOP.test(text)) return setError(`Opening ${url} failed: ${text}`);
            // still within the click's activation: the browser opens the tab
            if (!window.open(url, "_blank", "noopener,noreferrer")) setError(`The browser did not open ${url}`);
          });
        }}
      >
        {children}
      </a>
      {error && (
        <span className="error inline-error" role="alert">
          {error}
        </span>
      )}
    </>
  );
}
