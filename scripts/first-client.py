#!/usr/bin/python3
# A first client of corvanta-daemon: signs in, pings, opens a chat session on
# a project folder and prints one streamed answer, or the errors that kept
# the model from giving one. A tool call that waits for approval is shown
# and asked about on the terminal (y/N); without a terminal it is denied.
#   usage: scripts/first-client.py FOLDER "QUESTION"   (CORVANTA_PORT: 63210)
import asyncio, json, os, pathlib, sys
import websockets

async def approve(data):
    print(f"\n[approval] {data['action_type']}: {data.get('target') or data['description']}")
    print(data["details"][:2000])
    if not sys.stdin.isatty():
        print("[denied: no terminal to ask on; run this in a terminal, or answer in the window]")
        return False
    answer = await asyncio.get_running_loop().run_in_executor(None, input, "Approve? [y/N] ")
    return answer.strip().lower() in ("y", "yes")

async def main(folder, question):
    token = (pathlib.Path.home() / ".corvanta" / "daemon.token").read_text().strip()
    port = os.environ.get("CORVANTA_PORT", "63210")
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None) as ws:
        async def send(id, kind, data=None):
            payload = {"type": "Request", "kind": kind} | ({"data": data} if data is not None else {})
            await ws.send(json.dumps({"id": id, "payload": payload}))

        async def call(id, kind, data=None):
            await send(id, kind, data)
            while True:  # events may come before the answer
                frame = json.loads(await ws.recv())
                if frame["id"] == id:
                    if frame["payload"]["kind"] == "Error":  # refused: its text, and stop
                        sys.exit(f"error: {kind}: {frame['payload']['data']['message']}")
                    return frame["payload"]

        print(await call("a", "Authenticate", {"token": token}))
        print(await call("p", "Ping"))
        session = (await call("s", "CreateSession", {"project_id": folder, "config": {}}))["data"]["session_id"]
        # a failed turn's ChatError comes on the System channel
        await call("sub", "Subscribe", {"channels": [{"channel": "Session", "id": session}, {"channel": "System"}]})
        print(await call("m", "SendChatMessage", {"session_id": session, "content": question, "role": "user"}))
        while True:
            event = json.loads(await ws.recv())["payload"]
            if event["type"] == "Response" and event["kind"] == "Error":  # an approval answered too late
                print("\nerror:", event["data"]["message"])
            if event["type"] != "Event":
                continue
            data = event.get("data") or {}
            if event["kind"] == "ChatChunk":
                print(data["chunk"], end="", flush=True)
            elif event["kind"] == "ApprovalRequired" and data["session_id"] == session:
                kind = "ApproveAction" if await approve(data) else "DenyAction"
                await send("answer", kind, {"action_id": data["action_id"]})
            elif event["kind"] == "ApprovalResult" and data["session_id"] == session and data.get("reason"):
                print(f"\n[not approved: {data['reason']}]")
            elif event["kind"] == "AgentError" and data["session_id"] == session:
                print("\nerror:", data["message"])
            elif event["kind"] == "ChatError" and data["sessionId"] == session:
                print("\nerror:", data["message"])
            elif event["kind"] == "ChatMessageComplete" and data["session_id"] == session:
                print("\n[complete]")
                return

asyncio.run(main(sys.argv[1], sys.argv[2]))
