#pragma once
// The script run at document start in window "main"'s top document: the
// one door from the application's page into the program.
//
// WebKit hands the message handler to every frame of the page, the preview's
// frame and the frames inside it too, and says nothing of which frame a
// message came from. So the script carries a key, made at each start and
// written into this script only (it runs in the top document alone, and no
// frame can read another document's script): a message without it did not
// come from here and runs nothing. The handler, its postMessage and
// JSON.stringify are taken before the page's own scripts run.
#include <string>
#include <string_view>

namespace corvanta::desktop::shell {

inline constexpr std::string_view kBridgeScriptHead = R"JS(
(() => {
  const key = ")JS";

inline constexpr std::string_view kBridgeScriptTail = R"JS(";
  const handler = window.webkit.messageHandlers.corvanta;
  const send = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => send(stringify({ key, id: m.id, cmd: m.cmd, args: m.args }));
  Object.defineProperty(window, "__corvanta", { configurable: false, writable: false, value: Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    __settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      ok ? p.resolve(value) : p.reject(value);
    },
    __emit(name, payload) {
      for (const fn of listeners.get(name) || []) { try { fn(payload); } catch (e) { console.error(e); } }
    },
  }) });
})();
)JS";

// The script with the run's key (hexadecimal digits, so it needs no
// escaping inside the string).
inline std::string bridge_script(std::string_view key) {
  std::string script(kBridgeScriptHead);
  script += key;
  script += kBridgeScriptTail;
  return script;
}

}  // namespace corvanta::desktop::shell
