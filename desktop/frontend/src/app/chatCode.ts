// The Chat screen's code, asked for at the window's start when the window
// reopens on a conversation (loadChatCode), while it signs in, rather than
// once the frame first draws the screen. Once it is here the screen is
// drawn in the frame's first render that shows it: its lazy component gets
// the module at once (a thenable that answers when asked), not a promise
// that suspends the render and draws the loading line first.
import { reachedStep } from "./startTimeline";

type ChatModule = typeof import("../screens/chat/Chat");
let chatModule: ChatModule | null = null;
let asked: Promise<ChatModule> | null = null;

// The code, asked for once (again after a failed read).
export function loadChatCode(): Promise<ChatModule> {
  asked ??= import("../screens/chat/Chat").then(
    (m) => {
      chatModule = m;
      reachedStep("code");
      return m;
    },
    (e: unknown) => {
      asked = null;
      throw e;
    },
  );
  return asked;
}

// The lazy component's loader: the module at once when it is here.
export function chatNow(): Promise<ChatModule> {
  const loaded = chatModule;
  if (!loaded) return loadChatCode();
  const now = { then: (resolve: (m: ChatModule) => void) => resolve(loaded) };
  return now as unknown as Promise<ChatModule>;
}

export function chatCodeLoaded(): boolean {
  return chatModule !== null;
}
