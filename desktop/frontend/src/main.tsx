// The application's entry: the font, the styles, and the frame in #root.
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-500.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-700.css";
import "./app/style.css";
import { createRoot } from "react-dom/client";
import { App, connectWindow } from "./app/App";

connectWindow();
createRoot(document.getElementById("root")!).render(<App />);
