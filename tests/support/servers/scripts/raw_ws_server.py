# A scripted WebSocket server for edge cases the real servers never produce.
# Usage: raw_ws_server.py PORT MODE
# It accepts connections one after another, answers the opening handshake, then plays MODE:
#   empty-close   a close frame without payload
#   mid-frame     half a binary frame, then the end of the stream
#   eof           the end of the stream between frames
#   text-ping     a text message, a ping, a pong, then binary b"after"
#   sizes         binary messages of 1023 and 1024 bytes, then an empty one
#   flood         200 binary messages of 10 bytes, then waits
#   slow-reader   1000 numbered binary messages of 64 KiB; prints blocked_at=N once the client has let the
#                 socket fill (no room for 1 s while sending message N)
#   close-then-data  close 1000, then a binary frame that must never be delivered
#   count-close   answers the first close frame, counts close frames for 1 s and prints closes=N
#   silent        reads and discards everything
import base64
import hashlib
import select
import socket
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b""):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def handshake(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    key = b""
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return True


def read_frames(conn, seconds, answer_close=False):
    """Counts close frames (opcode 8) from the client within the time given."""
    conn.settimeout(0.1)
    buf = b""
    closes = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            chunk = conn.recv(4096)
            if not chunk:
                break
            buf += chunk
        except socket.timeout:
            pass
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            off = 2
            if n == 126:
                if len(buf) < 4:
                    break
                n = struct.unpack(">H", buf[2:4])[0]
                off = 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n = struct.unpack(">Q", buf[2:10])[0]
                off = 10
            masked = buf[1] & 0x80
            total = off + (4 if masked else 0) + n
            if len(buf) < total:
                break
            if buf[0] & 0x0F == 8:
                closes += 1
                if answer_close and closes == 1:
                    conn.sendall(frame(8, struct.pack(">H", 1000)))
            buf = buf[total:]
    return closes


def play(conn, mode):
    if mode == "empty-close":
        conn.sendall(frame(8))
        time.sleep(0.5)
    elif mode == "mid-frame":
        conn.sendall(frame(2, b"x" * 100)[:40])
    elif mode == "eof":
        pass
    elif mode == "text-ping":
        conn.sendall(frame(1, b"hello") + frame(9, b"p") + frame(10, b"q") + frame(2, b"after"))
        time.sleep(1)
    elif mode == "sizes":
        conn.sendall(frame(2, b"a" * 1023) + frame(2, b"b" * 1024) + frame(2, b""))
        time.sleep(1)
    elif mode == "flood":
        conn.sendall(b"".join(frame(2, bytes([i % 256]) * 10) for i in range(200)))
        time.sleep(5)
    elif mode == "slow-reader":
        conn.setblocking(False)
        blocked = False
        for i in range(1000):
            data = frame(2, struct.pack(">I", i) + bytes(65532))
            while data:
                _, ready, _ = select.select([], [conn], [], None if blocked else 1.0)
                if not ready:
                    blocked = True
                    print(f"blocked_at={i}", flush=True)
                    continue
                try:
                    data = data[conn.send(data):]
                except BlockingIOError:
                    pass
        conn.setblocking(True)
    elif mode == "close-then-data":
        conn.sendall(frame(8, struct.pack(">H", 1000)) + frame(2, b"late"))
        time.sleep(0.5)
    elif mode == "count-close":
        closes = read_frames(conn, 1.0, answer_close=True)
        print(f"closes={closes}", flush=True)
    elif mode == "silent":
        read_frames(conn, 10.0)


def finish(conn):
    """Ends the stream gracefully: what the client still sends is read, so no reset is sent."""
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        return
    conn.settimeout(0.2)
    end = time.time() + 2.0
    while time.time() < end:
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        try:
            if handshake(conn):
                play(conn, mode)
                finish(conn)
        except OSError:
            pass
        finally:
            conn.close()


main()
