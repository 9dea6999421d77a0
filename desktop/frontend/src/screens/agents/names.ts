// Words for the ids the daemon's texts carry: an agent run is called by the
// title of its task (else by its kind), and a task, an agent or any other
// record named inside a message by the name the screen knows for it, never
// by its id. Pure: the Agents screen, the task panel and the tests share it.

// A UUID, alone or behind a prefix ("agent-…", "apr-…", "cp-…") and with a
// suffix of its own ("cp-…-toolu_w2").
const ID = /\b(?:[a-z]+-)*[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?:-[A-Za-z0-9_]+)?\b/gi;
const START = /^Agent \S+ starting on task (\S+)$/;

// "coder" -> "Coder agent"; a bot's engine ("Sidekick { version: None }")
// by its name alone: "Sidekick bot"
export function agentKind(agentType: string): string {
  const engine = /^([A-Za-z]+) \{/.exec(agentType.trim());
  if (engine) return `${engine[1]} bot`;
  const t = agentType.trim() || "agent";
  const word = t.charAt(0).toUpperCase() + t.slice(1);
  return /agent$/i.test(t) ? word : `${word} agent`;
}

// A run's state as a word: "Failed { reason: \"…\" }" (or its lower-case
// form in the mission events) -> "Failed"; a status of words stays.
export function statusWord(status: string): string {
  const name = /^([A-Za-z_]+)\s*\{/.exec(status.trim());
  const word = (name ? name[1]! : status.trim()).replace(/_/g, " ");
  return word ? word.charAt(0).toUpperCase() + word.slice(1) : "Unknown";
}

// The name of a run: its task's title, else its kind.
export function runName(agentType: string, taskTitle: string | undefined | null): string {
  return taskTitle?.trim() ? taskTitle : agentKind(agentType);
}

// `text` with each id the map names replaced by its name in quotes, and
// each other one by `other`.
export function inWords(text: string, names: ReadonlyMap<string, string>, other = "another one"): string {
  return text.replace(ID, (id) => {
    const name = names.get(id);
    return name === undefined ? other : `“${name}”`;
  });
}

// What a run's first report is called: every run reports once at 0 % as it starts.
export const STARTING_WORK = "Starting work";

// A run's live progress report in words: the one at 0 % is its start,
// whatever its text says; any other has its ids named.
export function reportWords(message: string, percent: number | null, names: ReadonlyMap<string, string>): string {
  return percent === 0 ? STARTING_WORK : inWords(message, names);
}

// A progress text kept without its report (an audit row, a changelog
// entry) in words: the daemon's first report of every run ("Agent <id>
// starting on task <id>") is the run's start.
export function progressWords(message: string, names: ReadonlyMap<string, string>, other?: string): string {
  return START.test(message) ? STARTING_WORK : inWords(message, names, other);
}

// A text of several lines (an agent's report, often Markdown) on one line:
// its first line without the marks that open it (#, >, a bullet) and
// without ** and `, marked " …" when more follows.
export function plainLine(text: string): string {
  const lines = text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
  const first = (lines[0] ?? "")
    .replace(/^(?:(?:#+|>+|[-*+]|\d+[.)])\s+)+/, "")
    .replace(/\*\*|__|`/g, "")
    .trim();
  return lines.length > 1 ? `${first} …` : first;
}
