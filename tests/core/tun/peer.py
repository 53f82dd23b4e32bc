#!/usr/bin/env python3
"""The "internet" side of the TUN tests: HTTP, HTTPS and UDP echo on every address given.

peer.py CERT KEY ADDRESS... ; serves until killed."""
import http.server
import socket
import socketserver
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from " + self.server.server_address[0].encode() + b"\n"
        if self.path.startswith("/big/"):
            body = b"x" * int(self.path[5:])
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class V4(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class V6(V4):
    address_family = socket.AF_INET6


def serve_http(addr, port, tls, cert, key):
    server = (V6 if ":" in addr else V4)((addr, port), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def serve_udp(addr):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 7))
    while True:
        data, who = s.recvfrom(65535)
        s.sendto(data, who)


def main():
    cert, key, addrs = sys.argv[1], sys.argv[2], sys.argv[3:]
    threads = []
    for a in addrs:
        threads.append(threading.Thread(target=serve_http, args=(a, 80, False, cert, key), daemon=True))
        threads.append(threading.Thread(target=serve_http, args=(a, 443, True, cert, key), daemon=True))
        threads.append(threading.Thread(target=serve_udp, args=(a,), daemon=True))
    for t in threads:
        t.start()
    print("ready", flush=True)
    threading.Event().wait()


main()
