// A local stand-in of the comms service for the browser tests: the
// channels and messages of the REST API under /api, each answer in the
// service's envelope {ok, data, error}, with a bearer token required.
// down() stops listening (a service out of reach) and up() listens again on
// the same port. `messages` holds what was posted, by channel; a message
// whose text refuse() was given is refused for good (422).
import { createServer } from "node:http";
import { once } from "node:events";

export async function startCommsApi({ token }) {
  const channels = [];
  const messages = new Map();
  const posted = [];
  const refused = new Set();
  const handle = async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.headers.authorization !== `Bearer ${token}`) return send(401, { ok: false, data: null, error: "Unauthorized" });
    const url = new URL(req.url, "http://stand-in");
    const m = /^\/api\/channels(?:\/([^/]+)(\/messages)?)?$/.exec(url.pathname);
    if (!m) return send(404, { ok: false, data: null, error: `no route ${url.pathname}` });
    const [, channelId, isMessages] = m;
    if (!channelId && req.method === "GET")
      return send(200, { ok: true, data: channels.filter((c) => c.project_id === url.searchParams.get("project_id")), error: null });
    if (!channelId && req.method === "POST") {
      const b = JSON.parse(body);
      const c = {
        id: `ch-${channels.length + 1}`,
        name: b.name,
        topic: b.topic,
        channel_type: b.type,
        project_id: b.project_id,
        unread_count: 0,
      };
      channels.push(c);
      messages.set(c.id, []);
      return send(200, { ok: true, data: c, error: null });
    }
    if (isMessages && req.method === "GET")
      return send(200, { ok: true, data: { messages: messages.get(channelId) ?? [], has_more: false }, error: null });
    if (isMessages && req.method === "POST") {
      const b = JSON.parse(body);
      if (refused.has(b.content)) return send(422, { ok: false, data: null, error: "message not allowed here" });
      const list = messages.get(channelId) ?? [];
      const msg = {
        id: `m-${posted.length + 1}`,
        channel_id: channelId,
        content: b.content,
        author_name: "you",
        created_at: new Date().toISOString(),
      };
      list.push(msg);
      messages.set(channelId, list);
      posted.push(msg);
      return send(200, { ok: true, data: msg, error: null });
    }
    send(405, { ok: false, data: null, error: "method not allowed" });
  };
  let server;
  const listen = async (port) => {
    server = createServer(handle);
    server.on("connection", (socket) => socket.setNoDelay(true));
    server.listen(port, "127.0.0.1");
    await once(server, "listening");
    return server.address().port;
  };
  const port = await listen(0);
  return {
    url: `http://127.0.0.1:${port}`,
    posted,
    refuse: (content) => refused.add(content),
    async down() {
      server.closeAllConnections();
      server.close();
      await once(server, "close");
    },
    up: () => listen(port),
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}
