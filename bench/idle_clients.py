#!/usr/bin/env python3
"""idle_clients.py: N keep-alive clients that each send one request, read
the whole answer and then keep their connection open and idle.

    idle_clients.py HOST PORT N [--tls] [--tls12] [--no-tickets]
                    [--path /hello] [--concurrency C] [--timeout S]

--tls12 caps the clients at TLS 1.2; with --no-tickets they do not offer to
take session tickets, so that a server resumes them only from a session
cache of its own.

Prints "ready OK FAILED" once every client has its answer (OK counts 200s),
then waits for a line on standard input (or its end), closes every
connection, waits a moment for the server to see the closes and prints
"closed".  Exit status 1 when any client failed.
"""

import argparse
import asyncio
import ssl
import sys


async def one_client(host, port, path, ctx, timeout, conns):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, ssl=ctx), timeout)
    conns.append(writer)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
        if name.strip().lower() == "connection" and value.strip().lower() == "close":
            raise RuntimeError("the server closes the connection")
    if length is None:
        raise RuntimeError("answer without Content-Length")
    await asyncio.wait_for(reader.readexactly(length), timeout)
    return status


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("n", type=int)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--tls12", action="store_true")
    ap.add_argument("--no-tickets", action="store_true")
    ap.add_argument("--path", default="/hello")
    ap.add_argument("--concurrency", type=int, default=64)
    ap.add_argument("--timeout", type=float, default=30.0)
    a = ap.parse_args()

    ctx = None
    if a.tls or a.tls12 or a.no_tickets:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if a.tls12:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if a.no_tickets:
            ctx.options |= ssl.OP_NO_TICKET

    conns = []
    ok = failed = 0
    sem = asyncio.Semaphore(a.concurrency)

    async def guarded():
        nonlocal ok, failed
        async with sem:
            try:
                st = await one_client(a.host, a.port, a.path, ctx, a.timeout, conns)
                if st == 200:
                    ok += 1
                else:
                    if failed == 0:
                        print(f"idle_clients: status {st}", file=sys.stderr)
                    failed += 1
            except Exception as e:  # noqa: BLE001 - counted and reported once
                if failed == 0:
                    print(f"idle_clients: {type(e).__name__}: {e}", file=sys.stderr)
                failed += 1

    await asyncio.gather(*(guarded() for _ in range(a.n)))
    print(f"ready {ok} {failed}", flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)
    for w in conns:
        w.close()
    await asyncio.sleep(1.0)
    print("closed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
