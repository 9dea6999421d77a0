import type { ILinkHandler } from "@xterm/xterm";
import { openInBrowser } from "../../bridge";

// A terminal's link (OSC 8) to an http or https address opens in the user's
// browser once the user said yes to it; the window itself never leaves the
// application (xterm's own handler opens an empty window for it, which the
// window refuses). A failure to open is shown with the terminal.
export function terminalLinks(problem: (text: string) => void, ask = (q: string) => window.confirm(q)): ILinkHandler {
  return {
    activate(_event, uri) {
      if (!/^https?:\/\//i.test(uri)) return;
      if (!ask(`Do you want to navigate to ${uri}?\n\nWARNING: This link could potentially be dangerous`)) return;
      openInBrowser(uri).catch((e: unknown) => problem(`Cannot open ${uri}: ${e instanceof Error ? e.message : String(e)}`));
    },
  };
}
