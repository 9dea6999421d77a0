// The notification bridges: Telegram and Discord, each configured with its
// bot token (kept in the credential store, never shown again) and its chat
// or channel, checked by the daemon against the platform when saved, and
// tried with a test message.
import { useState } from "react";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { daemon } from "../../daemon";
import type { NotificationBridgeInfo } from "../../generated/protocol";
import { useDaemonData } from "../common/useDaemonData";
import "./bridges.css";
import { clearSent } from "../../app/fields";

const PLATFORMS = [
  { id: "telegram", name: "Telegram", target: "chat_id", targetLabel: "Chat id", hint: "the numeric id of the chat the bot writes to" },
  { id: "discord", name: "Discord", target: "channel_id", targetLabel: "Channel id", hint: "the id of the channel the bot posts in" },
] as const;

type Platform = (typeof PLATFORMS)[number];

function BridgeCard({
  platform,
  info,
  reload,
}: {
  platform: Platform;
  info: NotificationBridgeInfo | undefined;
  reload: () => Promise<void>;
}) {
  const [token, setToken] = useState("");
  const [target, setTarget] = useState("");
  const [events, setEvents] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [test, setTest] = useState<{ success: boolean; message: string } | null>(null);
  const action = useAction();
  const id = `bridge-${platform.id}`;
  const save = () =>
    action.run(async () => {
      setNote(null);
      setTest(null);
      if (!token.trim()) throw new Error("Paste the bot's token first.");
      if (!target.trim()) throw new Error(`Type the ${platform.targetLabel.toLowerCase()} first.`);
      let targetValue: string | number = target.trim();
      if (platform.id === "telegram") {
        if (!/^-?\d+$/.test(targetValue)) throw new Error("A Telegram chat id is a whole number, such as -1001234567890.");
        targetValue = Number(targetValue);
      }
      const config = {
        bot_token: token.trim(),
        [platform.target]: targetValue,
        events: events
          .split(",")
          .map((e) => e.trim())
          .filter(Boolean),
      };
      const r = await daemon.requestAs("ConfigureNotificationBridge", { platform: platform.id, config }, "NotificationBridgeConfigured");
      if (!r.success)
        throw new Error(`${platform.name} did not accept the token or the ${platform.targetLabel.toLowerCase()}: nothing was saved.`);
      clearSent(setToken, token);
      setNote("Saved and connected.");
      await reload();
    });
  const sendTest = () =>
    action.run(async () => {
      setTest(null);
      const r = await daemon.requestAs("TestNotificationBridge", { platform: platform.id }, "NotificationBridgeTestResult");
      setTest({ success: r.success, message: r.message });
    });
  const remove = () =>
    action.run(async () => {
      await daemon.requestAs("RemoveNotificationBridge", { platform: platform.id }, "NotificationBridgeRemoved");
      setTest(null);
      setNote("Removed.");
      await reload();
    });
  return (
    <li className="card bridge" data-platform={platform.id} aria-labelledby={`${id}-name`}>
      <div className="card-head">
        <h3 id={`${id}-name`}>{platform.name}</h3>
        <span className={`badge ${info ? (info.connected ? "badge-ok" : "badge-warn") : "badge-off"}`} id={`${id}-state`}>
          {info ? (info.connected ? "configured" : "not connected") : "not set up"}
        </span>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="field-grid">
          <label htmlFor={`${id}-token`}>Bot token</label>
          <input
            id={`${id}-token`}
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={token}
            onChange={(e) => setToken(e.target.value)}
            placeholder={info ? "Paste a new token to change it" : "Paste the bot's token"}
          />
          <label htmlFor={`${id}-target`}>{platform.targetLabel}</label>
          <input
            id={`${id}-target`}
            value={target}
            onChange={(e) => setTarget(e.target.value)}
            placeholder={platform.hint}
            spellCheck={false}
          />
          <label htmlFor={`${id}-events`}>Events</label>
          <input
            id={`${id}-events`}
            value={events}
            onChange={(e) => setEvents(e.target.value)}
            placeholder="kept with the bridge, comma-separated"
          />
        </div>
        <div className="row card-foot">
          <button type="submit" className="primary" disabled={action.busy}>
            {info ? "Save again" : "Connect"}
          </button>
          <button type="button" onClick={() => void sendTest()} disabled={action.busy || !info}>
            Send a test message
          </button>
          {info && (
            <button type="button" className="danger" onClick={() => void remove()} disabled={action.busy}>
              Remove
            </button>
          )}
          <DoneText note={note} />
        </div>
      </form>
      {test && (
        <p className={test.success ? "ok-text" : "error"} role={test.success ? "status" : "alert"} id={`${id}-test`}>
          {test.message}
        </p>
      )}
      <ErrorText error={action.error} />
    </li>
  );
}

const NO_BRIDGES: NotificationBridgeInfo[] = [];

export default function BridgesScreen() {
  const list = useDaemonData({ kind: "ListNotificationBridges", data: undefined, answer: "NotificationBridgeList" });
  const bridges = list.data?.bridges ?? NO_BRIDGES;
  const error = list.error ? `The bridges could not be listed: ${list.error}` : null;
  const reload = list.reload;
  return (
    <section className="page bridges">
      <h2>Bridges</h2>
      <p className="hint">Send notifications to a Telegram chat or a Discord channel through a bot of yours.</p>
      <ErrorText error={error} />
      <ul className="card-list" aria-label="Bridges">
        {PLATFORMS.map((p) => (
          <BridgeCard key={p.id} platform={p} info={bridges.find((b) => b.platform === p.id)} reload={reload} />
        ))}
      </ul>
    </section>
  );
}
