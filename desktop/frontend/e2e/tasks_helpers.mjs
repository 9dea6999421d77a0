// A plain client of the daemon for the work screens' tests and benchmark:
// signs in over the daemon's WebSocket with the window's token and sends
// requests by id, resolving each with its answer's payload ({kind, data}).
// Used to prepare what a test then looks at through the page.
import WebSocket from "ws";

export async function daemonRequests(win) {
  const ws = new WebSocket(`ws://127.0.0.1:${win.daemonPort}`);
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const waiting = new Map();
  let next = 0;
  ws.on("message", (raw) => {
    const msg = JSON.parse(String(raw));
    if (msg.payload?.type !== "Response") return;
    const done = waiting.get(msg.id);
    if (!done) return;
    waiting.delete(msg.id);
    done(msg.payload);
  });
  const request = (kind, data) =>
    new Promise((resolve) => {
      const id = `t${++next}`;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ id, payload: data === undefined ? { type: "Request", kind } : { type: "Request", kind, data } }));
    });
  const auth = await request("Authenticate", { token: win.token() });
  if (auth.kind !== "Authenticated") throw new Error(`sign-in refused: ${JSON.stringify(auth)}`);
  return { request, close: () => ws.close() };
}
