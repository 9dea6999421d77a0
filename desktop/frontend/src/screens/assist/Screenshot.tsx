// A screenshot described by a model: an image pasted (or chosen) here, an
// optional question, and the model's description.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { AnswerMarkdown } from "../chat/AnswerMarkdown";
import "../bots/page.css";
import "./assist.css";

interface Image {
  name: string;
  url: string;
  base64: string;
}

// What the analysis request carries at most; a larger image is refused here.
const MAX_IMAGE_BYTES = 10 * 1024 * 1024;

function readImage(file: File): Promise<Image> {
  return new Promise((resolve, reject) => {
    if (!file.type.startsWith("image/")) return reject(new Error(`${file.name || "the pasted item"} is not an image`));
    if (file.size > MAX_IMAGE_BYTES) return reject(new Error(`${file.name || "the image"} is larger than 10 MB`));
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("the image could not be read"));
    reader.onload = () => {
      const url = String(reader.result);
      resolve({ name: file.name || "pasted image", url, base64: url.slice(url.indexOf(",") + 1) });
    };
    reader.readAsDataURL(file);
  });
}

export default function ScreenshotScreen() {
  const sessionId = useApp((s) => s.sessionId);
  const [image, setImage] = useState<Image | null>(null);
  const [prompt, setPrompt] = useState("");
  const [analysis, setAnalysis] = useState<{ text: string; model: string } | null>(null);
  const reading = useAction();
  const action = useAction();
  const id = useId();
  const take = (file: File | undefined | null) =>
    reading.run(async () => {
      if (!file) throw new Error("the clipboard holds no image");
      setAnalysis(null);
      setImage(await readImage(file));
    });
  const analyse = () =>
    action.run(async () => {
      if (!image) return;
      const r = await daemon.requestAs(
        "AnalyzeScreenshot",
        { session_id: sessionId ?? "", image_base64: image.base64, prompt: prompt.trim() || null, model: null },
        "Data",
        { timeoutMs: 120_000 },
      );
      const d = (r.data ?? {}) as { analysis?: unknown; model?: unknown };
      if (typeof d.analysis !== "string") throw new Error("the daemon's answer holds no analysis");
      setAnalysis({ text: d.analysis, model: String(d.model ?? "") });
    });
  return (
    <section className="page assist-page">
      <h2>Screenshot analysis</h2>
      <div
        className="card paste-zone"
        role="region"
        aria-label="Paste a screenshot here"
        tabIndex={0}
        onPaste={(e) => {
          e.preventDefault();
          const item = [...e.clipboardData.items].find((i) => i.kind === "file" && i.type.startsWith("image/"));
          void take(item?.getAsFile());
        }}
      >
        {image ? (
          <img src={image.url} alt={`The screenshot to analyse: ${image.name}`} />
        ) : (
          <p className="hint">Click here and paste a screenshot (Ctrl+V), or choose an image file.</p>
        )}
        <label className="file-pick">
          Choose an image…
          <input type="file" accept="image/*" onChange={(e) => void take(e.target.files?.[0])} />
        </label>
        <ErrorText error={reading.error} />
      </div>
      <form
        className="card"
        aria-label="Analyse the screenshot"
        onSubmit={(e) => {
          e.preventDefault();
          void analyse();
        }}
      >
        <label htmlFor={`${id}-prompt`}>Question about it</label>
        <input
          id={`${id}-prompt`}
          value={prompt}
          placeholder="what do you see, and what is wrong?"
          onChange={(e) => setPrompt(e.target.value)}
        />
        <div className="row">
          <button type="submit" className="primary" disabled={!image || action.busy}>
            {action.busy ? "Analysing…" : "Analyse"}
          </button>
        </div>
        <ErrorText error={action.error} />
      </form>
      {analysis && (
        <article className="card quick-answer" aria-label="Analysis">
          <AnswerMarkdown text={analysis.text} />
          <p className="muted">{analysis.model}</p>
        </article>
      )}
    </section>
  );
}
