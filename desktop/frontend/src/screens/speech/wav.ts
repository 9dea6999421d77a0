// The daemon's WAV audio (base64) as an address an audio element plays.
export function wavBytes(base64: string): Uint8Array<ArrayBuffer> {
  const raw = atob(base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export function wavUrl(base64: string): string {
  return URL.createObjectURL(new Blob([wavBytes(base64)], { type: "audio/wav" }));
}
