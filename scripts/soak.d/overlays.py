#!/usr/bin/env python3
"""Overlay browsers for the soak: N WebSocket clients on the controller's overlay server, each
reading every message (answering pings) and reconnecting a second after a break, all in one
asyncio loop. Every 10 s it rewrites COUNTS_FILE with "open received reconnects" so the sampler
can read it. Usage: overlays.py N COUNTS_FILE [host] [port]"""
import asyncio, base64, os, struct, sys

N = int(sys.argv[1])
COUNTS = sys.argv[2]
HOST = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 7777
state = {"open": 0, "received": 0, "reconnects": 0}


async def read_frame(reader):
    head = await reader.readexactly(2)
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", await reader.readexactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if head[1] & 0x80 else None
    payload = await reader.readexactly(length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return opcode, payload


def client_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def overlay(i):
    while True:
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write((f"GET /ws HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            status = await reader.readuntil(b"\r\n\r\n")
            if b" 101 " not in status.split(b"\r\n", 1)[0]:
                raise ConnectionError(status[:40])
            state["open"] += 1
            try:
                while True:
                    opcode, payload = await read_frame(reader)
                    if opcode == 0x9:
                        writer.write(client_frame(0xA, payload))
                    elif opcode == 0x8:
                        break
                    elif opcode in (0x1, 0x2, 0x0):
                        state["received"] += 1
            finally:
                state["open"] -= 1
                writer.close()
        except (OSError, asyncio.IncompleteReadError, ConnectionError):
            pass
        state["reconnects"] += 1
        await asyncio.sleep(1)


async def report():
    while True:
        with open(COUNTS + ".tmp", "w") as f:
            f.write(f'{state["open"]} {state["received"]} {state["reconnects"]}\n')
        os.replace(COUNTS + ".tmp", COUNTS)
        await asyncio.sleep(10)


async def run():
    tasks = [asyncio.create_task(overlay(i)) for i in range(N)]
    tasks.append(asyncio.create_task(report()))
    await asyncio.gather(*tasks)

asyncio.run(run())
