// One bot's live view: its stored replies, then its events as they arrive
// (batched per animation frame, so a fast stream renders once a frame), and
// the message the user sends it.
import { useCallback, useEffect, useRef, useState } from "react";
import { daemon } from "../../daemon";
import { errorText } from "../../app/errors";
import { useDaemonData } from "../common/useDaemonData";
import { BOT_EVENTS, applyBotEvent, emptyView, userAnswered, userSending, withHistory, type BotEvent, type BotView } from "./botStream";

export function useBotView(botId: string) {
  const [view, setView] = useState<BotView>(() => emptyView(botId));
  const keys = useRef(0);

  useEffect(() => {
    let pending: BotEvent[] = [];
    let frame: number | null = null;
    const flush = () => {
      frame = null;
      const batch = pending;
      pending = [];
      if (batch.length) setView((v) => batch.reduce(applyBotEvent, v));
    };
    const stop = daemon.on(BOT_EVENTS, (e) => {
      if (e.data.bot_id !== botId) return;
      pending.push(e);
      if (frame === null) frame = requestAnimationFrame(flush);
    });
    const leave = daemon.subscribe([{ channel: "System" }]);
    setView(emptyView(botId));
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      stop();
      leave();
    };
  }, [botId]);
  // asked once the events are listened to: none falls between
  const history = useDaemonData({ kind: "GetBotMessages", data: { bot_id: botId, limit: 100 }, answer: "BotMessages" });
  const historyError = history.error;
  // the stored replies join what the events brought meanwhile
  useEffect(() => {
    const stored = history.data;
    if (stored) setView((v) => withHistory(v, stored.messages));
  }, [history.data]);

  const send = useCallback(
    async (content: string): Promise<string | null> => {
      const key = `u${++keys.current}`;
      setView((v) => userSending(v, key, content));
      try {
        const r = await daemon.requestAs("SendBotMessage", { bot_id: botId, content }, "Ok");
        setView((v) => userAnswered(v, key));
        return r.message;
      } catch (e) {
        setView((v) => userAnswered(v, key, errorText(e)));
        return null;
      }
    },
    [botId],
  );

  return { view, historyError, send };
}
