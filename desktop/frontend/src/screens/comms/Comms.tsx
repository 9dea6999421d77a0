// Team messaging through the comms service: a project's channels, a
// channel's messages (its history, and the messages sent here, merged by
// id), and sending with the offline queue's state (a message the daemon
// could not deliver waits in its queue and is said so). The daemon signs in
// with the account's token.
import { useCallback, useEffect, useMemo, useState } from "react";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { AccountGate } from "../../account/AccountGate";
import { daemon } from "../../daemon";
import { ProjectPicker, useProjectChoice } from "../common/ProjectPicker";
import { useDaemonData } from "../common/useDaemonData";
import type { CommsMessageLostData } from "../../generated/protocol";
import {
  channelOfPath,
  mergeMessages,
  readChannels,
  readHistory,
  readMessage,
  stillQueued,
  wasQueued,
  withoutLost,
  type Channel,
  type Message,
  type Queued,
} from "./comms";
import "./comms.css";
import { clearSent } from "../../app/fields";

function ChannelView({ channel }: { channel: Channel }) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [queued, setQueued] = useState<Queued[]>([]);
  // queued messages of this channel the service refused for good
  const [lost, setLost] = useState<CommsMessageLostData[]>([]);
  const send = useAction();
  useEffect(
    () =>
      daemon.on("CommsMessageLost", (d) => {
        if (channelOfPath(d.path) !== channel.id) return;
        setLost((l) => (l.some((x) => x.id === d.id) ? l : [...l, d]));
        setQueued((q) => withoutLost(q, d.content));
      }),
    [channel.id],
  );
  const load = useCallback(
    async (before?: string) => {
      try {
        const r = await daemon.requestAs(
          "CommsGetHistory",
          { channel_id: channel.id, before: before ?? null, limit: 50, clerk_jwt: null },
          "CommsData",
        );
        const h = readHistory(r.data);
        setMessages((m) => mergeMessages(m, h.messages));
        // what the daemon delivered from its queue is in the history now
        setQueued((q) => stillQueued(q, h.messages));
        setHasMore(h.hasMore);
        setError(null);
      } catch (e) {
        setError(`The messages could not be read: ${errorText(e)}`);
      }
    },
    [channel.id],
  );
  useEffect(() => {
    void load();
  }, [load]);
  const submit = () =>
    send.run(async () => {
      const content = draft.trim();
      if (!content) return;
      const r = await daemon.requestAs(
        "CommsSendMessage",
        { channel_id: channel.id, content, reply_to: null, attachments: null, clerk_jwt: null },
        "CommsData",
      );
      clearSent(setDraft, draft);
      if (wasQueued(r.data)) setQueued((q) => [...q, { key: Date.now(), content, at: new Date().toISOString() }]);
      else {
        const m = readMessage(r.data);
        if (m) setMessages((all) => mergeMessages(all, [m]));
      }
    });
  return (
    <section className="card channel-view" aria-labelledby="channel-head">
      <div className="section-head">
        <h3 id="channel-head"># {channel.name}</h3>
        {channel.topic && <span className="hint">{channel.topic}</span>}
      </div>
      <ErrorText error={error} />
      {hasMore && (
        <button type="button" onClick={() => void load(messages[0]?.id)}>
          Older messages
        </button>
      )}
      <ol className="messages" aria-label={`Messages of ${channel.name}`}>
        {messages.map((m) => (
          <li key={m.id}>
            <span className="author">{m.author}</span> <span className="hint">{m.at ? new Date(m.at).toLocaleString() : ""}</span>
            {m.edited && <span className="hint"> (edited)</span>}
            <div>{m.content}</div>
          </li>
        ))}
      </ol>
      {queued.length > 0 && (
        <div className="notice" role="status" id="comms-queued">
          <strong>Waiting to be sent:</strong> the comms service could not be reached; the daemon keeps{" "}
          {queued.length === 1 ? "this message and sends it" : `these ${queued.length} messages and sends them`} when it can.
          <ul>
            {queued.map((q) => (
              <li key={q.key}>{q.content}</li>
            ))}
          </ul>
          <button type="button" onClick={() => void load()}>
            Check again
          </button>
        </div>
      )}
      {lost.length > 0 && (
        <div className="notice" role="alert" id="comms-lost">
          <strong>Not sent:</strong> the comms service refused{" "}
          {lost.length === 1 ? "this queued message" : `these ${lost.length} queued messages`} for good, and the daemon no longer keeps{" "}
          {lost.length === 1 ? "it" : "them"}.
          <ul>
            {lost.map((l) => (
              <li key={l.id}>
                {l.content} <span className="hint">({l.reason})</span>
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => setLost([])}>
            Dismiss
          </button>
        </div>
      )}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <input className="grow" aria-label={`Message to ${channel.name}`} value={draft} onChange={(e) => setDraft(e.target.value)} />
        <button type="submit" className="primary" disabled={send.busy}>
          Send
        </button>
      </form>
      <ErrorText error={send.error} />
    </section>
  );
}

export default function CommsScreen() {
  return (
    <AccountGate title="Comms" what="Comms (your team's channels and messages)">
      <CommsChannels />
    </AccountGate>
  );
}

function CommsChannels() {
  const choice = useProjectChoice();
  const chosen = choice.project?.id ?? "";
  const list = useDaemonData(
    chosen ? { kind: "CommsListChannels", data: { project_id: chosen, clerk_jwt: null }, answer: "CommsData" } : null,
  );
  // a refused listing shows no channel, not the ones read before
  const channels = useMemo(() => (list.data && !list.error ? readChannels(list.data.data) : null), [list.data, list.error]);
  const error = list.error ? `The channels could not be listed: ${list.error}` : null;
  const load = list.reload;
  const [channelId, setChannelId] = useState("");
  const [name, setName] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const create = useAction();
  useEffect(() => {
    setChannelId("");
  }, [chosen]);
  const add = () =>
    create.run(async () => {
      setNote(null);
      if (!name.trim()) throw new Error("Give the channel a name.");
      await daemon.requestAs(
        "CommsCreateChannel",
        { project_id: chosen, name: name.trim(), channel_type: "text", topic: null, clerk_jwt: null },
        "CommsData",
      );
      clearSent(setName, name);
      setNote("Channel created.");
      await load();
    });
  const channel = channels?.find((c) => c.id === channelId) ?? channels?.[0];
  return (
    <section className="page comms">
      <div className="section-head">
        <h2>Comms</h2>
      </div>
      {!choice.projects.length ? (
        <p className="hint">Add a project first: channels belong to a project.</p>
      ) : (
        <>
          <ProjectPicker id="comms-project" choice={choice}>
            <button type="button" onClick={() => void load()}>
              Refresh
            </button>
          </ProjectPicker>
          <ErrorText error={error} />
          <div className="comms-body">
            <nav aria-label="Channels" className="card channel-list">
              <ul>
                {channels?.map((c) => (
                  <li key={c.id}>
                    <button type="button" aria-current={c.id === channel?.id} onClick={() => setChannelId(c.id)}>
                      # {c.name}
                      {c.unread > 0 && <span className="badge badge-warn">{c.unread}</span>}
                    </button>
                  </li>
                ))}
              </ul>
              {channels && channels.length === 0 && <p className="hint">No channel yet.</p>}
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void add();
                }}
              >
                <input aria-label="New channel name" placeholder="new-channel" value={name} onChange={(e) => setName(e.target.value)} />
                <button type="submit" disabled={create.busy || channels === null}>
                  Add channel
                </button>
                <DoneText note={note} />
                <ErrorText error={create.error} />
              </form>
            </nav>
            {channel && <ChannelView key={channel.id} channel={channel} />}
          </div>
        </>
      )}
    </section>
  );
}
