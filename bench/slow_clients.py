#!/usr/bin/env python3
"""slow_clients.py: N clients that ask for a large answer and never read it.

    slow_clients.py HOST PORT N PATH [--rcvbuf BYTES]

Each client sets a small receive buffer (default 4096 bytes) before it
connects, sends "GET PATH" and reads nothing, so that the server's writes
stop as soon as the buffers are full.  Prints "ready N" once every request
is sent, then takes one command on standard input:

    close         closes every connection (the server sees a reset), prints
                  "closed"
    watch S       waits up to S seconds for the server to end each
                  connection (a hang-up or reset, seen without reading) and
                  prints "cut K N MIN MEDIAN MAX": K of the N connections
                  were ended, after MIN/MEDIAN/MAX seconds from their
                  request

The end of input counts as "close".
"""

import argparse
import select
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("n", type=int)
    ap.add_argument("path")
    ap.add_argument("--rcvbuf", type=int, default=4096)
    a = ap.parse_args()

    socks, sent = [], {}
    request = f"GET {a.path} HTTP/1.1\r\nHost: {a.host}:{a.port}\r\n\r\n".encode()
    for _ in range(a.n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
        s.connect((a.host, a.port))
        s.sendall(request)
        socks.append(s)
        sent[s.fileno()] = time.monotonic()
    print(f"ready {len(socks)}", flush=True)

    words = sys.stdin.readline().split()
    if words[:1] == ["watch"]:
        limit = time.monotonic() + float(words[1] if len(words) > 1 else 60)
        p = select.poll()
        for s in socks:
            p.register(s.fileno(), 0)  # hang-ups and errors only: the unread answer does not count
        cut = {}
        while len(cut) < len(socks) and time.monotonic() < limit:
            left = max(1, int((limit - time.monotonic()) * 1000))
            for fd, ev in p.poll(min(left, 1000)):
                if ev & (select.POLLHUP | select.POLLERR) and fd not in cut:
                    cut[fd] = time.monotonic() - sent[fd]
                    p.unregister(fd)
        t = sorted(cut.values())
        if t:
            print(f"cut {len(t)} {len(socks)} {t[0]:.2f} {t[len(t) // 2]:.2f} {t[-1]:.2f}", flush=True)
        else:
            print(f"cut 0 {len(socks)} 0 0 0", flush=True)
    for s in socks:
        s.close()
    if words[:1] != ["watch"]:
        print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
