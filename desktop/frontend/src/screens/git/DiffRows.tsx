// A diff too long for the editor views, as virtualised rows: only the rows
// in sight are in the page, each one line high, side by side or inline.
// The editor views' alignment of the two sides walks every changed block
// at each scroll; rows are aligned once, when they are made (diff.ts).
import { useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { diffRows, type DiffLine, type DiffRow, type ParsedDiff } from "./diff";
import type { DiffMode } from "./DiffView";

const ROW_PX = 20;

function Cell({ cell, side }: { cell: DiffLine | undefined; side: "left" | "right" }) {
  if (!cell) return <span className={`git-diff-cell git-diff-cell-${side} git-diff-empty`} />;
  return (
    <span className={`git-diff-cell git-diff-cell-${side} git-diff-${cell.kind}`}>
      <span className="git-diff-no">{side === "left" ? cell.old : cell.new}</span>
      <span className="git-diff-text">{cell.text}</span>
    </span>
  );
}

function Row({ row, mode }: { row: DiffRow; mode: DiffMode }) {
  if (row.header !== undefined) return <span className="git-diff-hunk">{row.header}</span>;
  if (mode === "split") {
    return (
      <>
        <Cell cell={row.left} side="left" />
        <Cell cell={row.right} side="right" />
      </>
    );
  }
  // inline: the new line's number beside the old one's
  const cell = row.right ?? row.left!;
  return (
    <span className={`git-diff-cell git-diff-cell-inline git-diff-${cell.kind}`}>
      <span className="git-diff-no">{row.left?.old ?? ""}</span>
      <span className="git-diff-no">{row.right?.new ?? ""}</span>
      <span className="git-diff-mark" aria-hidden="true">
        {cell.kind === "add" ? "+" : cell.kind === "del" ? "−" : " "}
      </span>
      <span className="git-diff-text">{cell.text}</span>
    </span>
  );
}

export function DiffRows({ parsed, mode, path }: { parsed: ParsedDiff; mode: DiffMode; path: string }) {
  const rows = useMemo(() => diffRows(parsed, mode === "split"), [parsed, mode]);
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_PX,
    overscan: 10,
    // rows are drawn in the next render, not inside the scroll event
    useFlushSync: false,
  });
  const items = v.getVirtualItems();
  return (
    <div
      className={`git-diff-view git-diff-rows git-diff-${mode}`}
      ref={scroller}
      tabIndex={0}
      role="region"
      aria-label={`${path}, ${rows.length} rows of changes`}
    >
      <div style={{ height: v.getTotalSize(), position: "relative" }}>
        {items.map((item) => (
          <div
            key={item.index % items.length}
            className="git-diff-row"
            style={{ transform: `translateY(${item.start}px)`, height: ROW_PX }}
          >
            <Row row={rows[item.index]!} mode={mode} />
          </div>
        ))}
      </div>
    </div>
  );
}
