// The application's entry: the font, the styles, and the frame in #root.
// What the start asks for first goes out before the rest is evaluated; its
// first step is noted once the page's modules have run.
// (the picture first: it notes the stylesheets the page links itself
// before the start asks for the screen's)
import "./app/keptScreen";
import "./app/earlyStart";
import { reachedStep } from "./app/startTimeline";
reachedStep("script");
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-500.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-700.css";
import "./app/style.css";
import { startTransition } from "react";
import { createRoot } from "react-dom/client";
import { App, connectWindow } from "./app/App";

// The frame's first render is the page's longest task; as a transition it
// yields now and then, so that the sign-in's answers are taken as they come
// instead of after it.
connectWindow();
const root = createRoot(document.getElementById("root")!);
startTransition(() => root.render(<App />));
