// A prompt template's variables and their filling. A variable stands in the
// text as {{name}} (spaces inside the braces allowed); the template's own
// list names the ones to ask for, and names written in the text but missing
// from the list are asked for too, so none is sent unfilled.

const PLACE = /\{\{\s*([^{}\s][^{}]*?)\s*\}\}/g;

// The names to ask for: the template's list first, then the text's others,
// each once, in order.
export function variablesOf(content: string, listed: readonly string[]): string[] {
  const names: string[] = [];
  const add = (n: string) => {
    const t = n.trim();
    if (t && !names.includes(t)) names.push(t);
  };
  listed.forEach(add);
  for (const m of content.matchAll(PLACE)) add(m[1]!);
  return names;
}

// The text with every {{name}} of a given value replaced; a value is put in
// as it is (a "{{x}}" inside a value is not filled again).
export function fillTemplate(content: string, values: Readonly<Record<string, string>>): string {
  return content.replace(PLACE, (whole, name: string) => {
    const v = values[name.trim()];
    return v === undefined ? whole : v;
  });
}

// The names that still have no value (empty counts as none).
export function missingValues(names: readonly string[], values: Readonly<Record<string, string>>): string[] {
  return names.filter((n) => !(values[n] ?? "").trim());
}

// Templates whose name, text or category holds every word of the query
// (case folded), in their order.
export function searchPrompts<T extends { name: string; content: string; category: string | null }>(all: readonly T[], query: string): T[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...all];
  return all.filter((p) => {
    const hay = `${p.name}\n${p.content}\n${p.category ?? ""}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}
