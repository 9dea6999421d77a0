// The Tasks screen: the selected project's board in its columns, cards
// moved by drag or by keyboard (Space to lift, arrows to a column, Space to
// drop), a new task, and the selected card's details beside the board.
// Loaded with the screen (lazy), with the drag library.
import {
  DndContext,
  DragOverlay,
  KeyboardSensor,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type Announcements,
  type DragEndEvent,
  type DragStartEvent,
  type KeyboardCoordinateGetter,
} from "@dnd-kit/core";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { TaskInfo } from "../../generated/protocol";
import { useProjects } from "../../projects/store";
import { COLUMNS, blockersOf, columnOf, columns, priorityWords, type Board, type ColumnId } from "./board";
import { TaskDetails, changeTask } from "./TaskDetails";
import { useBoard } from "./useBoard";
import { NoProject } from "../common/NoProject";
import { inWords } from "../agents/names";
import "./tasks.css";
import { count } from "../../app/words";
import { clearSent } from "../../app/fields";

export default function TasksScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  if (!projectId)
    return (
      <NoProject screen="Tasks" tone="muted">
        Pick a project in the sidebar: its board shows here.
      </NoProject>
    );
  return <ProjectBoard key={projectId} projectId={projectId} />;
}

const titleOf = (id: string) => COLUMNS.find((c) => c.id === id)?.title ?? String(id);

// Arrow keys carry a lifted card to the next column left or right; up and
// down move it within the column's height.
const columnKeys: KeyboardCoordinateGetter = (event, { context: { collisionRect, droppableContainers } }) => {
  if (!collisionRect) return undefined;
  const centre = collisionRect.left + collisionRect.width / 2;
  if (event.code === "ArrowRight" || event.code === "ArrowLeft") {
    event.preventDefault();
    const right = event.code === "ArrowRight";
    let best: { left: number; width: number } | null = null;
    for (const c of droppableContainers.getEnabled()) {
      const r = c.rect.current;
      if (!r) continue;
      const mid = r.left + r.width / 2;
      if (right ? mid <= centre + 1 : mid >= centre - 1) continue;
      if (!best || (right ? r.left < best.left : r.left > best.left)) best = r;
    }
    if (!best) return undefined;
    return { x: best.left + (best.width - collisionRect.width) / 2, y: collisionRect.top };
  }
  if (event.code === "ArrowDown" || event.code === "ArrowUp") {
    event.preventDefault();
    return { x: collisionRect.left, y: collisionRect.top + (event.code === "ArrowDown" ? 40 : -40) };
  }
  return undefined;
};

function ProjectBoard({ projectId }: { projectId: string }) {
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  const { board, loading, refresh, dropCard, reload } = useBoard(projectId);
  const [selected, setSelected] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const move = useAction();
  const cols = useMemo(() => columns(board), [board]);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 6 } }),
    // Space lifts and drops; Enter is left to open the card's details
    useSensor(KeyboardSensor, {
      coordinateGetter: columnKeys,
      keyboardCodes: { start: ["Space"], cancel: ["Escape"], end: ["Space"] },
    }),
  );
  const titleOfTask = (id: string | number) => board.cards.get(String(id))?.title ?? String(id);
  const announcements: Announcements = {
    onDragStart: ({ active }) => `Picked up ${titleOfTask(active.id)}. Arrow keys choose a column, Space drops it.`,
    onDragOver: ({ active, over }) =>
      over ? `${titleOfTask(active.id)} is over ${titleOf(String(over.id))}.` : `${titleOfTask(active.id)} is over no column.`,
    onDragEnd: ({ active, over }) =>
      over ? `${titleOfTask(active.id)} dropped on ${titleOf(String(over.id))}.` : `${titleOfTask(active.id)} put back.`,
    onDragCancel: ({ active }) => `Moving ${titleOfTask(active.id)} cancelled.`,
  };

  const moveTo = (taskId: string, column: ColumnId) => {
    const card = board.cards.get(taskId);
    const target = COLUMNS.find((c) => c.id === column);
    if (!card || !target || columnOf(card.status) === column) return;
    void move.run(async () => {
      try {
        await changeTask(card, { status: target.status });
      } catch (e) {
        throw new Error(`Moving "${card.title}" to ${target.title}: ${e instanceof Error ? e.message : String(e)}`);
      } finally {
        refresh(taskId);
      }
    });
  };

  const onDragStart = (e: DragStartEvent) => setDragging(String(e.active.id));
  const onDragEnd = (e: DragEndEvent) => {
    setDragging(null);
    if (e.over) moveTo(String(e.active.id), e.over.id as ColumnId);
  };

  const selectedCard = selected ? board.cards.get(selected) : undefined;
  const dragged = dragging ? board.cards.get(dragging) : undefined;
  return (
    <div className="tasks">
      <header className="tasks-head">
        <h2>Tasks{project ? ` · ${project.name}` : ""}</h2>
        <span className="muted">{count(board.cards.size, "task")}</span>
        <NewTask
          projectId={projectId}
          onCreated={(id) => {
            refresh(id);
            setSelected(id);
          }}
        />
      </header>
      {loading && !loading.error && <p className="muted">loading the board…</p>}
      {loading?.error && (
        <div className="error" role="alert">
          The board did not load: {loading.error}{" "}
          <button type="button" onClick={reload}>
            Try again
          </button>
        </div>
      )}
      <ErrorText
        error={move.error && inWords(move.error, new Map([...board.cards.values()].map((t) => [t.id, t.title])), "another task")}
      />
      <div className={selectedCard ? "tasks-body task-with-details" : "tasks-body"}>
        <DndContext
          sensors={sensors}
          onDragStart={onDragStart}
          onDragEnd={onDragEnd}
          onDragCancel={() => setDragging(null)}
          accessibility={{
            announcements,
            screenReaderInstructions: {
              draggable: "Press Space to pick the task up, the arrow keys to choose a column, Space again to drop it, Escape to cancel.",
            },
          }}
        >
          <div className="task-board" role="list" aria-label="Board columns">
            {COLUMNS.map((c) => (
              <Column key={c.id} id={c.id} title={c.title} cards={cols[c.id]} board={board} selected={selected} onSelect={setSelected} />
            ))}
          </div>
          <DragOverlay>{dragged ? <CardBody card={dragged} board={board} /> : null}</DragOverlay>
        </DndContext>
        {selectedCard && (
          <TaskDetails
            key={selectedCard.id}
            card={selectedCard}
            board={board}
            refresh={refresh}
            onDeleted={(id) => {
              dropCard(id);
              setSelected(null);
            }}
            onClose={() => setSelected(null)}
          />
        )}
      </div>
    </div>
  );
}

function Column({
  id,
  title,
  cards,
  board,
  selected,
  onSelect,
}: {
  id: ColumnId;
  title: string;
  cards: TaskInfo[];
  board: Board;
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const { setNodeRef, isOver } = useDroppable({ id });
  const scroller = useRef<HTMLDivElement | null>(null);
  const rows = useVirtualizer({
    count: cards.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 74,
    overscan: 6,
    getItemKey: (i) => cards[i]!.id,
  });
  const headingId = `column-${id}`;
  return (
    <section
      ref={setNodeRef}
      className={isOver ? "task-column over" : "task-column"}
      role="listitem"
      aria-labelledby={headingId}
      data-column={id}
    >
      <h3 id={headingId} className="task-column-head">
        {title} <span className="task-column-count">{cards.length}</span>
      </h3>
      <div ref={scroller} className="task-column-scroll">
        <ul className="task-column-cards" style={{ height: rows.getTotalSize() }} aria-label={`${title} tasks`}>
          {rows.getVirtualItems().map((v) => {
            const card = cards[v.index]!;
            return (
              <li
                key={v.key}
                ref={rows.measureElement}
                data-index={v.index}
                className="task-card-slot"
                style={{ transform: `translateY(${v.start}px)` }}
              >
                <DraggableCard card={card} board={board} selected={selected === card.id} onSelect={onSelect} />
              </li>
            );
          })}
        </ul>
      </div>
    </section>
  );
}

const DraggableCard = memo(function DraggableCard({
  card,
  board,
  selected,
  onSelect,
}: {
  card: TaskInfo;
  board: Board;
  selected: boolean;
  onSelect: (id: string) => void;
}) {
  const { attributes, listeners, setNodeRef, isDragging } = useDraggable({ id: card.id });
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      aria-roledescription="task card"
      aria-pressed={selected}
      className={`task-card${selected ? " selected" : ""}${isDragging ? " dragging" : ""}`}
      data-task={card.id}
      onClick={() => onSelect(card.id)}
      onKeyDown={(e) => {
        listeners?.onKeyDown?.(e);
        if (!e.defaultPrevented && e.key === "Enter") onSelect(card.id);
      }}
    >
      <CardBody card={card} board={board} />
    </div>
  );
});

function CardBody({ card, board }: { card: TaskInfo; board: Board }) {
  const blockers = blockersOf(board, card);
  return (
    <>
      <span className="task-title">{card.title}</span>
      <span className="task-meta">
        {card.status === "skipped" || card.status === "blocked" ? <span className="pill">{card.status}</span> : null}
        <span title={priorityWords(card.priority).detail}>{priorityWords(card.priority).words}</span>
        {card.assignee && <span className="task-assignee">an agent took it</span>}
      </span>
      {blockers.length > 0 && <span className="task-blocked-by">Blocked by {blockers.map((b) => b.title ?? b.id).join(", ")}</span>}
    </>
  );
}

function NewTask({ projectId, onCreated }: { projectId: string; onCreated: (id: string) => void }) {
  const [title, setTitle] = useState("");
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const t = title.trim();
    if (!t) return;
    void action.run(async () => {
      const { task_id } = await daemon.requestAs(
        "CreateTask",
        { project_id: projectId, title: t, description: null, status: null, priority: null },
        "TaskCreated",
      );
      clearSent(setTitle, title);
      onCreated(task_id);
    });
  };
  return (
    <form className="task-new" onSubmit={submit}>
      <label htmlFor="new-task-title" className="visually-hidden">
        New task
      </label>
      <input id="new-task-title" value={title} onChange={(e) => setTitle(e.target.value)} placeholder="A new task…" />
      <button type="submit" className="primary" disabled={action.busy || !title.trim()}>
        Add task
      </button>
      <ErrorText error={action.error && `New task: ${action.error}`} />
    </form>
  );
}
