// The quick question as the daemon answers it: its answer is a free data
// object ({response, model, latency_ms}), read here into a typed one, so a
// changed answer fails with a clear text instead of showing blanks.
import type { DaemonClient } from "../../daemon";

export interface QuickAnswer {
  response: string;
  model: string;
  latencyMs: number;
}

export interface QuickQuestion {
  prompt: string;
  model?: string;
  provider?: string;
}

export function readQuickAnswer(data: unknown): QuickAnswer {
  const d = (data ?? {}) as Record<string, unknown>;
  if (typeof d.response !== "string" || typeof d.model !== "string" || typeof d.latency_ms !== "number")
    throw new Error(`the daemon's quick answer is not {response, model, latency_ms}: ${JSON.stringify(data).slice(0, 200)}`);
  return { response: d.response, model: d.model, latencyMs: d.latency_ms };
}

// An empty model or provider field means the daemon's default.
export async function askQuickly(client: DaemonClient, q: QuickQuestion): Promise<QuickAnswer> {
  const r = await client.requestAs(
    "QuickChat",
    { prompt: q.prompt, model: q.model?.trim() || null, provider: q.provider?.trim() || null },
    "Data",
    { timeoutMs: 120_000 },
  );
  return readQuickAnswer(r.data);
}
