"""Clients that misbehave against a relay, for the relay's hostile-client
test (hostile_test.cpp). Each mode connects from its own loopback address
(--source) so that the relay's per-address limits meet the attacker, not the
well-behaved clients of the test, prints what it saw as lines and exits.

  hostile_clients.py URL MODE [--source ADDR] [options]

  flood      --connections N --per-connection M --total T   registrations of fresh device ids
  malformed                                        junk, text, unusable and oversized frames
  slowloris  --connections N [--tls]               request heads (or TLS handshakes) one byte at a time
  guess      --code CODE --tries N                 wrong codes, then the right one
  slowread   --viewer ID --host ID                 a viewer that never reads its session
  blast      --host ID --bytes N                   a host that sends N bytes of video frames (64 KiB each)
"""

import argparse
import asyncio
import os
import socket
import struct
import sys

import msgpack
import websockets


def frame(msg_type, body=b"", flags=0):
    return struct.pack(">BBHI", msg_type, flags, 0, len(body)) + body


def plain(msg_type, *elements):
    return frame(msg_type, msgpack.packb(list(elements), use_bin_type=True))


AUTH_REQUEST, SESSION_REQUEST, SESSION_READY, AGENT_REGISTER = 1, 4, 5, 9
PAIRING_CONFIRM, VIDEO_FRAME = 17, 33


async def connect(url, source):
    return await websockets.connect(url, local_addr=(source, 0), max_size=None, ping_interval=None,
                                    close_timeout=1)


async def flood(args):
    # Waves of connections, one more than an address may hold, each sending
    # registrations of fresh device ids, until --total have been answered.
    async def one(wave, n):
        try:
            ws = await connect(args.url, args.source)
            for i in range(args.per_connection):
                await ws.send(plain(AGENT_REGISTER, f"flood-{wave}-{n}-{i}", "Flood", "Linux", "0.0.103"))
            # The answers, so that the registrations have all been handled.
            for _ in range(args.per_connection):
                await asyncio.wait_for(ws.recv(), 20)
            return ws
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            return None

    total, refused, wave, conns = 0, 0, 0, []
    while total < args.total and wave < 20:
        conns = await asyncio.gather(*(one(wave, n) for n in range(args.connections + 1)))
        ok = [ws for ws in conns if ws is not None]
        refused += len(conns) - len(ok)
        total += len(ok) * args.per_connection
        conns = ok
        wave += 1
        if total < args.total:
            for ws in conns:
                await ws.close()
    print(f"registered {total} refused {refused}", flush=True)
    # The last wave is held open until the test says so (a line on stdin).
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for ws in conns:
        await ws.close()
    print("closed", flush=True)


async def malformed(args):
    async def outcome(ws):
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            return "closed"
        except asyncio.TimeoutError:
            return "open"

    # Junk that is no frame at all, frames with bodies that are not
    # MessagePack, and text: every one unusable, until the relay has had enough.
    ws = await connect(args.url, args.source)
    junk = [os.urandom(5), frame(AGENT_REGISTER, b"\xc1\xff\x00"), frame(250, os.urandom(40)), frame(2, b"\x91")]
    try:
        for i in range(400):
            await ws.send(junk[i % len(junk)])
            if i % 50 == 0:
                await ws.send("text is not spoken here")
    except websockets.ConnectionClosed:
        pass
    print(f"junk {await outcome(ws)}", flush=True)
    # A header that announces more than it carries, and one over the size limit.
    ws = await connect(args.url, args.source)
    await ws.send(struct.pack(">BBHI", AGENT_REGISTER, 0, 0, 1 << 30) + b"\x90")
    await ws.send(frame(VIDEO_FRAME, bytes(300 * 1024)))
    print(f"oversized {await outcome(ws)}", flush=True)


async def slowloris(args):
    socks = []
    for _ in range(args.connections):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((args.source, 0))
        try:
            s.connect((args.host_addr, args.port))
            socks.append(s)
        except OSError:
            s.close()
    head = b"GET /ws HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
    if args.tls:
        # The start of a ClientHello whose record says 512 bytes follow.
        head = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(40)
    loop = asyncio.get_running_loop()
    open_ = list(socks)
    # One byte a second to each, never finishing a head.
    for i in range(len(head)):
        still = []
        for s in open_:
            try:
                s.send(head[i:i + 1])
                still.append(s)
            except OSError:
                s.close()
        open_ = still
        # A connection the relay closed reads as the end of the stream.
        alive = []
        for s in open_:
            s.setblocking(False)
            try:
                data = s.recv(1)
                if data == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        open_ = alive
        if not open_:
            break
        await asyncio.sleep(1)
    print(f"slowloris opened {len(socks)} left {len(open_)}", flush=True)
    for s in open_:
        s.close()
    del loop


async def guess(args):
    answers = []
    for i in range(args.tries + 1):
        code = args.code if i == args.tries else f"{(int(args.code) + i + 1) % 900000 + 100000:06d}"
        ws = await connect(args.url, args.source)
        await ws.send(plain(PAIRING_CONFIRM, "guesser", bytes(32), code, None, "guesser", "Guesser"))
        reply = await asyncio.wait_for(ws.recv(), 10)
        body = msgpack.unpackb(reply[8:], raw=False)
        answers.append(body[2] if reply[0] == 6 and len(body) > 2 else f"type {reply[0]}")
        await ws.close()
    print("last " + answers[-1], flush=True)
    print("first " + answers[0], flush=True)


async def slowread(args):
    ws = await connect(args.url, args.source)
    await ws.send(plain(AUTH_REQUEST, args.viewer, "Slow/1"))
    await asyncio.wait_for(ws.recv(), 10)
    await ws.send(plain(SESSION_REQUEST, args.host, True))
    while True:
        reply = await asyncio.wait_for(ws.recv(), 10)
        if reply[0] == SESSION_READY:
            break
    print("session", flush=True)
    # From here on nothing is read: the socket's buffers fill. The relay's
    # side tells the test when it gave up; a line on stdin ends this.
    ws.transport.pause_reading()
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def blast(args):
    ws = await connect(args.url, args.source)
    await ws.send(plain(AGENT_REGISTER, args.host, "Blaster", "Linux", "0.0.103"))
    await asyncio.wait_for(ws.recv(), 10)
    print("registered", flush=True)
    while True:
        reply = await asyncio.wait_for(ws.recv(), 30)
        if reply[0] == SESSION_READY:
            break
    chunk = frame(VIDEO_FRAME, bytes(64 * 1024), 0x0c)
    sent = 0
    try:
        for _ in range(args.bytes // (64 * 1024)):
            await asyncio.wait_for(ws.send(chunk), 60)
            sent += 1
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    print(f"sent {sent} frames", flush=True)
    await ws.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("mode")
    p.add_argument("--source", default="127.0.0.2")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--per-connection", type=int, default=1)
    p.add_argument("--total", type=int, default=1)
    p.add_argument("--host-addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--code", default="")
    p.add_argument("--tries", type=int, default=0)
    p.add_argument("--viewer", default="")
    p.add_argument("--host", default="")
    p.add_argument("--bytes", type=int, default=0)
    p.add_argument("--tls", action="store_true")
    args = p.parse_args()
    asyncio.run(globals()[args.mode](args))


if __name__ == "__main__":
    main()
