#!/usr/bin/env python3
"""The peer figure for a share-link list: Python's standard URL, base64 and JSON parsers reading every
line of the same file into fields (scheme, credentials, host, port, query, name) and nothing more.
Prints the node count and the CPU seconds of the parse alone: the interpreter's own start can cost more
than the parse on a loaded machine."""
import base64
import json
import sys
import time
from urllib.parse import parse_qs, unquote, urlsplit


def b64(text):
    text = text.strip()
    return base64.urlsafe_b64decode(text.replace("+", "-").replace("/", "_") + "=" * (-len(text) % 4))


def parse(line):
    scheme, _, rest = line.partition("://")
    if scheme == "vmess":
        return json.loads(b64(rest))
    u = urlsplit(line)
    user = unquote(u.username or "")
    if scheme == "ss" and ":" not in user:
        user = b64(user).decode()
    # hy2 allows a port list after the first port, which urlsplit's port check refuses.
    host, _, ports = u.netloc.rpartition("@")[2].rpartition(":")
    return {"scheme": scheme, "user": user, "host": host, "ports": ports, "query": parse_qs(u.query),
            "name": unquote(u.fragment)}


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: links_bare_parse.py <file>\n")
        return 2
    start = time.process_time()
    nodes = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                nodes.append(parse(line))
    print(len(nodes), f"{time.process_time() - start:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
