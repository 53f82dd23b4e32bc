#!/usr/bin/env python3
"""The tray and shortcut flow against the real client, run inside a private session bus.

This program is the desktop's StatusNotifier watcher and host: it owns org.kde.StatusNotifierWatcher,
waits for the client's item, reads the item's properties and its com.canonical.dbusmenu layout, and
chooses menu entries the way a panel does (an Event "clicked"). The client's page (tray_checks.js)
plays the interface and reports to a file. Exit status 0 when every check passed; the failures are
printed otherwise.

The "speed" flow instead lets the page connect through a real core and checks the item's speed label
while curl pulls a download through the proxy.

Arguments: client binary, JSON file of the client's environment, report file, xkeys helper, and
optionally the flow and the download's address.
"""
import json
import os
import re
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

CLIENT, ENV_FILE, REPORT, XKEYS = sys.argv[1:5]
# "menu" (the default), or "speed" with the address of a large download to pull through the proxy.
FLOW = sys.argv[5] if len(sys.argv) > 5 else "menu"
DOWNLOAD = sys.argv[6] if len(sys.argv) > 6 else ""
LIMIT = 90  # seconds; generous, CI runs many clients at once
failures = []
context = None


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def pump(seconds=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)


def wait_for(what, probe, limit=LIMIT):
    end = time.monotonic() + limit
    value = None
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        pump()
    raise RuntimeError("timed out waiting for " + what + " (last: " + repr(value) + ")")


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((str(name), str(path)))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.props()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


def reports():
    out = []
    try:
        with open(REPORT, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    for r in out:
        if r.get("step") == "script-failed":
            raise RuntimeError("page script failed: " + r.get("error", ""))
    return out


def report_where(pred):
    return wait_for("a report", lambda: next((r for r in reports() if pred(r)), None))


def node(entry):
    ident, props, children = entry
    out = {"id": int(ident)}
    for k in ("label", "type", "toggle-type", "children-display"):
        if k in props:
            out[k] = str(props[k])
    out["enabled"] = bool(props.get("enabled", True))
    out["visible"] = bool(props.get("visible", True))
    if "toggle-state" in props:
        out["on"] = int(props["toggle-state"]) == 1
    out["children"] = [node(c) for c in children]
    return out


def proxy_port(env):
    """The mixed port of the profile the interface handed the core."""
    for home in (env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"]):
        for folder, _, files in os.walk(home):
            if "config.json" not in files:
                continue
            try:
                with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
                    inbounds = json.load(f).get("inbounds") or []
            except (OSError, ValueError, AttributeError):
                continue
            if inbounds and inbounds[0].get("listen_port"):
                return int(inbounds[0]["listen_port"])
    return 0


def download_rate(label):
    """The download rate a speed label shows in bytes per second, or None when it shows none."""
    m = re.search(r"↓ (\d+(?:\.\d+)?) (B|KB|MB|GB|TB)/s", label or "")
    if not m:
        return None
    return float(m.group(1)) * 1024 ** ["B", "KB", "MB", "GB", "TB"].index(m.group(2))


def speed_flow(prop, env):
    """The label of a real core's traffic: at rest before the download, above zero while it runs."""
    connected = report_where(lambda r: r.get("step") == "connected")
    check(connected.get("heading") == "Connected", "the page did not connect: " + json.dumps(connected))
    port = wait_for("the profile's port", lambda: proxy_port(env))
    rest = wait_for("a speed label", lambda: prop("XAyatanaLabel"))
    check(rest.startswith("↑ ") and "↓ " in rest, "label at rest " + rest)
    curl = subprocess.Popen(["curl", "-s", "-o", os.devnull, "--limit-rate", "2M", "-x", "http://127.0.0.1:%d" % port, DOWNLOAD])
    try:
        moving = wait_for("a moving rate", lambda: (download_rate(prop("XAyatanaLabel")) or 0) > 0 and prop("XAyatanaLabel"))
        print("label while bytes move:", moving, flush=True)
        check(curl.poll() is None, "curl ended before the label moved")
    except RuntimeError as err:
        check(False, str(err))
    finally:
        curl.kill()
        curl.wait()


def menu_flow(prop, layout, choose, env, held):
    """The menu against pushed snapshots, its choices, the shortcuts and the speed display switched off."""
    check(prop("Id") == "vesmark", "item id " + str(prop("Id")))
    check(prop("Title") == "Zorvantel · Disconnected", "tooltip " + str(prop("Title")))
    report_where(lambda r: r.get("step") == "synced" and r.get("n") == "initial")
    speed = "↑ 0 B/s  ↓ 0 B/s"  # no core runs: nothing moves
    node_text = "Select node · " + "Tokyo & Osaka 01 — a very long node name"[:28]
    expected = [
        ("Show window", "", True, None), ("", "separator", True, None),
        ("System proxy", "", True, True), ("TUN mode", "", True, False), ("", "separator", True, None),
        ("Proxy mode", "", False, None), ("Rule", "", True, True), ("Global", "", True, False),
        ("Direct", "", True, False), ("", "separator", True, None), ("Proxy group · Work", "", False, None),
        (node_text, "", True, None), ("", "separator", True, None), (speed, "", False, None),
        ("Zorvantel · Disconnected", "", False, None), ("连接", "", True, None), ("Disconnect", "", False, None),
        ("", "separator", True, None), ("More", "", True, None), ("", "separator", True, None),
        ("Quit Zorvantel", "", True, None)]

    def shape():
        e = layout()
        got = [(x.get("label", ""), x.get("type", ""), x["enabled"], x.get("on")) for x in e]
        return prop("XAyatanaLabel") == speed and got == expected and e

    try:
        entries = wait_for("the menu of the first snapshot", shape)
    except RuntimeError as err:
        entries = layout()
        check(False, "%s: menu %s" % (err, json.dumps([(x.get("label", ""), x["enabled"], x.get("on")) for x in entries], ensure_ascii=False)))
    nodes = [(e.get("label"), e["enabled"], e.get("on")) for e in entries[11]["children"]]
    check(nodes == [("Automatic", True, False), ("Tokyo & Osaka 01", True, True), ("Offline", False, False)],
          "nodes " + json.dumps(nodes, ensure_ascii=False))
    more = [e.get("label") for e in entries[18]["children"]]
    check(more == ["Subscriptions…", "Settings…", "Help…"], "more " + json.dumps(more, ensure_ascii=False))
    check(prop("IconName") == "vesmark-tray-idle", "icon " + str(prop("IconName")))
    if len(entries) < 21:
        raise RuntimeError("the menu never showed the first snapshot")

    choose("Global")
    report_where(lambda r: r.get("step") == "action" and r.get("payload") == "global")

    saved = report_where(lambda r: r.get("step") == "shortcuts-saved")["saved"]
    check(saved.get("registered") is True and saved.get("error") is None, "saved " + json.dumps(saved))
    holder = subprocess.Popen([XKEYS, "hold", env["DISPLAY"], "ca", "k"], stdout=subprocess.PIPE)
    held.append(holder)
    check(holder.stdout.readline().strip() == b"held", "the other client holds Control+Alt+K")
    subprocess.run([XKEYS, "press", env["DISPLAY"], "Control_L", "Shift_L", "x"], check=True)
    report_where(lambda r: r.get("step") == "action" and r.get("payload") == "toggle-connection")
    refused = report_where(lambda r: r.get("step") == "shortcut-refused")
    check('{"key":"native.shortcutUnavailable","values":{"shortcut":"control+alt+KeyK"}}' in str(refused["refused"]),
          "refused " + str(refused["refused"]))
    check(refused["status"]["registered"] is True and refused["status"]["config"]["toggleRoute"] == "",
          "status after the refusal " + json.dumps(refused["status"]))

    # phase, busy, ready -> status text, icon, Connect enabled, Disconnect enabled
    table = [
        ("IDLE", {"busy": False}, "Disconnected", "idle", True, False),
        ("IDLE", {"busy": True}, "Disconnected", "idle", False, False),
        ("PREPARING", {"busy": True}, "Disconnected", "idle", False, True),
        ("CONNECTING", {"busy": False}, "Disconnected", "idle", False, True),
        ("CONNECTED", {"busy": False}, "Connected", "connected", False, True),
        ("CONNECTED", {"busy": True}, "Connected", "connected", False, False),
        ("RECONNECTING", {"busy": False}, "Reconnecting…", "idle", False, True),
        ("DISCONNECTING", {"busy": False}, "Disconnected", "idle", False, False),
        ("FAILED", {"busy": False}, "Connection failed", "idle", True, False),
        ("FAILED", {"busy": False, "ready": False}, "Connection failed", "idle", False, False),
    ]
    for phase, extra, status, icon, can_connect, can_disconnect in table:
        n = phase + " " + json.dumps(extra, separators=(",", ":"))
        synced = report_where(lambda r, n=n: r.get("step") == "synced" and r.get("n") == n)
        check(synced["answer"] is True, n + " answered " + str(synced["answer"]))
        want = [("Zorvantel · " + status, False), ("连接", can_connect), ("Disconnect", can_disconnect)]

        def state():
            e = layout()
            got = [(e[14].get("label"), e[14]["enabled"]), (e[15].get("label"), e[15]["enabled"]),
                   (e[16].get("label"), e[16]["enabled"])]
            return got == want and prop("IconName") == "vesmark-tray-" + icon and (got, e)

        try:
            got, e = wait_for(n, state, limit=30)
            busy = extra.get("busy")
            check(all(x["enabled"] == (not busy) for x in e[2:4] + e[6:9]), n + " mode and route items")
            check(e[11]["enabled"] == (not busy), n + " node submenu")
            check(prop("Title") == "Zorvantel · " + status, n + " tooltip " + str(prop("Title")))
        except RuntimeError as err:
            e = layout()
            check(False, "%s: %s icon %s" % (err, [(x.get("label"), x["enabled"]) for x in e[13:17]], prop("IconName")))
        choose("Help…")

    report_where(lambda r: r.get("step") == "synced" and r.get("n") == "speed-off")
    try:
        wait_for("the speed display off", lambda: prop("XAyatanaLabel") == "" and len(layout()) == 20, limit=30)
    except RuntimeError as err:
        check(False, str(err))
    choose("Help…")
    report_where(lambda r: r.get("step") == "done")


def main():
    global context
    DBusGMainLoop(set_as_default=True)
    context = GLib.MainContext.default()
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)

    with open(ENV_FILE, encoding="utf-8") as f:
        env = json.load(f)
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    client = subprocess.Popen([CLIENT], env=env, stdin=subprocess.DEVNULL)
    held = []
    try:
        # The client's first start (web view, sanitizers) is the slow part on a loaded machine.
        owner, path = wait_for("the tray item", lambda: watcher.items and watcher.items[0], limit=200)
        item = bus.get_object(owner, path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)

        def prop(p):
            try:
                return str(props.Get("org.kde.StatusNotifierItem", p))
            except dbus.DBusException:
                return None

        menu_path = prop("Menu")
        menu = dbus.Interface(bus.get_object(owner, menu_path), "com.canonical.dbusmenu")

        def layout():
            _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            return [e for e in node(root)["children"] if e["visible"]]

        def find(label, entries=None):
            for e in entries if entries is not None else layout():
                if e.get("label") == label:
                    return e
                inner = find(label, e["children"])
                if inner:
                    return inner
            return None

        def choose(label):
            entry = find(label)
            check(entry is not None, "no menu entry " + label)
            if entry:
                menu.Event(entry["id"], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))

        if FLOW == "speed":
            speed_flow(prop, env)
        else:
            menu_flow(prop, layout, choose, env, held)

        choose("Quit Zorvantel")
        deadline = time.monotonic() + LIMIT
        while client.poll() is None and time.monotonic() < deadline:
            pump(0.1)
        check(client.poll() == 0, "quit ended the client with " + str(client.poll()))
        actions = [r.get("payload") for r in reports() if r.get("step") == "action"]
        check("quit" not in actions and "open" not in actions, "actions " + json.dumps(actions))
    except Exception as err:  # a timeout or a broken step: report it with what is known
        failures.append(str(err))
        print("FAILED:", err, flush=True)
    finally:
        for holder in held:
            holder.kill()
            holder.wait()
        if client.poll() is None:
            client.terminate()
            try:
                client.wait(20)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
    print(json.dumps({"failures": failures}, ensure_ascii=False), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
