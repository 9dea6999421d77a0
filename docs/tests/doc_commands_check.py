#!/usr/bin/python3
# Runs every shell command that README.md and docs/*.md show in ```sh blocks,
# against a real corvanta-daemon started here (temporary HOME, free ports,
# its model a local stand-in of the Messages API), and compares what a
# command prints with the ```text block that follows its block, when there
# is one (numbers may differ: a clock, a port).
#   usage: doc_commands_check.py SOURCE_DIR BUILD_DIR
import http.server, json, os, pathlib, re, shutil, socket, subprocess, sys, tempfile, threading, time, urllib.request

root = pathlib.Path(sys.argv[1]).resolve()
build = pathlib.Path(sys.argv[2]).resolve()

# Shown but not run here, each with the reason.
SKIP = {
    "make run": "one of the two commands: builds in Release and runs until stopped",
    "make test": "one of the two commands: it is what runs this test",
    "make desktop": "builds in Release and opens a window; ChatWindow.* runs the same program under Xvfb",
    "build/release/desktop/desktop_bridge_host --port 5600 &": "a server that runs until stopped; the front end's end-to-end tests start it",
    "cd desktop/frontend && npm run gen && CORVANTA_BRIDGE=http://127.0.0.1:5600 npm run dev": "a development server that runs until stopped",
}
ANSWER = "It is a small demo project."


def shown():
    """(file, command, expected output or None) for every shown command."""
    out = []
    for doc in [root / "README.md"] + sorted((root / "docs").glob("*.md")):
        blocks = re.findall(r"^```(\w*)\n(.*?)^```\n", doc.read_text(encoding="utf-8"), re.S | re.M)
        for i, (lang, body) in enumerate(blocks):
            if lang != "sh":
                continue
            expected = blocks[i + 1][1] if i + 1 < len(blocks) and blocks[i + 1][0] == "text" else None
            lines = [re.sub(r"\s+#.*$", "", l).strip() for l in body.splitlines()]
            lines = [l for l in lines if l and not l.startswith("#")]
            for j, line in enumerate(lines):
                out.append((doc.relative_to(root).as_posix(), line, expected if j == len(lines) - 1 else None))
    return out


# The ports given stay bound (with SO_REUSEADDR, not listening) until the
# check ends: the daemon binds them beside these sockets, and nothing else on
# the machine can take them between.
held_ports = []


def free_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held_ports.append(s)
    return s.getsockname()[1]


class Messages(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        body = json.dumps({"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
                           "content": [{"type": "text", "text": ANSWER}], "stop_reason": "end_turn",
                           "stop_sequence": None, "usage": {"input_tokens": 11, "output_tokens": 7}}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def masked(text):
    return re.sub(r"\d+", "N", text).strip().splitlines()


def main():
    commands = shown()
    work = pathlib.Path(tempfile.mkdtemp(prefix="doc-commands-"))
    failures = []
    daemon = None
    try:
        # the source tree as the reader has it, with docs/ a copy (a command
        # may write there) and build/release the tree under test
        tree = work / "tree"
        tree.mkdir()
        for entry in root.iterdir():
            if entry.name in ("docs", "build", ".git"):
                continue
            (tree / entry.name).symlink_to(entry)
        shutil.copytree(root / "docs", tree / "docs")
        (tree / "build").mkdir()
        (tree / "build" / "release").symlink_to(build)

        # the home of the README: the provider file it shows
        home = work / "home"
        (home / ".corvanta").mkdir(parents=True)
        readme = (root / "README.md").read_text(encoding="utf-8")
        providers = re.search(r"^```json\n(\{\"active_provider\".*?)^```", readme, re.S | re.M).group(1)
        (home / ".corvanta" / "providers.json").write_text(providers)

        api = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Messages)
        threading.Thread(target=api.serve_forever, daemon=True).start()
        port, health = free_port(), free_port()
        env = dict(os.environ, HOME=str(home), ANTHROPIC_API_KEY="sk-ant-test",
                   ANTHROPIC_BASE_URL=f"http://127.0.0.1:{api.server_address[1]}", CORVANTA_PORT=str(port))
        # as a reader's shell has it: a test program finds its build tree itself
        env.pop("CORVANTA_BUILD_DIR", None)
        daemon = subprocess.Popen([str(build / "daemon" / "corvanta-daemon"), "--port", str(port), "--health-port", str(health)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{health}/health", timeout=2).read()
                break
            except OSError:
                if daemon.poll() is not None or time.monotonic() > deadline:
                    print("FAIL: the daemon did not start")
                    return 1
                time.sleep(0.1)

        for doc, command, expected in commands:
            if command in SKIP:
                print(f"skip  {doc}: {command}  ({SKIP[command]})")
                continue
            run = command.replace("63211", str(health)).replace("63210", str(port))
            r = subprocess.run(["bash", "-c", run], cwd=tree, env=env, capture_output=True, text=True, timeout=240)
            if r.returncode != 0:
                failures.append(f"{doc}: `{command}` exited {r.returncode}:\n{r.stdout}{r.stderr}")
            elif expected is not None and masked(r.stdout) != masked(expected):
                failures.append(f"{doc}: `{command}` printed\n{r.stdout}\ninstead of\n{expected}")
            else:
                print(f"ok    {doc}: {command}")
        for command in SKIP:
            if not any(c == command for _, c, _ in commands):
                failures.append(f"`{command}` is listed as skipped but no longer shown")
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


sys.exit(main())
