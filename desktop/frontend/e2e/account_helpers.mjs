// What the account and assist browser tests share: opening a screen from
// its sidebar group, and everything the page keeps in its own storage.
export { until } from "./harness.mjs";

// Opens the sidebar group (a <details>) and the screen in it.
export async function openScreen(page, group, title) {
  const nav = page.getByRole("complementary");
  const details = nav.locator("details.side-group", { has: page.locator("summary", { hasText: group }) });
  if (!(await details.evaluate((d) => d.open))) await details.locator("summary").click();
  await details.getByRole("button", { name: title, exact: true }).click();
  await page.getByRole("main", { name: title }).waitFor();
}

// Every text the page holds in localStorage, sessionStorage and IndexedDB
// (each database's every store, read whole), as one string.
export async function storedText(page) {
  return page.evaluate(async () => {
    const parts = [];
    for (const store of [localStorage, sessionStorage])
      for (let i = 0; i < store.length; i++) parts.push(store.key(i), store.getItem(store.key(i)));
    for (const info of (await indexedDB.databases?.()) ?? []) {
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open(info.name);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      for (const name of db.objectStoreNames) {
        const all = await new Promise((resolve, reject) => {
          const r = db.transaction(name).objectStore(name).getAll();
          r.onsuccess = () => resolve(r.result);
          r.onerror = () => reject(r.error);
        });
        parts.push(name, JSON.stringify(all));
      }
      db.close();
    }
    return parts.join("\n");
  });
}

// A client of the daemon's WebSocket of the test's own, signed in with the
// window's token: ask(kind, data) resolves to the answer's payload, and
// `events` holds the events it has received.
export async function daemonClient(win) {
  const { WebSocket } = await import("ws");
  const ws = new WebSocket(`ws://127.0.0.1:${win.daemonPort}`);
  await new Promise((resolve, reject) => (ws.once("open", resolve), ws.once("error", reject)));
  const events = [];
  const waiting = new Map();
  ws.on("message", (raw) => {
    const m = JSON.parse(String(raw));
    if (m.payload?.type === "Event") events.push(m.payload);
    const done = waiting.get(m.id);
    if (done && m.payload?.type === "Response") {
      waiting.delete(m.id);
      done(m.payload);
    }
  });
  let next = 0;
  const ask = (kind, data) =>
    new Promise((resolve) => {
      const id = `t${++next}`;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ id, payload: data === undefined ? { type: "Request", kind } : { type: "Request", kind, data } }));
    });
  const signedIn = await ask("Authenticate", { token: win.token() });
  if (signedIn.kind !== "Authenticated") throw new Error(`sign-in refused: ${JSON.stringify(signedIn)}`);
  return { ask, events, close: () => ws.close() };
}
