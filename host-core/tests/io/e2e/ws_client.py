"""An independent WebSocket client (python3-websockets) driven line by line.

Usage: ws_client.py PORT

Commands on stdin, one per line:
  open NAME PATH [noread]    connect to ws://127.0.0.1:PORT + PATH; with noread the
                             connection is never read (the server's frames pile up)
  send NAME SIZE             one binary message of SIZE bytes, byte i = i % 251
  burst NAME COUNT           COUNT binary messages of 8 bytes: the index, u64 big-endian
  text NAME WORDS...         one text message
  close NAME                 close handshake with code 1000
Events on stdout, one per line:
  open NAME | refused NAME | sent NAME
  recv NAME LENGTH HEX       a binary message and its first 8 bytes
  closed NAME CODE           the connection ended (CODE 1006 without a close frame)
"""

import asyncio
import sys

import websockets


def emit(*words):
    print(*words, flush=True)


async def reader(name, ws):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                emit("recv", name, len(message), message[:8].hex())
    except websockets.ConnectionClosed:
        pass
    emit("closed", name, ws.close_code if ws.close_code is not None else 1006)


async def main(port):
    conns = {}
    stalled = set()
    tasks = []
    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        line = await stdin.readline()
        if not line:
            break
        words = line.decode().split()
        if not words:
            continue
        cmd, name = words[0], words[1]
        if cmd == "open":
            try:
                ws = await websockets.connect(
                    "ws://127.0.0.1:%d%s" % (port, words[2]),
                    max_size=None, ping_interval=None, compression=None, open_timeout=30)
            except Exception:  # refused at the door: closed before the upgrade answer
                emit("refused", name)
                continue
            conns[name] = ws
            if len(words) > 3 and words[3] == "noread":
                stalled.add(name)
            else:
                tasks.append(asyncio.create_task(reader(name, ws)))
            emit("open", name)
        elif cmd in ("send", "burst", "text"):
            ws = conns[name]
            try:
                if cmd == "send":
                    await ws.send(bytes(i % 251 for i in range(int(words[2]))))
                elif cmd == "burst":
                    for i in range(int(words[2])):
                        await ws.send(i.to_bytes(8, "big"))
                else:
                    await ws.send(" ".join(words[2:]))
            except websockets.ConnectionClosed:
                pass  # the reader reports how it ended
            emit("sent", name)
        elif cmd == "close":
            await conns[name].close(code=1000)
    for name, ws in conns.items():
        if name in stalled:
            ws.transport.abort()  # nothing was read: no close handshake
        else:
            await ws.close()
    await asyncio.gather(*tasks)


asyncio.run(main(int(sys.argv[1])))
