// What a screen of a project's things shows while no project is selected:
// its title and where to pick one. `frame` is what holds the notice: the
// screen's page (the default), a card under a title the screen draws
// itself, or nothing (the notice sits among the screen's own parts).
//
//   <NoProject screen="Bots">Pick a project in the sidebar: bots belong to a project.</NoProject>
//   <NoProject frame="card">Pick a project in the sidebar to see its builds.</NoProject>
import type { ReactNode } from "react";

export function NoProject({
  screen,
  children,
  frame = "page",
  className = frame === "card" ? "card" : "page",
  tone = "hint",
}: {
  // the screen's title, drawn above the notice
  screen?: string;
  // where the project is picked, and why the screen needs one
  children: ReactNode;
  frame?: "page" | "card" | "none";
  className?: string;
  tone?: "hint" | "muted";
}): ReactNode {
  const notice = (
    <>
      {frame === "card" ? <h3>No project selected</h3> : screen && <h2>{screen}</h2>}
      <p className={tone}>{children}</p>
    </>
  );
  if (frame === "none") return notice;
  return <section className={className}>{notice}</section>;
}
