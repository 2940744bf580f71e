"""A TCP relay that puts a round-trip time between its two sides, for
benchmarks on a kernel without netem: every byte is passed on half the round
trip after it arrived, in each direction, and a new connection carries nothing
for one round trip first, as the TCP handshake of a real link would cost. It
counts the connections it has accepted (written to COUNT_FILE after each).

Usage: delay_relay.py LISTEN_PORT TARGET_PORT RTT_MS COUNT_FILE (both ports on 127.0.0.1)."""
import asyncio
import os
import socket
import sys

listen_port, target_port, rtt, count_file = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000, sys.argv[4]
half = rtt / 2
accepted = 0


def write_count():
    tmp = count_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % accepted)
    os.replace(tmp, count_file)


async def pump(reader, writer, not_before):
    """Passes reader's bytes to writer, each chunk half a round trip after it
    came (and none before not_before); the end of the stream likewise."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
            except (ConnectionError, OSError):
                return

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((max(loop.time() + half, not_before), data or None))
            if not data:
                break
    except (ConnectionError, OSError):
        queue.put_nowait((loop.time() + half, None))
    await sender


async def relay(client_reader, client_writer):
    global accepted
    accepted += 1
    write_count()
    loop = asyncio.get_running_loop()
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, up_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The client's first bytes reach the source a round trip and a half after
    # it began to connect, as through a real link.
    handshake_done = loop.time() + rtt
    await asyncio.gather(pump(client_reader, up_writer, handshake_done + half),
                         pump(up_reader, client_writer, 0), return_exceptions=True)
    for w in (client_writer, up_writer):
        w.close()


async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", listen_port, backlog=1024, reuse_address=True)
    write_count()
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
