// Local stand-ins of the two notification platforms for the browser tests,
// one server answering both as they document it: the Telegram Bot API
// (GET /bot<token>/getMe, POST /bot<token>/sendMessage) for the tokens in
// `telegramTokens`, and the Discord REST API (GET /channels/<id>, POST
// /channels/<id>/messages with "Authorization: Bot <token>") for the
// channels in `discordChannels`. Every request is kept in `requests`.
import { createServer } from "node:http";
import { once } from "node:events";

export async function startBridgesApi({ telegramTokens = [], discordChannels = {} } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    requests.push({ method: req.method, path: req.url, headers: req.headers, body });
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    const tg = /^\/bot([^/]+)\/(getMe|sendMessage)$/.exec(req.url ?? "");
    if (tg) {
      if (!telegramTokens.includes(tg[1])) return send(401, { ok: false, error_code: 401, description: "Unauthorized" });
      if (tg[2] === "getMe")
        return send(200, { ok: true, result: { id: 42, is_bot: true, first_name: "Corvanta", username: "corvanta_bot" } });
      const { chat_id, text } = JSON.parse(body);
      return send(200, { ok: true, result: { message_id: requests.length, chat: { id: chat_id }, text } });
    }
    const dc = /^\/channels\/([^/]+)(\/messages)?$/.exec(req.url ?? "");
    if (dc) {
      const token = discordChannels[dc[1]];
      if (!token || req.headers.authorization !== `Bot ${token}`) return send(404, { message: "Unknown Channel", code: 10003 });
      if (!dc[2]) return send(200, { id: dc[1], type: 0, name: "alerts" });
      return send(200, { id: String(requests.length), channel_id: dc[1], content: JSON.parse(body).content });
    }
    send(404, { message: `no route ${req.url}` });
  });
  server.on("connection", (socket) => socket.setNoDelay(true));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    async close() {
      server.closeAllConnections();
      server.close();
    },
  };
}
