// Audio for the desktop's speech to text: recorded or chosen, and made into
// what it takes.
import { invoke } from "../../bridge";

// One channel of 16 kHz samples, from audio in any format the page decodes.
export async function samplesOf(blob: Blob): Promise<number[]> {
  const data = await blob.arrayBuffer();
  const context = new AudioContext();
  try {
    const decoded = await context.decodeAudioData(data);
    const frames = Math.max(1, Math.ceil(decoded.duration * 16000));
    const offline = new OfflineAudioContext(1, frames, 16000);
    const source = offline.createBufferSource();
    source.buffer = decoded;
    source.connect(offline.destination);
    source.start();
    const rendered = await offline.startRendering();
    return Array.from(rendered.getChannelData(0));
  } finally {
    void context.close();
  }
}

// A recording from the microphone, running until stopped.
export interface Recording {
  stop(): void;
}

// Asks the desktop for the microphone, then records until the recording is
// stopped; `done` receives what was recorded. Refused access throws.
export async function startRecording(done: (audio: Blob) => void): Promise<Recording> {
  if (!(await invoke<boolean>("request_microphone_permission"))) throw new Error("the microphone is not allowed");
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const chunks: Blob[] = [];
  const recorder = new MediaRecorder(stream);
  recorder.ondataavailable = (e) => chunks.push(e.data);
  recorder.onstop = () => {
    stream.getTracks().forEach((t) => t.stop());
    done(new Blob(chunks));
  };
  recorder.start();
  return { stop: () => recorder.state !== "inactive" && recorder.stop() };
}
