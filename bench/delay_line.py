#!/usr/bin/env python3
"""A TCP delay line: a proxy that holds every chunk it reads for a fixed time.

    bench/delay_line.py LISTEN_HOST:PORT TARGET_HOST:PORT [--delay-ms 50] [--hold-mib 32]

Each accepted connection gets one connection to the target. Whatever is read
from one leg is written to the other at its arrival time plus the delay, in
order, so a round trip through the line costs twice the delay plus the hosts'
own time. There is no bandwidth cap: a chunk leaves when its time has come,
however many are waiting. Both legs set TCP_NODELAY, so the kernel adds no
wait of its own to a chunk's release. At most --hold-mib MiB wait in each
direction of a connection; past that the line stops reading that leg until
the oldest chunks have left (the sender then sees the back-pressure a
receiver's TCP window would give it). At 50 ms, 32 MiB allow 640 MiB/s per
direction, more than the line itself carries.

Why not a netem or wirefilter link: wirefilter moves each frame through a
user-space switch and caps an SSH upload near 34 MiB/s on this kind of
machine, which then measures the switch, not the round trip; netem needs
the sch_netem module, which a container may not have. This line, in one
process on loopback, carries some 300 MiB/s.

It prints "listening" on stdout once it accepts, and runs until SIGTERM or
SIGINT; a half-close on one leg is passed on once the chunks before it have
left.
"""

import argparse
import asyncio
import collections
import signal
import socket
import sys
import time

CHUNK = 256 * 1024


def nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Direction:
    """One direction of one connection: a reader fills the queue, a writer empties it on time."""

    def __init__(self, reader, writer, delay, hold):
        self.reader, self.writer = reader, writer
        self.delay, self.hold = delay, hold
        self.queue = collections.deque()  # (release time, bytes); None ends the stream
        self.held = 0
        self.arrived = asyncio.Event()
        self.room = asyncio.Event()
        self.room.set()

    async def read(self):
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(CHUNK)
                if not data:
                    break
                self.queue.append((time.monotonic() + self.delay, data))
                self.held += len(data)
                if self.held >= self.hold:
                    self.room.clear()
                self.arrived.set()
        except (ConnectionError, OSError):
            pass
        self.queue.append((time.monotonic() + self.delay, None))
        self.arrived.set()

    async def write(self):
        try:
            while True:
                while not self.queue:
                    self.arrived.clear()
                    await self.arrived.wait()
                due, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                # Everything that is due by now leaves in one write.
                now = time.monotonic()
                batch, ended = [], False
                while self.queue and self.queue[0][0] <= now:
                    _, data = self.queue.popleft()
                    if data is None:
                        ended = True
                        break
                    batch.append(data)
                    self.held -= len(data)
                if batch:
                    self.writer.write(b"".join(batch) if len(batch) > 1 else batch[0])
                    if self.held < self.hold:
                        self.room.set()
                    await self.writer.drain()
                if ended:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
        except (ConnectionError, OSError):
            return


async def serve(target_host, target_port, delay, hold, reader, writer):
    nodelay(writer)
    try:
        up_reader, up_writer = await asyncio.open_connection(target_host, target_port)
    except OSError:
        writer.close()
        return
    nodelay(up_writer)
    ways = [Direction(reader, up_writer, delay, hold), Direction(up_reader, writer, delay, hold)]
    tasks = [asyncio.create_task(t) for w in ways for t in (w.read(), w.write())]
    try:
        await asyncio.gather(*tasks)
    finally:
        for w in (writer, up_writer):
            w.close()


def split(address):
    host, _, port = address.rpartition(":")
    return host, int(port)


async def main():
    ap = argparse.ArgumentParser(description="TCP proxy that delays each direction by a fixed time")
    ap.add_argument("listen")
    ap.add_argument("target")
    ap.add_argument("--delay-ms", type=float, default=50.0, help="delay of each direction (ms)")
    ap.add_argument("--hold-mib", type=float, default=32.0, help="bytes held per direction (MiB)")
    args = ap.parse_args()
    lhost, lport = split(args.listen)
    thost, tport = split(args.target)
    delay, hold = args.delay_ms / 1000.0, int(args.hold_mib * 2**20)

    async def on_client(reader, writer):
        await serve(thost, tport, delay, hold, reader, writer)

    server = await asyncio.start_server(on_client, lhost, lport, reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("listening", flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
