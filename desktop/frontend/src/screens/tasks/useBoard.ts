// One project's board as the Tasks screen holds it: the daemon's list, the
// task events applied as they come (batched per animation frame), each card
// an event named read again, and the list read again after a reconnect.
import { useCallback, useEffect, useRef, useState } from "react";
import { daemon, DaemonError, type EventMeta } from "../../daemon";
import { errorText } from "../../app/errors";
import { TASK_EVENTS, applyEvent, emptyBoard, fromList, remove, unwant, upsert, type Board, type TaskEvent } from "./board";

export interface BoardView {
  board: Board;
  // reading the list: null when done, else what went wrong
  loading: { error?: string } | null;
  // reads one card again (after an action of this window)
  refresh: (taskId: string) => void;
  dropCard: (taskId: string) => void;
  reload: () => void;
}

export function useBoard(projectId: string): BoardView {
  const [board, setBoard] = useState<Board>(() => emptyBoard(projectId));
  const [loading, setLoading] = useState<{ error?: string } | null>({});
  const [generation, setGeneration] = useState(0);
  // the newest read of each card; an older answer that comes later is dropped
  const reads = useRef(new Map<string, number>());
  const readCounter = useRef(0);
  const live = useRef(true);

  const read = useCallback((taskId: string) => {
    const n = ++readCounter.current;
    reads.current.set(taskId, n);
    daemon
      .requestAs("GetTask", { task_id: taskId }, "Task")
      .then((r) => {
        if (live.current && reads.current.get(taskId) === n) setBoard((b) => upsert(b, r.task));
      })
      .catch((e) => {
        if (!live.current || reads.current.get(taskId) !== n) return;
        // a task deleted since the event is no card any more; other failures
        // leave the card as the events made it until the next read
        if (e instanceof DaemonError && e.code === 404) setBoard((b) => remove(b, taskId));
      });
  }, []);

  useEffect(() => {
    live.current = true;
    let pending: { event: TaskEvent; meta: EventMeta }[] = [];
    let loaded = false;
    let frame: number | null = null;
    const flush = () => {
      frame = null;
      if (!live.current || !loaded || pending.length === 0) return;
      const batch = pending;
      pending = [];
      setBoard((s) => batch.reduce((acc, { event, meta }) => applyEvent(acc, event, meta), s));
    };
    const queue = (event: TaskEvent, meta: EventMeta) => {
      pending.push({ event, meta });
      if (loaded && frame === null) frame = requestAnimationFrame(flush);
    };
    const stop = daemon.on(TASK_EVENTS, queue);
    const leave = daemon.subscribe([{ channel: "Tasks" }, { channel: "Project", id: projectId }]);
    const list = () =>
      daemon
        .requestAs("ListTasks", { project_id: projectId, filter: null }, "TaskList")
        .then((r) => {
          if (!live.current) return;
          loaded = true;
          setBoard((prev) => fromList(projectId, r.tasks, prev.projectId === projectId ? prev : undefined));
          setLoading(null);
          if (pending.length) frame = requestAnimationFrame(flush);
        })
        .catch((e) => live.current && setLoading({ error: errorText(e) }));
    setBoard(emptyBoard(projectId));
    setLoading({});
    void list();
    // a lost connection may have lost events the replay cannot give back
    let wasDown = false;
    const offState = daemon.onState((s) => {
      if (s === "reconnecting") wasDown = true;
      if (s === "signed-in" && wasDown) {
        wasDown = false;
        void list();
      }
    });
    return () => {
      live.current = false;
      if (frame !== null) cancelAnimationFrame(frame);
      stop();
      offState();
      leave();
    };
  }, [projectId, generation]);

  // the cards the events named are read again
  useEffect(() => {
    if (board.wanted.length === 0) return;
    const ids = board.wanted;
    setBoard((b) => unwant(b, ids));
    ids.forEach(read);
  }, [board.wanted, read]);

  const dropCard = useCallback((taskId: string) => setBoard((b) => remove(b, taskId)), []);
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  return { board, loading, refresh: read, dropCard, reload };
}
