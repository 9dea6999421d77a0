// Which of the toolbox's tools apply to the selected project: a tool that
// runs npm or npx serves a JavaScript or TypeScript project, one that runs
// cargo a Rust one; the project's languages are those of its files, as the
// daemon's project overview counts them. Pure, with its tests beside it.
import type { ToolboxExecutorProto } from "../../generated/protocol";

export interface ProjectLanguages {
  languages: string[];
  keyFiles: string[];
}

interface Ecosystem {
  // the languages (as the overview names them) and the file that mark a
  // project of the ecosystem
  languages: readonly string[];
  marker: string;
  words: string;
}

const NODE: Ecosystem = {
  languages: ["javascript", "typescript", "tsx", "jsx"],
  marker: "package.json",
  words: "JavaScript or TypeScript",
};
const RUST: Ecosystem = { languages: ["rust"], marker: "Cargo.toml", words: "Rust" };
// the overview's languages that say nothing of what a project is built with
const DATA = new Set(["json", "toml", "yaml"]);

function ecosystemOf(executor: ToolboxExecutorProto): Ecosystem | null {
  if (executor.type !== "bash") return null;
  if (/\b(npm|npx)\s/.test(executor.command)) return NODE;
  if (/\bcargo\s/.test(executor.command)) return RUST;
  return null;
}

// The overview's JSON text ({languages: [[name, files]...], key_files}).
export function readOverview(text: string): ProjectLanguages {
  const v = JSON.parse(text) as { languages?: unknown; key_files?: unknown };
  const languages = Array.isArray(v.languages)
    ? v.languages.flatMap((l) => (Array.isArray(l) && typeof l[0] === "string" ? [l[0]] : []))
    : [];
  const keyFiles = Array.isArray(v.key_files) ? v.key_files.filter((f): f is string => typeof f === "string") : [];
  return { languages, keyFiles };
}

// Null when the tool applies to the project, else why it does not.
export function whyNotFor(executor: ToolboxExecutorProto, project: ProjectLanguages): string | null {
  const eco = ecosystemOf(executor);
  if (!eco) return null;
  const hasMarker = project.keyFiles.some((f) => f === eco.marker || f.endsWith(`/${eco.marker}`));
  if (hasMarker || project.languages.some((l) => eco.languages.includes(l))) return null;
  const own = project.languages.filter((l) => !DATA.has(l));
  return `The project has no ${eco.words} (no ${eco.marker})${own.length ? `; its code is ${own.join(", ")}` : ""}.`;
}
