// The Speech screen: the desktop's speech to text. Which whisper model is
// loaded and which are on disk, a model's download with its progress and
// its load, the microphone's permission, and a transcript of a recording or
// of an audio file.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../bridge";
import { DoneText, ErrorText, errorText, useAction } from "../../app/errors";
import { samplesOf, startRecording, type Recording } from "./audio";
import { MODEL_SIZES, downloadView, statusLines, type DownloadView, type SttProgress, type SttStatus } from "./sttState";
import "../common/page.css";
import "./speech.css";
import "../devtools/devtools.css";

function ModelCard() {
  const [status, setStatus] = useState<SttStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [size, setSize] = useState<string>(MODEL_SIZES[0]);
  const [file, setFile] = useState<{ size: string; path: string } | null>(null);
  const [progress, setProgress] = useState<DownloadView | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const model = useAction();

  const refresh = async () => {
    try {
      setStatus(await invoke<SttStatus>("get_stt_status"));
      setStatusError(null);
    } catch (e) {
      setStatusError(`The status could not be read: ${errorText(e)}`);
    }
  };
  useEffect(() => {
    let live = true;
    invoke<SttStatus>("get_stt_status").then(
      (s) => live && setStatus(s),
      (e) => live && setStatusError(`The status could not be read: ${errorText(e)}`),
    );
    // a download started from the chat box shows here too
    const stop = listen<SttProgress>("stt_model_progress", (p) => live && setProgress(downloadView(p)));
    return () => {
      live = false;
      stop();
    };
  }, []);
  // where the chosen size's file lives, downloaded or not
  useEffect(() => {
    let live = true;
    invoke<string>("get_default_stt_model_path", { size }).then(
      (path) => live && setFile({ size, path }),
      (e) => live && setFile({ size, path: `unknown: ${errorText(e)}` }),
    );
    return () => {
      live = false;
    };
  }, [size]);

  const download = () =>
    model.run(async () => {
      setNote(null);
      setProgress(null);
      await invoke<string>("download_stt_model", { size });
      setNote(`${size} is downloaded and loaded`);
      await refresh();
    });
  const load = () =>
    model.run(async () => {
      setNote(null);
      setStatus(await invoke<SttStatus>("load_stt_model", { size }));
      setNote(`${size} is loaded`);
    });

  const lines = status && statusLines(status);
  const onDisk = new Set(status?.models_on_disk ?? []);
  return (
    <section className="dev-card" aria-labelledby="stt-model-head">
      <div className="section-head">
        <h3 id="stt-model-head">Model</h3>
        <button type="button" onClick={() => void refresh()}>
          Refresh
        </button>
      </div>
      <ErrorText error={statusError} />
      {lines ? (
        <dl className="dev-facts" id="stt-status" data-loaded={String(status.model_loaded)} data-size={status.model_size ?? ""}>
          <dt>Active model</dt>
          <dd>
            {lines.model}{" "}
            <span className={`badge ${status.model_loaded ? "badge-ok" : "badge-off"}`}>{status.model_loaded ? "ready" : "not ready"}</span>
          </dd>
          <dt>File</dt>
          <dd className="mono">{lines.file}</dd>
          <dt>On disk</dt>
          <dd>{lines.onDisk}</dd>
        </dl>
      ) : (
        !statusError && <p className="hint">reading the status…</p>
      )}
      <div className="row dev-controls">
        <label htmlFor="stt-size" className="muted">
          Model size
        </label>
        <select id="stt-size" value={size} onChange={(e) => setSize(e.target.value)}>
          {MODEL_SIZES.map((s) => (
            <option key={s} value={s}>
              {s}
              {onDisk.has(s) ? " (on disk)" : ""}
            </option>
          ))}
        </select>
        <button type="button" id="stt-download" disabled={model.busy} onClick={() => void download()}>
          Download
        </button>
        <button type="button" id="stt-load" disabled={model.busy} onClick={() => void load()}>
          Load
        </button>
        <DoneText note={note} />
      </div>
      {file?.size === size && file.path !== status?.model_path && (
        <p className="hint">
          Its file: <span className="mono">{file.path}</span>
        </p>
      )}
      {progress && (
        <div className="row stt-progress">
          <progress id="stt-progress" aria-label={`Download of the ${progress.size} model`} max={progress.max} value={progress.value} />
          <span id="stt-progress-text" role="status" className={progress.failed ? "bad-text" : "muted"}>
            {progress.size}: {progress.text}
          </span>
        </div>
      )}
      <ErrorText error={model.error} id="stt-model-error" />
    </section>
  );
}

// What was written down, and of what: a file's name or "the recording".
type Transcript = { state: "working"; of: string } | { state: "done"; of: string; text: string };

function TranscribeCard() {
  const [permission, setPermission] = useState<boolean | null>(null);
  const [recording, setRecording] = useState(false);
  const [transcript, setTranscript] = useState<Transcript | null>(null);
  const heard = useAction();
  const recorder = useRef<Recording | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      recorder.current?.stop();
    };
  }, []);

  const transcribe = (audio: Blob, of: string) =>
    heard.run(async () => {
      setTranscript({ state: "working", of });
      try {
        const samples = await samplesOf(audio).catch((e) => {
          throw new Error(`The audio could not be read: ${errorText(e)}`);
        });
        const text = await invoke<string>("transcribe_audio", { samples });
        if (live.current) setTranscript({ state: "done", of, text });
      } catch (e) {
        if (live.current) setTranscript(null);
        throw e;
      }
    });
  const askPermission = () => heard.run(async () => setPermission(await invoke<boolean>("request_microphone_permission")));
  const record = () => {
    if (recorder.current) {
      recorder.current.stop();
      recorder.current = null;
      setRecording(false);
      return;
    }
    void heard.run(async () => {
      // a recording stopped because the screen closed is not written down
      const started = await startRecording((audio) => live.current && void transcribe(audio, "the recording"));
      // the screen closed while the microphone was being asked for
      if (!live.current) return started.stop();
      recorder.current = started;
      setPermission(true);
      setRecording(true);
    });
  };
  const transcribeFile = () => {
    const chosen = fileInput.current?.files?.[0];
    if (!chosen) {
      heard.setError("Choose a recording first.");
      return;
    }
    void transcribe(chosen, chosen.name);
  };

  return (
    <section className="dev-card" aria-labelledby="stt-heard-head">
      <h3 id="stt-heard-head">Transcribe</h3>
      <p className="hint">Speech is written down by the loaded model, in the language it hears.</p>
      <div className="row dev-controls">
        <button type="button" id="stt-permission" onClick={() => void askPermission()}>
          Ask for the microphone
        </button>
        {permission !== null && (
          <span className={permission ? "ok-text" : "bad-text"} id="stt-permission-answer">
            {permission ? "the microphone is allowed" : "the microphone is not allowed"}
          </span>
        )}
      </div>
      <div className="row dev-controls">
        <button type="button" id="stt-record" aria-pressed={recording} disabled={!recording && heard.busy} onClick={record}>
          {recording ? "Stop and transcribe" : "Record"}
        </button>
        {recording && <span className="bad-text">recording…</span>}
      </div>
      <div className="row dev-controls">
        <label htmlFor="stt-file" className="muted">
          Audio file
        </label>
        <input id="stt-file" type="file" accept="audio/*" ref={fileInput} />
        <button type="button" id="stt-transcribe" disabled={heard.busy} onClick={transcribeFile}>
          Transcribe file
        </button>
      </div>
      <ErrorText error={heard.error} id="stt-error" />
      {transcript && (
        <div className="stt-transcript" aria-live="polite">
          <h4>Transcript of {transcript.of}</h4>
          {transcript.state === "working" ? (
            <p className="hint">writing down…</p>
          ) : (
            <p id="stt-transcript" data-state="done" data-of={transcript.of} className={transcript.text.trim() ? "" : "muted"}>
              {transcript.text.trim() || "(nothing was heard)"}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

export default function SpeechScreen() {
  return (
    <section className="page devtools speech-screen">
      <h2>Speech</h2>
      <p className="hint">Speech to text on this computer: a whisper model is fetched once, then runs offline.</p>
      <ModelCard />
      <TranscribeCard />
    </section>
  );
}
