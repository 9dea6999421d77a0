# ownership: whose a session is. A terminal or a debug session belongs to the
# sign-in that started it; the managers keep their owners here, and the
# WebSocket server judges a session's events by them.
corvanta_module(ownership)
