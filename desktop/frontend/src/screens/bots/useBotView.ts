// One bot's live view: its stored replies, then its events as they arrive
// (batched per animation frame, so a fast stream renders once a frame), and
// the message the user sends it.
import { useCallback, useEffect, useRef, useState } from "react";
import { daemon } from "../../daemon";
import { errorText } from "../../app/errors";
import { BOT_EVENTS, applyBotEvent, emptyView, userAnswered, userSending, withHistory, type BotEvent, type BotView } from "./botStream";

export function useBotView(botId: string) {
  const [view, setView] = useState<BotView>(() => emptyView(botId));
  const [historyError, setHistoryError] = useState("");
  const keys = useRef(0);

  useEffect(() => {
    let live = true;
    let pending: BotEvent[] = [];
    let frame: number | null = null;
    const flush = () => {
      frame = null;
      const batch = pending;
      pending = [];
      if (live && batch.length) setView((v) => batch.reduce(applyBotEvent, v));
    };
    const stops = BOT_EVENTS.map((kind) =>
      daemon.on(kind, (data) => {
        if (data.bot_id !== botId) return;
        pending.push({ kind, data } as BotEvent);
        if (frame === null) frame = requestAnimationFrame(flush);
      }),
    );
    const leave = daemon.subscribe([{ channel: "System" }]);
    setView(emptyView(botId));
    setHistoryError("");
    daemon
      .requestAs("GetBotMessages", { bot_id: botId, limit: 100 }, "BotMessages")
      .then((h) => live && setView((v) => withHistory(v, h.messages)))
      .catch((e) => live && setHistoryError(errorText(e)));
    return () => {
      live = false;
      if (frame !== null) cancelAnimationFrame(frame);
      stops.forEach((stop) => stop());
      leave();
    };
  }, [botId]);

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
