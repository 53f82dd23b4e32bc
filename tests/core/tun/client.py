#!/usr/bin/env python3
"""The application side of the TUN tests, run on "this machine".

client.py udp-echo HOST          prints the echoed text or "udp=none"
client.py dns SERVER NAME        prints the first A address of the answer or "dns=none"
client.py bad IFACE              writes malformed, truncated, fragmented and oversize packets into IFACE
client.py syn-flood IFACE COUNT  writes COUNT SYNs to as many destinations into IFACE
"""
import random
import socket
import struct
import sys


def udp_echo(host):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(3)
    for _ in range(3):
        s.sendto(b"ping-through-tun", (host, 7))
        try:
            data, _ = s.recvfrom(2048)
            print("udp=" + data.decode())
            return
        except socket.timeout:
            pass
    print("udp=none")


def dns(server, name):
    q = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack("!HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    for _ in range(3):
        s.sendto(q, (server, 53))
        try:
            a, _ = s.recvfrom(4096)
        except socket.timeout:
            continue
        ancount = struct.unpack("!H", a[6:8])[0]
        i = 12
        while a[i] != 0:
            i += a[i] + 1
        i += 5
        for _ in range(ancount):
            if a[i] & 0xC0 == 0xC0:
                i += 2
            else:
                while a[i] != 0:
                    i += a[i] + 1
                i += 1
            typ, _, _, rdlen = struct.unpack("!HHIH", a[i:i + 10])
            i += 10
            if typ == 1 and rdlen == 4:
                print("dns=" + socket.inet_ntoa(a[i:i + 4]))
                return
            i += rdlen
        break
    print("dns=none")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(payload, src, dst, proto, total=None, frag=0, ihl=5):
    total = 20 + len(payload) if total is None else total
    h = struct.pack("!BBHHHBBH4s4s", (4 << 4) | ihl, 0, total & 0xFFFF, 1, frag, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload


def tcp(src, dst, sport, dport, flags=0x02, doff=5):
    t = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, doff << 4, flags, 65535, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(t))
    return t[:16] + struct.pack("!H", csum(pseudo + t)) + t[18:]


def udp(sport, dport, payload, length=None):
    length = 8 + len(payload) if length is None else length
    return struct.pack("!HHHH", sport, dport, length, 0) + payload


def device(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
    s.bind((iface, 0x0800))
    return s


def send(s, iface, pkt, proto=0x0800):
    try:
        s.sendto(pkt, (iface, proto))
    except OSError:
        pass  # the kernel refuses a few outright (longer than the MTU); the rest reaches the device


def bad(iface):
    s = device(iface)
    src, dst = "172.19.0.1", "198.51.100.10"
    good_tcp = tcp(src, dst, 40000, 80)
    cases = [
        b"",
        b"\x45",
        ipv4(good_tcp, src, dst, 6)[:19],                 # shorter than an IPv4 header
        ipv4(good_tcp, src, dst, 6, total=400),           # total length beyond the bytes
        ipv4(good_tcp, src, dst, 6, total=10),            # total length inside the header
        ipv4(good_tcp, src, dst, 6, ihl=15),              # header longer than the packet
        ipv4(good_tcp, src, dst, 6, ihl=3),               # header shorter than allowed
        ipv4(tcp(src, dst, 40001, 80, doff=2), src, dst, 6),   # TCP data offset too small
        ipv4(tcp(src, dst, 40002, 80, doff=15), src, dst, 6),  # TCP header past the end
        ipv4(good_tcp[:10], src, dst, 6),                  # truncated TCP header
        ipv4(udp(5000, 7, b"abc", length=200), src, dst, 17),  # UDP length past the end
        ipv4(udp(5000, 7, b"abc", length=4), src, dst, 17),    # UDP length below its header
        ipv4(udp(5000, 7, b"x" * 64), src, dst, 17, frag=0x2000),  # first fragment
        ipv4(udp(5000, 7, b"x" * 64), src, dst, 17, frag=0x0010),  # later fragment
        ipv4(b"\x08\x00\x00\x00\x00\x01\x00\x01", src, dst, 1),    # ICMP echo
        b"\x60" + b"\0" * 20,                               # truncated IPv6
        b"\x60\0\0\0\xff\xff\x06\x40" + b"\0" * 32 + b"\0" * 20,  # IPv6 payload length past the end
        b"\x70" + b"\0" * 60,                               # version 7
        bytes(1400),                                        # zeros
    ]
    big = ipv4(udp(5000, 7, b"y" * 1400), src, dst, 17)
    cases.append(big[:2] + struct.pack("!H", 65535) + big[4:])  # oversize claim
    cases.append(ipv4(udp(5000, 7, b"z" * 9000), src, dst, 17))  # larger than the device's MTU
    rnd = random.Random(7)
    for _ in range(2000):
        n = rnd.randrange(1, 1500)
        b = bytearray(rnd.getrandbits(8) for _ in range(n))
        b[0] = (b[0] & 0x0F) | rnd.choice([0x40, 0x60])
        cases.append(bytes(b))
    for c in cases:
        send(s, iface, c, 0x86DD if c[:1] and c[0] >> 4 == 6 else 0x0800)
    print("bad=%d" % len(cases))


def syn_flood(iface, count):
    s = device(iface)
    src = "172.19.0.1"
    for i in range(count):
        dst = "203.0.%d.%d" % ((i >> 8) & 0xFF, i & 0xFF)
        send(s, iface, ipv4(tcp(src, dst, 20000 + i % 40000, 80 + i % 1000), src, dst, 6))
    print("syn=%d" % count)


def main():
    cmd = sys.argv[1]
    if cmd == "udp-echo":
        udp_echo(sys.argv[2])
    elif cmd == "dns":
        dns(sys.argv[2], sys.argv[3])
    elif cmd == "bad":
        bad(sys.argv[2])
    elif cmd == "syn-flood":
        syn_flood(sys.argv[2], int(sys.argv[3]))


main()
