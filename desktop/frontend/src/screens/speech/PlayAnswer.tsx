// Reads an answer aloud: the daemon's speech synthesis turns the text into
// a WAV file, which an audio element plays. The audio is asked for once per
// text; a failed synthesis says why beside the button.
import { useEffect, useRef, useState } from "react";
import { daemon } from "../../daemon";
import { errorText } from "../../app/errors";
import { wavUrl } from "./wav";
import "./speech.css";

export function PlayAnswer({ text }: { text: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [state, setState] = useState<"idle" | "asking" | "playing">("idle");
  const [error, setError] = useState("");
  const audio = useRef<HTMLAudioElement>(null);
  const spoken = useRef<string | null>(null);

  useEffect(() => {
    return () => {
      if (url) URL.revokeObjectURL(url);
    };
  }, [url]);

  const play = async () => {
    setError("");
    if (state === "playing") {
      audio.current?.pause();
      return;
    }
    try {
      let source = url;
      if (!source || spoken.current !== text) {
        setState("asking");
        const r = await daemon.request("SynthesizeSpeech", { text }, { timeoutMs: 120_000 });
        if (r.kind === "SpeechSynthesisFailed") throw new Error(r.data.error);
        if (r.kind !== "SpeechSynthesized") throw new Error(`the daemon answered ${r.kind}`);
        source = wavUrl(r.data.audio_base64);
        spoken.current = text;
        setUrl(source);
      }
      const el = audio.current!;
      if (el.src !== source) el.src = source;
      await el.play();
    } catch (e) {
      setState("idle");
      setError(`Speech failed: ${errorText(e)}`);
    }
  };

  return (
    <span className="speech-play">
      <button
        type="button"
        onClick={() => void play()}
        disabled={state === "asking"}
        aria-pressed={state === "playing"}
        title="Read the answer aloud"
      >
        <span aria-hidden="true">{state === "playing" ? "◼ " : "▶ "}</span>
        {state === "asking" ? "Reading…" : state === "playing" ? "Stop reading" : "Read aloud"}
      </button>
      <audio
        ref={audio}
        className="speech-audio"
        data-speech=""
        onPlaying={() => setState("playing")}
        onPause={() => setState("idle")}
        onEnded={() => setState("idle")}
        onError={() => {
          if (!audio.current?.src) return;
          setState("idle");
          setError("Speech failed: the audio could not be played");
        }}
      />
      {error && (
        <span className="speech-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
