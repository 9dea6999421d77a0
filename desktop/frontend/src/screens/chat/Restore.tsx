// Restoring a checkpoint asks first, saying what it puts back; and what
// every popover of the chat shares: it closes on Escape and on a click
// outside it.
import { AskFirst } from "../../app/AskFirst";
import { useAction } from "../../app/errors";
import { capitalized } from "../../app/words";
import { showFileName } from "../../daemon/fileName";
import { callWords } from "../common/toolWords";

export { useDismiss } from "../../app/dismiss";

// What a restore does, in words: the question it asks and what follows
// for the files now. A file the call created did not exist before it: the
// restore deletes it. `before` names the tool of that call.
export interface RestoreWords {
  question: string;
  warning: string;
}
export function restoreWords(files: readonly string[], before: string | undefined, created: readonly string[] = []): RestoreWords {
  const kept = files.filter((f) => !created.includes(f));
  const deleted = files.filter((f) => created.includes(f));
  const creator = callWords(before);
  const Creator = capitalized(creator);
  const them = (n: number) => (n > 1 ? "them" : "it");
  if (files.length && !kept.length)
    return {
      question: `Delete ${deleted.map(showFileName).join(", ")}?`,
      warning: `${Creator} created ${them(deleted.length)}: restoring this checkpoint deletes ${them(deleted.length)}.`,
    };
  const named = kept.length ? kept.map(showFileName).join(", ") : "the files of this checkpoint";
  const what = before ? `${named} as ${kept.length > 1 ? "they were" : "it was"} before ${creator}` : named;
  const overwritten = `What is in ${kept.length > 1 ? "these files" : "the file"} now is overwritten.`;
  if (!deleted.length) return { question: `Restore ${what}?`, warning: overwritten };
  return {
    question: `Restore ${what}, and delete ${deleted.map(showFileName).join(", ")}?`,
    warning: `${overwritten} ${Creator} created ${deleted.map(showFileName).join(", ")}: ${deleted.length > 1 ? "they go" : "it goes"}.`,
  };
}

// A Restore button that asks first, with the page's one question before a
// loss. `restore` runs once the user said yes; its error (thrown) is shown
// beside the button.
export function RestoreButton({ words, restore }: { words: RestoreWords; restore: () => Promise<unknown> }) {
  const action = useAction();
  return (
    <span className="chat-restore">
      <AskFirst
        label="Restore"
        question={words.question}
        loses={words.warning}
        confirm="Restore"
        className="chat-restore-confirm"
        run={() => action.run(restore)}
      />
      {action.error && (
        <span className="chat-bar-note bad" role="alert">
          Restore failed: {action.error}
        </span>
      )}
    </span>
  );
}
