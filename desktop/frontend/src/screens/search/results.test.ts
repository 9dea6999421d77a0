import { describe, expect, it } from "vitest";
import type { SearchHitInfo } from "../../generated/protocol";
import { contextOf, groupResults, locationOf } from "./results";

const hit = (id: string, category: string, more: Partial<SearchHitInfo> = {}): SearchHitInfo => ({
  id,
  category,
  title: id,
  snippet: "",
  score: 0.5,
  screen: category === "file" || category === "symbol" ? "files" : category + "s",
  entity_id: null,
  sub_id: null,
  metadata: null,
  timestamp: null,
  ...more,
});

describe("search results", () => {
  it("group by kind, files and symbols first, each group in the daemon's order and each hit once", () => {
    const groups = groupResults([
      hit("task:1", "task"),
      hit("file:b.py:3", "file"),
      hit("sym:p:a.py:1", "symbol"),
      hit("file:a.py:9", "file"),
      hit("task:1", "task"),
      hit("x:1", "weather"),
      hit("chat:s:2", "chat"),
    ]);
    expect(groups.map((g) => [g.title, g.hits.map((h) => h.hit.id)])).toEqual([
      ["File contents", ["file:b.py:3", "file:a.py:9"]],
      ["Symbols", ["sym:p:a.py:1"]],
      ["Tasks", ["task:1"]],
      ["Chat messages", ["chat:s:2"]],
      ["weather", ["x:1"]],
    ]);
  });

  it("open a file hit in its project at its line, and nothing else as a file", () => {
    const meta = { project_id: "p1", line: 12 };
    expect(locationOf(hit("file:src/a.py:12", "file", { entity_id: "src/a.py", sub_id: "12", metadata: meta }))).toEqual({
      projectId: "p1",
      path: "src/a.py",
      line: 12,
    });
    // the line from the metadata when the link has none
    expect(locationOf(hit("s", "symbol", { entity_id: "a.rs", metadata: { project_id: "p1", line: 3 } }))?.line).toBe(3);
    expect(locationOf(hit("f", "file", { entity_id: "a.py", sub_id: "0", metadata: meta }))).toBeNull();
    expect(locationOf(hit("f", "file", { entity_id: "a.py", sub_id: "2", metadata: null }))).toBeNull();
    expect(locationOf(hit("task:1", "task", { entity_id: "1", metadata: meta }))).toBeNull();
  });

  it("show a hit's snippet as its context lines, a long one cut", () => {
    expect(contextOf("\n  first  \nsecond\n\n")).toEqual(["  first", "second"]);
    expect(contextOf("1\n2\n3\n4\n5\n6")).toEqual(["1", "2", "3", "4", "…"]);
  });
});
