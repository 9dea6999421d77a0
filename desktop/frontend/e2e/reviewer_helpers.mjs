// A local stand-in of GitHub's REST API for the reviewer's browser tests:
// the pull request acme/widget#7 with one changed file, a.c, and its review
// comments endpoint, which keeps what is posted with the request's token.
import { createServer } from "node:http";
import { once } from "node:events";

export async function startGithub() {
  const comments = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    const json = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "GET" && req.url === "/repos/acme/widget/pulls/7")
      return json(200, { title: "Widget", head: { sha: "h7" }, base: { sha: "b7" }, user: { login: "u" } });
    if (req.method === "GET" && req.url?.startsWith("/repos/acme/widget/pulls/7/files"))
      return json(200, [{ filename: "a.c", status: "modified", additions: 1, deletions: 1, patch: "@@ -1 +1 @@\n-a\n+b" }]);
    if (req.method === "POST" && req.url === "/repos/acme/widget/pulls/7/comments") {
      comments.push({ authorization: req.headers.authorization, body: JSON.parse(body) });
      return json(201, { id: 500 + comments.length });
    }
    json(404, { message: "Not Found" });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, comments, close: () => server.close() };
}
