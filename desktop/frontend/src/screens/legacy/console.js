// The Command console: any desktop command by name with JSON arguments,
// for developers.
import { invoke } from "../../bridge";

export function consoleScreen(el) {
  const name = el("input", { id: "console-command", placeholder: "command" });
  const args = el("textarea", { id: "console-args", "aria-label": "Arguments (JSON)", rows: "4", cols: "60" }, "{}");
  const out = el("pre", { id: "console-answer" });
  const run = async () => {
    let parsed;
    try { parsed = JSON.parse(args.value); } catch (e) { out.textContent = `arguments: ${e}`; return; }
    try { out.textContent = JSON.stringify(await invoke(name.value, parsed)); }
    catch (e) { out.textContent = String(e); }
  };
  return el("section", {}, el("h2", {}, "Command console"), name, el("br"), args, el("br"),
    el("button", { onclick: run }, "Invoke"), out);
}
