// The slash commands offered in the chat box: typing "/" lists the daemon's
// commands (built-in, the user's, the project's) that match what follows;
// Up and Down choose, Enter or Tab takes one (its prompt comes into the
// box), Escape closes. The composer hands its keys to `keys` first.
import { useEffect, useImperativeHandle, useMemo, useState, type Ref } from "react";
import { daemon } from "../../daemon";
import { errorText } from "../../app/errors";
import { useApp } from "../../app/store";
import type { SlashCommandInfo } from "../../generated/protocol";
import { expandCommand, matchCommands, slashQuery } from "./slash";
import "./toolbox.css";

export interface SlashMenuHandle {
  // true when the key was the menu's
  keys: (ev: React.KeyboardEvent) => boolean;
}

export function SlashMenu({ draft, onExpand, ref }: { draft: string; onExpand: (text: string) => void; ref?: Ref<SlashMenuHandle> }) {
  const projectId = useApp((s) => s.projectId);
  const query = slashQuery(draft);
  const [commands, setCommands] = useState<SlashCommandInfo[] | null>(null);
  const [error, setError] = useState("");
  const [chosen, setChosen] = useState(0);
  const [closedFor, setClosedFor] = useState<string | null>(null);
  const open = query !== null && closedFor !== draft;

  // the list is read when the menu opens: command files may have changed
  useEffect(() => {
    if (query === null) {
      setCommands(null);
      return;
    }
    if (commands !== null) return;
    let live = true;
    daemon
      .requestAs("ListSlashCommands", { project_id: projectId }, "SlashCommandList")
      .then((r) => live && (setCommands(r.commands), setError("")))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [query === null, projectId]); // eslint-disable-line react-hooks/exhaustive-deps

  const shown = useMemo(() => (query === null || !commands ? [] : matchCommands(commands, query)), [commands, query]);
  useEffect(() => {
    setChosen(0);
  }, [query]);

  const take = async (c: SlashCommandInfo) => {
    try {
      const r = await daemon.requestAs("ExecuteSlashCommand", { project_id: projectId, command: c.name }, "SlashCommandResult");
      onExpand(expandCommand(draft, c.name, r.output));
      setError("");
    } catch (e) {
      setError(`/${c.name}: ${errorText(e)}`);
    }
  };

  useImperativeHandle(ref, () => ({
    keys: (ev) => {
      if (!open || shown.length === 0) return false;
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        setChosen((i) => (i + (ev.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length);
        return true;
      }
      if ((ev.key === "Enter" && !ev.shiftKey) || ev.key === "Tab") {
        ev.preventDefault();
        void take(shown[Math.min(chosen, shown.length - 1)]!);
        return true;
      }
      if (ev.key === "Escape") {
        ev.preventDefault();
        setClosedFor(draft);
        return true;
      }
      return false;
    },
  }));

  if (!open) return null;
  if (error)
    return (
      <p className="error slash-error" role="alert">
        Slash commands: {error}
      </p>
    );
  if (shown.length === 0) return commands ? <p className="hint slash-none">No command matches /{query}.</p> : null;
  return (
    <ul className="slash-menu" role="listbox" aria-label="Slash commands">
      {shown.map((c, i) => (
        <li
          key={c.name}
          role="option"
          aria-selected={i === chosen}
          className="slash-item"
          onMouseDown={(e) => {
            // keeps the focus in the chat box
            e.preventDefault();
            void take(c);
          }}
        >
          <span className="slash-name">/{c.name}</span>
          <span className="slash-desc">{c.description}</span>
          <span className="slash-source">{c.source}</span>
        </li>
      ))}
    </ul>
  );
}
