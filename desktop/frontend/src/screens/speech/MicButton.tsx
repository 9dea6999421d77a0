// The chat box's microphone: the desktop's speech to text. Without a loaded
// model it offers to fetch one (its download's progress shown beside it),
// then records until pressed again and hands the transcript to the box.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../bridge";
import { errorText } from "../../app/errors";
import { samplesOf, startRecording, type Recording } from "./audio";
import { downloadStep, stepOf, type MicStep, type SttProgress, type SttStatus } from "./sttState";
import "./speech.css";

// The model fetched when none is on disk: the smallest, quick to fetch.
const FIRST_MODEL = "tiny";

export function MicButton({ onText }: { onText: (text: string) => void }) {
  const [step, setStep] = useState<MicStep>({ step: "checking" });
  const [error, setError] = useState("");
  const recorder = useRef<Recording | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    let live = true;
    mounted.current = true;
    invoke<SttStatus>("get_stt_status").then(
      (s) => live && setStep(stepOf(s)),
      (e) => live && (setStep({ step: "needs-model", onDisk: null }), setError(errorText(e))),
    );
    const stop = listen<SttProgress>("stt_model_progress", (p) => {
      if (!live || p.done) return;
      setStep(downloadStep(p));
    });
    return () => {
      live = false;
      mounted.current = false;
      stop();
      recorder.current?.stop();
    };
  }, []);

  const prepare = async (onDisk: string | null) => {
    const size = onDisk ?? FIRST_MODEL;
    if (!onDisk) {
      setStep(downloadStep({ size, downloaded_bytes: 0, total_bytes: 0, done: false, connecting: true, error: null }));
      await invoke("download_stt_model", { size });
    }
    setStep(stepOf(await invoke<SttStatus>("load_stt_model", { size })));
  };

  const record = async () => {
    const started = await startRecording((audio) => {
      recorder.current = null;
      if (!mounted.current) return;
      setStep({ step: "transcribing" });
      samplesOf(audio)
        .then((samples) => invoke<string>("transcribe_audio", { samples }))
        .then(
          (text) => {
            if (text.trim()) onText(text.trim());
            setStep({ step: "ready" });
          },
          (e) => (setError(errorText(e)), setStep({ step: "ready" })),
        );
    });
    // the box closed while the microphone was being asked for: nothing
    // would ever stop this recording
    if (!mounted.current) {
      started.stop();
      return;
    }
    recorder.current = started;
    setStep({ step: "recording" });
  };

  const press = () => {
    setError("");
    const run = async () => {
      if (step.step === "needs-model") await prepare(step.onDisk);
      else if (step.step === "ready") await record();
      else if (step.step === "recording") recorder.current?.stop();
    };
    run().catch((e) => {
      setError(errorText(e));
      if (step.step === "needs-model") setStep(step);
      else if (step.step !== "recording") setStep({ step: "ready" });
    });
  };

  const busy = step.step === "checking" || step.step === "downloading" || step.step === "transcribing";
  const label =
    step.step === "needs-model"
      ? step.onDisk
        ? "Load the speech model to dictate"
        : "Download the speech model to dictate"
      : step.step === "recording"
        ? "Stop and write down what was said"
        : "Dictate a message";
  return (
    <span className="speech-mic">
      <button
        type="button"
        className="icon"
        aria-label={label}
        title={label}
        aria-pressed={step.step === "recording"}
        disabled={busy}
        onClick={press}
      >
        <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
          <rect x="9" y="3" width="6" height="11" rx="3" fill="none" stroke="currentColor" strokeWidth="2" />
          <path d="M5 11a7 7 0 0 0 14 0M12 18v3" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
      </button>
      {(step.step === "downloading" || step.step === "transcribing" || error) && (
        <span className="speech-mic-status" role="status">
          {step.step === "downloading" && (
            <>
              <progress aria-label={`Speech model ${step.size}`} max={1} value={step.fraction ?? undefined} /> {step.text}
            </>
          )}
          {step.step === "transcribing" && "writing down…"}
          {error && <span className="bad">{error}</span>}
        </span>
      )}
    </span>
  );
}
