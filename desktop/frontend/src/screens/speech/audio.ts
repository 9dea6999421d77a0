// Recorded or chosen audio as the desktop's speech to text takes it: one
// channel of 16 kHz samples.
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
