// Words every screen shares: a count with its noun in the right number
// ("1 task", "3 tasks", "1 file"), and what a run cost as a person reads it.
// Pure, with its tests beside it.

// `n` and the noun: the plural is the noun with "s" unless given.
export function count(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

// What a run cost: "$0.0123 · 1,234 tokens", each part only when reported;
// "cost not reported" when neither is (a 0 for both is what an unreported
// run carries on boards that keep numbers, not a free run).
export function costWords(costUsd: number | null | undefined, tokens: number | null | undefined): string {
  const cost = costUsd ?? 0;
  const used = tokens ?? 0;
  if (cost <= 0 && used <= 0) return "cost not reported";
  const parts: string[] = [];
  if (cost > 0) parts.push(`$${cost.toFixed(4)}`);
  if (used > 0) parts.push(count(used, "token"));
  return parts.join(" · ");
}

// The text with its first letter a capital: a sentence's start, a title.
export function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A value of a fixed set as the daemon spells it ("in_progress",
// "waitingForReview", "SemiAuto") in plain lower-case words ("in progress",
// "waiting for review", "semi auto"), for a status or a kind shown as text.
export function enumWords(value: string): string {
  return value
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .trim()
    .toLowerCase();
}
