// The one way the page reaches the program: window.__corvanta, set by the
// program before any page script runs. Without it (a plain browser) every
// call fails with a clear text.
const host = window.__corvanta;

export function invoke(cmd, args = {}) {
  if (!host) return Promise.reject(new Error("not running inside corvanta-desktop"));
  return host.invoke(cmd, args);
}

export function listen(name, fn) {
  if (!host) return () => {};
  return host.listen(name, fn);
}
