// The advisor's suggestions: the JSON text of an array whose elements the
// daemon does not check, read into what the screen shows.
import type { JsonValue } from "../../generated/protocol";

export interface Suggestion {
  id: string;
  title: string;
  description: string;
  rationale: string;
  category: string;
  impact: string;
  effort: string;
  files: string[];
}

const str = (v: JsonValue | undefined) => (typeof v === "string" ? v : "");

// An element that is no object becomes a suggestion of its text; text that
// is no JSON array is one suggestion saying so, with the text kept.
export function parseSuggestions(text: string): Suggestion[] {
  let parsed: JsonValue;
  try {
    parsed = JSON.parse(text) as JsonValue;
  } catch {
    parsed = null;
  }
  const blank = { id: "", title: "", description: "", rationale: "", category: "", impact: "", effort: "", files: [] };
  if (!Array.isArray(parsed)) return [{ ...blank, title: "The advisor's answer is not a list", description: text }];
  return parsed.map((e) => {
    if (typeof e !== "object" || e === null || Array.isArray(e))
      return typeof e === "string" ? { ...blank, title: e } : { ...blank, title: "A suggestion in a form this window cannot read" };
    const files = Array.isArray(e.affected_files) ? e.affected_files.filter((f): f is string => typeof f === "string") : [];
    return {
      id: str(e.id),
      title: str(e.title) || "(untitled)",
      description: str(e.description),
      rationale: str(e.rationale),
      category: str(e.category),
      impact: str(e.impact),
      effort: str(e.effort),
      files,
    };
  });
}
