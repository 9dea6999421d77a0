// The Preview screen: a page shown in a frame through the daemon, with the
// console lines the frame posts, and the sign-in result slot. `daemon()`
// gives the address and token the window signed in with, or null.

// kept across screen switches
const previewState = { url: "", console: [], onLine: null };
window.addEventListener("message", (m) => {
  const d = m.data;
  if (!d || d.type !== "cv_console") return;
  previewState.console.push(`[${d.level}] ${d.message}`);
  if (previewState.onLine) previewState.onLine();
});

// a page shown in a frame through the daemon, with its console output
export function previewScreen(el, daemon) {
  // the daemon's health port, the WebSocket port + 1; frames load from
  // localhost, which the page's frame sources allow
  const port = () => daemon() ? Number(daemon().address.replace(/\/$/, "").split(":").pop()) + 1 : 0;
  const health = () => `http://127.0.0.1:${port()}`;
  const url = el("input", { id: "preview-url", placeholder: "http://localhost:3000", size: "50" });
  url.value = previewState.url;
  const result = el("pre", { id: "preview-check" });
  const frame = el("iframe", { id: "preview-frame", title: "Page preview", width: "100%", height: "300" });
  const lines = el("pre", { id: "preview-console" }, previewState.console.join("\n"));
  const slot = el("pre", { id: "preview-sign-in" });
  const bearer = () => ({ headers: { Authorization: `Bearer ${daemon() ? daemon().token : ""}` } });
  const check = async () => {
    try { result.textContent = JSON.stringify(await (await fetch(`${health()}/preview/check?url=${encodeURIComponent(url.value)}`)).json()); }
    catch (e) { result.textContent = String(e); }
  };
  const show = () => {
    previewState.url = url.value;
    previewState.console = [];
    lines.textContent = "";
    frame.setAttribute("src", `http://localhost:${port()}/preview/proxy?url=${encodeURIComponent(url.value)}`);
  };
  previewState.onLine = (line) => { lines.textContent = previewState.console.join("\n"); };
  const readSlot = async () => {
    try { slot.textContent = await (await fetch(`${health()}/oauth-status`, bearer())).text() || "(empty)"; }
    catch (e) { slot.textContent = String(e); }
  };
  const clearSlot = async () => {
    try { await fetch(`${health()}/oauth-clear`, bearer()); slot.textContent = "(cleared)"; } catch (e) { slot.textContent = String(e); }
  };
  return el("section", {}, el("h2", {}, "Preview"),
    el("p", {}, url, el("button", { id: "preview-check-button", onclick: check }, "Check"),
      el("button", { id: "preview-show", onclick: show }, "Show")), result, frame,
    el("h3", {}, "Console"), lines,
    el("h3", {}, "Sign-in result"), el("button", { onclick: readSlot }, "Read"), el("button", { onclick: clearSlot }, "Clear"), slot);
}
