"""Clients that load a relay, for bench_relay.

  relay_hold.py URL hosts N [--ca FILE]
      opens N WebSocket connections (plain, or TLS trusting FILE), registers
      a host of its own on each, prints "registered N" once every
      registration was answered, holds them until a line arrives on stdin,
      then closes them and prints "closed".
  relay_hold.py URL sessions N --rate BYTES --seconds S [--ca FILE]
      pairs N hosts with N viewers by typed codes, opens a relayed session
      for each pair, prints "sessions N", and once a line arrives on stdin
      has every host send 64 KiB video frames at BYTES a second for S
      seconds while its viewer reads them; then prints "carried <bytes>
      <seconds>" (what the viewers received, and how long it took).
"""

import argparse
import asyncio
import resource
import ssl
import struct
import sys
import time

import msgpack
import websockets

AUTH_REQUEST, SESSION_REQUEST, SESSION_READY, AGENT_REGISTER = 1, 4, 5, 9
MSG_PAIRING_INIT, PAIRING_CONFIRM, VIDEO_FRAME = 16, 17, 33


def frame(msg_type, body=b"", flags=0):
    return struct.pack(">BBHI", msg_type, flags, 0, len(body)) + body


def plain(msg_type, *elements):
    return frame(msg_type, msgpack.packb(list(elements), use_bin_type=True))


async def until(ws, msg_type):
    while True:
        m = await asyncio.wait_for(ws.recv(), 60)
        if m[0] == msg_type:
            return m


async def hosts(args, tls, gate):
    async def one(n):
        async with gate:
            ws = await websockets.connect(args.url, ssl=tls, ping_interval=None, close_timeout=1, max_size=None)
            await ws.send(plain(AGENT_REGISTER, f"idle-{n:05d}", "Idle host", "Linux", "0.0.103"))
            await asyncio.wait_for(ws.recv(), 60)
            return ws

    conns = await asyncio.gather(*(one(n) for n in range(args.count)))
    print(f"registered {len(conns)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    await asyncio.gather(*(ws.close() for ws in conns), return_exceptions=True)
    print("closed", flush=True)


async def sessions(args, tls, gate):
    async def pair(n):
        async with gate:
            host_id, viewer_id, code = f"load-host-{n}", f"load-viewer-{n}", f"{200000 + n:06d}"
            host = await websockets.connect(args.url, ssl=tls, ping_interval=None, max_size=None)
            await host.send(plain(AGENT_REGISTER, host_id, "Load", "Linux", "0.0.103"))
            await until(host, 10)
            await host.send(plain(MSG_PAIRING_INIT, host_id, "Load", "Linux", bytes(32), code))
            pairer = await websockets.connect(args.url, ssl=tls, ping_interval=None, max_size=None)
            for _ in range(20):
                await pairer.send(plain(PAIRING_CONFIRM, viewer_id, bytes(32), code, None, viewer_id, "Load"))
                if (await asyncio.wait_for(pairer.recv(), 60))[0] == MSG_PAIRING_INIT:
                    break
                await asyncio.sleep(0.05)
            await pairer.close()
            viewer = await websockets.connect(args.url, ssl=tls, ping_interval=None, max_size=None)
            await viewer.send(plain(AUTH_REQUEST, viewer_id, "Load/1"))
            await until(viewer, 2)
            await viewer.send(plain(SESSION_REQUEST, host_id, True))
            await until(viewer, SESSION_READY)
            await until(host, SESSION_READY)
            return host, viewer

    pairs = await asyncio.gather(*(pair(n) for n in range(args.count)))
    print(f"sessions {len(pairs)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    chunk = frame(VIDEO_FRAME, bytes(64 * 1024 - 8), 0x0c)
    frames = int(args.rate * args.seconds / len(chunk))
    received = [0]

    async def send(host):
        start = time.monotonic()
        for i in range(frames):
            delay = start + i * len(chunk) / args.rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            await host.send(chunk)

    async def read(viewer):
        for _ in range(frames):
            message = await asyncio.wait_for(viewer.recv(), 60)
            received[0] += len(message)

    start = time.monotonic()
    await asyncio.gather(*(send(h) for h, _ in pairs), *(read(v) for _, v in pairs))
    took = time.monotonic() - start
    print(f"carried {received[0]} {took:.3f}", flush=True)
    for h, v in pairs:
        await h.close()
        await v.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("mode", choices=["hosts", "sessions"])
    p.add_argument("count", type=int)
    p.add_argument("--ca", default="")
    p.add_argument("--rate", type=float, default=2e6)
    p.add_argument("--seconds", type=float, default=5)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tls = ssl.create_default_context(cafile=args.ca) if args.ca else None
    gate = asyncio.Semaphore(256)  # connects in flight at once
    await (hosts if args.mode == "hosts" else sessions)(args, tls, gate)


asyncio.run(main())
