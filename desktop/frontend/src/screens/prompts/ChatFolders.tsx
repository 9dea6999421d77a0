// Chat folders in the session list: the project's folders with the number
// of sessions filed in each (as the daemon last counted them), a new folder,
// rename and delete; and the session menu's "move to folder" entries.
import { useEffect, useState } from "react";
import { create } from "zustand";
import { daemon, newestRead } from "../../daemon";
import { ErrorText, errorText, useAction } from "../../app/errors";
import type { ChatFolder, SessionInfo } from "../../generated/protocol";
import "./prompts.css";
import { count } from "../../app/words";
import { useStartOver } from "../../app/startTimeline";

interface FoldersState {
  of: string | null;
  folders: ChatFolder[];
  error: string | null;
  load: (projectId: string) => Promise<void>;
}

const folderReads = newestRead();
const useFolders = create<FoldersState>((set, get) => ({
  of: null,
  folders: [],
  error: null,
  load: async (projectId) => {
    if (get().of !== projectId) set({ of: projectId, folders: [], error: null });
    const asking = folderReads();
    const current = () => asking() && get().of === projectId;
    try {
      const r = await daemon.requestAs("ListChatFolders", { project_id: projectId }, "ChatFolderList");
      if (current()) set({ folders: r.folders, error: null });
    } catch (e) {
      if (current()) set({ error: `Folders could not be listed: ${errorText(e)}` });
    }
  },
}));

// A folder's name with its parents', "Work / Drafts".
function path(folders: readonly ChatFolder[], f: ChatFolder): string {
  const names = [f.name || "(no name)"];
  let parent = f.parent_id;
  for (let depth = 0; parent && depth < 16; depth++) {
    const p = folders.find((x) => x.id === parent);
    if (!p) break;
    names.unshift(p.name || "(no name)");
    parent = p.parent_id;
  }
  return names.join(" / ");
}

export function ChatFolders({ projectId }: { projectId: string }) {
  const folders = useFolders((s) => s.folders);
  const error = useFolders((s) => s.error);
  const [naming, setNaming] = useState<{ folder: ChatFolder | null; name: string } | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const action = useAction();
  // read once the window's first screen is drawn: a later start draws its
  // conversation first
  const started = useStartOver();
  useEffect(() => {
    if (started) void useFolders.getState().load(projectId);
  }, [projectId, started]);
  const reload = () => useFolders.getState().load(projectId);
  const save = () =>
    action.run(async () => {
      if (!naming) return;
      if (naming.folder)
        await daemon.requestAs("RenameChatFolder", { folder_id: naming.folder.id, name: naming.name }, "ChatFolderRenamed");
      else await daemon.requestAs("CreateChatFolder", { project_id: projectId, name: naming.name }, "ChatFolderCreated");
      setNaming(null);
      await reload();
    });
  return (
    <div aria-label="Chat folders" role="group">
      <div className="folder-bar">
        {folders.map((f) => (
          <button
            key={f.id}
            type="button"
            className="folder-chip"
            aria-expanded={open === f.id}
            title={`${count(f.session_count, "session")} filed here`}
            onClick={() => setOpen(open === f.id ? null : f.id)}
          >
            {path(folders, f)} <span className="folder-count">{f.session_count}</span>
          </button>
        ))}
        <button type="button" className="folder-chip" onClick={() => setNaming({ folder: null, name: "" })}>
          + folder
        </button>
      </div>
      {open && folders.some((f) => f.id === open) && (
        <div className="folder-new">
          <button
            type="button"
            className="folder-chip"
            onClick={() => {
              const f = folders.find((x) => x.id === open)!;
              setNaming({ folder: f, name: f.name });
              setOpen(null);
            }}
          >
            Rename
          </button>
          <button
            type="button"
            className="folder-chip danger"
            onClick={() =>
              void action.run(async () => {
                await daemon.requestAs("DeleteChatFolder", { folder_id: open }, "ChatFolderDeleted");
                setOpen(null);
                await reload();
              })
            }
          >
            Delete folder
          </button>
        </div>
      )}
      {naming && (
        <form
          className="folder-new"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input
            autoFocus
            aria-label={naming.folder ? "New name of the folder" : "Name of the new folder"}
            value={naming.name}
            onChange={(e) => setNaming({ ...naming, name: e.target.value })}
            onKeyDown={(e) => e.key === "Escape" && setNaming(null)}
          />
          <button type="submit" className="folder-chip">
            {naming.folder ? "Rename" : "Add"}
          </button>
        </form>
      )}
      <ErrorText error={error ?? action.error} />
    </div>
  );
}

// The session menu's entries that file the session in a folder, or in none.
export function MoveToFolderItems({ session, done }: { session: SessionInfo; done: (fn: () => Promise<unknown>) => void }) {
  const folders = useFolders((s) => s.folders);
  if (folders.length === 0) return null;
  const move = (folderId: string | null) =>
    done(async () => {
      await daemon.requestAs("MoveSessionToFolder", { session_id: session.id, folder_id: folderId }, "SessionMoved");
      await useFolders.getState().load(session.project_id);
    });
  return (
    <>
      {folders.map((f) => (
        <button key={f.id} role="menuitem" onClick={() => move(f.id)}>
          Move to {path(folders, f)}
        </button>
      ))}
      <button role="menuitem" onClick={() => move(null)}>
        Take out of its folder
      </button>
    </>
  );
}
