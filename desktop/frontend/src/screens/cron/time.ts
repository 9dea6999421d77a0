// "in 3 h 5 min", "in 40 s", "2 min ago": how far a time is from now.
export function relativeTime(at: string, nowMs: number): string {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return at;
  const secs = Math.round((t - nowMs) / 1000);
  const a = Math.abs(secs);
  const parts: string[] = [];
  if (a < 60) parts.push(`${a} s`);
  else {
    const d = Math.floor(a / 86400);
    const h = Math.floor((a % 86400) / 3600);
    const m = Math.floor((a % 3600) / 60);
    if (d) parts.push(`${d} d`);
    if (h) parts.push(`${h} h`);
    if (m && !d) parts.push(`${m} min`);
  }
  return secs >= 0 ? `in ${parts.join(" ")}` : `${parts.join(" ")} ago`;
}
