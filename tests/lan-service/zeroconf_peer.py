#!/usr/bin/python3
"""An mDNS peer built on python3-zeroconf: registers a LocalSend-type service with the TXT
properties given on the command line and prints, one JSON line each, every service of that type it
resolves (name, port, IPv4 addresses, TXT). Runs until it is terminated."""
import json
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

TYPE = "_localsend._tcp.local."


def main() -> None:
    name, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    props = dict(arg.split("=", 1) for arg in sys.argv[4:])
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(TYPE, f"{name}.{TYPE}", addresses=[socket.inet_aton(address)], port=port,
                       properties=props, server=f"{name.lower()}-peer.local.")
    zc.register_service(info)
    printed = set()
    lock = threading.Lock()

    class Listener(ServiceListener):
        def add_service(self, zc_, type_, name_):
            self.show(zc_, type_, name_)

        def update_service(self, zc_, type_, name_):
            self.show(zc_, type_, name_)

        def remove_service(self, zc_, type_, name_):
            pass

        def show(self, zc_, type_, name_):
            got = zc_.get_service_info(type_, name_, timeout=3000)
            if got is None:
                return
            line = json.dumps({
                "name": name_,
                "port": got.port,
                "server": got.server,
                "addresses": got.parsed_addresses(IPVersion.V4Only),
                "txt": {k.decode(): (v.decode() if v is not None else None) for k, v in got.properties.items()},
            }, sort_keys=True)
            with lock:
                if line not in printed:
                    printed.add(line)
                    print(line, flush=True)

    ServiceBrowser(zc, TYPE, Listener())
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
