#!/usr/bin/env python3
"""One large single-stream upload through vesmark-core and each proxy protocol, on loopback.

The far end counts what arrives and answers only once all of it is in, the way a slow upload endpoint
does; the bytes are made on the fly, so nothing large is written to disk. Servers: Debian's ss-server
(shadowsocks) and v2ray (vmess over TCP, vless and trojan over TLS).

Usage: large_upload.py <vesmark-core> [GiB] [chain ...]   (chains: shadowsocks vmess vless trojan)
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20
UUID = "5f2d8e1a-3b4c-4d6e-9f70-8a1b2c3d4e5f"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Sink:
    """Accepts connections; reads `total` bytes from each, then answers with their count."""

    def __init__(self, total):
        self.total = total
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.take, args=(c,), daemon=True).start()

    def take(self, c):
        buf = bytearray(CHUNK)
        got = 0
        while got < self.total:
            n = c.recv_into(buf)
            if n == 0:
                break
            got += n
        c.sendall(struct.pack("!Q", got))
        c.close()


def socks_connect(proxy_port, dest_port):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", dest_port))
    reply = b""
    while len(reply) < 10:
        part = s.recv(10 - len(reply))
        if not part:
            raise OSError("the proxy closed the connection during the SOCKS5 request")
        reply += part
    if reply[1] != 0:
        raise OSError(f"SOCKS5 reply {reply[1]}")
    return s


def upload(proxy_port, sink, total):
    s = socks_connect(proxy_port, sink.port)
    data = bytes(range(256)) * (CHUNK // 256)
    t0 = time.time()
    sent = 0
    while sent < total:
        n = min(CHUNK, total - sent)
        s.sendall(data[:n])
        sent += n
    s.settimeout(120)
    answer = b""
    while len(answer) < 8:
        part = s.recv(8 - len(answer))
        if not part:
            break
        answer += part
    secs = time.time() - t0
    s.close()
    got = struct.unpack("!Q", answer)[0] if len(answer) == 8 else -1
    return got, secs


def main():
    core = sys.argv[1]
    gib = float(sys.argv[2]) if len(sys.argv) > 2 else 8
    chains = sys.argv[3:] or ["shadowsocks", "vmess", "vless", "trojan"]
    total = int(gib * (1 << 30))
    procs = []
    with tempfile.TemporaryDirectory(prefix="zv-large-upload") as d:
        try:
            cert, key = os.path.join(d, "srv.pem"), os.path.join(d, "srv.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=proxy.test",
                            "-addext", "subjectAltName=DNS:proxy.test"], check=True, capture_output=True)
            ss, vmess, vless, trojan = free_port(), free_port(), free_port(), free_port()
            tls = {"security": "tls", "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}}
            server = {"log": {"loglevel": "none"}, "outbounds": [{"protocol": "freedom"}], "inbounds": [
                {"listen": "127.0.0.1", "port": vmess, "protocol": "vmess", "settings": {"clients": [{"id": UUID}]}},
                {"listen": "127.0.0.1", "port": vless, "protocol": "vless",
                 "settings": {"clients": [{"id": UUID}], "decryption": "none"}, "streamSettings": tls},
                {"listen": "127.0.0.1", "port": trojan, "protocol": "trojan",
                 "settings": {"clients": [{"password": "pw"}]}, "streamSettings": tls}]}
            with open(os.path.join(d, "server.json"), "w") as f:
                json.dump(server, f)
            quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
            procs.append(subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(ss), "-k", "pw",
                                           "-m", "aes-256-gcm"], **quiet))
            procs.append(subprocess.Popen(["v2ray", "-config", os.path.join(d, "server.json")], **quiet))
            for p in (ss, vmess, vless, trojan):
                if not wait_listening(p):
                    sys.exit("the servers did not start")
            tls_out = {"enabled": True, "server_name": "proxy.test"}
            outbounds = {
                "shadowsocks": {"type": "shadowsocks", "server": "127.0.0.1", "server_port": ss,
                                "method": "aes-256-gcm", "password": "pw"},
                "vmess": {"type": "vmess", "server": "127.0.0.1", "server_port": vmess, "uuid": UUID,
                          "security": "aes-128-gcm"},
                "vless": {"type": "vless", "server": "127.0.0.1", "server_port": vless, "uuid": UUID, "tls": tls_out},
                "trojan": {"type": "trojan", "server": "127.0.0.1", "server_port": trojan, "password": "pw",
                           "tls": tls_out},
            }
            sink = Sink(total)
            env = dict(os.environ, SSL_CERT_FILE=cert)
            print(f"single-stream upload of {gib:g} GiB; the far end answers once all of it is in")
            for name in chains:
                port = free_port()
                cfg = {"log": {"level": "warn"}, "outbounds": [outbounds[name]],
                       "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": port}]}
                path = os.path.join(d, f"{name}.json")
                with open(path, "w") as f:
                    json.dump(cfg, f)
                core_proc = subprocess.Popen([core, "run", "-c", path], env=env, stdout=subprocess.DEVNULL)
                try:
                    if not wait_listening(port):
                        print(f"{name:12s} the core did not start")
                        continue
                    try:
                        got, secs = upload(port, sink, total)
                    except OSError as e:
                        print(f"{name:12s} FAILED: {e}")
                        continue
                    verdict = "completed" if got == total else f"FAILED: the far end got {got} of {total} bytes"
                    print(f"{name:12s} {verdict}, {secs:.1f} s, {total / secs / (1 << 20):.0f} MiB/s", flush=True)
                finally:
                    core_proc.terminate()
                    core_proc.wait()
        finally:
            for p in procs:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
