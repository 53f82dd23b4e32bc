#!/usr/bin/env python3
"""A reference LocalSend v2 peer, written only from the published protocol text
(github.com/localsend/protocol, README: "LocalSend Protocol v2"), with Python's standard library.

It plays the sending device against a receiver over HTTPS with its own self-signed certificate as
client certificate (made with the `openssl` command line tool), and reports what it saw as one JSON
document on standard output. It knows nothing of the receiver's implementation:

  * 2. Fingerprint: with HTTPS the fingerprint is the SHA-256 hash of the certificate, so the peer
    compares the receiver's announced fingerprint with the hash of the certificate it presented;
  * 4.1 Register / legacy info: POST /api/localsend/v2/register with the peer's own information
    (the body's fingerprint is ignored in HTTPS mode), GET /api/localsend/v2/info;
  * 4.3 Upload API: POST /api/localsend/v2/prepare-upload with {info, files: {fileId: fileMeta}},
    answered {sessionId, files: {fileId: token}}; POST /api/localsend/v2/cancel?sessionId=...

With --scenario transfer it sends files and messages instead (4.3 Upload API: POST
/api/localsend/v2/upload?sessionId=...&fileId=...&token=... with the raw bytes as body), and uses the
receiving program's own documented routes beside the published ones: the `offset` query key and POST
/api/zorvantel/v1/upload-offset to resume, /api/zorvantel/v1/messages for texts, /api/zorvantel/v1/pair
and /api/zorvantel/v1/sync.

The probes at the end send requests that a receiver must refuse (unknown route, wrong method, wrong
content type, oversized or malformed bodies) and report status and body as received; the test that
runs this peer judges them.

Exit code 0 when every protocol step behaved as the protocol text says; 1 otherwise (the report
still goes to standard output).
"""

import argparse
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import uuid


def make_certificate(workdir):
    cert = os.path.join(workdir, "peer-cert.pem")
    key = os.path.join(workdir, "peer-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=reference-peer"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The peer's own fingerprint: SHA-256 of its certificate (DER).
    der = ssl.PEM_cert_to_DER_cert(open(cert).read())
    return cert, key, hashlib.sha256(der).hexdigest()


class Peer:
    def __init__(self, host, port, cert, key):
        self.host, self.port = host, port
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        # Self-signed certificates on both sides: trust comes from the fingerprint, not a CA.
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.load_cert_chain(cert, key)
        self.ctx = ctx

    def request(self, method, path, body=None, content_type="application/json"):
        status, ctype, text, _ = self.request_raw(method, path, body, content_type)
        return status, ctype, text.decode("utf-8", "replace"), _

    def request_raw(self, method, path, body=None, content_type="application/json"):
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=20)
        headers = {}
        if body is not None:
            if isinstance(body, str):
                body = body.encode("utf-8")
            if content_type is not None:
                headers["Content-Type"] = content_type
            headers["Content-Length"] = str(len(body))
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            server_der = conn.sock.getpeercert(binary_form=True) if conn.sock else None
            return resp.status, resp.getheader("Content-Type"), data, server_der
        finally:
            conn.close()


def upload_query(session, file_id, token, offset=None):
    q = "sessionId=%s&fileId=%s&token=%s" % (session, file_id, token)
    if offset is not None:
        q += "&offset=%d" % offset
    return q


def transfer_scenario(peer, my_info, report, check):
    """Files, resume, digest mismatch, cancel, texts, pairing and sync; each outcome reported."""
    steps = report.setdefault("steps", {})

    def post(path, body=b"", ctype="application/octet-stream"):
        status, _, data, _ = peer.request_raw("POST", path, body, ctype)
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = data.decode("utf-8", "replace")
        return status, parsed

    def prepare(files):
        meta = {}
        for fid, (name, content, digest) in files.items():
            meta[fid] = {"id": fid, "fileName": name, "size": len(content), "fileType": "application/octet-stream"}
            if digest is not None:
                meta[fid]["sha256"] = digest
        return post("/api/localsend/v2/prepare-upload", json.dumps({"info": my_info, "files": meta}).encode(),
                    "application/json")

    sha = lambda b: hashlib.sha256(b).hexdigest()
    big = bytes((i * 7 + 3) % 251 for i in range(300 * 1024))
    files = {
        "a": ("notes.txt", b"first file\n", sha(b"first file\n")),
        "b": ("big.bin", big, sha(big)),
        "s1": ("same.txt", b"one of two\n", sha(b"one of two\n")),
        "s2": ("same.txt", b"two of two\n", None),
        "bad": ("bad.txt", b"corrupted on the way\n", sha(b"something else")),
    }
    status, prep = prepare(files)
    check(status == 200, "multi-file prepare-upload status %s" % status)
    if status != 200:
        return
    session, tokens = prep["sessionId"], prep["files"]
    check(sorted(tokens) == sorted(files), "a token for every file")

    def upload(fid, body, offset=None):
        return post("/api/localsend/v2/upload?" + upload_query(session, fid, tokens[fid], offset), body)

    for fid in ("a", "s1", "s2"):
        steps["upload " + fid] = upload(fid, files[fid][1])
    # Resume: the first half arrives as a whole request; the receiver does not take it as delivered
    # and says how far it got, as does the upload-offset route; the rest is sent from there.
    half = len(big) // 2
    steps["big first half"] = upload("b", big[:half])
    steps["big offset"] = post("/api/zorvantel/v1/upload-offset?" + upload_query(session, "b", tokens["b"]))
    steps["big without offset"] = upload("b", big[half:])
    steps["big rest"] = upload("b", big[half:], half)
    steps["bad digest"] = upload("bad", files["bad"][1])
    steps["after completion"] = post("/api/zorvantel/v1/upload-offset?" + upload_query(session, "a", tokens["a"]))

    # Cancel: a second offer is accepted, cancelled, and its upload then finds no session.
    status, prep2 = prepare({"c": ("cancelled.txt", b"never sent\n", None)})
    check(status == 200, "second prepare-upload status %s" % status)
    if status == 200:
        steps["cancel"] = post("/api/localsend/v2/cancel?sessionId=" + prep2["sessionId"])
        steps["upload after cancel"] = post(
            "/api/localsend/v2/upload?" + upload_query(prep2["sessionId"], "c", prep2["files"]["c"]), b"never sent\n")

    # Texts: stored once per id; a repeat is answered 200 again, another text under the same id 409.
    msg_id = str(uuid.uuid4())
    text = {"id": msg_id, "info": my_info, "text": "hello \u4f60\u597d"}
    steps["text"] = post("/api/zorvantel/v1/messages", json.dumps(text).encode(), "application/json")
    steps["text again"] = post("/api/zorvantel/v1/messages", json.dumps(text).encode(), "application/json")
    text["text"] = "something else"
    steps["text changed"] = post("/api/zorvantel/v1/messages", json.dumps(text).encode(), "application/json")

    # Sync is for paired devices: refused before pairing, granted by the user after it.
    sync = json.dumps({"info": my_info}).encode()
    steps["sync unpaired"] = post("/api/zorvantel/v1/sync", sync, "application/json")
    steps["pair"] = post("/api/zorvantel/v1/pair", json.dumps(my_info).encode(), "application/json")
    steps["sync paired"] = post("/api/zorvantel/v1/sync", sync, "application/json")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=53317)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--scenario", default="handshake", choices=["handshake", "transfer"])
    args = ap.parse_args()

    cert, key, my_fp = make_certificate(args.workdir)
    peer = Peer(args.host, args.port, cert, key)
    report = {"fingerprint": my_fp, "failures": []}

    def check(cond, what):
        if not cond:
            report["failures"].append(what)

    my_info = {
        "alias": "Reference Peer",
        "version": "2.0",
        "deviceModel": "Python",
        "deviceType": "headless",
        "fingerprint": "ignored-in-https-mode",
        "port": 53317,
        "protocol": "https",
        "download": False,
    }

    # Info (legacy discovery): the receiver's own information.
    status, ctype, body, server_der = peer.request("GET", "/api/localsend/v2/info?fingerprint=" + my_fp)
    check(status == 200, "info status %s" % status)
    info = json.loads(body) if status == 200 else {}
    report["info"] = info
    server_fp = hashlib.sha256(server_der).hexdigest() if server_der else None
    report["serverFingerprint"] = server_fp
    check(info.get("version", "").startswith("2."), "info version")
    check(isinstance(info.get("alias"), str), "info alias")
    check(info.get("fingerprint") == server_fp, "announced fingerprint is not the certificate's hash")

    if args.scenario == "transfer":
        transfer_scenario(peer, my_info, report, check)
        json.dump(report, sys.stdout)
        sys.stdout.write("\n")
        return 0 if not report["failures"] else 1

    # Register: answered with the receiver's information.
    status, ctype, body, _ = peer.request("POST", "/api/localsend/v2/register", json.dumps(my_info))
    check(status == 200, "register status %s" % status)
    reg = json.loads(body) if status == 200 else {}
    report["register"] = reg
    check(reg.get("fingerprint") == server_fp, "register answer fingerprint")
    check(reg.get("alias") == info.get("alias"), "register answer alias")

    # Prepare upload: one file offered; the receiver's user accepts (the test answers for it).
    file_id = str(uuid.uuid4())
    content = b"hello from the reference peer\n"
    files = {
        file_id: {
            "id": file_id,
            "fileName": "greeting.txt",
            "size": len(content),
            "fileType": "text/plain",
            "sha256": hashlib.sha256(content).hexdigest(),
            "preview": None,
            "metadata": {"modified": "2024-03-01T10:00:00Z", "accessed": "2024-03-01T10:00:00Z"},
        }
    }
    status, ctype, body, _ = peer.request("POST", "/api/localsend/v2/prepare-upload",
                                          json.dumps({"info": my_info, "files": files}))
    check(status == 200, "prepare-upload status %s" % status)
    prep = json.loads(body) if status == 200 else {}
    report["prepare"] = prep
    check(isinstance(prep.get("sessionId"), str) and prep.get("sessionId"), "prepare-upload sessionId")
    tokens = prep.get("files", {})
    check(isinstance(tokens.get(file_id), str) and tokens.get(file_id), "prepare-upload token for the file")

    # Cancel the session.
    if prep.get("sessionId"):
        status, _, _, _ = peer.request("POST", "/api/localsend/v2/cancel?sessionId=" + prep["sessionId"], b"", None)
        check(status == 200, "cancel status %s" % status)
        report["cancelStatus"] = status

    # Probes a receiver must refuse; reported as received.
    probes = [
        ("unknown route", "GET", "/api/localsend/v2/nothing-here", None, None),
        ("wrong method", "GET", "/api/localsend/v2/register", None, None),
        ("not json", "POST", "/api/localsend/v2/register", json.dumps(my_info), "text/plain"),
        ("too large", "POST", "/api/localsend/v2/register", " " * (2 * 1024 * 1024 + 1), "application/json"),
        ("malformed", "POST", "/api/localsend/v2/register", "{\"alias\": ", "application/json"),
        ("missing field", "POST", "/api/localsend/v2/prepare-upload",
         json.dumps({"info": {"alias": "x", "version": "2.0"}, "files": {}}), "application/json"),
    ]
    report["probes"] = []
    for name, method, path, body, ctype in probes:
        status, rtype, text, _ = peer.request(method, path, body, ctype)
        report["probes"].append({"name": name, "status": status, "contentType": rtype, "body": text})

    json.dump(report, sys.stdout)
    sys.stdout.write("\n")
    return 0 if not report["failures"] else 1


if __name__ == "__main__":
    sys.exit(main())
