// The page's localStorage, or none where the page may not use it (a
// sandboxed frame, storage turned off): what is kept there is kept for this
// run only then.
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}
