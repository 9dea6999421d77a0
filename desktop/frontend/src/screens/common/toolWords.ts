// A tool as a person reads it: its title on a card ("Write file") and what
// a call of it does, to go before what it acts on ("write hello.txt"). The
// daemon's tools carry no title of their own, so the usual ones are named
// here; any other reads as its name with its underscores as spaces
// ("git_status": "Git status", "git status").
import { capitalized as capital } from "../../app/words";

// name -> [title, what a call does]
const TOOLS: Record<string, [string, string]> = {
  read_file: ["Read file", "read"],
  write_file: ["Write file", "write"],
  create_file: ["Create file", "create"],
  edit_file: ["Edit file", "edit"],
  notebook_edit: ["Edit notebook", "edit the notebook"],
  delete_file: ["Delete file", "delete"],
  move_file: ["Move file", "move"],
  copy_file: ["Copy file", "copy"],
  create_directory: ["Create folder", "create the folder"],
  list_dir: ["List folder", "list"],
  glob: ["Find files", "find files matching"],
  grep: ["Search in files", "search for"],
  execute_command: ["Run command", "run"],
  bash: ["Run command", "run"],
  execute_script: ["Run script", "run a script"],
  web_fetch: ["Fetch page", "fetch"],
  web_search: ["Search the web", "search the web for"],
  task_create: ["Create task", "create the task"],
  task_update: ["Update task", "update the task"],
  task_complete: ["Complete task", "complete the task"],
  spawn_agent: ["Start agent", "start an agent on"],
  run_workflow: ["Run workflow", "run the workflow"],
  rollback_to_checkpoint: ["Restore checkpoint", "restore the checkpoint"],
  todo_write: ["Update to-do list", "update the to-do list"],
  git_commit: ["Commit", "commit"],
};

const spaced = (name: string) => name.replace(/_+/g, " ").trim();

function known(name: string): [string, string] {
  const row = TOOLS[name];
  if (row) return row;
  // an agent of the project's, reached by its own tool
  if (name.startsWith("agent_") && name.length > 6) {
    const agent = spaced(name.slice(6));
    return [`Agent ${agent}`, `hand to the agent ${agent}`];
  }
  // an MCP server's tool: mcp__<server>__<tool>
  const mcp = /^mcp__(.+?)__(.+)$/.exec(name);
  if (mcp) return [`${capital(spaced(mcp[2]!))} (${mcp[1]})`, `${spaced(mcp[2]!)} (${mcp[1]})`];
  const words = spaced(name) || name;
  return [capital(words), words];
}

// The title of a card of the tool: "Write file".
export const toolTitle = (name: string): string => known(name)[0];

// What a call of the tool does, on its target when it has one: "write
// hello.txt", "run npm test"; without one, its title: "write file".
export function toolAct(name: string, target?: string): string {
  const [title, act] = known(name);
  return target !== undefined && target !== "" ? `${act} ${target}` : title.charAt(0).toLowerCase() + title.slice(1);
}

// The tool a checkpoint was taken before, from its description ("Before write_file NOTES.md").
export function toolBefore(description: string): string | undefined {
  return /^Before (\S+)/.exec(description)?.[1];
}

// A checkpoint's description as the daemon gives it ("Before write_file
// NOTES.md") with the tool in words ("Before write NOTES.md"); any other
// description as it is.
export function checkpointWords(description: string): string {
  const m = /^Before (\S+)(?: (.+))?$/s.exec(description);
  return m ? `Before ${toolAct(m[1]!, m[2])}` : description;
}

// The call a checkpoint was taken before, in a sentence: "the “Write file”
// call", else "the call".
export const callWords = (name: string | undefined): string => (name ? `the “${toolTitle(name)}” call` : "the call");

// A restore as the daemon keeps it in the conversation ("Restored NOTES.md
// from before write_file", "…, and deleted a.txt, which write_file
// created") with the call in words ("from before the “Write file” call",
// "which that call created"); any other text as it is. The call's name is
// one word, the last before the end (or before what was deleted), so a
// file's name that holds the same words reads as it is. Read from the end
// with plain searches: the text's length, not its shape, sets the time.
export function restoreNoticeWords(text: string): string {
  if (!text.startsWith("Restored ")) return text;
  const oneWord = (t: string) => t !== "" && !/\s/.test(t);
  const created = " created";
  const which = text.lastIndexOf(", which ");
  if (text.endsWith(created) && which > 0) {
    const tool = text.slice(which + ", which ".length, -created.length);
    const head = text.slice(0, which);
    if (oneWord(tool)) {
      const project = `Restored the project from before ${tool}: deleted `;
      if (head.startsWith(project))
        return `Restored the project from before ${callWords(tool)}: deleted ${head.slice(project.length)}, which that call created`;
      const also = ` from before ${tool}, and deleted `;
      const at = head.lastIndexOf(also);
      if (at > 0)
        return `${head.slice(0, at)} from before ${callWords(tool)}, and deleted ${head.slice(at + also.length)}, which that call created`;
    }
  }
  const before = text.lastIndexOf(" from before ");
  const tool = before > 0 ? text.slice(before + " from before ".length) : "";
  return oneWord(tool) ? `${text.slice(0, before)} from before ${callWords(tool)}` : text;
}
