// The builds of one project as the Builds screen holds them: the daemon's
// build events on the Builds channel (batched, so the burst of lines at a
// build's end renders once a frame), the record of each build read when it
// ends and after every sign-in, and the ids of the project's builds kept in
// the window's storage so that a reload finds them again (the daemon keeps
// their records; it has no list of builds to ask).
import { useCallback, useEffect, useRef, useState } from "react";
import { daemon, DaemonError } from "../../daemon";
import {
  BUILD_EVENTS,
  applyBuildEvent,
  applyBuildStatus,
  buildStarted,
  forgetBuild,
  noBuilds,
  type BuildEvent,
  type BuildsState,
} from "./builds";

// Builds remembered per project; older ones are dropped.
const REMEMBERED = 20;
const storageKey = (projectId: string) => `corvanta.builds.${projectId}`;

function remembered(projectId: string): string[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(storageKey(projectId)) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function remember(projectId: string, ids: readonly string[]) {
  try {
    localStorage.setItem(storageKey(projectId), JSON.stringify(ids.slice(0, REMEMBERED)));
  } catch {
    // storage full or refused: the list lasts as long as the page
  }
}

export interface BuildsOfProject {
  builds: BuildsState;
  // the text of a failed read of a build's record
  readError: string | null;
  start: (command: string | null) => Promise<string>;
  // the daemon's word on the stop
  stop: (id: string) => Promise<string>;
}

export function useBuilds(projectId: string): BuildsOfProject {
  const [builds, setBuilds] = useState<BuildsState>(noBuilds);
  const [readError, setReadError] = useState<string | null>(null);
  const queue = useRef<BuildEvent[]>([]);

  const read = useCallback(async (id: string) => {
    try {
      const { build } = await daemon.requestAs("GetBuildStatus", { build_id: id }, "BuildStatus");
      setBuilds((s) => applyBuildStatus(s, build));
    } catch (e) {
      // the daemon keeps a bounded number of finished builds, and none of an earlier run
      if (e instanceof DaemonError && e.code === 404) setBuilds((s) => forgetBuild(s, id));
      else setReadError(`Build ${id} could not be read: ${e instanceof Error ? e.message : String(e)}`);
    }
  }, []);

  useEffect(() => {
    setBuilds(noBuilds);
    let frame: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      frame = null;
      const events = queue.current;
      queue.current = [];
      setBuilds((s) => events.reduce(applyBuildEvent, s));
    };
    const off = daemon.on(BUILD_EVENTS, (e) => {
      queue.current.push(e);
      if (frame === null) frame = setTimeout(flush, 16);
      // the end: the record says what the build left
      if (e.kind === "BuildCompleted") void read(e.data.build_id);
    });
    const leave = daemon.subscribe([{ channel: "Builds" }]);
    const readAll = () => remembered(projectId).forEach((id) => void read(id));
    readAll();
    const offState = daemon.onState((state) => {
      if (state === "signed-in") readAll();
    });
    return () => {
      off();
      offState();
      leave();
      if (frame !== null) clearTimeout(frame);
      queue.current = [];
    };
  }, [projectId, read]);

  // what the list holds of this project is what a reload finds again
  useEffect(() => {
    const ids = builds.order.filter((id) => builds.byId[id]?.projectId === projectId);
    if (ids.length) remember(projectId, ids);
  }, [builds, projectId]);

  const start = useCallback(
    async (command: string | null) => {
      const { build_id } = await daemon.requestAs(
        "StartBuild",
        { project_id: projectId, config: command ? { command, args: null, env: null } : null },
        "BuildStarted",
      );
      setBuilds((s) => buildStarted(s, build_id, projectId));
      return build_id;
    },
    [projectId],
  );

  const stop = useCallback(
    async (id: string) => {
      const { message } = await daemon.requestAs("StopBuild", { build_id: id }, "Ok");
      await read(id);
      return message;
    },
    [read],
  );

  return { builds, readError, start, stop };
}
