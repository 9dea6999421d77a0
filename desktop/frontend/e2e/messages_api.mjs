// A local stand-in of Anthropic's Messages API (POST /v1/messages, and the
// maker's gateway's route to it, /v1/anthropic/v1/messages) for the
// end-to-end tests: it answers as the API does, as server-sent events when
// the request asks for a stream ("stream": true) and as one JSON message
// otherwise. What it answers is chosen by `answer(request)`, which gets the
// parsed body and returns one of
//   { blocks: [{type:"text", text} | {type:"tool_use", id, name, input}] }
//   { status, error: {type, message} }   an API error
//   { hold: true }                        no answer until the client gives up
import { createServer } from "node:http";
import { once } from "node:events";

export async function startMessagesApi(answer) {
  const requests = [];
  // the headers of each request, at its index in `requests`
  const headers = [];
  const held = new Set();
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    if (req.method !== "POST" || (req.url !== "/v1/messages" && req.url !== "/v1/anthropic/v1/messages")) {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `no route ${req.url}` } }));
      return;
    }
    const parsed = JSON.parse(body);
    requests.push(parsed);
    headers.push(req.headers);
    const a = answer(parsed);
    if (a.hold) {
      held.add(res);
      res.on("close", () => held.delete(res));
      return;
    }
    if (a.error) {
      res.writeHead(a.status, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ type: "error", error: a.error }));
      return;
    }
    const stop = a.blocks.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn";
    const usage = { input_tokens: 40, output_tokens: 25 };
    const message = { id: `msg_${requests.length}`, type: "message", role: "assistant", model: parsed.model ?? "claude-sonnet-4-5" };
    if (!parsed.stream) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ...message, content: a.blocks, stop_reason: stop, stop_sequence: null, usage }));
      return;
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    const event = (name, data) => res.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
    event("message_start", {
      message: { ...message, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 40, output_tokens: 1 } },
    });
    a.blocks.forEach((b, index) => {
      if (b.type === "text") {
        event("content_block_start", { index, content_block: { type: "text", text: "" } });
        // the text in pieces of a few words, as the API streams it
        for (const piece of b.text.match(/\S+\s*|\s+/g) ?? [])
          event("content_block_delta", { index, delta: { type: "text_delta", text: piece } });
      } else {
        event("content_block_start", { index, content_block: { type: "tool_use", id: b.id, name: b.name, input: {} } });
        event("content_block_delta", { index, delta: { type: "input_json_delta", partial_json: JSON.stringify(b.input) } });
      }
      event("content_block_stop", { index });
    });
    event("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 25 } });
    event("message_stop", {});
    res.end();
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    headers,
    async close() {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}

// The options of startWindow (harness.mjs) for a window whose daemon takes
// the stand-in as its model: the Anthropic API provider with a key in
// providers.json, and the stand-in's address in the environment. `files`
// are further files of the temporary HOME.
export function standInWindow(api, files = {}) {
  return {
    files: {
      ".corvanta/providers.json": JSON.stringify({
        active_provider: "anthropic-api",
        providers: { "anthropic-api": { type: "anthropic-api", name: "Anthropic API", api_key: "sk-ant-e2e", model: "claude-sonnet-4-5" } },
      }),
      ...files,
    },
    env: { ANTHROPIC_BASE_URL: api.url, ANTHROPIC_API_KEY: "sk-ant-e2e" },
  };
}

// The newest text the user wrote in a request (a message that carries only
// tool results is the tool's, not the user's).
export function lastUserText(body) {
  const texts = (body.messages ?? [])
    .filter((m) => m.role === "user")
    .map((m) =>
      typeof m.content === "string"
        ? m.content
        : m.content
            .filter((b) => b.type === "text")
            .map((b) => b.text)
            .join("\n"),
    )
    .filter((t) => t !== "");
  return texts[texts.length - 1] ?? "";
}

// The text of the tool result the request's last message carries ("" when
// it carries none): what the call before it asked for.
export function lastToolResult(body) {
  const last = (body.messages ?? []).at(-1);
  const result = Array.isArray(last?.content) ? last.content.find((b) => b.type === "tool_result") : undefined;
  if (!result) return "";
  return typeof result.content === "string" ? result.content : (result.content ?? []).map((b) => b.text ?? "").join("\n");
}

// Whether a request carries the result of a tool call.
export function hasToolResult(body) {
  return (body.messages ?? []).some((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result"));
}
