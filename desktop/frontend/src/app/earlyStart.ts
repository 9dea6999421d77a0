// What the window's start asks for before the rest of the page's code is
// run: where the daemon is (the client's first connection takes that
// answer) and the code of the screen the window reopens on. The entry
// imports this module first, so that both are under way while the rest of
// the bundle is evaluated (tens of milliseconds of the start) instead of
// after it.
import { startLocating } from "../daemon/local";
import { loadChatCode } from "./chatCode";
import { useApp } from "./store";

startLocating();
if (useApp.getState().screen === "chat") void loadChatCode().catch(() => undefined);
