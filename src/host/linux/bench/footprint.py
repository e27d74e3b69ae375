#!/usr/bin/python3
"""Idle footprint of nimbra-host next to a bare GTK tray program.

Run under scripts/with-desktop (private X display and session bus):
  scripts/with-desktop /usr/bin/python3 src/host/linux/bench/footprint.py \
      --host build/bin/nimbra-host --baseline build/bin/tray_baseline \
      --relay build/bin/nimbra-relay [--seconds 60]

A watcher of our own gives both programs a StatusNotifierItem to publish.
nimbra-host gets a stored code and a quiet local relay, so it sits joined
in its room with nobody else there. After a settling pause the script
samples resident memory and counts context switches of every thread over
the window: each blocking wait that ends is one switch. Separate bursts of
switches are counted as wake-ups of the program (sampled every 0.25 s).
Prints one line per program and per busy thread.
"""
import argparse
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


def own_watcher(bus):
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0],
                        lambda c, s, p, i, m, a, inv: inv.return_value(None),
                        lambda c, s, p, i, n: GLib.Variant("i", 0) if n == "ProtocolVersion" else GLib.Variant("b", True),
                        None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None, Gio.DBusCallFlags.NONE, -1, None)


def spin(seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.05)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def switches(pid):
    """Per thread: (name, voluntary + involuntary switches so far)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            total = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
            out[tid] = (name, total)
        except OSError:
            pass
    return out


def measure(pid, seconds, step=0.25):
    """Switch counts over the window, plus the number of separate bursts of
    activity: one timer firing costs several switches as the runtime's
    threads hand work to each other, but it is one wake-up of the program."""
    before = switches(pid)
    bursts, quiet = 0, True
    last = sum(n for _, n in before.values())
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        spin(step)
        now = sum(n for _, n in switches(pid).values())
        if now > last and quiet:
            bursts += 1
        quiet = now <= last
        last = now
    after = switches(pid)
    threads = []
    for tid, (name, count) in after.items():
        threads.append((name, tid, count - before.get(tid, (name, 0))[1]))
    return {"rss_kb": status_kb(pid, "VmRSS"), "pss_kb": pss_kb(pid), "threads": len(after),
            "wakeups": sum(t[2] for t in threads), "bursts": bursts, "busy": sorted([t for t in threads if t[2]], key=lambda t: -t[2])}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--baseline", required=True)
    p.add_argument("--relay", required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--settle", type=float, default=8)
    a = p.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    own_watcher(bus)

    relay = subprocess.Popen([a.relay, "--listen", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if not select.select([relay.stderr], [], [], 10)[0]:
        sys.exit("relay did not start")
    line = relay.stderr.readline().decode().strip()
    address = line.split("listening on ", 1)[1]
    threading.Thread(target=lambda: [None for _ in relay.stderr], daemon=True).start()

    appdata = tempfile.mkdtemp(prefix="nimbra-footprint-")
    os.makedirs(os.path.join(appdata, "Nimbra"))
    with open(os.path.join(appdata, "Nimbra", "host.json"), "w") as f:
        json.dump({"code": "K7Q2M9XD", "did": "q3Jm0dXz8bY1fW2eK4sT7g", "label": "footprint", "paste_mode": False,
                   "method": ""}, f)
    env = dict(os.environ, APPDATA=appdata, NIMBRA_RELAY="ws://%s/ws" % address)
    procs = {
        "tray_baseline": subprocess.Popen([a.baseline], stderr=subprocess.DEVNULL),
        "nimbra-host": subprocess.Popen([a.host], env=env, stderr=subprocess.DEVNULL),
    }
    spin(a.settle)
    for name, proc in procs.items():
        if proc.poll() is not None:
            sys.exit("%s exited early with %s" % (name, proc.returncode))

    # Both windows at once, so they see the same quiet minute.
    results = {}
    threads = [threading.Thread(target=lambda n=n, pr=pr: results.__setitem__(n, measure(pr.pid, a.seconds)))
               for n, pr in procs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        with open(os.path.join(appdata, "Nimbra", "host.log")) as f:
            log = [l.split(" ", 1)[1].strip() for l in f if " " in l]
    except OSError:
        log = []

    per_minute = 60.0 / a.seconds
    print("window %.0f s; host.log: %s" % (a.seconds, ", ".join(log) or "(empty)"))
    print("%-14s %9s %9s %8s %14s %14s" % ("program", "RSS MiB", "PSS MiB", "threads", "switches/min",
                                           "wake-ups/min"))
    for name in ("tray_baseline", "nimbra-host"):
        r = results[name]
        print("%-14s %9.1f %9.1f %8d %14.1f %14.1f" % (name, r["rss_kb"] / 1024, r["pss_kb"] / 1024, r["threads"],
                                                       r["wakeups"] * per_minute, r["bursts"] * per_minute))
        for tname, tid, n in r["busy"]:
            print("    thread %-16s %6.1f/min" % (tname, n * per_minute))
    delta = (results["nimbra-host"]["rss_kb"] - results["tray_baseline"]["rss_kb"]) / 1024
    print("nimbra-host RSS above baseline: %.1f MiB (target <= 8)" % delta)
    for proc in procs.values():
        proc.kill()
        proc.wait()
    relay.kill()
    relay.wait()


if __name__ == "__main__":
    main()
