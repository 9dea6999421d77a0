// The chat screen: the selected session's conversation, the bar of its
// next turn and the composer; without a selected session, a prompt to pick
// one in the sidebar or to start one. Loaded with the screen (lazy), with
// its styles; the markdown renderer comes apart (../../markdown/answers).
import { Suspense, use, useEffect, useMemo, useState, type ReactNode } from "react";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import { useProjects } from "../../projects/store";
import { useDaemonData } from "../common/useDaemonData";
import { toolsAwaitingApproval, turnActivity, waitingApprovals, type Entry } from "./conversation";
import { focusComposer } from "../../app/fields";
import { Composer } from "./Composer";
import { Conversation } from "./Conversation";
import type { EntryActions } from "./Entries";
import { SessionBar } from "./SessionBar";
import { rendererForFirstFrame, useChatSession } from "./useChatSession";
import "highlight.js/styles/github-dark.css";
import "./chat.css";

export default function ChatScreen(): ReactNode {
  const sessionId = useApp((s) => s.sessionId);
  // nothing in the session's place while the conversation the window
  // reopens on waits for the markdown renderer (see rendererForFirstFrame)
  return sessionId ? (
    <Suspense fallback={null}>
      <SessionView key={sessionId} sessionId={sessionId} />
    </Suspense>
  ) : (
    <Start />
  );
}

// No session selected: the sidebar lists the projects and their sessions;
// here, what to do and "New session" in the selected project.
function Start() {
  const projectId = useApp((s) => s.projectId);
  const project = useProjects((s) => s.projects.find((p) => p.id === projectId));
  const selectSession = useApp((s) => s.selectSession);
  const action = useAction();
  const create = () =>
    action.run(async () => {
      if (projectId) selectSession(await useProjects.getState().createSession(projectId));
    });
  return (
    <div className="chat-start">
      <div className="chat-start-card">
        <h2>{project ? project.name : "Start a chat"}</h2>
        {projectId ? (
          <>
            <p className="muted">Pick one of the project's sessions in the sidebar or start a new one.</p>
            <button type="button" className="primary chat-big" onClick={() => void create()} disabled={action.busy}>
              New session
            </button>
          </>
        ) : (
          <p className="muted">Pick a project in the sidebar to chat in; its sessions are listed there.</p>
        )}
        <ErrorText error={action.error && `New session: ${action.error}`} />
      </div>
    </div>
  );
}

// Whether the session bar may be drawn. The conversation the window
// reopens on, drawn in the view's first frame, comes with the composer in
// the first two frames and the bar after them: its controls ask the daemon
// for more and measure their own widths, which drawn between those frames
// held the conversation back. Any other view draws its bar once the
// session is answered, as its conversation loads.
function useBarMayDraw(afterFirstFrames: boolean): boolean {
  const [painted, setPainted] = useState(!afterFirstFrames);
  useEffect(() => {
    if (painted) return;
    let next = 0;
    const first = requestAnimationFrame(() => {
      next = requestAnimationFrame(() => setPainted(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(next);
    };
  }, [painted]);
  return painted;
}

function SessionView({ sessionId }: { sessionId: string }) {
  const waiting = rendererForFirstFrame(sessionId);
  if (waiting) use(waiting);
  const selectSession = useApp((s) => s.selectSession);
  const opened = useDaemonData({ kind: "GetSession", data: { session_id: sessionId }, answer: "Session" });
  // the title as the sidebar shows it: the projects' list follows every
  // title the daemon gives (generated, regenerated), the answer read here
  // only the one it had when the session opened
  const listedTitle = useProjects((s) => s.sessions.find((x) => x.id === sessionId)?.title);
  const answered = opened.data?.session ?? null;
  const session = useMemo(
    () => (answered && listedTitle && listedTitle !== answered.title ? { ...answered, title: listedTitle } : answered),
    [answered, listedTitle],
  );
  const sessionError = opened.error;
  const retitle = opened.setData;
  const chat = useChatSession(sessionId);
  const barMayDraw = useBarMayDraw(chat.drawnAtOnce);
  const { state, loading, send, stop, resendFrom, answerApproval, restoreCheckpoint } = chat;

  useEffect(
    () =>
      daemon.on("SessionTitleGenerated", (d) => {
        if (d.session_id === sessionId) retitle((r) => (r ? { session: { ...r.session, title: d.title } } : r));
      }),
    [sessionId, retitle],
  );

  // Escape stops the turn, wherever the focus is on the screen
  useEffect(() => {
    if (!state.running) return;
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === "Escape" && !ev.defaultPrevented) void stop();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [state.running, stop]);

  const actions: EntryActions = useMemo(() => {
    const entries = state.entries;
    const awaiting = toolsAwaitingApproval(entries);
    return {
      running: state.running,
      // what is typed next goes to the composer, as after any one-click fix
      resend: (key, content) => {
        void resendFrom(key, content);
        focusComposer();
      },
      questionOf: (key) => {
        const at = entries.findIndex((e) => e.key === key);
        for (let i = at - 1; i >= 0; i--) {
          const e = entries[i]!;
          if (e.type === "message" && e.role === "user") return e as Extract<Entry, { type: "message" }>;
        }
        return null;
      },
      answerApproval: (id, approve) => void answerApproval(id, approve),
      restoreCheckpoint: (id) => restoreCheckpoint(id),
      awaitsApproval: (key) => awaiting.has(key),
    };
  }, [state.entries, state.running, resendFrom, answerApproval, restoreCheckpoint]);

  if (sessionError) {
    return (
      <div className="chat-start">
        <div className="chat-start-card">
          <h2>This session cannot be opened</h2>
          <p className="chat-row-status bad" role="alert">
            {sessionError}
          </p>
          <button type="button" onClick={() => selectSession(null)}>
            Back to the sessions
          </button>
        </div>
      </div>
    );
  }

  // the context's figures change with each turn: asked again at its start and end
  const sent = state.entries.filter((e) => e.type === "message" && e.role === "user").length;
  const turns = sent * 2 + (state.running ? 1 : 0);
  return (
    <div className="chat">
      {/* until the bar's controls are drawn their place is kept, by the same
          element at the same height: the conversation does not move when
          they come */}
      <header className="chat-session-bar" aria-hidden={session && barMayDraw ? undefined : true}>
        {session && barMayDraw && <SessionBar session={session} refresh={turns} restore={(c) => restoreCheckpoint(c.id, c)} />}
      </header>
      {loading && !loading.error && <p className="muted chat-loading">loading the conversation…</p>}
      {loading?.error && (
        <div className="chat-row-status bad chat-loading" role="alert">
          The history did not load: {loading.error}{" "}
          <button
            type="button"
            onClick={() => {
              chat.reload();
              focusComposer();
            }}
          >
            Try again
          </button>
        </div>
      )}
      {!loading && state.entries.length === 0 && (
        <div className="chat-empty">
          <p>Ask about the project, paste an error, or attach a screenshot.</p>
        </div>
      )}
      {!loading && state.entries.length > 0 && <Conversation entries={state.entries} actions={actions} />}
      {state.running && (
        <div className="chat-turn-activity" role="status">
          <span className="chat-pulse" aria-hidden="true" />
          {turnActivity(state)}
        </div>
      )}
      <Composer
        sessionId={sessionId}
        session={session}
        ready={loading === null}
        running={state.running}
        waitsForYou={waitingApprovals(state.entries) > 0}
        stopError={chat.stopError}
        onSend={send}
        onStop={() => void stop()}
      />
    </div>
  );
}
