// Where the user writes: Enter sends, Shift+Enter breaks the line, one
// attachment (an image or a file, as the send request carries one), and
// Stop while a turn runs. What is written and not sent stays with the
// session (drafts.ts), and a message the daemon refuses comes back into the
// field, so nothing written is lost.
import { useEffect, useRef, useState } from "react";
import { insertInto, usePendingInsert } from "../prompts/pendingInsert";
import { SlashMenu, type SlashMenuHandle } from "../toolbox/SlashMenu";
import { MicButton } from "../speech/MicButton";
import { keepDraft, readDraft } from "./drafts";
import type { Attachment } from "./useChatSession";
import type { SessionInfo } from "../../generated/protocol";
import { ProviderNotice } from "./ProviderNotice";
import { focusAtEnd } from "../../app/fields";
import { followKeptComposer, keptComposerText, keptScreenOf } from "../../app/keptScreen";

// What the send request's attachment carries at most; larger files are
// refused here with the reason rather than sent to fail.
const MAX_ATTACHMENT_BYTES = 20 * 1024 * 1024;

function readAttachment(file: File): Promise<Attachment> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.onload = () => {
      const url = String(reader.result);
      const comma = url.indexOf(",");
      const type = file.type || "application/octet-stream";
      resolve({
        name: file.name,
        type,
        base64: url.slice(comma + 1),
        ...(type.startsWith("image/") ? { preview: url } : {}),
      });
    };
    reader.readAsDataURL(file);
  });
}

export function Composer({
  sessionId,
  session,
  ready,
  running,
  waitsForYou,
  stopError,
  onSend,
  onStop,
}: {
  sessionId: string;
  // the session as the daemon answered it, once it has
  session: SessionInfo | null;
  // false while the conversation loads: a message sent then would be
  // overwritten by the history coming in, so it waits for it
  ready: boolean;
  running: boolean;
  // the running turn waits for the user's answer to an approval
  waitsForYou: boolean;
  stopError: string;
  onSend: (text: string, attachment?: Attachment) => Promise<boolean>;
  onStop: () => void;
}) {
  // the screen keys the composer by its session: each session has its own
  // (or what the start's picture of it holds, typed into before this drew)
  const [draft, setDraft] = useState(() => keptComposerText(sessionId) ?? readDraft(sessionId).text);
  const [attachment, setAttachment] = useState<Attachment | null>(() => readDraft(sessionId).attachment);
  useEffect(() => keepDraft(sessionId, { text: draft, attachment }), [sessionId, draft, attachment]);
  const [fileError, setFileError] = useState("");
  const picker = useRef<HTMLInputElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  // a session opened (a new one too, or again after another screen or a
  // restart) takes what is typed next, after its draft; under the start's
  // picture of it, what is typed into the picture, which hands the focus
  // over as it goes
  useEffect(() => {
    if (keptScreenOf(sessionId)) return followKeptComposer(sessionId, setDraft);
    focusAtEnd(field.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the screen keys the composer by its session
  }, []);
  const slash = useRef<SlashMenuHandle>(null);
  // a prompt the library put in waiting comes into the box
  const pending = usePendingInsert((p) => p.text);
  useEffect(() => {
    const text = pending === null ? null : usePendingInsert.getState().take();
    if (text !== null) setDraft((d) => insertInto(d, text));
  }, [pending]);

  // sent as soon as the conversation is there
  const [queued, setQueued] = useState(false);

  const submit = async () => {
    const text = draft.trim();
    if (!text || running) {
      setQueued(false);
      return;
    }
    if (!ready) {
      setQueued(true);
      return;
    }
    setQueued(false);
    const sent = attachment;
    setDraft("");
    setAttachment(null);
    if (!(await onSend(text, sent ?? undefined))) {
      // refused: the text and the file come back (unless the user wrote on
      // meanwhile), also when the chat was left while it was being sent
      if (!readDraft(sessionId).text) keepDraft(sessionId, { text, attachment: readDraft(sessionId).attachment ?? sent });
      setDraft((d) => (d === "" ? text : d));
      setAttachment((a) => a ?? sent);
    }
  };

  useEffect(() => {
    // this render's submit, with the text as it is now
    if (ready && queued) void submit();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- sent when the conversation becomes ready with a queued text, not each time a keystroke makes a new submit
  }, [ready, queued]);

  const pick = async (file: File | undefined) => {
    setFileError("");
    if (!file) return;
    if (file.size > MAX_ATTACHMENT_BYTES) {
      setFileError(`${file.name} is larger than ${MAX_ATTACHMENT_BYTES / 1024 / 1024} MB`);
      return;
    }
    try {
      setAttachment(await readAttachment(file));
    } catch (e) {
      setFileError(`${file.name}: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  return (
    <form
      className="chat-composer"
      aria-label="Message"
      onSubmit={(ev) => {
        ev.preventDefault();
        void submit();
      }}
    >
      {attachment && (
        <div className="chat-attachment-chip">
          {attachment.preview ? <img src={attachment.preview} alt="" /> : <span aria-hidden="true">📎</span>}
          <span>
            {attachment.name} <span className="muted">({attachment.type})</span>
          </span>
          <button type="button" aria-label={`Remove the attachment ${attachment.name}`} onClick={() => setAttachment(null)}>
            ✕
          </button>
        </div>
      )}
      {fileError && (
        <p className="chat-row-status bad" role="alert">
          {fileError}
        </p>
      )}
      {session && <ProviderNotice session={session} onFixed={() => focusAtEnd(field.current)} />}
      {queued && !ready && <p className="chat-row-status">Sends once the conversation has loaded…</p>}
      {stopError && (
        <p className="chat-row-status bad" role="alert">
          {stopError}
        </p>
      )}
      <SlashMenu ref={slash} draft={draft} onExpand={setDraft} />
      <div className="chat-composer-box">
        <button type="button" className="icon" aria-label="Attach an image or a file" onClick={() => picker.current?.click()}>
          <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <path
              fill="none"
              stroke="currentColor"
              strokeWidth="2"
              strokeLinecap="round"
              d="M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.3 3.3 0 0 1 4.7 4.7l-8.6 8.6a1.7 1.7 0 0 1-2.4-2.4l7.9-7.9"
            />
          </svg>
        </button>
        <input
          ref={picker}
          type="file"
          className="visually-hidden"
          tabIndex={-1}
          aria-label="Attachment"
          onChange={(ev) => {
            void pick(ev.target.files?.[0]);
            ev.target.value = "";
          }}
        />
        <MicButton onText={(text) => setDraft((d) => insertInto(d, text))} />
        <label htmlFor="chat-input" className="visually-hidden">
          Message
        </label>
        <textarea
          ref={field}
          id="chat-input"
          data-main-controls=""
          value={draft}
          rows={Math.min(8, Math.max(1, draft.split("\n").length))}
          placeholder={
            !ready
              ? "Loading the conversation…"
              : running
                ? waitsForYou
                  ? "Answer the call above · Escape stops the turn"
                  : "The answer is coming… · Escape stops it"
                : "Ask anything · Enter sends, Shift+Enter: new line"
          }
          onChange={(ev) => setDraft(ev.target.value)}
          onKeyDown={(ev) => {
            if (slash.current?.keys(ev)) return;
            if (ev.key === "Enter" && !ev.shiftKey && !ev.nativeEvent.isComposing) {
              ev.preventDefault();
              void submit();
            }
          }}
        />
        {running ? (
          <button type="button" className="chat-stop" onClick={onStop} aria-label="Stop the answer">
            <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
              <rect x="5" y="5" width="14" height="14" rx="2" fill="currentColor" />
            </svg>
            Stop
          </button>
        ) : (
          <button type="submit" className="send primary" disabled={!draft.trim()} aria-label="Send the message">
            Send
          </button>
        )}
      </div>
    </form>
  );
}
