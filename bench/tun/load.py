#!/usr/bin/env python3
"""Load for the tun bench.

load.py sink PORT ADDRESS...           accepts connections and reads them to the end (and holds idle ones)
load.py send HOST PORT MIB [SOCKS]     sends MIB MiB to HOST:PORT, directly or through a SOCKS5 proxy
                                       "host:port"; prints "seconds=S bytes=N"
load.py hold HOST PORT COUNT           opens COUNT connections, checks each with a byte, prints "held=N",
                                       then waits for a line on standard input before closing them
"""
import socket
import struct
import sys
import threading
import time


def sink(port, addrs):
    def drain(c):
        try:
            while c.recv(1 << 20):
                pass
        except OSError:
            pass
        c.close()

    def serve(addr):
        s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(4096)
        while True:
            c, _ = s.accept()
            threading.Thread(target=drain, args=(c,), daemon=True).start()

    for a in addrs:
        threading.Thread(target=serve, args=(a,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def connect(host, port, socks):
    if not socks:
        return socket.create_connection((host, port), timeout=30)
    ph, pp = socks.rsplit(":", 1)
    s = socket.create_connection((ph, int(pp)), timeout=30)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    rep = s.recv(10)
    assert rep[1] == 0, rep
    return s


def send(host, port, mib, socks):
    s = connect(host, port, socks)
    block = b"\x5a" * (4 << 20)
    total = mib << 20
    start = time.monotonic()
    sent = 0
    while sent < total:
        s.sendall(block)
        sent += len(block)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)  # the sink closes after reading everything
    secs = time.monotonic() - start
    s.close()
    print("seconds=%.4f bytes=%d" % (secs, sent))


def hold(host, port, count):
    conns = []
    for _ in range(count):
        c = socket.create_connection((host, port), timeout=30)
        c.sendall(b"x")
        conns.append(c)
    print("held=%d" % len(conns), flush=True)
    sys.stdin.readline()
    for c in conns:
        c.close()


cmd = sys.argv[1]
if cmd == "sink":
    sink(int(sys.argv[2]), sys.argv[3:])
elif cmd == "send":
    send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "")
elif cmd == "hold":
    hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
