# A WebSocket server for the transport tests (python3-websockets), plain or TLS.
# Usage: ws_server.py PORT [CERT KEY]
# Every binary message is answered by command:
#   b"echo:..."        -> the same message back
#   b"close:CODE:TEXT" -> a close frame with that code and reason
#   b"headers"         -> the request headers, one "name: value" per line, as a binary message
#   b"burst:N:SIZE"    -> N binary messages of SIZE bytes
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    try:
        async for msg in ws:
            if isinstance(msg, str):
                continue
            if msg.startswith(b"echo:"):
                await ws.send(msg)
            elif msg.startswith(b"close:"):
                _, code, text = msg.split(b":", 2)
                await ws.close(int(code), text.decode())
                return
            elif msg == b"headers":
                lines = [f"{k}: {v}" for k, v in ws.request_headers.raw_items()]
                lines.insert(0, "path: " + ws.path)
                await ws.send("\n".join(lines).encode())
            elif msg.startswith(b"burst:"):
                _, n, size = msg.split(b":")
                for i in range(int(n)):
                    await ws.send(bytes([i % 256]) * int(size))
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main():
    port = int(sys.argv[1])
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx, max_size=None, compression=None):
        await asyncio.Future()


asyncio.run(main())
