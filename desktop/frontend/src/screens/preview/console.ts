// The console lines the daemon's preview proxy makes the framed page post
// to this window: {type: "cv_console", level, message}.

// Lines the preview keeps; older ones are dropped.
export const MAX_CONSOLE_LINES = 500;
// A line longer than this is cut, marked.
export const MAX_LINE_CHARS = 4000;

const LEVELS = new Set(["log", "warn", "error", "info", "debug"]);

// The line a posted message makes, or null when it is not a console line.
export function consoleLine(data: unknown): string | null {
  if (typeof data !== "object" || data === null) return null;
  const d = data as Record<string, unknown>;
  if (d.type !== "cv_console" || typeof d.level !== "string" || !LEVELS.has(d.level)) return null;
  const message = typeof d.message === "string" ? d.message : String(d.message);
  const cut = message.length > MAX_LINE_CHARS ? `${message.slice(0, MAX_LINE_CHARS)}… (cut, ${message.length} characters)` : message;
  return `[${d.level}] ${cut}`;
}
