#pragma once
// The script run at document start in window "main"'s pages: the one door
// from the page into the program.
namespace corvanta::desktop::shell {

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.corvanta.postMessage(JSON.stringify(m));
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

}  // namespace corvanta::desktop::shell
